"""The whole chain of merges over a list of runs, and what it keeps, through the engine.

The main output merge reads each main output once and returns every run's figures, from which
the Report follows; it hands each run's last step to the per-step merges as it goes, so that
they run beside it, each on a thread of its own (_jobs.py). The Mulliken file is read once for
both of its outputs. A full merge writes its outputs under temporary names and renames them into
place once all are complete (_outdir.py); an update merges on in place from the record of the
merge before (_update.py). What the engine's results become, the Report and the record's runs,
is in _results.py."""
from __future__ import annotations

import errno
import functools
import os
import sys
import threading
from typing import Any, Callable, Sequence, Union

from _varnokel_tools_cpp_extension_md import __version__

from . import _engine, _lock, _record
from ._check import DEFAULT_ATOL, DEFAULT_RTOL, Tolerance, tolerance_of
from ._files import Chain, StrPath, chain_of, find_run_file, natural_key, run_file
from ._jobs import Job, Packing, Start, fs as _fs, jobs_of, run_jobs
from ._outdir import Staging, held_to_end, remove_stale
from ._progress import Progress, Task
from ._report import Report
from ._results import build_report, check_calls, kept_figures, order_error, restart_checks, run_records, take_crc32, \
    with_kept_checks
from ._signals import ending_signals
from ._update import check_options, first_steps, merge_update, options_of, reaches_below_held, unchanged_prefix

MD_TABLE = "md_table.dat"
# The file-name suffix of each format that merge and stride write.
COMPRESS_SUFFIXES = {"zstd": ".zst", "gzip": ".gz", "xz": ".xz"}
_INT_MIN, _INT_MAX = -(2 ** 31), 2 ** 31 - 1

Names = Union[str, Sequence[str]]


def _sorted(runs: Sequence[str], first: dict[str, int | None]) -> list[str]:
    """The runs by their first complete step (ties by name). A run without steps follows the
    run that comes before it by name."""
    by_name = sorted(runs, key=natural_key)
    leading: list[str] = []  # runs without steps before any run that has steps
    followers: dict[str, list[str]] = {}
    anchor: str | None = None
    for r in by_name:
        if first[r] is not None:
            anchor = r
            followers[r] = []
        elif anchor is None:
            leading.append(r)
        else:
            followers[anchor].append(r)
    with_steps = sorted((r for r in by_name if first[r] is not None),
                        key=lambda r: (first[r], natural_key(r)))
    out = list(leading)
    for r in with_steps:
        out += [r] + followers[r]
    return out


def _first_steps(runs: Sequence[str], main: str, suffix: bool) -> dict[str, int | None]:
    """Each run's first complete step, reading its main output up to that step only."""
    first: dict[str, int | None] = {}
    for r in runs:
        path = find_run_file(r, main, suffix)
        first[r] = None if path is None else _engine.first_step(_fs(path), whole_lines=True)
    return first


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


def _check_compress(compress: str | None, level: int | None) -> None:
    """Refuses, before anything is written, a format that is not one of COMPRESS_SUFFIXES, one
    this build does not write (naming what to install) and a level out of its range."""
    if compress is not None and not isinstance(compress, str):
        raise TypeError(f"compress must be a str or None, not {type(compress).__name__}")
    if level is not None and (isinstance(level, bool) or not isinstance(level, int)):
        raise TypeError(f"level must be an int or None, not {type(level).__name__}")
    if level is not None and not _INT_MIN <= level <= _INT_MAX:
        raise ValueError(f"level {level} is out of range")
    _engine.check_compress(compress, level)


def compressed_name(path: str, compress: str | None) -> str:
    """The name an output is written under: with the format's suffix, unless it ends in it."""
    if compress is None:
        return path
    ext = COMPRESS_SUFFIXES[compress]
    return path if path.endswith(ext) else path + ext


def _check_stride(stride: int) -> None:
    if isinstance(stride, bool) or not isinstance(stride, int):
        raise TypeError(f"stride must be an int, not {type(stride).__name__}")
    if stride == 0 or not _INT_MIN <= stride <= _INT_MAX:
        raise ValueError(f"stride must be a non-zero 32-bit integer, not {stride}")


