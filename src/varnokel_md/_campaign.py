"""A study's simulations merged at once: threads of this process, or tasks of a Dask cluster.

Each simulation is a folder whose run folders match a pattern; it is merged into a folder of its
own name under one root, by `merge` with the study's options, its runs ordered as `sort_runs`
orders them. One simulation's failure is its entry in the CampaignReport, not the study's end.
Every merge writes through its own staging folder, so each simulation's folder is complete or
as it was, whatever stops the study."""
from __future__ import annotations

import concurrent.futures as futures
import errno
import glob
import inspect
import io
import os
import sys
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Mapping, Sequence, TextIO

from ._chain import merge, merge_with_progress
from ._errors import one_line
from ._files import StrPath, find_run_file, natural_key
from ._lock import FolderLockedError
from ._progress import Progress, bar_width, input_bytes, is_terminal
from ._report import Steps
from ._signals import ending_signals

POLL = 0.1  # seconds between two looks at the merges of a campaign running on threads

PROG = "varnokel-md"
DASK_HINT = 'the \'dask\' extra: pip install "dask[distributed]", or pip install ".[dask]" in the source folder'

# merge's keywords that the study fixes or that belong to one merge alone.
_NOT_OPTIONS = {"suffix", "sort", "verbose", "cancel"}


def merge_options() -> dict[str, Any]:
    """The options of `merge` that `merge_many` passes on, with merge's defaults: every keyword
    of merge but those a study fixes (its runs are folders, ordered by their first step) or
    handles itself (progress, cancel)."""
    return {name: p.default for name, p in inspect.signature(merge).parameters.items()
            if p.kind is inspect.Parameter.KEYWORD_ONLY and name not in _NOT_OPTIONS}


@dataclass(frozen=True)
class SimulationResult:
    """One simulation of a study: what its merge kept and wrote, or why it failed.

    `simulation` and `out_dir` are the paths as given; `runs` the run folders' names inside
    the simulation, in merge order; `kept` the steps kept over all its runs (first, last,
    count); `outputs` the files written; `warnings` what `varnokel-md merge` warns of it;
    `report` the merge's Report as a dict (`Report.to_dict`, with the paths as given on
    threads, absolute on a cluster). A failed
    simulation has `error`, the one-line message, and changed nothing in `out_dir`; `busy`
    when that is because another process was merging into `out_dir`."""

    name: str
    simulation: str
    out_dir: str
    runs: tuple[str, ...]
    kept: Steps | None = None
    outputs: tuple[str, ...] = ()
    warnings: tuple[str, ...] = ()
    bytes_read: int = 0
    report: Mapping[str, Any] | None = None
    error: str | None = None
    busy: bool = False

    @property
    def failed(self) -> bool:
        return self.error is not None

    def to_dict(self) -> dict[str, Any]:
        d: dict[str, Any] = {"name": self.name, "simulation": self.simulation, "out_dir": self.out_dir,
                             "runs": list(self.runs)}
        if self.error is not None:
            d["error"] = self.error
            if self.busy:
                d["busy"] = True
            return d
        d.update(kept=self.kept.to_dict() if self.kept else None, outputs=list(self.outputs),
                 warnings=list(self.warnings), bytes_read=self.bytes_read, report=self.report)
        return d

    @classmethod
    def from_dict(cls, d: Mapping[str, Any]) -> SimulationResult:
        kept = d.get("kept")
        return cls(d["name"], d["simulation"], d["out_dir"], tuple(d["runs"]),
                   Steps(**kept) if kept else None, tuple(d.get("outputs", ())), tuple(d.get("warnings", ())),
                   d.get("bytes_read", 0), d.get("report"), d.get("error"), bool(d.get("busy", False)))


@dataclass(frozen=True)
class CampaignReport:
    """Every simulation of a study, in the order given."""

    out_root: str
    simulations: tuple[SimulationResult, ...]

    @property
    def failed(self) -> tuple[SimulationResult, ...]:
        return tuple(s for s in self.simulations if s.failed)

    def to_dict(self) -> dict[str, Any]:
        return {"out_root": self.out_root, "simulations": [s.to_dict() for s in self.simulations],
                "merged": len(self.simulations) - len(self.failed), "failed": len(self.failed)}

    def __str__(self) -> str:
        rows: list[tuple[str, ...]] = [("simulation", "runs", "steps kept", "outputs")]
        for s in self.simulations:
            if s.error is not None:
                rows.append((s.name, str(len(s.runs)), f"error: {s.error}"))
            else:
                rows.append((s.name, str(len(s.runs)), str(s.kept) if s.kept else "none",
                             f"{len(s.outputs)} in {s.out_dir}"))
        # An error runs on to the line's end, so it sets no column's width.
        widths = [max(len(row[c]) for row in rows if len(row) == 4) for c in range(4)]
        lines = ["  ".join(cell.rjust(w) if c == 1 else cell.ljust(w)
                           for c, (cell, w) in enumerate(zip(row, widths))).rstrip()
                 for row in rows]
        lines += [f"warning: {s.name}: {w}" for s in self.simulations for w in s.warnings]
        n, bad = len(self.simulations), len(self.failed)
        lines.append(f"{n} simulation{'s' if n != 1 else ''}: {n - bad} merged, {bad} failed")
        return "\n".join(lines)


