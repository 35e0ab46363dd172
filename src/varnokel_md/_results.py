"""What the engine's results of a merge become, for a full merge and an update alike: the Report
with its restart checks, the record of every run merged, the order error in the runs' names."""
from __future__ import annotations

import bisect
import functools
import sys
from typing import Any, Callable, Dict, Sequence, Union

from . import _engine, _record
from ._check import FileSteps, Range, RecordedCheck, RestartCheck, Tolerance, held_from_record, held_to_record, \
    joined, overlap_check, ranges_of, tail_crc32s
from ._files import Chain
from ._jobs import Start
from ._report import Gap, LazyReport, Overlap, Report, RunParts, RunReport, Steps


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


def order_error(e: _engine.OrderError, runs: Sequence[str]) -> RunOrderError:
    _, i, last, first = e.args
    return RunOrderError(runs[i - 1], last, runs[i], first)


Figured = Union[Sequence[Any], Callable[[], Sequence[Any]]]
Checks = Union[Dict[int, RestartCheck], Callable[[], Dict[int, RestartCheck]]]


def build_report(chain: Chain, figures: Figured, stride: int, outputs: Sequence[str] = (),
                  checks: Checks | None = None, kept: int | None = None) -> Report:
    """The Report of the merge; its parts of every run are built when first read, from `figures`
    (each run's, or what gives them) and `checks` (each overlap's by run, or what gives them)."""
    return LazyReport.building(functools.partial(_run_parts, chain, figures, checks), stride, tuple(outputs),
                      checks is not None, tuple(chain.runs[:kept or 0]), kept is not None)


def _run_parts(chain: Chain, figured: Figured, checked: Checks | None) -> RunParts:
    figures = figured() if callable(figured) else figured
    checks = checked() if callable(checked) else checked
    runs = []
    gaps = []
    overlaps = []
    reached: str | None = None  # the earliest run with steps that reached the floor
    found = [(n, chain.found[n]) for n in [chain.main] + chain.per_step]
    main_found = chain.found[chain.main]
    for i, (name, f) in enumerate(zip(chain.runs, figures)):
        steps = Steps(*f.steps) if f.steps else None
        if steps is not None and i > 0 and reached is not None and steps.first > f.floor:
            gaps.append(Gap(name, steps.first, reached, f.floor))
        if f.cut:
            overlaps.append(Overlap(name, Steps(*f.cut), f.floor, reached,
                                    None if checks is None else checks.get(i)))
        files = {n: paths[i] for n, paths in found}
        runs.append(RunReport(name, main_found[i] is None, steps, Steps(*f.kept) if f.kept else None, files,
                              tuple(n for n in chain.per_step if files[n] is None)))
        if steps is not None and (reached is None or f.last_step_no > f.floor):
            reached = name
    return tuple(runs), tuple(f.last_step_no for f in figures), tuple(gaps), tuple(overlaps)


def frame_keys(keys: Sequence[str]) -> list[str]:
    return [k for k in keys if k.startswith("data:") or k == "mulliken"]


def restart_checks(chain: Chain, figures: Sequence[Any], keys: Sequence[str], results: Sequence[Any],
                    first_run: int, recorded: Sequence[_record.RunRecord] = ()) -> dict[int, RestartCheck]:
    """Every overlap's check: from the jobs' results for the runs they merged (from first_run
    on), from the record for the runs kept before them."""
    return {**kept_checks(figures[:first_run], recorded), **merged_checks(chain, keys, results, first_run, recorded)}


def kept_checks(figures: Sequence[Any], recorded: Sequence[_record.RunRecord]) -> dict[int, RestartCheck]:
    """The checks of the overlaps of the runs kept (one figure each), as the record keeps them;
    each is decoded when first read."""
    return {i: RecordedCheck(functools.partial(_check_of, r, f.cut[2]), r.check_agrees())
            for i, (f, r) in enumerate(zip(figures, recorded)) if f.cut and r.has_check()}


def kept_figures(kept: Sequence[_record.RunRecord], more: Sequence[Any] = ()) -> list[Any]:
    """The figures of the runs kept, then `more`."""
    return [r.figures for r in kept] + list(more)


def with_kept_checks(kept: Sequence[_record.RunRecord], checks: dict[int, RestartCheck]) -> dict[int, RestartCheck]:
    """`checks` with those of the runs kept before them."""
    return {**kept_checks(kept_figures(kept), kept), **checks}