def report(runs: Sequence[StrPath], *, main: str = "varnokel.out", data: Names = (),
           mulliken: str | None = None, suffix: bool = False, sort: bool = False, check: bool = True,
           atol: float = DEFAULT_ATOL, rtol: float = DEFAULT_RTOL) -> Report:
    """What `merge` would keep of the runs, writing nothing.

    Reads every run's main output once, as `merge` does, and with the restart check (`check`,
    on unless False) also the per-step files that `data` and `mulliken` name, to compare the
    steps each restart repeats (numbers agree within ``atol + rtol * max(|a|, |b|)``); without
    it they only name the files whose absence the report notes. With `sort`, the runs are
    ordered as `sort_runs` orders them. Raises RunOrderError when the runs are out of step order."""
    names = _run_names(runs)
    data_names = _file_names(data, "data")
    per_step = data_names + ([] if mulliken is None else _file_names(mulliken, "mulliken"))
    tolerance = tolerance_of(check, atol, rtol)
    if sort:
        names = _sorted(names, _first_steps(names, main, suffix))
    chain = chain_of(names, main, per_step, suffix)
    try:
        if tolerance is None:
            figures = _engine.merge_main([_fs(p) for p in chain.inputs(main)], whole_lines=True)
            return build_report(chain, figures, 1)
        results = run_jobs(_report_jobs(chain, mulliken, tolerance), None, None)
    except _engine.OrderError as e:
        raise order_error(e, names) from None
    keys = ["main"] + ["data:" + d for d in data_names] + ([] if mulliken is None else ["mulliken"])
    return build_report(chain, results[0], 1, checks=restart_checks(chain, results[0], keys, results, 0))


def _report_jobs(chain: Chain, mulliken: str | None, tolerance: Tolerance) -> list[Job]:
    """The main output and every per-step file read side by side, writing nothing, for the check."""
    cut = _engine.CutPoints()
    args = dict(tolerance.engine_args(), held_out=False)  # no record: the held copies' steps suffice

    def main_call(stop: _engine.Cancel) -> Any:
        return _engine.merge_main([_fs(p) for p in chain.inputs(chain.main)], whole_lines=True, cut_points=cut,
                                  cancel=stop, **args)

    def frames_call(name: str) -> Callable[[_engine.Cancel], Any]:
        def call(stop: _engine.Cancel) -> Any:
            return _engine.merge_frames([_fs(p) for p in chain.inputs(name)], cut_points=cut,
                                        mulliken=name == mulliken, whole_lines=True, cancel=stop, **args)
        return call

    calls = [(chain.main, main_call)] + [(n, frames_call(n)) for n in chain.per_step]
    return [Job(Task("reading", name, chain.inputs(name)), c) for name, c in calls]


def sort_runs(runs: Sequence[StrPath], *, main: str = "varnokel.out", suffix: bool = False) -> list[str]:
    """The runs ordered by the first complete step of their main output; a run without steps
    (or without a main output) follows the run that comes before it by name, with run2 before
    run10. Each main output is read only up to its first complete step."""
    names = _run_names(runs)
    return _sorted(names, _first_steps(names, main, suffix))


def nac_name(mulliken: str) -> str:
    """The name of the net atomic charge file merged from a Mulliken file: mulliken.dat gives
    mulliken_nac.dat."""
    stem, ext = os.path.splitext(os.path.basename(mulliken))
    return stem + "_nac" + ext


def _outputs(out_dir: str, main: str, data: Sequence[str], mulliken: str | None,
             nac: bool, compress: str | None = None) -> list[tuple[str, str]]:
    """(what, path) of every file that merge writes, in the order written."""
    names = [("main", os.path.basename(main)), ("table", MD_TABLE)]
    names += [("data", os.path.basename(d)) for d in data]
    if mulliken is not None:
        names.append(("mulliken", os.path.basename(mulliken)))
        if nac:
            names.append(("nac", nac_name(mulliken)))
    names = [(what, compressed_name(name, compress)) for what, name in names]
    seen: dict[str, str] = {}
    for what, name in names:
        if name in seen:
            raise ValueError(f"two outputs would be written to {os.path.join(out_dir, name)}: "
                             f"the {seen[name]} file and the {what} file")
        seen[name] = what
    return [(what, os.path.join(out_dir, name)) for what, name in names]


