"""The whole chain of merges over a list of runs, and what it keeps, through the extension.

Each run's main output is first read on its own (`merge_main_output` on that run alone, its MD
data table going to a temporary file): the table gives the run's complete steps, and the
report's figures follow from them by the rules that the extension applies when it merges the
runs (the overlap cut, the stride). `merge` then checks that the merge of all runs returns
the last steps that the runs read alone gave."""
from __future__ import annotations

import errno
import os
import re
import sys
import tempfile
from dataclasses import dataclass
from typing import Callable, Iterator, Sequence, Union

import _varnokel_tools_cpp_extension_md as _ext

from ._files import StrPath, extension_args, find_run_file, run_file
from ._progress import Progress, captured
from ._report import Gap, Overlap, Report, RunReport, Steps

MD_TABLE = "md_table.dat"
_ORDER_ERROR = "The order of folder to merge is wrong."
_INT_MIN, _INT_MAX = -(2 ** 31), 2 ** 31 - 1

Names = Union[str, Sequence[str]]


class RunOrderError(RuntimeError):
    """The runs are not in step order: `run` ends at step `last_step`, but `next_run`, given
    right after it, starts at the lower step `first_step`. A RuntimeError, like the extension's
    own order error, which it replaces."""

    def __init__(self, run: str, last_step: int, next_run: str, first_step: int) -> None:
        super().__init__(f"{run} comes too early: it ends at step {last_step}, but {next_run}, "
                         f"given after it, starts at step {first_step}")
        self.run = run
        self.last_step = last_step
        self.next_run = next_run
        self.first_step = first_step


@dataclass
class _Survey:
    """One run's main output as the extension reads it."""

    run: str
    path: str | None  # None when the extension reads the run as empty
    first_line: int | None  # step of the first step line, which the order check compares
    steps: Steps | None  # its complete steps, in file order
    table: str  # its MD data table: one row per complete step
    last_step_no: int  # its entry in last_step_nos: the largest complete step, at least 0


def _fs(path: str) -> bytes:
    # The extension takes bytes byte for byte, so a name that is not UTF-8 reaches the file.
    return os.fsencode(path)


def _table_steps(table: str) -> Iterator[int]:
    with open(table, "rb") as f:
        next(f, None)  # the header line
        for row in f:
            yield int(row.split()[1])


def _survey(run: str, main: str, suffix: bool, table: str) -> _Survey:
    path = find_run_file(run, main, suffix)
    if path is None:
        return _Survey(run, None, None, None, table, 0)
    with captured("stderr", lambda index, shown: None) as capture:
        entries, name, as_suffix = extension_args([run], main, suffix)
        _ext.merge_main_output([_fs(e) for e in entries], as_suffix, _fs(name), True, 1, b"", False,
                               _fs(table), True)
    first = last = None
    count = 0
    for step in _table_steps(table):
        first = step if first is None else first
        last = step
        count += 1
    min_step, max_step = capture.step_range or (0, 0)
    if first is None or last is None:
        # No complete step. A first block cut short still counts for the order check: the
        # verbose text gives its step, unless that is 0, which reads as no step line at all.
        return _Survey(run, path, min_step or None, None, table, 0)
    return _Survey(run, path, min_step, Steps(first, last, count), table, max_step)


def _natural_key(name: str) -> list[tuple[int, int, str]]:
    """run2 before run10: digit runs compare as numbers."""
    return [(0, int(part), "") if part.isdigit() else (1, 0, part)
            for part in re.split(r"([0-9]+)", name) if part]


def _sorted(surveys: Sequence[_Survey]) -> list[_Survey]:
    """The runs by the first complete step of their main output (ties by name). A run without
    steps follows the run that comes before it by name."""
    by_name = sorted(surveys, key=lambda s: _natural_key(s.run))
    leading: list[_Survey] = []  # runs without steps before any run that has steps
    followers: dict[int, list[_Survey]] = {}
    anchor: _Survey | None = None
    for s in by_name:
        if s.steps is not None:
            anchor = s
            followers[id(s)] = []
        elif anchor is None:
            leading.append(s)
        else:
            followers[id(anchor)].append(s)
    with_steps = sorted((s for s in by_name if s.steps is not None),
                        key=lambda s: (s.steps.first if s.steps else 0, _natural_key(s.run)))
    out = list(leading)
    for s in with_steps:
        out += [s] + followers[id(s)]
    return out


