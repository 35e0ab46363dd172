"""Where the files of a run are: the one place that forms a run file's path, and finds it
compressed (`<path>.gz`, `.bz2`, `.xz` or `.zst`) when the plain file is missing; and the Chain
of a merge, every run's file of every name with its identity."""
from __future__ import annotations

import os
import re
from dataclasses import dataclass, field
from typing import Sequence, Union

from . import _engine
from ._record import identity, identity_of

StrPath = Union[str, "os.PathLike[str]"]

# Looked for in this order when the plain file is missing; the extension tells the format by the
# file's first bytes, whatever its name.
COMPRESSED_SUFFIXES = (".gz", ".bz2", ".xz", ".zst")


def natural_key(name: str) -> list[tuple[int, int, str]]:
    """The natural order of run names, run2 before run10: digit runs compare as numbers."""
    return [(0, int(part), "") if part.isdigit() else (1, 0, part)
            for part in re.split(r"([0-9]+)", name) if part]


def run_file(run: str, name: str, suffix: bool) -> str:
    """The path of the file `name` of `run`, as the extension forms it: `<run>/<name>`, or
    `<name>.<run>` when the runs are file-name suffixes."""
    return name + "." + run if suffix else run + "/" + name


def find_run_file(run: str, name: str, suffix: bool) -> str | None:
    """The path of the file read for `name` in `run`: `run_file`, or when that is missing the
    same path with `.gz`, `.bz2`, `.xz` or `.zst` (the first that exists); None when there is none, and
    the run reads as empty."""
    return _found(run, name, suffix)[0]


def _found(run: str, name: str, suffix: bool) -> tuple[str | None, os.stat_result | None]:
    """find_run_file with the stat that found the file (None when there is none, or it exists but
    cannot be looked at)."""
    path = run_file(run, name, suffix)
    for ext in ("",) + COMPRESSED_SUFFIXES:
        candidate = path + ext
        try:
            st = os.stat(candidate)
        except (FileNotFoundError, NotADirectoryError):
            continue
        except OSError:
            return candidate, None  # it exists; the extension raises the error that reading it meets
        return candidate, st
    return None, None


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
    # The record lines given to chain_of (lines[k]: the record's run k, read on demand; a str, or
    # its span in the settled runs' bytes), and for
    # the leading runs whose line begins as _record._run_head writes their files here, that
    # text's length: what unchanged_prefix needs of them.
    lines: Sequence[str | tuple[int, int]] = field(default=(), compare=False, repr=False)
    heads: list[int] = field(default_factory=list, compare=False, repr=False)
    # for the same runs: the last step of their figures as the scan read it from the line (None
    # where it did not)
    last_steps: list[int | None] = field(default_factory=list, compare=False, repr=False)

    def inputs(self, name: str) -> list[str]:
        """The paths the engine reads: a missing file under its plain name, which reads as empty."""
        return [f if f is not None else run_file(r, name, self.suffix) for r, f in zip(self.runs, self.found[name])]


def chain_of(runs: list[str], main: str, per_step: list[str], suffix: bool,
             lines: tuple[Sequence[str | tuple[int, int]], bytes | None] | None = None) -> Chain:
    """The Chain of runs: every run's file of every name found (find_run_file) with its identity.
    With lines (a record's run lines and the bytes they lie in, _record.lazy_lines), also how
    many leading runs those lines describe as they are now (Chain.heads). The engine's scan_chain stats the files on
    several threads; _chain_of_plain is its plain form."""
    names = list(dict.fromkeys([main] + per_step))
    items, source = lines if lines is not None else ((), None)
    try:
        scan = _engine.scan_chain(runs, names, suffix, list(items), source=source)
    except (TypeError, ValueError):  # a path os.stat refuses (a NUL, a name it cannot encode)
        return _chain_of_plain(runs, main, per_step, suffix)  # raises it where it always did
    found = dict(zip(names, scan.found))
    identities = dict(zip(names, scan.identities))
    for j, i in scan.uncertain:  # a file that exists but cannot be looked at: raises what its stat met
        identities[names[j]][i] = identity(found[names[j]][i])
    return Chain(runs, main, per_step, suffix, found, identities, items, scan.same, scan.last_steps)


def _chain_of_plain(runs: list[str], main: str, per_step: list[str], suffix: bool) -> Chain:
    """chain_of's plain form, file by file with os.stat; without the heads."""
    found: dict[str, list[str | None]] = {}
    identities: dict[str, list[dict[str, int] | None]] = {}
    for name in [main] + per_step:
        pairs = [_found(r, name, suffix) for r in runs]
        found[name] = [p for p, _ in pairs]
        # (identity raises what the stat of a file that exists met)
        identities[name] = [identity(p) if st is None else identity_of(st) for p, st in pairs]
    return Chain(runs, main, per_step, suffix, found, identities)
