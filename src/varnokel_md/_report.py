"""What a merge of a chain of runs keeps: the Report and its parts."""
from __future__ import annotations

import json
import math
from dataclasses import dataclass, field, fields
from typing import Any, Callable, Tuple

from ._check import RestartCheck
from ._files import COMPRESSED_SUFFIXES


def _finite(value: Any) -> Any:
    """value with every number that is not finite written as its text: "nan", "inf", "-inf"."""
    if isinstance(value, float) and not math.isfinite(value):
        return "nan" if math.isnan(value) else ("inf" if value > 0 else "-inf")
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite(v) for v in value]
    return value


def strict_json(value: Any) -> str:
    """value as standard JSON, indented: a number that is not finite (a repeat that reads nan,
    say) becomes its text as a string, which float() reads back, where json.dumps would write
    NaN or Infinity, which strict JSON readers refuse."""
    return json.dumps(_finite(value), indent=2, allow_nan=False)


@dataclass(frozen=True)
class Steps:
    """Step numbers of one run, in file order: the first, the last and how many."""

    first: int
    last: int
    count: int

    def __str__(self) -> str:
        return f"{self.first} .. {self.last} ({self.count})"

    def to_dict(self) -> dict[str, int]:
        return {"first": self.first, "last": self.last, "count": self.count}


@dataclass(frozen=True)
class RunReport:
    """One run of the chain.

    `steps` are the complete steps of its main output (None when the file is missing or holds
    no complete step); `kept` those that the merge takes from it (None when it takes none).
    `files` maps every file name asked for to the path read for it, or to None when the run
    lacks it (the extension then reads the run as empty for that file)."""

    name: str
    missing: bool
    steps: Steps | None
    kept: Steps | None
    files: dict[str, str | None]
    missing_files: tuple[str, ...]

    @property
    def first_step(self) -> int | None:
        return self.steps.first if self.steps else None

    @property
    def last_step(self) -> int | None:
        return self.steps.last if self.steps else None

    def to_dict(self) -> dict[str, Any]:
        return {
            "name": self.name,
            "missing": self.missing,
            "first_step": self.first_step,
            "last_step": self.last_step,
            "steps": self.steps.count if self.steps else 0,
            "kept": self.kept.to_dict() if self.kept else None,
            "files": dict(self.files),
            "missing_files": list(self.missing_files),
        }


@dataclass(frozen=True)
class Gap:
    """`run` starts at `first_step`, above `last_step`, the highest step of the runs before it
    (reached by `after`): the steps between are in no run."""

    run: str
    first_step: int
    after: str
    last_step: int

    def __str__(self) -> str:
        return (f"{self.run} starts at step {self.first_step}, above step {self.last_step} reached by "
                f"{self.after}: the steps between are lost")

    def to_dict(self) -> dict[str, Any]:
        return {"run": self.run, "first_step": self.first_step, "after": self.after,
                "last_step": self.last_step}


@dataclass(frozen=True)
class Overlap:
    """`steps` of `run` lie at or below step `up_to`, which an earlier run reached: the merge
    takes none of them from `run`. `taken_from` is the earliest run that reached `up_to`
    (None when no earlier run has a step: the merge still keeps only steps above 0 after the
    first run)."""

    run: str
    steps: Steps
    up_to: int
    taken_from: str | None
    check: RestartCheck | None = None  # the restart check of its steps (None when off)

    def __str__(self) -> str:
        what = f"step {self.steps.first}" if self.steps.count == 1 else f"steps {self.steps}"
        if self.taken_from is None:
            return f"{self.run}: {what} left out (not above step {self.up_to})"
        return f"{self.run} repeats {what}, taken from {self.taken_from}"

    def to_dict(self) -> dict[str, Any]:
        return {"run": self.run, "steps": self.steps.to_dict(), "up_to": self.up_to,
                "taken_from": self.taken_from, "check": self.check.to_dict() if self.check else None}


