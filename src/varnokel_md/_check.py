"""The restart check: every step a run repeats compared with the copy the merge keeps.

The engine's merges hold the kept copies a later run may repeat and compare each repeat as they
read it (one pass); they hand out one summary per run and file, folded as they compare (the steps
compared as ranges), so that a long overlap costs no more than a short one. Here those summaries
become each overlap's check: per file how many steps were compared and the largest difference,
and the first difference, with the places both values were read from."""
from __future__ import annotations

import math
import os
import zlib
from dataclasses import dataclass, field, fields
from typing import Any, Callable, Iterable, Mapping, Sequence, Tuple

from . import _engine
from ._record import open_regular

DEFAULT_ATOL = 1e-5
DEFAULT_RTOL = 1e-6


@dataclass(frozen=True)
class Tolerance:
    """Numbers a and b agree when ``|a - b| <= atol + rtol * max(|a|, |b|)``."""

    atol: float = DEFAULT_ATOL
    rtol: float = DEFAULT_RTOL

    def engine_args(self) -> dict[str, Any]:
        return {"check": True, "atol": self.atol, "rtol": self.rtol}

    def to_option(self) -> list[float]:
        return [self.atol, self.rtol]


def tolerance_of(check: bool, atol: float, rtol: float) -> Tolerance | None:
    """The tolerance of a check that is on, None when off; refuses what cannot be one."""
    for name, value in (("atol", atol), ("rtol", rtol)):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError(f"{name} must be a number, not {type(value).__name__}")
        if not math.isfinite(value) or value < 0:
            raise ValueError(f"{name} must be a finite number at least 0, not {value}")
    if not isinstance(check, bool):
        raise TypeError(f"check must be a bool, not {type(check).__name__}")
    return Tolerance(float(atol), float(rtol)) if check else None


@dataclass(frozen=True)
class Largest:
    quantity: str
    difference: float

    def to_dict(self) -> dict[str, Any]:
        return {"quantity": self.quantity, "difference": self.difference}


@dataclass(frozen=True)
class FileCheck:
    """One file of a restart: how many of its repeated steps were compared (a step only one copy
    has, or whose kept copy was not held, is not), whether they agree, the largest ``|a - b|``."""

    compared: int
    agrees: bool
    largest: Largest | None

    def to_dict(self) -> dict[str, Any]:
        return {"compared": self.compared, "agrees": self.agrees,
                "largest": self.largest.to_dict() if self.largest else None}


@dataclass(frozen=True)
class Difference:
    """The first value of a repeat that differs from the kept copy: the lowest step, then the
    file (main output, data files, Mulliken file), then line and field."""

    file: str
    step: int
    quantity: str
    kept: float | str
    repeat: float | str
    kept_at: str
    repeat_at: str
    kept_run: str
    shown: tuple[str, str] = ("", "")  # both values as the line shows them: as read in a frame

    def to_dict(self) -> dict[str, Any]:
        return {"file": self.file, "step": self.step, "quantity": self.quantity, "kept": self.kept,
                "repeat": self.repeat, "kept_at": self.kept_at, "repeat_at": self.repeat_at}


@dataclass(frozen=True)
class RestartCheck:
    """The check of one overlap: `repeated` steps, `compared` of them in at least one file."""

    repeated: int
    compared: int
    agrees: bool
    files: dict[str, FileCheck]
    first_difference: Difference | None
    kept_runs: tuple[str, ...]
    worst: tuple[str, str, float] | None  # file, quantity, difference: the largest against its tolerance
    in_file: dict[str, int] = field(default_factory=dict)  # repeated steps either copy has, per file

    def to_dict(self) -> dict[str, Any]:
        return {"compared": self.compared, "agrees": self.agrees,
                "files": {n: f.to_dict() for n, f in self.files.items()},
                "first_difference": self.first_difference.to_dict() if self.first_difference else None}

    @classmethod
    def from_dict(cls, d: Mapping[str, Any], repeated: int) -> RestartCheck:
        """As the record keeps it (kept_runs and worst in its "shown" part)."""
        files = {n: FileCheck(f["compared"], f["agrees"],
                              Largest(**f["largest"]) if f["largest"] else None) for n, f in d["files"].items()}
        fd = d["first_difference"]
        shown = d.get("shown", {})
        first = Difference(**fd, kept_run=shown.get("first_kept_run", ""),
                           shown=tuple(shown.get("first_shown") or ("", ""))) if fd else None
        worst = tuple(shown["worst"]) if shown.get("worst") else None
        return cls(repeated, d["compared"], d["agrees"], files, first, tuple(shown.get("kept_runs", ())),
                   worst, dict(shown.get("in_file", {})))

    def to_record(self) -> dict[str, Any]:
        d = self.to_dict()
        d["shown"] = {"kept_runs": list(self.kept_runs), "worst": list(self.worst) if self.worst else None,
                      "first_kept_run": self.first_difference.kept_run if self.first_difference else "",
                      "first_shown": list(self.first_difference.shown) if self.first_difference else None,
                      "in_file": self.in_file}
        return d

    def line(self, run: str, step: int) -> str:
        """The printed line of the restart of `run` at `step`."""
        head = f"restart of {run} at step {step}: "
        fd = self.first_difference
        if fd is not None:
            kept, repeat = fd.shown if fd.shown != ("", "") else (_shown(fd.kept), _shown(fd.repeat))
            return (head + f"differs from {fd.kept_run} at step {fd.step}: {fd.file} {fd.quantity}, "
                    f"{kept} vs {repeat} ({fd.kept_at}, {fd.repeat_at})")
        n = self.repeated
        steps = "step" if n == 1 else "steps"
        with_runs = ", ".join(self.kept_runs)
        if self.compared == 0:
            text = f"{n} repeated {steps}, none compared"
        elif self.compared == n:
            text = f"{n} repeated {steps} {'agrees' if n == 1 else 'agree'} with {with_runs}"
        else:
            text = f"{self.compared} of {n} repeated {steps} compared, they agree with {with_runs}"
        notes = []
        if self.worst is not None and self.worst[2] > 0:
            notes.append(f"largest difference: {self.worst[0]} {self.worst[1]} {self.worst[2]:.1e}")
        elif self.worst is not None:
            notes.append("no difference")
        notes += [f"{name}: {f.compared} of {self.in_file[name]} compared" for name, f in self.files.items()
                  if f.compared < self.in_file.get(name, 0)]
        return head + text + (f" ({'; '.join(notes)})" if notes else "")