def merge(runs: Sequence[StrPath], out_dir: StrPath, *, main: str = "varnokel.out", data: Names = (),
          mulliken: str | None = None, nac: bool = False, stride: int = 1, suffix: bool = False,
          force: bool = False, verbose: bool = False, sort: bool = False, update: bool = False,
          cancel: threading.Event | None = None, compress: str | None = None,
          level: int | None = None, wait: bool | float = False, lock: bool = True, check: bool = True,
          atol: float = DEFAULT_ATOL, rtol: float = DEFAULT_RTOL) -> Report:
    """Merge the runs into `out_dir` (made if missing), the whole chain in its order.

    Writes the merged main output (under the name `main`), the MD data table `md_table.dat`,
    each per-step data file of `data` under its name and the Mulliken file `mulliken` as read
    and, with `nac`, as net atomic charges (`<stem>_nac<suffix>`), all cut at the same steps
    and thinned by `stride` (by step number). Refuses, with FileExistsError naming the file,
    before anything is written, when one of them exists, unless `force`. The files appear
    together once all are complete: on an error or KeyboardInterrupt `out_dir` is left as it
    was. With `verbose`, a progress bar (plain lines when stderr is not a terminal) and
    warnings (gaps, missing files) go to stderr. Setting `cancel` from another thread stops
    the merge with KeyboardInterrupt, `out_dir` as it was.

    With `compress` ("zstd", "gzip" or "xz"), every output is written compressed at `level`
    (the format's default when None) under its name with `.zst`, `.gz` or `.xz` (a name that
    already ends in it keeps it); decompressed, it is byte for byte the plain output. A format
    this build does not write is refused before anything is written.

    `out_dir` keeps the record of the merge (varnokel_md_record.json). With `update`, only what
    changed since is merged: the leading runs whose files are as they were stay, and the rest
    is merged onto the outputs from the end of their part, giving byte for byte what a full
    merge gives. A file whose last line lacks its line feed is still being written: that line
    is not yet part of it.

    The restart check (`check`, on unless False) compares every step a restart repeats with the
    copy the merge keeps, in every file read: numbers agree within
    ``atol + rtol * max(|a|, |b|)``, other tokens must be equal. Each overlap of the Report carries its check;
    nothing is raised when a restart differs (Report.restarts_agree tells). Returns the Report
    of the whole chain; after an update, Report.kept_runs names the runs kept as they were.

    One merge of `out_dir` at a time: the merge holds the folder's lock (an fcntl lock on
    `.varnokel-md.lock` in it) from before it reads the record until its files are in place.
    When another process holds it, FolderLockedError names the holder, before anything is
    touched; `wait` True waits for the lock, a number waits at most that many seconds.
    `lock=False` takes no lock, for a file system that refuses locks (LocksRefusedError) where
    nothing else merges into the folder. SIGTERM and SIGHUP, at their default action, stop the
    merge as KeyboardInterrupt does and then end the process by that signal, `out_dir` as it
    was."""
    progress = Progress(sys.stderr, "varnokel_md") if verbose else None
    with ending_signals(only_default=True):
        return merge_with_progress(runs, out_dir, main=main, data=data, mulliken=mulliken, nac=nac,
                                   stride=stride, suffix=suffix, force=force, sort=sort, progress=progress,
                                   cancel=cancel, update=update, compress=compress, level=level, wait=wait,
                                   lock=lock, check=check, atol=atol, rtol=rtol)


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
    warn_restarts(progress, report)


def warn_restarts(progress: Progress, report: Report) -> None:
    """A restart whose repeated steps differ from the kept copies is a warning."""
    by_run = {o.run: o for o in report.overlaps}
    for line in report.restart_lines():
        run = line[len("restart of "):].split(" at step ")[0]
        o = by_run.get(run)
        if o is not None and o.check is not None and not o.check.agrees:
            progress.warn(line)


def _check_not_inputs(outputs: Sequence[tuple[str, str]], chain: Chain) -> None:
    """An output that is one of the inputs would replace it once the merge is done. The inputs'
    devices and inodes are those the chain took already; the last input of an output's is named."""
    existing: list[tuple[str, tuple[int, int]]] = []
    for _, path in outputs:
        try:
            st = os.stat(path)
        except OSError:
            continue
        existing.append((path, (st.st_dev, st.st_ino)))
    if not existing:
        return
    inputs: dict[tuple[int, int], str | None] = {key: None for _, key in existing}
    for name in [chain.main] + chain.per_step:
        for p, ident in zip(chain.found[name], chain.identities[name]):
            if ident is not None and p is not None and (ident["dev"], ident["ino"]) in inputs:
                inputs[(ident["dev"], ident["ino"])] = p
    for path, key in existing:
        if inputs[key] is not None:
            raise ValueError(f"the output {path} is the input {inputs[key]}")