def _check_order(surveys: Sequence[_Survey]) -> None:
    # The extension compares each run's first step line with the run just before it.
    for prev, cur in zip(surveys, surveys[1:]):
        if cur.first_line is not None and prev.last_step_no > cur.first_line:
            raise RunOrderError(prev.run, prev.last_step_no, cur.run, cur.first_line)


def _run_names(runs: Sequence[StrPath]) -> list[str]:
    if isinstance(runs, (str, bytes)):
        raise TypeError(f"runs must be a list of run folders (or suffixes), not a single {type(runs).__name__}")
    return [os.fspath(r) if not isinstance(r, str) else r for r in runs]


def _file_names(names: Names, what: str) -> list[str]:
    listed = [names] if isinstance(names, str) else list(names)
    for n in listed:
        if not isinstance(n, str) or not n:
            raise TypeError(f"{what}: a file name must be a non-empty str, not {n!r}")
    return listed


def _check_stride(stride: int) -> None:
    if isinstance(stride, bool) or not isinstance(stride, int):
        raise TypeError(f"stride must be an int, not {type(stride).__name__}")
    if stride == 0 or not _INT_MIN <= stride <= _INT_MAX:
        raise ValueError(f"stride must be a non-zero 32-bit integer, not {stride}")


def _surveys(runs: Sequence[str], main: str, suffix: bool, sort: bool, tmp: str,
             progress: Progress | None) -> list[_Survey]:
    surveys = []
    for i, run in enumerate(runs):
        if progress:
            progress.run("checking", main, i + 1, len(runs), run_file(run, main, suffix))
        surveys.append(_survey(run, main, suffix, os.path.join(tmp, f"table{i}")))
    if progress:
        progress.done(f"checked {main}: {len(runs)} runs")
    if sort:
        surveys = _sorted(surveys)
    _check_order(surveys)
    return surveys


def _build_report(surveys: Sequence[_Survey], main: str, per_step: Sequence[str], suffix: bool,
                  stride: int, outputs: Sequence[str] = ()) -> Report:
    runs = []
    gaps = []
    overlaps = []
    floor = 0  # the merge keeps a later run's steps above the highest entry of the runs before it
    reached: _Survey | None = None  # the earliest run with steps that reached floor
    for i, s in enumerate(surveys):
        kept: list[int] = []  # first, last, count
        cut: list[int] = []
        if s.steps is not None:
            if i > 0 and reached is not None and s.steps.first > floor:
                gaps.append(Gap(s.run, s.steps.first, reached.run, floor))
            for step in _table_steps(s.table):
                if i > 0 and step <= floor:
                    cut = [cut[0] if cut else step, step, cut[2] + 1 if cut else 1]
                elif step % stride == 0:
                    kept = [kept[0] if kept else step, step, kept[2] + 1 if kept else 1]
            if cut:
                overlaps.append(Overlap(s.run, Steps(*cut), floor, reached.run if reached else None))
        files = {main: s.path}
        files.update((name, find_run_file(s.run, name, suffix)) for name in per_step)
        runs.append(RunReport(s.run, s.path is None, s.steps, Steps(*kept) if kept else None, files,
                              tuple(name for name in per_step if files[name] is None)))
        if s.steps is not None and (reached is None or s.last_step_no > floor):
            reached = s
        floor = max(floor, s.last_step_no)
    return Report(tuple(runs), tuple(s.last_step_no for s in surveys), tuple(gaps), tuple(overlaps),
                  stride, tuple(outputs))


