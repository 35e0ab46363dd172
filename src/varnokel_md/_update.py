"""The update of a merged folder: which leading runs are as the record has them, the options
and outputs an update must share with its record, and the merge of the rest onto the outputs in
place from the end of the kept part, put back from the journal on any failure."""
from __future__ import annotations

import functools
import os
import threading
from typing import Any, Sequence

from _varnokel_tools_cpp_extension_md import __version__

from . import _engine, _record
from ._check import Tolerance, changed_tail
from ._files import Chain
from ._jobs import Packing, Start, fs, jobs_of, run_jobs
from ._outdir import commit_point, sigint_held
from ._progress import Progress
from ._report import Report
from ._results import build_report, check_calls, frame_keys, kept_figures, merged_checks, order_error, \
    run_records, take_crc32, with_kept_checks


def unchanged_prefix(record: _record.Record, chain: Chain) -> int:
    """How many leading runs are as the record has them: the same run in the same place, each
    file read from the same path and with the same identity, or still missing. The runs whose
    lines the chain's scan compared (chain_of with _record.lazy_lines) are counted from its
    result; the rest one by one, by RunRecord.same_files."""
    k = _record.keep_heads(record.runs, chain.lines, chain.heads, chain.last_steps)
    names = [chain.main] + chain.per_step
    while k < min(len(record.runs), len(chain.runs)):
        if not record.runs[k].same_files(chain.runs[k], {n: chain.found[n][k] for n in names},
                                         {n: chain.identities[n][k] for n in names}):
            break
        k += 1
    return k


def first_steps(chain: Chain, k: int) -> list[int | None]:
    """The first complete step of each run from k on (None: it has none), reading each main
    output up to that step only."""
    return [None if path is None else _engine.first_step(fs(path), whole_lines=True)
            for path in chain.found[chain.main][k:]]


def reaches_below_held(record: _record.Record, firsts: Sequence[int | None]) -> bool:
    """Whether a run the update merges (`firsts`: their first steps, first_steps) starts below
    the lowest step whose kept copies the record keeps (a restart from before the record's last
    run, or a changed earlier run): its repeats would go unchecked against the copies let go, so
    the update merges everything anew, as --force does."""
    floor = _record.held_floor(record.runs)
    if floor is None or record.options.get("check") is None:
        return False  # a record from before the check holds no copies to miss
    return any(first is not None and first < floor for first in firsts)


def _let_go_below(kept: Sequence[_record.RunRecord], holders: list[int], keys: Sequence[str],
                  firsts: Sequence[int | None]) -> list[int]:
    """The holders that still hold copies once those below the first step of every run merged
    are let go: no run repeats a step below its first, and the record lets them go after the
    merge (let_go_held, whose floor is the first step of the last run with steps). A holder whose
    last step is below that holds only such copies: they go without being decoded, and its line
    is encoded anew without them. Its copies are held under the keys this merge's records give
    (run_records), as let_go_held would leave them, empty."""
    starts = [first for first in firsts if first is not None]
    if not starts:
        return holders
    lowest = min(starts)
    for j in holders:
        if kept[j].last_step() < lowest:
            kept[j].held = {key: [] for key in ["main"] + frame_keys(keys)}
            kept[j].line = None  # changed: encoded anew, not written back as read
    return [j for j in holders if kept[j].holds_copies()]


def options_of(main: str, data: Sequence[str], mulliken: str | None, nac: bool, stride: int,
             suffix: bool, packing: Packing, tolerance: Tolerance | None = None) -> dict[str, Any]:
    return {"main": main, "data": list(data), "mulliken": mulliken, "nac": nac, "stride": stride, "suffix": suffix,
            "compress": packing.compress, "level": packing.level,
            "check": tolerance.to_option() if tolerance else None}


_OPTION_FLAGS = {"main": "--main", "data": "--data", "mulliken": "--mulliken", "nac": "--nac", "stride": "--stride",
                 "suffix": "--suffix", "compress": "--compress", "level": "--level",
                 "check": "--atol/--rtol (--no-check)"}