def merge_with_progress(runs: Sequence[StrPath], out_dir: StrPath, *, main: str, data: Names,
                        mulliken: str | None, nac: bool, stride: int, suffix: bool, force: bool,
                        sort: bool, progress: Progress | None, cancel: threading.Event | None = None,
                        update: bool = False, compress: str | None = None, level: int | None = None,
                        wait: bool | float = False, lock: bool = True, check: bool = True,
                        atol: float = DEFAULT_ATOL, rtol: float = DEFAULT_RTOL) -> Report:
    """`merge`, with progress and warnings going to `progress` (None: none)."""
    names = _run_names(runs)
    data_names = _file_names(data, "data")
    if mulliken is not None:
        _file_names(mulliken, "mulliken")
    elif nac:
        raise ValueError("nac: net atomic charges need the name of the Mulliken file")
    _check_stride(stride)
    _check_compress(compress, level)
    tolerance = tolerance_of(check, atol, rtol)
    packing = Packing(compress, level)
    out = os.fspath(out_dir)
    if os.path.exists(out) and not os.path.isdir(out):
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), out)
    outputs = _outputs(out, main, data_names, mulliken, nac, compress)
    keys = ["main", "table"] + ["data:" + d for d in data_names] + [w for w, _ in outputs[2 + len(data_names):]]
    options = options_of(main, data_names, mulliken, nac, stride, suffix, packing, tolerance)

    # The folder's lock, from before the record or the journal is read until the outputs and
    # the record are in place: a second merge of the folder would take this one's journal for
    # that of a killed update and roll its outputs back under it.
    with held_to_end(), _lock.held(out, wait=wait, enabled=lock, cancel=cancel) as held:
        remove_stale(out, (_record.RECORD + ".tmp",))  # what a killed merge left
        result = _merge_locked(names, out, outputs, keys, options, main, data_names, mulliken, stride, suffix,
                               force, sort, progress, cancel, update, packing, tolerance)
        held.complete()
    if progress:
        _warn(progress, result, main, suffix)
    return result


def _merge_locked(names: list[str], out: str, outputs: list[tuple[str, str]], keys: list[str],
                  options: dict[str, Any], main: str, data_names: list[str], mulliken: str | None, stride: int,
                  suffix: bool, force: bool, sort: bool, progress: Progress | None,
                  cancel: threading.Event | None, update: bool, packing: Packing,
                  tolerance: Tolerance | None) -> Report:
    """The merge proper, with the folder's lock held."""
    record = None
    if force and os.path.isdir(out):
        # A killed update's outputs put back first, so that those this merge does not write are
        # left as the record has them. A journal that is not sound is not followed: --force is the
        # way on that its refusal names, and the merge drops the journal once it has replaced the
        # outputs (_record.end).
        try:
            _record.roll_back(out)
        except (_record.RecordError, OSError):
            pass  # a journal or record that cannot be followed, or a file replaced meanwhile
    if os.path.isdir(out) and not force:
        if update:
            _record.roll_back(out)  # an update that was killed: the outputs as the record has them
        record = _record.load(out)
        if record is not None and not update:
            raise FileExistsError(errno.EEXIST, "exists already, with the record of its merge: --update merges "
                                  "what changed since, --force merges everything anew", outputs[0][1])
        if record is not None:
            check_options(out, record, options)
            _record.check_in_place(out, record, {k: os.path.basename(p) for k, (_, p) in zip(keys, outputs)})
            _record.check_outputs(out, record)
            # a file of settled runs that the record does not name is what a killed merge left (its
            # renames carried through by remove_stale, or a new file before its record): it goes
            _record.remove_other_settled(out, record.settled.name if record.settled else None)
    if record is None and not force:
        for _, path in outputs:
            if os.path.lexists(path):
                raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), path)

    per_step = data_names + ([mulliken] if mulliken is not None else [])
    if sort:
        names = _sort_for(names, main, per_step, suffix, record)
    chain = chain_of(names, main, per_step, suffix, _record.lazy_lines(record.runs) if record is not None else None)
    _check_not_inputs(outputs, chain)

    kept = record.runs[:unchanged_prefix(record, chain)] if record is not None else []
    firsts: list[int | None] = []
    if kept and record is not None and tolerance is not None and _record.held_floor(record.runs) is not None:
        firsts = first_steps(chain, len(kept))
        if reaches_below_held(record, firsts):
            kept = []
    if record is not None and len(kept) == len(record.runs) == len(names):
        # nothing changed: nothing is read, nothing is written
        result = build_report(chain, functools.partial(kept_figures, kept), stride, [p for _, p in outputs],
                              functools.partial(with_kept_checks, kept, {}) if tolerance else None, len(kept))
    elif kept:
        assert record is not None
        result = merge_update(chain, record, kept, outputs, keys, data_names, mulliken, stride, progress, cancel,
                              packing, tolerance, firsts)
    else:
        result = _full_merge(chain, outputs, keys, data_names, mulliken, stride, progress, cancel, options,
                             packing, tolerance)
    return result