@dataclass
class _Simulation:
    """A simulation found on this side, before it is merged."""

    name: str
    shown: str  # the path as given
    path: str  # absolute
    out_shown: str
    out_dir: str  # absolute
    runs: list[str]  # absolute run folders, by name
    error: str | None = None

    def given_runs(self) -> list[str]:
        return [os.path.join(self.shown, os.path.relpath(r, self.path)) for r in self.runs]

    def failed(self, error: str) -> SimulationResult:
        return SimulationResult(self.name, self.shown, self.out_shown,
                                tuple(os.path.relpath(r, self.path) for r in self.runs), error=error)


def _find(simulations: Iterable[StrPath], out_root: str, pattern: str) -> list[_Simulation]:
    """Every simulation with its runs; two that would share a folder are refused here, before
    anything is written."""
    found: list[_Simulation] = []
    by_name: dict[str, str] = {}
    for sim in simulations:
        shown = os.path.normpath(os.fspath(sim))
        path = os.path.abspath(shown)
        name = os.path.basename(path)
        if name in by_name:
            raise ValueError(f"two simulations would be merged into {os.path.join(out_root, name)}: "
                             f"{by_name[name]} and {shown}")
        by_name[name] = shown
        out_shown = os.path.join(out_root, name)
        s = _Simulation(name, shown, path, out_shown, os.path.abspath(out_shown), [])
        if not os.path.isdir(path):
            code = errno.ENOTDIR if os.path.exists(path) else errno.ENOENT
            s.error = one_line(OSError(code, os.strerror(code), shown))
        else:
            runs = [r for r in glob.glob(os.path.join(glob.escape(path), pattern)) if os.path.isdir(r)]
            s.runs = sorted(runs, key=lambda r: natural_key(os.path.relpath(r, path)))
            if not s.runs:
                s.error = f"{shown}: no run folders match {pattern}"
        found.append(s)
    return found


class _Collect(Progress):
    """The progress of one merge inside a study: its tasks, whose byte counters the study's bar
    reads, and its warnings; it writes nothing."""

    def __init__(self) -> None:
        super().__init__(io.StringIO(), PROG, bar=False)
        self.tasks: list[Any] = []
        self.warnings: list[str] = []

    def start(self, tasks: Sequence[Any], total: int | None) -> None:
        self.tasks = list(tasks)

    def update(self) -> None:
        pass

    def finish(self) -> None:
        pass

    def end_line(self) -> None:
        pass

    def warn(self, message: str) -> None:
        self.warnings.append(message)

    def bytes_read(self) -> int:
        return sum(t.counter.value for t in self.tasks)


def merge_simulation(name: str, shown: str, path: str, out_shown: str, out_dir: str, runs: Sequence[str],
                     options: Mapping[str, Any], cancel: threading.Event | None = None,
                     progress: _Collect | None = None) -> dict[str, Any]:
    """Merges one simulation's runs (inside `path`) into out_dir; the plain dict of its
    SimulationResult, with the paths in messages as given (`shown`, `out_shown`). The task of a
    Dask worker, which takes absolute paths. KeyboardInterrupt (and `cancel`) passes through,
    out_dir complete or as it was."""
    collect = progress if progress is not None else _Collect()

    def as_given(text: str) -> str:
        if path == shown and out_dir == out_shown:
            return text
        return text.replace(path + os.sep, shown + os.sep).replace(out_dir + os.sep, out_shown + os.sep)

    short = [os.path.relpath(r, path) for r in runs]
    base = {"name": name, "simulation": shown, "out_dir": out_shown, "runs": short}
    try:
        report = merge_with_progress(list(runs), out_dir, suffix=False, sort=True, progress=collect,
                                     cancel=cancel, **options)
    except Exception as e:  # noqa: BLE001 (a failure is the simulation's entry)
        entry: dict[str, Any] = dict(base, error=as_given(one_line(e)))
        if isinstance(e, FolderLockedError):
            entry["busy"] = True
        return entry
    # merge_with_progress has warned `collect` of the missing files and gaps, as merge warns.
    kept = [r.kept for r in report.runs if r.kept is not None]
    return dict(base, runs=[os.path.relpath(r.name, path) for r in report.runs],
                kept={"first": kept[0].first, "last": kept[-1].last, "count": sum(k.count for k in kept)}
                if kept else None,
                outputs=[as_given(p) for p in report.outputs], warnings=[as_given(w) for w in collect.warnings],
                bytes_read=collect.bytes_read(), report=report.to_dict())