def _shown(value: float | str) -> str:
    return value if isinstance(value, str) else repr(value)


def _text(text: bytes) -> str:
    return text.decode("utf-8", "replace")


def _value(text: bytes, numeric: bool) -> float | str:
    s = text.decode("utf-8", "replace")
    return float(s) if numeric else s


Range = Tuple[int, int]  # the steps a to b, both included


def ranges_of(steps: Iterable[int]) -> list[Range]:
    """Steps as sorted, disjoint ranges, adjacent ones joined."""
    return joined([(s, s) for s in steps])


def joined(ranges: Iterable[Range]) -> list[Range]:
    """The union of ranges, sorted, overlapping and adjacent ones joined."""
    out: list[Range] = []
    for a, b in sorted(ranges):
        if out and a <= out[-1][1] + 1:
            if b > out[-1][1]:
                out[-1] = (out[-1][0], b)
        else:
            out.append((a, b))
    return out


def clipped(ranges: Iterable[Range], first: int, last: int) -> list[Range]:
    """The parts of ranges from first to last."""
    return [(max(a, first), min(b, last)) for a, b in ranges if a <= last and b >= first]


def size(ranges: Iterable[Range]) -> int:
    """The steps of disjoint ranges."""
    return sum(b - a + 1 for a, b in ranges)


@dataclass(frozen=True)
class FileSteps:
    """What the engine gave of one file for one run: its repeated steps compared, folded
    (`check`, the engine's summary, None when it read none), the ranges of those without a held
    copy (`unmatched`), and the ranges of the steps of the copies held from the runs before it
    (`kept`); `paths` is the path read of every run."""

    name: str
    paths: Sequence[str | None]
    check: Mapping[str, Any] | None
    unmatched: Sequence[Range]
    kept: Sequence[Range]


def overlap_check(run: int, span: tuple[int, int, int], files: Sequence[FileSteps],
                  run_names: Sequence[str]) -> RestartCheck:
    """The check of run `run`'s overlap `span` (first, last, count), per file in order. A file's
    repeated steps are those that either copy has in it; the note says when fewer were compared.
    Ties between files go to the first file, as within a file to the step read first."""
    first, last, count = span
    steps_any: list[Range] = []
    per_file: dict[str, FileCheck] = {}
    in_file: dict[str, int] = {}
    best_first: tuple[tuple[int, int], Difference] | None = None
    worst: tuple[float, str, str, float] | None = None
    kept_runs: set[int] = set()
    for order, fs in enumerate(files):
        name, paths, c = fs.name, fs.paths, fs.check
        compared = c["compared"] if c else 0
        steps = clipped(c["steps"], first, last) if c else []
        either = joined(steps + clipped(fs.unmatched, first, last) + clipped(fs.kept, first, last))
        in_file[name] = min(max(size(either), compared), count)
        steps_any += steps
        largest: Largest | None = None
        if c and compared:
            kept_runs.update(c["kept_runs"])
            if c["largest"] is not None:
                largest = Largest(c["largest_quantity"], c["largest"])
            if c["worst_ratio"] >= 0 and (worst is None or c["worst_ratio"] > worst[0]):
                worst = (c["worst_ratio"], name, c["worst_quantity"], c["worst_difference"])
            f = c["first"]
            if f is not None and (best_first is None or (f["step"], order) < best_first[0]):
                kept_path, repeat_path = paths[f["kept_run"]], paths[run]
                best_first = ((f["step"], order), Difference(
                    name, f["step"], f["quantity"], _value(f["kept"], f["numeric"]),
                    _value(f["repeat"], f["numeric"]), f"{kept_path}:{f['kept_line']}",
                    f"{repeat_path}:{f['repeat_line']}", run_names[f["kept_run"]],
                    # a frame's values as read; the main output's as the numbers they are
                    (_text(f["kept"]), _text(f["repeat"])) if order > 0 else ("", "")))
        per_file[name] = FileCheck(min(compared, count), c["agrees"] if c else True, largest)
    difference = best_first[1] if best_first else None
    return RestartCheck(count, min(size(joined(steps_any)), count), difference is None and
                        all(f.agrees for f in per_file.values()), per_file, difference,
                        tuple(run_names[k] for k in sorted(kept_runs)),
                        (worst[1], worst[2], worst[3]) if worst else None, in_file)