def report(runs: Sequence[StrPath], *, main: str = "varnokel.out", data: Names = (),
           mulliken: str | None = None, suffix: bool = False, sort: bool = False) -> Report:
    """What `merge` would keep of the runs, writing nothing.

    Reads every run's main output as `merge` does; `data` and `mulliken` only name the per-step
    files whose absence the report notes. With `sort`, the runs are ordered as `sort_runs`
    orders them. Raises RunOrderError when the runs are out of step order."""
    names = _run_names(runs)
    per_step = _file_names(data, "data") + ([] if mulliken is None else _file_names(mulliken, "mulliken"))
    with tempfile.TemporaryDirectory(prefix="varnokel_md-") as tmp:
        surveys = _surveys(names, main, suffix, sort, tmp, None)
        return _build_report(surveys, main, per_step, suffix, 1)


def sort_runs(runs: Sequence[StrPath], *, main: str = "varnokel.out", suffix: bool = False) -> list[str]:
    """The runs ordered by the first complete step of their main output; a run without steps
    (or without a main output) follows the run that comes before it by name, with run2 before
    run10."""
    names = _run_names(runs)
    with tempfile.TemporaryDirectory(prefix="varnokel_md-") as tmp:
        return [s.run for s in _sorted([_survey(r, main, suffix, os.path.join(tmp, f"table{i}"))
                                        for i, r in enumerate(names)])]


def nac_name(mulliken: str) -> str:
    """The name of the net atomic charge file merged from a Mulliken file: mulliken.dat gives
    mulliken_nac.dat."""
    stem, ext = os.path.splitext(os.path.basename(mulliken))
    return stem + "_nac" + ext


def _outputs(out_dir: str, main: str, data: Sequence[str], mulliken: str | None,
             nac: bool) -> list[tuple[str, str]]:
    """(what, path) of every file that merge writes, in the order written."""
    names = [("main", os.path.basename(main)), ("table", MD_TABLE)]
    names += [("data", os.path.basename(d)) for d in data]
    if mulliken is not None:
        names.append(("mulliken", os.path.basename(mulliken)))
        if nac:
            names.append(("nac", nac_name(mulliken)))
    seen: dict[str, str] = {}
    for what, name in names:
        if name in seen:
            raise ValueError(f"two outputs would be written to {os.path.join(out_dir, name)}: "
                             f"the {seen[name]} file and the {what} file")
        seen[name] = what
    return [(what, os.path.join(out_dir, name)) for what, name in names]


def merge(runs: Sequence[StrPath], out_dir: StrPath, *, main: str = "varnokel.out", data: Names = (),
          mulliken: str | None = None, nac: bool = False, stride: int = 1, suffix: bool = False,
          force: bool = False, verbose: bool = False, sort: bool = False) -> Report:
    """Merge the runs into `out_dir` (made if missing), the whole chain in its order.

    Writes the merged main output (under the name `main`), the MD data table `md_table.dat`,
    each per-step data file of `data` under its name and the Mulliken file `mulliken` as read
    and, with `nac`, as net atomic charges (`<stem>_nac<suffix>`), all cut at the same steps
    and thinned by `stride` (by step number). Refuses, with FileExistsError naming the file,
    before anything is written, when one of them exists, unless `force`. With `verbose`,
    progress and warnings (gaps, missing files) go to stderr. Returns the Report."""
    progress = Progress(sys.stderr, "varnokel_md") if verbose else None
    return merge_with_progress(runs, out_dir, main=main, data=data, mulliken=mulliken, nac=nac,
                               stride=stride, suffix=suffix, force=force, sort=sort, progress=progress)


def _warn(progress: Progress, report: Report, main: str, suffix: bool) -> None:
    for r in report.runs:
        if r.missing and not suffix and not os.path.isdir(r.name):
            progress.warn(f"run {r.name} does not exist: nothing of it is merged")
            continue
        if r.missing:
            progress.warn(f"{run_file(r.name, main, suffix)} is missing: {r.name} gives no steps")
        for name in r.missing_files:
            progress.warn(f"{run_file(r.name, name, suffix)} is missing: "
                          f"the merged {os.path.basename(name)} has nothing of {r.name}")
    for gap in report.gaps:
        progress.warn(f"gap: {gap}")