@dataclass(frozen=True)
class Report:
    """What a merge of the runs keeps (or, from merge, kept), run by run and for the chain."""

    runs: tuple[RunReport, ...]
    last_step_nos: tuple[int, ...]
    gaps: tuple[Gap, ...]
    overlaps: tuple[Overlap, ...]
    stride: int = 1
    outputs: tuple[str, ...] = field(default=())  # the files merge wrote
    checked: bool = False  # the restart check ran: each overlap has its check
    kept_runs: tuple[str, ...] = field(default=())  # runs an update kept as they were, not read again
    updated: bool = False  # merge --update: some runs merged anew onto the kept ones

    @property
    def restarts_agree(self) -> bool:
        """No restart's repeated steps differ from the kept copies (True when unchecked)."""
        return all(o.check is None or o.check.agrees for o in self.overlaps)

    def restart_lines(self) -> list[str]:
        """One line per restart (every run after the first with steps): its check."""
        if not self.checked:
            return []
        by_run = {o.run: o for o in self.overlaps}
        lines = []
        seen_steps = False
        for r in self.runs:
            if r.steps is None:
                continue
            if not seen_steps:
                seen_steps = True
                continue
            o = by_run.get(r.name)
            if o is None:
                lines.append(f"restart of {r.name} at step {r.steps.first}: no repeated step to compare")
            elif o.check is None:  # kept by an update from a record written before the check
                n = o.steps.count
                lines.append(f"restart of {r.name} at step {o.steps.first}: {n} repeated "
                             f"{'step' if n == 1 else 'steps'}, not checked")
            else:
                lines.append(o.check.line(r.name, o.steps.first))
        return lines

    def to_dict(self) -> dict[str, Any]:
        """The report as plain lists, dicts, str, int, bool and None, ready for json.dumps."""
        return {
            "runs": [r.to_dict() for r in self.runs],
            "last_step_nos": list(self.last_step_nos),
            "gaps": [g.to_dict() for g in self.gaps],
            "overlaps": [o.to_dict() for o in self.overlaps],
            "stride": self.stride,
            "outputs": list(self.outputs),
        }

    def __str__(self) -> str:
        kept_title = "kept by the merge" if self.stride == 1 else f"kept (stride {self.stride})"
        rows: list[tuple[str, ...]] = [("#", "run", "complete steps", kept_title, "missing files")]
        for i, r in enumerate(self.runs, 1):
            steps = "missing" if r.missing else str(r.steps) if r.steps else "none"
            kept = str(r.kept) if r.kept else "none"
            rows.append((str(i), r.name, steps, kept, ", ".join(r.missing_files)))
        widths = [max(len(row[c]) for row in rows) for c in range(len(rows[0]))]
        lines = ["  ".join(cell.rjust(w) if c == 0 else cell.ljust(w)
                           for c, (cell, w) in enumerate(zip(row, widths))).rstrip()
                 for row in rows]
        lines.append("last step of every run: %s"
                     % (", ".join(str(s) for s in self.last_step_nos) or "no runs"))
        lines += [f"overlap: {o}" for o in self.overlaps]
        lines += self.restart_lines()
        lines += [f"gap: {g}" for g in self.gaps] or ["gaps: none"]
        # A file found only under a compressed name is worth saying: the name given was missing.
        lines += [f"read {path} for {name}" for r in self.runs for name, path in r.files.items()
                  if path is not None and path.endswith(COMPRESSED_SUFFIXES)
                  and not name.endswith(COMPRESSED_SUFFIXES)]
        if self.updated:
            lines.append("update: " + update_summary(self.kept_runs, [r.name for r in self.runs]))
        lines += [f"wrote {p}" for p in self.outputs]
        return "\n".join(lines)


# The parts of a Report that hold something of every run, in the order its fields have them.
_RUN_PARTS = ("runs", "last_step_nos", "gaps", "overlaps")
RunParts = Tuple[Tuple[RunReport, ...], Tuple[int, ...], Tuple[Gap, ...], Tuple[Overlap, ...]]


class LazyReport(Report):
    """A Report whose parts of every run are built on their first use: an update of a long chain
    run with -q reads none of them, and should cost its new runs, not the thousand it kept. It
    is a Report in all else: it equals, hashes, prints and pickles as the Report it stands for."""

    @classmethod
    def building(cls, parts: Callable[[], RunParts], stride: int, outputs: tuple[str, ...], checked: bool,
                 kept_runs: tuple[str, ...], updated: bool) -> LazyReport:
        """The Report whose runs, last_step_nos, gaps and overlaps parts() gives when first read.
        (Its __init__ is Report's, for dataclasses.replace.)"""
        report = cls.__new__(cls)
        for name, value in (("stride", stride), ("outputs", outputs), ("checked", checked),
                            ("kept_runs", kept_runs), ("updated", updated), ("_parts", parts)):
            object.__setattr__(report, name, value)  # frozen: as the dataclass's own __init__ sets them
        return report

    def __getattr__(self, name: str) -> Any:  # a part not built yet
        parts = self.__dict__.get("_parts")
        if name not in _RUN_PARTS or parts is None:
            raise AttributeError(name)
        for key, value in zip(_RUN_PARTS, parts()):
            object.__setattr__(self, key, value)
        self.__dict__.pop("_parts", None)
        return self.__dict__[name]

    def _values(self) -> tuple[Any, ...]:
        return tuple(getattr(self, f.name) for f in fields(Report))

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Report):
            return NotImplemented
        return all(getattr(self, f.name) == getattr(other, f.name) for f in fields(Report) if f.compare)

    __hash__ = Report.__hash__

    def __reduce__(self) -> tuple[Any, ...]:  # a plain Report: the builder holds the merge's state
        return Report, self._values()


def update_summary(kept: tuple[str, ...], runs: list[str]) -> str:
    """`run1 .. run2 kept, run3 merged`: what an update kept as it was and merged anew."""
    def spans(names: list[str]) -> str:
        return names[0] if len(names) == 1 else f"{names[0]} .. {names[-1]}"
    merged = runs[len(kept):]
    parts = []
    if kept:
        parts.append(spans(list(kept)) + " kept")
    if merged:
        parts.append(spans(merged) + " merged")
    return ", ".join(parts) if parts else "nothing to merge"