class _StudyBar:
    """One bar over the study on a terminal: the simulations done, and the bytes of their run
    files out of the study's (a simulation done counts whole, a failed one too; one in work
    counts what it has read so far); elsewhere a line for every simulation done."""

    def __init__(self, stream: TextIO, count: int, sizes: Sequence[int | None]) -> None:
        self._stream = stream
        self._count = count
        self._done = 0
        self._sizes = list(sizes)  # the run files' bytes of each simulation to merge (None: a pipe)
        self._bytes = [0] * len(sizes)
        self._finished = [False] * len(sizes)
        self._bar: Any = None
        self._shown = 0
        if is_terminal(stream):
            from tqdm.auto import tqdm

            total = None if None in self._sizes else sum(s for s in self._sizes if s is not None)
            self._bar = tqdm(total=total, unit="B", unit_scale=True, unit_divisor=1024, file=stream, leave=True,
                             desc=self._desc(), mininterval=0.2, **bar_width(stream))

    def _desc(self) -> str:
        return f"{self._done} of {self._count} simulations"

    def reading(self, j: int, read: int) -> None:
        """Simulation j, in work, has read `read` bytes."""
        if not self._finished[j]:
            self._bytes[j] = read

    def done(self, result: SimulationResult, j: int | None = None) -> None:
        """A simulation is done: j of those merged, None for one that failed before."""
        self._done += 1
        if j is not None:
            self._finished[j] = True
            size = self._sizes[j]
            self._bytes[j] = size if size is not None else result.bytes_read
        if self._bar is not None:
            self._bar.set_description_str(self._desc(), refresh=False)
            self.show()
            return
        what = "failed" if result.failed else "merged"
        self._stream.write(f"{what} {result.name} ({self._done} of {self._count})\n")
        self._stream.flush()

    def show(self) -> None:
        if self._bar is not None:
            read = sum(self._bytes)
            self._bar.update(read - self._shown)
            self._shown = read

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None


def _run_threads(sims: Sequence[_Simulation], options: Mapping[str, Any], jobs: int,
                 bar: _StudyBar | None, finished: Callable[[int, dict[str, Any]], None]) -> None:
    cancels = [threading.Event() for _ in sims]
    collects = [_Collect() for _ in sims]
    with futures.ThreadPoolExecutor(max_workers=jobs, thread_name_prefix="varnokel-md-sim") as pool:
        # The paths as given: the record in each folder is then that of merge alone, so that
        # `varnokel-md merge --update` of one simulation by hand later takes it up.
        running: dict[Any, int] = {}
        try:
            # Submitted inside the try: a Ctrl-C that lands in submit(), once a merge is under
            # way, stops it as one that lands later does (every simulation's cancel is set).
            for i, (s, cancel, collect) in enumerate(zip(sims, cancels, collects)):
                running[pool.submit(merge_simulation, s.name, s.shown, s.shown, s.out_shown, s.out_shown,
                                    s.given_runs(), options, cancel, collect)] = i
            pending = set(running)
            while pending:
                # Polled, not futures.wait: a Ctrl-C that lands while futures.wait holds the
                # futures' locks leaves them held, and a merge that then ends waits for its
                # future's lock forever, as this thread waits for it.
                done = {f for f in pending if f.done()}
                pending -= done
                for f in sorted(done, key=running.__getitem__):
                    finished(running[f], f.result())
                if pending and not done:
                    time.sleep(POLL)
                if bar is not None:
                    for j, collect in enumerate(collects):
                        bar.reading(j, collect.bytes_read())
                    bar.show()
        except BaseException:
            # Ctrl-C (or a fault here): stop every merge; each leaves its folder as it was
            # unless it was already renaming its files into place.
            for f in running:
                f.cancel()
            for cancel in cancels:
                cancel.set()
            _wait_through_interrupts(list(running))
            raise