def merged_checks(chain: Chain, keys: Sequence[str], results: Sequence[Any], first_run: int,
                  recorded: Sequence[_record.RunRecord] = ()) -> dict[int, RestartCheck]:
    """The checks of the overlaps of the runs the jobs merged, from first_run on (their main
    output's results are their figures), against the copies held before each: those of the
    runs kept before first_run that the record has (`recorded`: those runs, or only those of
    them that hold copies), and those the jobs kept."""
    names = [chain.main] + chain.per_step  # data files, then the Mulliken file
    keys_of = dict(zip(names, ["main"] + frame_keys(keys)))
    per_name: dict[str, list[Any]] = {}
    if results:
        per_name[chain.main] = results[0]
        per_name.update(zip(chain.per_step, results[1:]))
    holders = [recorded[j] for j in _record.holders(recorded[:first_run])]
    # the steps of every copy held at the end as ranges, by the run it was kept from
    held: dict[str, dict[int, list[Range]]] = {n: {} for n in names}
    for n in names:
        for r in holders:
            by_run: dict[int, list[int]] = {}
            for h in r.held.get(keys_of[n], []):
                by_run.setdefault(h[1], []).append(h[0])
            for k, steps in by_run.items():
                held[n][k] = joined(held[n].get(k, []) + ranges_of(steps))
        for j, got in enumerate(per_name.get(n, [])):
            k = first_run + j
            held[n][k] = joined(held[n].get(k, []) + [tuple(x) for x in got.held_steps])
    # the copies held from the runs before the one at hand, by their last step: an overlap
    # needs only those that reach its first step, a few at the end, not every run's
    by_end: dict[str, list[tuple[int, int]]] = {n: [] for n in names}
    for n in names:
        for k, ranges in held[n].items():
            if k < first_run:
                for a, b in ranges:
                    bisect.insort(by_end[n], (b, a))
    out: dict[int, RestartCheck] = {}
    for j, f in enumerate(results[0] if results else []):
        i = first_run + j
        if j > 0:
            for n in names:
                for a, b in held[n].get(i - 1, []):
                    bisect.insort(by_end[n], (b, a))
        if not f.cut:
            continue
        files = []
        for n in names:
            got = per_name[n][j] if n in per_name else None
            files.append(FileSteps(n, chain.found[n], got.check if got else None,
                                   [tuple(x) for x in got.unmatched_ranges] if got else [],
                                   kept_within(by_end[n], f.cut[0], f.cut[1])))
        out[i] = overlap_check(i, tuple(f.cut), files, chain.runs)
    return out


def kept_within(by_end: Sequence[tuple[int, int]], first: int, last: int) -> list[Range]:
    """The held ranges (sorted by their last step, as (last, first)) that meet first..last, joined."""
    start = bisect.bisect_left(by_end, (first, -sys.maxsize - 1))  # the first that ends at first or later
    return joined((a, b) for b, a in by_end[start:] if a <= last)


def _check_of(run: _record.RunRecord, repeated: int) -> RestartCheck:
    check = run.check
    assert check is not None  # has_check said so
    return RestartCheck.from_dict(check, repeated)


def check_calls(keys: Sequence[str], tolerance: Tolerance | None,
                 kept: Sequence[_record.RunRecord] = ()) -> dict[str, dict[str, Any]]:
    """The restart check's keywords of each engine call: the tolerance and the kept copies the
    runs kept by an update hold (`kept`: those runs, or only those of them that hold copies)."""
    if tolerance is None:
        return {}
    out = {}
    holders = [kept[j] for j in _record.holders(kept)]
    for key in ["main"] + frame_keys(keys):
        held = [h for r in holders for h in held_from_record(r.held.get(key, []), key != "main")]
        out[key] = {**tolerance.engine_args(), "held": held}
    return out


def run_records(chain: Chain, keys: Sequence[str], results: Sequence[Any], start: Start,
                 checks: dict[int, RestartCheck] | None = None) -> list[_record.RunRecord]:
    """The record of every run merged by the jobs' results (the main output's first), with its
    restart check and the kept copies it holds for the next update."""
    main_runs = results[0]
    frame_keys = [k for k in keys if k.startswith("data:") or k == "mulliken"]
    frames = dict(zip(frame_keys, results[1:]))
    out = []
    for j, m in enumerate(main_runs):
        i = start.run + j
        files = {n: chain.found[n][i] for n in [chain.main] + chain.per_step}
        ends = {"main": m.merged_end, "table": m.table_end}
        highest: dict[str, int | None] = {}
        for key, runs in frames.items():
            ends[key] = runs[j].out_end
            highest[key] = runs[j].highest
            if key == "mulliken" and "nac" in keys:
                ends["nac"] = runs[j].nac_end
        run = _record.RunRecord(chain.runs[i], files, {n: chain.identities[n][i] for n in files},
                                _record.Figures.of(m), ends, m.header_written, highest)
        if checks is not None:
            run.check = checks[i].to_record() if i in checks else None
            run.held = {"main": held_to_record(m.held, False)}
            run.held.update({key: held_to_record(runs[j].held, True) for key, runs in frames.items()})
        out.append(run)
    return out


def take_crc32(runs: Sequence[_record.RunRecord], paths: dict[str, str]) -> None:
    """Each run's CRC-32 of every output's last MiB before its end, for the update to check."""
    tails = [(r, key, end) for r in runs for key, end in r.ends.items() if key in paths]
    crcs = tail_crc32s([(paths[key], end) for _, key, end in tails])
    for r in runs:
        r.crc32 = {}
    for (r, key, _), crc in zip(tails, crcs):
        r.crc32[key] = crc