def _sort_for(names: list[str], main: str, per_step: Sequence[str], suffix: bool,
              record: _record.Record | None) -> list[str]:
    """The runs as --sort orders them; the record's order stands when it holds the same runs
    and none of their files changed, so that no main output is read."""
    if record is not None and sorted(names) == sorted(r.name for r in record.runs):
        in_order = [r.name for r in record.runs]
        chain = chain_of(in_order, main, list(per_step), suffix, _record.lazy_lines(record.runs))
        if unchanged_prefix(record, chain) == len(in_order):
            return in_order
    return _sorted(names, _first_steps(names, main, suffix))


def _full_merge(chain: Chain, outputs: Sequence[tuple[str, str]], keys: Sequence[str], data: Sequence[str],
                mulliken: str | None, stride: int, progress: Progress | None, cancel: threading.Event | None,
                options: dict[str, Any], packing: Packing, tolerance: Tolerance | None = None) -> Report:
    """Every run merged into staged outputs, renamed into place with their record."""
    out = os.path.dirname(outputs[0][1]) or "."
    record_path = os.path.join(out, _record.RECORD)
    settled = _record.next_settled_name(out)  # a new name: the record before keeps its own until replaced
    staging = Staging(out, [p for _, p in outputs] + [os.path.join(out, settled), record_path])
    try:
        targets = {k: staging.paths[p] for k, (_, p) in zip(keys, outputs)}
        start = Start()
        results = run_jobs(jobs_of(chain, targets, data, mulliken, stride, _engine.CutPoints(), start, packing,
                                   check_calls(keys, tolerance)), progress, cancel)
        checks = restart_checks(chain, results[0], keys, results, 0) if tolerance else None
        result = build_report(chain, results[0], stride, [p for _, p in outputs], checks)
        record = _record.Record(options, {k: os.path.basename(p) for k, (_, p) in zip(keys, outputs)}, {},
                                run_records(chain, keys, results, start, checks))
        take_crc32(record.runs, targets)
        _record.let_go_held(record.runs)
        _record.save(staging.base, record, __version__, settled_as=settled)
        staging.commit()
        _record.remove_other_settled(out, settled)
        _record.end(out)  # the journal of an earlier update (before --force) is of no use now
    except BaseException as e:
        staging.abort()
        staging.as_named(e)
        if isinstance(e, _engine.OrderError):
            raise order_error(e, chain.runs) from None
        raise
    return result


def stride(input: StrPath, output: StrPath, size: int, *, force: bool = False, compress: str | None = None,
           level: int | None = None) -> str:
    """Copy every size-th frame of an XYZ trajectory (frames 0, size, 2*size, ... by position
    in the file). Refuses, with FileExistsError, to overwrite `output` unless `force`. With
    `compress` ("zstd", "gzip", "xz"), the output is written compressed at `level` under its
    name with the format's suffix (kept when it ends in it). Returns the path written."""
    _check_stride(size)
    _check_compress(compress, level)
    out = compressed_name(os.fspath(output), compress)
    if not force and os.path.lexists(out):
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), out)
    _engine.stride_xyz(_fs(os.fspath(input)), _fs(out), size, compress=compress, level=level)
    return out