def _wait_through_interrupts(running: Sequence[Any]) -> None:
    """Waits for the stopped merges, which end within a second; a second Ctrl-C meanwhile does
    not leave them behind."""
    while True:
        try:
            while not all(f.done() for f in running):
                time.sleep(POLL)
            return
        except KeyboardInterrupt:
            continue


def _run_dask(client: Any, sims: Sequence[_Simulation], options: Mapping[str, Any],
              finished: Callable[[int, dict[str, Any]], None]) -> None:
    tasks = [client.submit(merge_simulation, s.name, s.shown, s.path, s.out_shown, s.out_dir, s.runs,
                           dict(options), pure=False) for s in sims]
    pending = list(enumerate(tasks))
    try:
        while pending:
            still = []
            for i, t in pending:
                if not t.done():
                    still.append((i, t))
                    continue
                try:
                    result = t.result()
                except Exception as e:  # noqa: BLE001 (a lost worker fails its simulation only)
                    result = sims[i].failed(f"the task failed: {one_line(e)}").to_dict()
                finished(i, result)
            pending = still
            if pending:
                time.sleep(0.1)
    except BaseException:
        # A task that runs finishes its simulation on its worker (a thread there cannot be
        # stopped from here): its folder ends complete; the others never start.
        client.cancel([t for _, t in pending])
        raise


def client_for(address: str) -> Any:
    try:
        from dask.distributed import Client
    except ImportError:
        raise ImportError(f"--scheduler needs Dask ({DASK_HINT})", name="distributed") from None
    connect: Any = Client  # typed loosely: dask's own types vary from release to release
    return connect(address)


def merge_many(simulations: Iterable[StrPath], out_root: StrPath, *, runs: str = "run*", jobs: int | None = None,
               client: Any = None, verbose: bool = False, **options: Any) -> CampaignReport:
    """Merge every simulation folder into a folder of its name under `out_root`.

    A simulation's runs are its subfolders matching the shell pattern `runs`, ordered as
    `sort_runs` orders them; `options` are passed to `merge` (`main`, `data`, `mulliken`,
    `nac`, `stride`, `force`, ...). `jobs` simulations are merged at once on threads of this
    process (default: the number of cores); with `client`, a `dask.distributed.Client`, each
    simulation is a task of its cluster, whose workers must see the same files (paths are made
    absolute). Two simulations of one folder name raise ValueError before anything starts. A
    simulation that fails is an entry with its error (`busy` when another process holds its
    folder's lock; `wait` waits for it); the others go on. KeyboardInterrupt, and SIGTERM or
    SIGHUP at their default action, stop every merge of this process (and cancel the cluster's
    tasks), each simulation's folder complete or as it was. With `verbose`, a bar over the study on stderr (a line per
    simulation when stderr is no terminal)."""
    known = merge_options()
    unknown = sorted(set(options) - set(known))
    if unknown:
        raise TypeError(f"merge_many got options that merge does not take: {', '.join(unknown)}")
    if jobs is not None:
        if client is not None:
            raise ValueError("jobs and client exclude each other: the cluster's workers set how many run at once")
        if isinstance(jobs, bool) or not isinstance(jobs, int) or jobs < 1:
            raise ValueError(f"jobs must be a positive int, not {jobs!r}")
    root = os.fspath(out_root)
    sims = _find(simulations, root, runs)
    merged = dict(known, **options)
    results: list[SimulationResult | None] = [s.failed(s.error) if s.error is not None else None for s in sims]
    places = [i for i, s in enumerate(sims) if s.error is None]
    todo = [sims[i] for i in places]
    # The root is made here, once: a merge that fails removes the folders it made, which must
    # not be a root that the others are writing into.
    if todo:
        os.makedirs(root, exist_ok=True)
    bar = None
    if verbose:
        names = [merged["main"], *_names(merged["data"]), *([merged["mulliken"]] if merged["mulliken"] else [])]
        bar = _StudyBar(sys.stderr, len(sims), [
            input_bytes([p for r in s.runs for n in names for p in [find_run_file(r, n, False)] if p]) for s in todo])
        for r in results:
            if r is not None:
                bar.done(r)

    def finished(j: int, result: dict[str, Any]) -> None:
        done = results[places[j]] = SimulationResult.from_dict(result)
        if bar is not None:
            bar.done(done, j)

    try:
        with ending_signals(only_default=True):
            if client is not None:
                _run_dask(client, todo, merged, finished)
            else:
                _run_threads(todo, merged, jobs or os.cpu_count() or 1, bar, finished)
    finally:
        if bar is not None:
            bar.close()
    return CampaignReport(root, tuple(r for r in results if r is not None))


def _names(data: Any) -> Sequence[str]:
    return [data] if isinstance(data, str) else list(data)