def _shown(value: Any) -> str:
    if isinstance(value, bool):
        return "on" if value else "off"
    if isinstance(value, list):
        return ", ".join(str(v) for v in value) if value else "none"
    return "none" if value is None else str(value)


def check_options(out: str, record: _record.Record, options: dict[str, Any]) -> None:
    for key, value in options.items():
        if key == "check" and key not in record.options:
            continue  # a record from before the restart check: its runs have no check, and hold no copies
        if record.options.get(key) != value:
            flag = _OPTION_FLAGS[key]
            raise _record.RecordError(
                f"{out} was merged with {flag} {_shown(record.options.get(key))}, this merge has {flag} "
                f"{_shown(value)}: an update keeps the options of its record (--force merges everything anew)")


def _settle_held(kept: Sequence[_record.RunRecord], holders: Sequence[int], new_figures: Sequence[Any]) -> None:
    """A kept run followed by a run with steps holds only its copies at or above its last step,
    as the merges let the others go: the record then keeps what a full merge's record keeps.
    `holders`: the places in kept of the runs that hold copies."""
    for j in holders:
        r = kept[j]
        following = kept[j + 1].figures if j + 1 < len(kept) else new_figures[0] if new_figures else None
        if following is not None and following.steps is not None:
            held = {key: [h for h in held if h[0] >= r.figures.last_step_no] for key, held in r.held.items()}
            if held != r.held:
                r.held = held
                r.line = None  # changed: encoded anew, not written back as read


def merge_update(chain: Chain, record: _record.Record, kept: Sequence[_record.RunRecord],
            outputs: Sequence[tuple[str, str]], keys: Sequence[str], data: Sequence[str], mulliken: str | None,
            stride: int, progress: Progress | None, cancel: threading.Event | None, packing: Packing,
            tolerance: Tolerance | None = None, firsts: Sequence[int | None] = ()) -> Report:
    """The runs after `kept` merged onto the outputs in place, from the end of kept's part
    (`firsts`: the first steps of the runs merged, when read); on any failure the outputs are
    put back as the record has them."""
    out = os.path.dirname(outputs[0][1]) or "."
    start = Start.after(kept)
    changed = changed_tail({k: p for k, (_, p) in zip(keys, outputs)}, kept[-1].ends, kept[-1].crc32)
    if changed is not None:
        raise _record.RecordError(f"{changed} changed since the record was written: its bytes before the end of "
                                  f"{kept[-1].name}'s part are not those recorded, though its size and "
                                  "modification time are (--force merges everything anew)")
    holders = _record.holders(kept)  # a few at the end, of a thousand
    if tolerance is not None:
        holders = _let_go_below(kept, holders, keys, firsts)
    holding = [kept[j] for j in holders]
    committed = False
    try:
        _record.begin(out, record, start.ends)
        targets = {k: p for k, (_, p) in zip(keys, outputs)}
        results = run_jobs(jobs_of(chain, targets, data, mulliken, stride, _engine.CutPoints(), start, packing,
                                   check_calls(keys, tolerance, holding)), progress, cancel)
        new_figures = [_record.Figures.of(m) for m in results[0]]
        checks = merged_checks(chain, keys, results, start.run, holding) if tolerance else None
        result = build_report(chain, functools.partial(kept_figures, kept, new_figures), stride,
                              [p for _, p in outputs], None if checks is None else
                              functools.partial(with_kept_checks, kept, checks), len(kept))
        new_runs = run_records(chain, keys, results, start, checks)
        take_crc32(new_runs, targets)
        _settle_held(kept, holders, new_figures)
        record.runs = list(kept) + new_runs
        _record.let_go_held(record.runs)
        with sigint_held():
            commit_point()
            _record.save(out, record, __version__)
            committed = True
            _record.end(out)
    except BaseException as e:
        if not committed:
            with sigint_held():
                _record.roll_back(out)
        if isinstance(e, _engine.OrderError):
            raise order_error(e, chain.runs) from None
        raise
    return result