_CHECK_FIELDS = frozenset(f.name for f in fields(RestartCheck))


class RecordedCheck(RestartCheck):
    """The check of a restart an update kept, as the record has it: decoded from the record on
    the first use of a field, so that an update's report costs nothing per kept run until it
    is read. Equal to the RestartCheck it decodes to."""

    def __init__(self, load: Callable[[], RestartCheck], agrees: bool | None = None) -> None:
        object.__setattr__(self, "_load", load)  # the fields come from load
        if agrees is not None:
            object.__setattr__(self, "agrees", agrees)  # read from the record's text: --strict needs no more

    def __getattribute__(self, name: str) -> Any:
        if name in _CHECK_FIELDS:
            d = object.__getattribute__(self, "__dict__")
            if name not in d:
                full = d.pop("_load")()
                d.update({f: getattr(full, f) for f in _CHECK_FIELDS})
        return object.__getattribute__(self, name)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, RestartCheck):
            return NotImplemented
        return all(getattr(self, f.name) == getattr(other, f.name) for f in fields(RestartCheck) if f.compare)

    __hash__ = RestartCheck.__hash__

    def __repr__(self) -> str:
        return "RestartCheck(" + ", ".join(f"{f.name}={getattr(self, f.name)!r}" for f in fields(RestartCheck)) + ")"


def held_to_record(held: Sequence[Any], frames: bool) -> list[Any]:
    """The engine's held copies of a run as JSON: frames' text as Latin-1, byte for byte."""
    if frames:
        return [[s, r, line, text.decode("latin-1")] for s, r, line, text in held]
    return [[s, r, list(values), list(lines)] for s, r, values, lines in held]


def held_from_record(held: Sequence[Any], frames: bool) -> list[Any]:
    if frames:
        return [(s, r, line, text.encode("latin-1")) for s, r, line, text in held]
    return [(s, r, list(values), list(lines)) for s, r, values, lines in held]


TAIL = 1 << 20  # the bytes before a run's end that its CRC-32 covers
_PIECE = 1 << 18  # what tail_crc32 reads at a time


def tail_crc32(path: str, end: int, buffer: bytearray | None = None) -> int:
    """The CRC-32 of the file's last MiB before offset `end` (fewer bytes when it is shorter),
    read in pieces into `buffer` (one of its own when None): an update takes ten tails, and a
    fresh MiB for each costs more in page faults than the CRC-32 does."""
    start = max(0, end - TAIL)
    view = memoryview(buffer if buffer is not None else bytearray(_PIECE))
    crc = 0
    # as the outputs are opened in place: what replaced one after its checks is never read
    with os.fdopen(open_regular(path, os.O_RDONLY), "rb", buffering=0) as f:
        f.seek(start)
        left = end - start
        while left > 0:
            got = f.readinto(view[:min(left, len(view))])
            if not got:
                break  # the file is shorter than end: the CRC-32 of what it has, as read() gave
            crc = zlib.crc32(view[:got], crc)
            left -= got
    return crc & 0xFFFFFFFF


def tail_crc32s(tails: Sequence[tuple[str, int]]) -> list[int]:
    """tail_crc32 of every (path, end), in order: by the engine, which reads them without the
    interpreter lock and takes ISA-L's CRC-32 where it has it (an update takes ten tails, and
    threads of this interpreter cost more than they save); a file the engine could not read is
    read here, and the first error in their order is raised."""
    engine = getattr(_engine, "tail_crc32s", None)  # a build without zlib or ISA-L has none
    got = engine([os.fsencode(p) for p, _ in tails], [e for _, e in tails], TAIL) if engine and tails else \
        [None] * len(tails)
    return [c if c is not None else tail_crc32(p, e) for c, (p, e) in zip(got, tails)]


def changed_tail(outputs: dict[str, str], ends: dict[str, int], crcs: dict[str, int]) -> str | None:
    """The first output whose bytes before the run's end are not those its CRC-32 was taken of."""
    looked = [(outputs[key], ends[key], crc) for key, crc in crcs.items()
              if key in outputs and key in ends and os.path.exists(outputs[key])]
    for (path, _, crc), got in zip(looked, tail_crc32s([(p, e) for p, e, _ in looked])):
        if got != crc:
            return path
    return None