def merge_with_progress(runs: Sequence[StrPath], out_dir: StrPath, *, main: str, data: Names,
                        mulliken: str | None, nac: bool, stride: int, suffix: bool, force: bool,
                        sort: bool, progress: Progress | None) -> Report:
    """`merge`, with progress and warnings going to `progress` (None: none)."""
    names = _run_names(runs)
    data_names = _file_names(data, "data")
    if mulliken is not None:
        _file_names(mulliken, "mulliken")
    elif nac:
        raise ValueError("nac: net atomic charges need the name of the Mulliken file")
    _check_stride(stride)
    out = os.fspath(out_dir)
    if os.path.exists(out) and not os.path.isdir(out):
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), out)
    outputs = _outputs(out, main, data_names, mulliken, nac)
    if not force:
        for _, path in outputs:
            if os.path.lexists(path):
                raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), path)

    per_step = data_names + ([mulliken] if mulliken is not None else [])
    with tempfile.TemporaryDirectory(prefix="varnokel_md-") as tmp:
        surveys = _surveys(names, main, suffix, sort, tmp, progress)
        result = _build_report(surveys, main, per_step, suffix, stride, [p for _, p in outputs])
        if progress:
            _warn(progress, result, main, suffix)
    ordered = [s.run for s in surveys]

    def args(name: str) -> tuple[list[bytes], bool, bytes]:
        entries, file_name, as_suffix = extension_args(ordered, name, suffix)
        return [_fs(e) for e in entries], as_suffix, _fs(file_name)

    total = len(ordered)
    path_of = dict(outputs)
    os.makedirs(out, exist_ok=True)

    def show(action: str, name: str) -> Callable[[int, str], None]:
        def on_run(index: int, shown: str) -> None:
            if progress:
                progress.run(action, name, index, total, shown)
        return on_run

    with captured("stderr", show("merging", main)) as capture:
        try:
            folders, as_suffix, file_name = args(main)
            last_step_nos = _ext.merge_main_output(folders, as_suffix, file_name, True, stride,
                                                   _fs(path_of["main"]), True, _fs(path_of["table"]), True)
        except RuntimeError as e:
            # The reading alone saw no order error here: a first step block cut short at step 0
            # reads as none.
            if str(e) == _ORDER_ERROR and 1 < capture.runs <= total:
                i = capture.runs - 1
                raise RunOrderError(ordered[i - 1], surveys[i - 1].last_step_no, ordered[i], 0) from e
            raise
    if progress:
        progress.done(f"merged {main}: {total} runs -> {path_of['main']}, {path_of['table']}")
    if list(last_step_nos) != list(result.last_step_nos):
        raise RuntimeError(f"the main outputs changed while they were merged: read alone they ended at "
                           f"{list(result.last_step_nos)}, merged at {last_step_nos}")

    for (what, path), name in zip(outputs[2:], per_step + ([mulliken] if nac and mulliken else [])):
        with captured("stdout", show("converting" if what == "nac" else "merging", name)):
            folders, as_suffix, file_name = args(name)
            if what == "data":
                _ext.merge_datafile(folders, as_suffix, last_step_nos, file_name, _fs(path), stride, True)
            else:
                _ext.merge_mullfile(folders, as_suffix, last_step_nos, file_name, _fs(path), stride,
                                    what == "nac", True)
        if progress:
            done = "converted" if what == "nac" else "merged"
            progress.done(f"{done} {name}: {total} runs -> {path}")
    return result


def stride(input: StrPath, output: StrPath, size: int, *, force: bool = False) -> None:
    """Copy every size-th frame of an XYZ trajectory (frames 0, size, 2*size, ... by position
    in the file). Refuses, with FileExistsError, to overwrite `output` unless `force`."""
    out = os.fspath(output)
    _check_stride(size)
    if not force and os.path.lexists(out):
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), out)
    _ext.stride_xyz(_fs(os.fspath(input)), _fs(out), size)
