"""Where the files of a run are: the one place that forms a run file's path, and finds it
compressed (`<path>.gz`, `.bz2` or `.xz`) when the plain file is missing."""
from __future__ import annotations

import os
from typing import Union

StrPath = Union[str, "os.PathLike[str]"]

# Looked for in this order when the plain file is missing; the extension tells the format by the
# file's first bytes, whatever its name.
COMPRESSED_SUFFIXES = (".gz", ".bz2", ".xz")


def run_file(run: str, name: str, suffix: bool) -> str:
    """The path of the file `name` of `run`, as the extension forms it: `<run>/<name>`, or
    `<name>.<run>` when the runs are file-name suffixes."""
    return name + "." + run if suffix else run + "/" + name


def _exists(path: str) -> bool:
    try:
        os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        return False
    except OSError:
        pass  # it exists; the extension raises the error that reading it meets
    return True


def find_run_file(run: str, name: str, suffix: bool) -> str | None:
    """The path of the file read for `name` in `run`: `run_file`, or when that is missing the
    same path with `.gz`, `.bz2` or `.xz` (the first that exists); None when there is none, and
    the run reads as empty."""
    path = run_file(run, name, suffix)
    for candidate in (path,) + tuple(path + ext for ext in COMPRESSED_SUFFIXES):
        if _exists(candidate):
            return candidate
    return None
