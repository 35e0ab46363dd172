"""The engine calls of a merge, run side by side: one thread per file kind, the main output
merge handing each run's last step to the per-step merges through their shared CutPoints, the
calling thread drawing the progress and relaying Ctrl-C through the engine's cancel flag (a
thread that is not the main thread runs no signal handlers)."""
from __future__ import annotations

import functools
import os
import sys
import threading
from dataclasses import dataclass, field
from typing import Any, Callable, Sequence

from . import _engine, _record
from ._files import Chain
from ._progress import Progress, Task, input_bytes


_FS_ENCODING, _FS_ERRORS = sys.getfilesystemencoding(), sys.getfilesystemencodeerrors()


def fs(path: str) -> bytes:
    # The engine takes bytes byte for byte, so a name that is not UTF-8 reaches the file.
    return os.fsencode(path)


def fs_all(paths: Sequence[str]) -> list[bytes]:
    """fs of every path (os.fsencode's encoding, without its call per path: an update names
    every run's input)."""
    return [p.encode(_FS_ENCODING, _FS_ERRORS) for p in paths]


@dataclass
class Job:
    """A file kind to merge: its progress task and the engine call that merges it."""

    task: Task
    call: Callable[[_engine.Cancel], Any]


def run_jobs(jobs: Sequence[Job], progress: Progress | None, cancel: threading.Event | None) -> list[Any]:
    """Runs the jobs side by side, as many at once as there are cores (at least two, so that
    the main output merge, which the others wait for, always runs), and returns their results.
    The first job's error comes first (the others may fail only because it did);
    KeyboardInterrupt, on this thread or through `cancel`, stops them all within a second."""
    stop = _engine.Cancel()
    slots = threading.BoundedSemaphore(max(2, os.cpu_count() or 1))
    finished = threading.Condition()
    results: list[Any] = [None] * len(jobs)
    errors: list[BaseException | None] = [None] * len(jobs)

    def work(i: int) -> None:
        try:
            # A Ctrl-C inside Thread.start() (while it waits for the thread to begin) leaves a
            # thread that the stop below does not join, as it is not alive yet: once it runs, it
            # must not touch an output that is being put back.
            if stop.is_set():
                raise KeyboardInterrupt
            with slots:
                if stop.is_set():
                    raise KeyboardInterrupt
                results[i] = jobs[i].call(stop)
        except BaseException as e:  # noqa: B036 (handed to the waiting thread)
            errors[i] = e
        finally:
            with finished:
                jobs[i].task.done = True
                finished.notify_all()

    threads = [threading.Thread(target=work, args=(i,), name="varnokel-md-%d" % i, daemon=True)
               for i in range(len(jobs))]
    try:
        if progress:
            reads = [p for j in jobs for p in j.task.paths[j.task.first:]]
            progress.start([j.task for j in jobs], input_bytes(reads))
        for t in threads:
            t.start()
        while True:
            with finished:
                if all(j.task.done for j in jobs) or any(e is not None for e in errors):
                    break
                finished.wait(0.1)
            if progress:
                progress.update()
            if cancel is not None and cancel.is_set():
                raise KeyboardInterrupt
    except BaseException:
        stop.set()
        _join_through_interrupts(threads)
        raise
    finally:
        if progress:
            progress.finish()
    if any(e is not None for e in errors):
        stop.set()
        _join_through_interrupts(threads)
        failed = [e for e in errors if e is not None]
        raise next((e for e in failed if not isinstance(e, KeyboardInterrupt)), failed[0])
    for t in threads:
        t.join()
    return results


def _join_through_interrupts(threads: Sequence[threading.Thread]) -> None:
    """Waits for the stopped jobs, which end within a second. A second Ctrl-C meanwhile must
    not cut the wait short: what called it puts the outputs back next, which a job still
    writing would spoil."""
    interrupted: BaseException | None = None
    for t in threads:
        while t.is_alive():
            try:
                t.join()
            except KeyboardInterrupt as e:
                interrupted = interrupted or e
    if interrupted is not None:
        raise interrupted


@dataclass
class Start:
    """Where a merge goes on from: the runs before `run` are merged, their parts ending at
    `ends`, with this state."""

    run: int = 0
    ends: dict[str, int] = field(default_factory=dict)
    last_step_nos: list[int] = field(default_factory=list)
    header_written: bool = False
    highest: dict[str, int | None] = field(default_factory=dict)

    @classmethod
    def after(cls, kept: Sequence[_record.RunRecord]) -> Start:
        if not kept:
            return cls()
        last = kept[-1]
        return cls(len(kept), dict(last.ends), [r.last_step() for r in kept], last.header_written,
                   dict(last.highest))


@dataclass
class Packing:
    """How the outputs are written: plain (compress None) or compressed at level."""

    compress: str | None = None
    level: int | None = None


def jobs_of(chain: Chain, targets: dict[str, str], data: Sequence[str], mulliken: str | None, stride: int,
          cut: _engine.CutPoints, start: Start, packing: Packing,
          extra: dict[str, dict[str, Any]] | None = None) -> list[Job]:
    """The engine calls of a merge, the main output first; `extra` adds keywords to the call
    of an output key ("main", "data:NAME", "mulliken"), such as the restart check's."""
    k = start.run
    more = extra or {}

    def main_call(stop: _engine.Cancel, task: Task) -> Any:
        return _engine.merge_main(fs_all(chain.inputs(chain.main)), merged=fs(targets["main"]),
                                  table=fs(targets["table"]), stride=stride, whole_lines=True, first_run=k,
                                  last_step_nos=start.last_step_nos,
                                  highest=max([0] + start.last_step_nos), header_written=start.header_written,
                                  merged_offset=start.ends.get("main", 0), table_offset=start.ends.get("table", 0),
                                  cut_points=cut, counter=task.counter, cancel=stop, compress=packing.compress,
                                  level=packing.level, **more.get("main", {}))

    def frames_call(name: str, key: str, nac: bool) -> Callable[[_engine.Cancel, Task], Any]:
        def call(stop: _engine.Cancel, task: Task) -> Any:
            return _engine.merge_frames(fs_all(chain.inputs(name)), cut_points=cut,
                                        output=fs(targets[key]), nac_output=fs(targets["nac"]) if nac else None,
                                        mulliken=name == mulliken, stride=stride, whole_lines=True, first_run=k,
                                        highest=start.highest.get(key), output_offset=start.ends.get(key, 0),
                                        nac_offset=start.ends.get("nac", 0), counter=task.counter, cancel=stop,
                                        compress=packing.compress, level=packing.level, **more.get(key, {}))
        return call

    calls: list[tuple[str, Callable[[_engine.Cancel, Task], Any]]] = [(chain.main, main_call)]
    calls += [(d, frames_call(d, "data:" + d, False)) for d in data]
    if mulliken is not None:
        calls.append((mulliken, frames_call(mulliken, "mulliken", "nac" in targets)))
    jobs = []
    for name, c in calls:
        task = Task("merging", name, chain.inputs(name), first=k)
        jobs.append(Job(task, functools.partial(_with_task, c, task)))
    return jobs


def _with_task(call: Callable[[_engine.Cancel, Task], Any], task: Task, stop: _engine.Cancel) -> Any:
    return call(stop, task)
