"""Where the files of a run are: the one place that forms a run file's path, and finds it
compressed (`<path>.gz`, `.bz2`, `.xz` or `.zst`) when the plain file is missing; and the Chain
of a merge, every run's file of every name with its identity."""
from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Union

from ._record import identity

StrPath = Union[str, "os.PathLike[str]"]

# Looked for in this order when the plain file is missing; the extension tells the format by the
# file's first bytes, whatever its name.
COMPRESSED_SUFFIXES = (".gz", ".bz2", ".xz", ".zst")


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
    same path with `.gz`, `.bz2`, `.xz` or `.zst` (the first that exists); None when there is none, and
    the run reads as empty."""
    path = run_file(run, name, suffix)
    for candidate in (path,) + tuple(path + ext for ext in COMPRESSED_SUFFIXES):
        if _exists(candidate):
            return candidate
    return None


@dataclass
class Chain:
    """The runs in merge order and the path read for every file of every run."""

    runs: list[str]
    main: str
    per_step: list[str]  # data names, then the Mulliken name
    suffix: bool
    found: dict[str, list[str | None]]  # name -> the path found in each run, None when missing
    # name -> each run's file's identity, taken before anything is read: a file that grows while
    # it is merged is then seen changed by the next update
    identities: dict[str, list[dict[str, int] | None]]

    def inputs(self, name: str) -> list[str]:
        """The paths the engine reads: a missing file under its plain name, which reads as empty."""
        return [f if f is not None else run_file(r, name, self.suffix) for r, f in zip(self.runs, self.found[name])]


def chain_of(runs: list[str], main: str, per_step: list[str], suffix: bool) -> Chain:
    found = {name: [find_run_file(r, name, suffix) for r in runs] for name in [main] + per_step}
    identities = {name: [identity(p) for p in paths] for name, paths in found.items()}
    return Chain(runs, main, per_step, suffix, found, identities)
