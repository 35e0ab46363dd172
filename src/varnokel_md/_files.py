"""Where the files of a run are: the one place that forms a run file's path."""
from __future__ import annotations

import os
from typing import Union

StrPath = Union[str, "os.PathLike[str]"]


def run_file(run: str, name: str, suffix: bool) -> str:
    """The path of the file `name` of `run`, as the extension forms it: `<run>/<name>`, or
    `<name>.<run>` when the runs are file-name suffixes."""
    return name + "." + run if suffix else run + "/" + name


def find_run_file(run: str, name: str, suffix: bool) -> str | None:
    """The path of the file that the extension reads for `name` in `run`, or None when it reads
    the run as empty (the file or the run folder does not exist)."""
    path = run_file(run, name, suffix)
    try:
        os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        return None
    except OSError:
        pass  # it exists; the extension raises the error that reading it meets
    return path
