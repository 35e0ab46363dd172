"""The record of a merge, kept in OUT_DIR beside the merged files, and the journal of an update.

The record says what was merged (the options; every run's input files by path, size,
modification time, device and inode; its figures) and where each run's part of every output
ends, with the merge state there. An update keeps the leading runs that are unchanged and merges
on from the end of their part. The record is written last and replaced by a rename, so it always
describes complete outputs. It is JSON with one line per run, each encoded by the standard
library's C encoder; an update writes it once, and a run kept as it was goes back as the line it
was read from, so that its cost does not grow with the runs kept.

An update changes the outputs in place, so before it cuts them back it keeps the bytes it cuts
(the tails) and a journal in a folder of its own in OUT_DIR. On a failure or Ctrl-C the update
puts the tails back itself; after a kill the next update finds the journal and does it. Either
way the outputs are again those the record describes, byte for byte and with their times.

OUT_DIR may be writable by others (a group's project space), so nothing read from it is trusted
to name a path: the record's and the journal's names are checked (check_in_place,
check_journal) before an update follows them, and every output written in place is opened
without following a symbolic link."""
from __future__ import annotations

import errno
import json
import os
import re
import shutil
import stat
import time
import zlib
from dataclasses import dataclass, field, fields
from json.encoder import encode_basestring_ascii as _quoted  # json.dumps's own, for a str
from typing import Any, Sequence, Tuple

from . import _engine
from ._outdir import fsync_dir, plain_name

# zlib's CRC-32, by ISA-L where the engine has it (a thousand runs' settled lines, at every update)
_crc32 = getattr(_engine, "crc32", zlib.crc32)

RECORD = "varnokel_md_record.json"
JOURNAL_DIR = ".varnokel-md-update"
JOURNAL = "journal.json"
FORMAT = 2


Span = Tuple[int, int, int]


class RecordError(ValueError):
    """OUT_DIR's record does not fit this merge: other options, or outputs changed since."""


class JournalError(RecordError):
    """OUT_DIR holds a journal that is not one this user's update left there: it is not followed."""


def identity(path: str | None) -> dict[str, int] | None:
    """What tells a file apart from its next version: size, modification time, device, inode;
    None for a file that does not exist."""
    if path is None:
        return None
    try:
        st = os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        return None
    return identity_of(st)


def identity_of(st: os.stat_result) -> dict[str, int]:
    """identity() from the file's stat."""
    return {"size": st.st_size, "mtime_ns": st.st_mtime_ns, "dev": st.st_dev, "ino": st.st_ino}


@dataclass
class Figures:
    """A run's figures from its main output, as the engine's MainRun has them."""

    first_line: int | None
    steps: Span | None  # (first, last, count)
    kept: Span | None
    cut: Span | None
    floor: int
    last_step_no: int

    @classmethod
    def of(cls, run: Any) -> Figures:
        return cls(run.first_line, run.steps, run.kept, run.cut, run.floor, run.last_step_no)

    def to_dict(self) -> dict[str, Any]:
        return {"first_line": self.first_line, "steps": _listed(self.steps), "kept": _listed(self.kept),
                "cut": _listed(self.cut), "floor": self.floor, "last_step_no": self.last_step_no}

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> Figures:
        return cls(d["first_line"], _tupled(d["steps"]), _tupled(d["kept"]), _tupled(d["cut"]), d["floor"],
                   d["last_step_no"])


def _listed(span: Span | None) -> list[int] | None:
    return None if span is None else list(span)


def _tupled(span: list[int] | None) -> Span | None:
    return None if span is None else (span[0], span[1], span[2])


@dataclass
class RunRecord:
    """One run: the path read for every file name (None: missing) with its identity, its
    figures, and for every output the end of its part and the merge state there."""

    name: str
    files: dict[str, str | None]
    identities: dict[str, dict[str, int] | None]
    figures: Figures
    ends: dict[str, int]  # output key -> byte offset where the run's part ends
    header_written: bool  # main output: the header block is written once the run is merged
    highest: dict[str, int | None]  # per-step output key -> highest step reached after the run
    check: dict[str, Any] | None = None  # the restart check of its overlap (RestartCheck.to_record)
    held: dict[str, list[Any]] = field(default_factory=dict)  # file key -> its kept copies held (_check.py)
    crc32: dict[str, int] = field(default_factory=dict)  # output key -> CRC-32 of its last MiB before `ends`
    # the run's line in the record it was read from (a record of a past merge, never changed)
    line: str | None = field(default=None, compare=False, repr=False)

    def same_files(self, name: str, files: dict[str, str | None],
                   identities: dict[str, dict[str, int] | None]) -> bool:
        """Whether this is run `name` with `files` (name -> path), each with its identity."""
        return self.name == name and all(self.files.get(n) == p and self.identities.get(n) == identities[n]
                                         for n, p in files.items())

    def holds_copies(self) -> bool:
        """Whether the run holds any kept copy for the restart check."""
        return any(self.held.values())

    def last_step(self) -> int:
        """Its figures' last_step_no."""
        return self.figures.last_step_no

    def has_check(self) -> bool:
        """Whether the record keeps a restart check of the run's overlap."""
        return self.check is not None

    def check_agrees(self) -> bool | None:
        """Whether the repeats of the run's overlap agree (None: no check kept)."""
        return None if self.check is None else bool(self.check["agrees"])

    def to_dict(self) -> dict[str, Any]:
        return {"name": self.name, "files": {n: {"path": p, "identity": self.identities[n]}
                                             for n, p in self.files.items()},
                "figures": self.figures.to_dict(), "ends": self.ends, "header_written": self.header_written,
                "highest": self.highest, "check": self.check, "held": self.held, "crc32": self.crc32}

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> RunRecord:
        files = {n: f["path"] for n, f in d["files"].items()}
        identities = {n: f["identity"] for n, f in d["files"].items()}
        return cls(d["name"], files, identities, Figures.from_dict(d["figures"]), dict(d["ends"]),
                   bool(d["header_written"]), dict(d["highest"]), d.get("check"), dict(d.get("held") or {}),
                   {k: int(v) for k, v in (d.get("crc32") or {}).items()})


_SPAN = r'(null|\[-?\d+, -?\d+, -?\d+\])'
# Figures.to_dict as json.dumps writes it: read by a pattern, for the figures of every kept run
_FIGURES = re.compile(r'\{"first_line": (null|-?\d+), "steps": %s, "kept": %s, "cut": %s, "floor": (-?\d+), '
                      r'"last_step_no": (-?\d+)\}$' % (_SPAN, _SPAN, _SPAN))


def _span_of(text: str) -> Span | None:
    if text == "null":
        return None
    a, b, c = text[1:-1].split(", ")
    return (int(a), int(b), int(c))


def _figures_of(text: str) -> Figures:
    m = _FIGURES.match(text)
    if m is None:
        return Figures.from_dict(json.loads(text))
    first, steps, kept, cut, floor, last = m.groups()
    return Figures(None if first == "null" else int(first), _span_of(steps), _span_of(kept), _span_of(cut),
                   int(floor), int(last))


_CHECK_START = re.compile(r'\{"compared": \d+, "agrees": (true|false), ')  # as RestartCheck.to_dict begins
_LAZY_FIELDS = frozenset(f.name for f in fields(RunRecord)) - {"line"}


def _identity_text(identity: dict[str, int] | None) -> str:
    if identity is not None and list(identity) == ["size", "mtime_ns", "dev", "ino"]:
        return '{"size": %d, "mtime_ns": %d, "dev": %d, "ino": %d}' % tuple(identity.values())
    return json.dumps(identity)


def _run_head(name: str, files: dict[str, str | None], identities: dict[str, dict[str, int] | None]) -> str:
    """The start of a run's line as encode writes it (json.dumps of RunRecord.to_dict), up to
    its figures."""
    entries = ", ".join(_quoted(n) + ': {"path": ' + ("null" if p is None else _quoted(p)) + ', "identity": '
                        + _identity_text(identities[n]) + "}" for n, p in files.items())
    return '{"name": ' + _quoted(name) + ', "files": {' + entries + '}, "figures": '


def _held_span(text: str) -> tuple[int, int]:
    """Where a run's line as json.dumps writes it has its held copies: from ', "held": ' to
    ', "crc32": ', its last two keys (-1 where one is missing). The last ', "held": ' is held's
    own (a file named "held" in the check comes before it), and no string holds '"' unescaped."""
    return text.rfind(', "held": '), text.rfind(', "crc32": ')


class _LazyRun(RunRecord):
    """A run of a record this package wrote, as read (its lines checked whole by the record's
    CRC-32): decoded on the first use of a field, so that what an update does per kept run is
    to compare its files, as text, and to read its figures. A field assigned stays assigned."""

    def __init__(self, line: str) -> None:  # the fields come from the line, on demand
        self.__dict__["line"] = line
        self.__dict__["_text"] = line

    def _t(self) -> str:
        """The run's line as read (for a settled run, its span of the bytes read, decoded once)."""
        d = self.__dict__
        text = d.get("_text")
        if text is None:
            start, end = d["_span"]
            text = d["_text"] = d["_src"][start:end].decode("ascii")
        return text  # type: ignore[no-any-return]

    @property
    def line(self) -> str | None:  # the base class's field, read from the span on demand
        d = self.__dict__
        return d["line"] if "line" in d else self._t()

    @line.setter
    def line(self, value: str | None) -> None:
        self.__dict__["line"] = value

    def as_read(self) -> bool:
        """Whether its line is still the one read (not cleared by a change)."""
        d = self.__dict__
        return "line" not in d or (d["line"] is not None and d["line"] is d.get("_text"))

    def __getattr__(self, name: str) -> Any:  # a field not decoded yet
        if name not in _LAZY_FIELDS:
            raise AttributeError(name)
        d = self.__dict__
        if name == "figures" and "_figures_at" in d:
            text, at = self._t(), d["_figures_at"]
            end = text.find(', "ends": ', at)  # figures hold numbers only: the first is theirs
            if end > 0:
                d["figures"] = _figures_of(text[at:end])
                return d["figures"]
        self._decode()
        return d[name]

    @property
    def check(self) -> dict[str, Any] | None:  # the base class's default would hide it from __getattr__
        if "check" not in self.__dict__:
            self._decode()
        return self.__dict__["check"]  # type: ignore[no-any-return]

    @check.setter
    def check(self, value: dict[str, Any] | None) -> None:
        self.__dict__["check"] = value

    def _decode(self) -> None:
        d = self.__dict__
        text = self._t()
        if "held" in d:  # assigned: its copies, most of a holder's line, are not decoded
            start, end = _held_span(text)
            if 0 < start < end:
                text = text[:start] + text[end:]
        try:
            full = RunRecord.from_dict(json.loads(text))
        except (ValueError, KeyError, TypeError, AttributeError) as e:
            raise RecordError(f"a run of the record cannot be read ({e!r}): --force rewrites the merge") from None
        for name in _LAZY_FIELDS:
            d.setdefault(name, getattr(full, name))

    def same_files(self, name: str, files: dict[str, str | None],
                   identities: dict[str, dict[str, int] | None]) -> bool:
        d = self.__dict__
        if "files" not in d:
            head = _run_head(name, files, identities)
            if self._t().startswith(head):
                d["_figures_at"] = len(head)
                return True
        return super().same_files(name, files, identities)

    def last_step(self) -> int:
        d = self.__dict__
        if "figures" not in d and "_last_step" in d:  # as the engine's scan read it from the text
            return int(d["_last_step"])
        if "figures" not in d and "_figures_at" in d:
            text = self._t()
            at = text.find('"last_step_no": ', d["_figures_at"])  # the figures' last key, as _FIGURES has it
            end = text.find("}", at)
            if at > 0 and end > 0:
                try:
                    return int(text[at + len('"last_step_no": '):end])
                except ValueError:
                    pass
        return super().last_step()

    def holds_copies(self) -> bool:
        d = self.__dict__
        if "held" not in d:
            if "_holds" not in d:
                text = self._t()
                if "[[" not in text:  # a copy is a list in its key's list: a line without "[[" holds none
                    d["_holds"] = False
                    return False
                start, end = _held_span(text)
                if not 0 < start < end:
                    return super().holds_copies()
                d["_holds"] = "[[" in text[start:end]  # every copy is a list in its key's list
            return bool(d["_holds"])
        return super().holds_copies()

    def _check_at(self) -> int:
        """Where the check's value starts in the text, when the figures' place is known (-1 if not)."""
        d = self.__dict__
        if "_figures_at" not in d:
            return -1
        if "_check_pos" not in d:  # not "_check_at": an instance's key would hide the method
            # between the figures and the check only output keys name anything: the first is its
            at = self._t().find(', "check": ', d["_figures_at"])
            d["_check_pos"] = at + len(', "check": ') if at > 0 else -1
        return int(d["_check_pos"])

    def has_check(self) -> bool:
        if "check" not in self.__dict__:
            at = self._check_at()
            if at > 0:
                return not self._t().startswith("null, ", at)
        return super().has_check()

    def check_agrees(self) -> bool | None:
        if "check" not in self.__dict__:
            at = self._check_at()
            if at > 0:
                m = _CHECK_START.match(self._t(), at)
                if m:
                    return m.group(1) == "true"
        return super().check_agrees()


def lazy_lines(runs: Sequence[RunRecord]) -> tuple[list[str | tuple[int, int]], bytes | None]:
    """The lines of the leading runs that _LazyRun.same_files compares as text (read on demand,
    their files not decoded or assigned), for _files.chain_of to compare in the engine: each a
    str, or (start, end) in the bytes of the settled runs read (given with them)."""
    lines: list[str | tuple[int, int]] = []
    source = None
    for r in runs:
        d = r.__dict__
        if not isinstance(r, _LazyRun) or "files" in d:
            break
        span = d.get("_span")
        if span is not None and (source is None or d["_src"] is source):
            source = d["_src"]
            lines.append(span)
        else:
            lines.append(r._t())
    return lines, source


def keep_heads(runs: Sequence[RunRecord], lines: Sequence[str | tuple[int, int]], heads: Sequence[int],
               last_steps: Sequence[int | None] = ()) -> int:
    """How many leading runs are unchanged by the engine's comparison of their lines (heads:
    each one's _run_head length, for lines as lazy_lines gave them): each counts while it is
    still the _LazyRun of its line, its files not decoded, and keeps where its figures start,
    as _LazyRun.same_files does, and the last step the engine read after it (last_steps, None
    where it read none)."""
    k = 0
    for run, line, at in zip(runs, lines, heads):
        d = run.__dict__
        if not isinstance(run, _LazyRun) or "files" in d or (d.get("_span") if type(line) is tuple
                                                             else d.get("_text")) is not line:
            break
        d["_figures_at"] = at
        if k < len(last_steps) and last_steps[k] is not None:
            d["_last_step"] = last_steps[k]
        k += 1
    return k


def held_floor(runs: Sequence[RunRecord]) -> int | None:
    """The lowest step whose kept copies the record keeps: the first step of its last run with
    steps (None when no run has one). A run added later starts at or after it, unless it
    restarts from before that run, and a changed earlier run starts below it: both make the
    update a full merge (reaches_below_held), so the record need not keep a copy per run."""
    for r in reversed(runs):
        if r.figures.steps is not None:
            return r.figures.steps[0]
    return None


def holders(runs: Sequence[RunRecord]) -> list[int]:
    """The places of the runs that hold kept copies (RunRecord.holds_copies): a few at the end
    of a thousand. A settled run as read holds none, which its fields tell without a call."""
    out = []
    for j, r in enumerate(runs):
        d = r.__dict__
        if d.get("_holds") is False and "held" not in d:
            continue
        if r.holds_copies():
            out.append(j)
    return out


def let_go_held(runs: Sequence[RunRecord]) -> None:
    """Drops the kept copies below held_floor from the runs, as a full merge's record and an
    update's both do: the record stays as small as the copies a next update may need."""
    floor = held_floor(runs)
    if floor is None:
        return
    for j in holders(runs):
        r = runs[j]
        if not any(h[0] < floor for held in r.held.values() for h in held):
            continue
        r.held = {key: [h for h in held if h[0] >= floor] for key, held in r.held.items()}
        r.line = None  # changed: encoded anew, not written back as read


@dataclass
class Settled:
    """The record's file of settled runs (SETTLED_PATTERN, in OUT_DIR): its first `size` bytes
    hold the lines of its first `runs` runs, with the CRC-32 `crc32`. A run is settled once it
    holds no kept copies: nothing an update does changes it after, so its line is written once
    and read back by every update, never written again. `ident`: the file's device and inode as
    load read it, which an append checks."""

    name: str
    runs: int
    size: int
    crc32: int
    ident: tuple[int, int] | None = None

    def to_dict(self) -> dict[str, Any]:
        return {"file": self.name, "runs": self.runs, "bytes": self.size, "crc32": self.crc32}


# The files of settled runs: one per generation, a new one when the runs it holds change.
SETTLED_PATTERN = re.compile(r"varnokel_md_record\.runs\.([0-9]{1,9})\.jsonl\Z")


def settled_name(generation: int) -> str:
    return "varnokel_md_record.runs.%d.jsonl" % generation


def next_settled_name(out_dir: str) -> str:
    """A name for a new file of settled runs in out_dir: one generation past every one there."""
    try:
        names = os.listdir(out_dir)
    except FileNotFoundError:
        names = []
    generations = [int(m.group(1)) for m in map(SETTLED_PATTERN.match, names) if m]
    return settled_name(max(generations, default=0) + 1)


def remove_other_settled(out_dir: str, keep: str | None) -> None:
    """Removes the files of settled runs in out_dir but `keep` (the record's): those of the
    record before, and any that a killed update left. A link goes, never what it points to."""
    try:
        names = os.listdir(out_dir)
    except OSError:
        return
    for name in names:
        if name != keep and SETTLED_PATTERN.match(name):
            try:
                os.unlink(os.path.join(out_dir, name))
            except OSError:
                pass


@dataclass
class Record:
    options: dict[str, Any]
    outputs: dict[str, str]  # output key -> file name in OUT_DIR
    output_identities: dict[str, dict[str, int]]
    runs: list[RunRecord]
    version: str = ""
    written: str = ""
    extra: dict[str, Any] = field(default_factory=dict)
    # the file of settled runs the record was read from (None: none, a record of format 1)
    settled: Settled | None = field(default=None, compare=False, repr=False)

    def to_dict_head(self) -> dict[str, Any]:
        """to_dict without the runs."""
        return {"format": FORMAT, "written_by": "varnokel_md " + self.version, "written": self.written,
                "options": self.options,
                "outputs": {k: {"name": n, "size": self.output_identities[k]["size"],
                                "mtime_ns": self.output_identities[k]["mtime_ns"]}
                            for k, n in self.outputs.items()}}

    def to_dict(self) -> dict[str, Any]:
        """What the record says, every run in order (save keeps the settled ones in a file of
        their own)."""
        return dict(self.to_dict_head(), runs=[r.to_dict() for r in self.runs])

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> Record:
        if d.get("format") not in (1, FORMAT):
            raise RecordError(f"the record is of format {d.get('format')!r}, not {FORMAT}: --force rewrites it")
        outputs = {k: o["name"] for k, o in d["outputs"].items()}
        identities = {k: {"size": o["size"], "mtime_ns": o["mtime_ns"]} for k, o in d["outputs"].items()}
        return cls(dict(d["options"]), outputs, identities, [RunRecord.from_dict(r) for r in d[_runs_key(d)]],
                   written=d.get("written", ""))


def _runs_key(head: dict[str, Any]) -> str:
    """Where a record's head lists its runs: all of them (format 1), or those after the settled
    ones."""
    return "runs" if head.get("format") == 1 else "later_runs"


# The later runs' part of the record as save writes it: each run's object on a line of its own
# (a record of format 1 has all its runs so, under "runs").
_RUNS_END = "\n]}\n"


def _runs_start(key: str) -> str:
    return ', "%s": [\n' % key


def _run_line(run: RunRecord) -> str:
    return run.line if run.line is not None else json.dumps(run.to_dict())


@dataclass
class _Layout:
    """How save writes a record: `kept` leading runs are already in the file of settled runs
    (record.settled) as they are; `settled` leading runs will be; `append` whether the new ones
    go at the end of that file, or a new file holds all of them."""

    kept: int
    settled: int
    append: bool


def _layout(record: Record) -> _Layout:
    """The leading runs read from record.settled, unchanged and in their places, stay there;
    the runs after them settle up to the first that holds kept copies (a restart check may still
    let some go). When a run of the file changed or went, a new file holds the settled runs."""
    old = record.settled
    runs = record.runs
    kept = 0
    if old is not None:
        for r in runs[:old.runs]:
            d = r.__dict__
            if type(r) is not _LazyRun or d.get("_settled") is not old or d.get("_index") != kept \
                    or ("line" in d and not r.as_read()):
                break
            kept += 1
    settled = kept
    while settled < len(runs) and not runs[settled].holds_copies():
        settled += 1
    return _Layout(kept, settled, old is not None and kept == old.runs)


def _settled_bytes(runs: Sequence[RunRecord]) -> bytes:
    return "".join(_run_line(r) + "\n" for r in runs).encode("utf-8")


def encode(record: Record, settled: Settled | None = None) -> str:
    """The text of the record's head: its first line, then one line per run after the settled
    ones (`settled`, as save leaves them; by default as _layout would leave them). The C
    encoder writes each (json.dumps without indent); a run read from a record goes back as
    read. The head keeps the CRC-32 of those runs' lines, which tells load that they are as
    written, and says where the settled runs are."""
    if settled is None:
        settled = _settled_after(record, _layout(record))[0]
    return _head_bytes(record, settled).decode("utf-8")


def _settled_after(record: Record, layout: _Layout) -> tuple[Settled, bytes]:
    """The file of settled runs as save leaves it by `layout` (its name, when a new file is
    written, is the old one's until save names it), and the bytes save writes to it: those
    appended, or the new file's."""
    old = record.settled
    if layout.append:
        assert old is not None
        data = _settled_bytes(record.runs[layout.kept:layout.settled])
        return Settled(old.name, layout.settled, old.size + len(data), zlib.crc32(data, old.crc32), old.ident), data
    data = _settled_bytes(record.runs[:layout.settled])
    return Settled(old.name if old else settled_name(1), layout.settled, len(data), zlib.crc32(data)), data


def _head_bytes(record: Record, settled: Settled) -> bytes:
    d = dict(record.to_dict_head(), settled=settled.to_dict())
    later = record.runs[settled.runs:]
    runs = ",\n".join(_run_line(r) for r in later).encode("utf-8")
    d["runs_crc32"] = zlib.crc32(runs)
    if not later:
        return (json.dumps(dict(d, later_runs=[])) + "\n").encode("utf-8")
    return (json.dumps(d)[:-1] + _runs_start("later_runs")).encode("utf-8") + runs + _RUNS_END.encode("utf-8")


def _parts(text: str, key: str) -> tuple[str, str] | None:
    """The head's line and the runs' lines of text laid out as encode writes it; None otherwise.
    The head is one line: its first line feed is the runs' start."""
    start = text.find(_runs_start(key))
    if start < 0 or not text.endswith(_RUNS_END):
        return None
    return text[:start], text[start + len(_runs_start(key)):-len(_RUNS_END)]


def _format_of(text: str) -> int | None:
    """The format a record's text names first, as encode writes it (None: not so)."""
    m = re.match(r'\{"format": (\d+), ', text)
    return int(m.group(1)) if m else None


def _lazy(text: str, data: bytes | None = None) -> tuple[Record, dict[str, Any]] | None:
    """The record of text (read as `data`, when given) with its runs read on demand (_LazyRun),
    and its head, when its runs' lines are as encode wrote them (their CRC-32 is the head's);
    None otherwise, and load decodes it whole."""
    key = "runs" if _format_of(text) == 1 else "later_runs"
    parts = _parts(text, key)
    if parts is None:
        return None
    try:
        head = json.loads(parts[0] + "}")
    except ValueError:
        return None
    runs = parts[1]
    if data is not None and len(data) == len(text):  # ASCII: offsets are the bytes'
        at = len(parts[0]) + len(_runs_start(key))
        crc = zlib.crc32(memoryview(data)[at:len(data) - len(_RUNS_END)])
    else:
        crc = zlib.crc32(runs.encode("utf-8"))
    if not isinstance(head, dict) or head.get("runs_crc32") != crc:
        return None
    try:
        record = Record.from_dict(dict(head, **{key: []}))
    except (RecordError, KeyError, TypeError, AttributeError):
        return None  # decoded whole, and refused as load refuses it
    record.runs = [_LazyRun(line) for line in _lines_of(runs)]
    return record, head


def _run_lines(text: str, runs: Sequence[RunRecord], key: str) -> list[str] | None:
    """Each run's line in text, when text is laid out as encode writes it; None otherwise (a
    record of an earlier layout, or edited). The text parsed as JSON, so when it has as many
    lines as runs and each begins a run (only a run's object begins with a string "name") and
    ends one, line k is run k's object."""
    parts = _parts(text, key)
    if parts is None:
        return None
    lines = parts[1].split(",\n")
    if len(lines) != len(runs) or not all(line.startswith('{"name": "') and line.endswith("}") for line in lines):
        return None
    return lines


def _read_whole(fd: int) -> bytes:
    """Every byte of the file fd (closed after), in as few reads as its size allows: a
    buffered read() of a 2 MB record takes ten times as long."""
    try:
        parts: list[bytes] = []
        want = os.fstat(fd).st_size + 1  # one more, to see the end in the first read
        while True:
            got = os.read(fd, want)
            if not got:
                return b"".join(parts)
            parts.append(got)
            want = max(want - len(got), 1 << 16)
    finally:
        os.close(fd)


def _lines_of(runs: str) -> list[str]:
    """runs split at each ",\n" (a run's line holds no raw line feed), by a search for each
    line feed, which is quicker than str.split's for a two-character separator."""
    out = []
    pos = 0
    find = runs.find
    while True:
        nl = find("\n", pos)
        if nl < 0:
            out.append(runs[pos:])
            return out
        if runs[nl - 1:nl] != ",":
            return runs.split(",\n")  # a line feed of no separator: as str.split has it
        out.append(runs[pos:nl - 1])
        pos = nl + 1


def _settled_of(out_dir: str, head: dict[str, Any]) -> tuple[Settled, list[RunRecord]]:
    """The file of settled runs that a record's head names, checked, and its runs: read on
    demand (_LazyRun) when their bytes are as written (the head's CRC-32), else decoded line by
    line. Refuses a name that is not one of SETTLED_PATTERN, a file that is not a regular file
    of OUT_DIR (a link is not followed) or that holds less than the head says."""
    path = os.path.join(out_dir, RECORD)
    spec: Any = head.get("settled")
    try:
        name, count, size, crc = spec["file"], spec["runs"], spec["bytes"], spec["crc32"]
    except (KeyError, TypeError):
        name = None
    if name is None or not all(_is_int(v) and v >= 0 for v in (count, size, crc)):
        raise RecordError(f"{path} is not a merge record (its settled runs are not named): "
                          "--force rewrites the merge")
    if not (isinstance(name, str) and SETTLED_PATTERN.match(name)):
        raise RecordError(f"{path} is not followed: its settled runs are named {name!r}, not as a merge names "
                          "them; nothing was changed (--force merges everything anew)")
    settled_path = os.path.join(out_dir, name)
    try:
        fd = open_regular(settled_path, os.O_RDONLY)
        st = os.fstat(fd)
        data = _read_whole(fd)
    except _NotRegular as e:
        raise RecordError(f"{settled_path} {e.strerror}, not read as a record: --force rewrites the merge") from None
    except OSError as e:
        raise RecordError(f"{settled_path} cannot be read ({e.strerror}): --force rewrites the merge") from None
    settled = Settled(name, count, size, crc, (st.st_dev, st.st_ino))
    cut = RecordError(f"{settled_path} does not hold the {count} runs the record names in its first {size} "
                      "bytes: --force rewrites the merge")
    if len(data) < size or (size and data[size - 1:size] != b"\n"):
        raise cut
    whole = data if len(data) == size else data[:size]
    if _crc32(whole) == crc and whole.isascii():  # as written: each run read on demand
        spans = _engine.line_spans(data, size)
        if len(spans) != count:  # the last ends at size - 1, as checked: one line feed too many or few
            raise cut
        runs: list[RunRecord] = []
        new = _LazyRun.__new__
        for i, span in enumerate(spans):  # its line a span of data, decoded when read; settled, it holds no copies
            run = new(_LazyRun)
            run.__dict__ = {"_src": data, "_span": span, "_settled": settled, "_index": i, "_holds": False}
            runs.append(run)
        return settled, runs
    # changed since it was written (an edit): every run decoded, and written anew
    lines = whole.split(b"\n")
    if lines.pop() != b"" or len(lines) != count:
        raise cut
    try:
        return settled, [RunRecord.from_dict(json.loads(line.decode("utf-8"))) for line in lines]
    except (ValueError, KeyError, TypeError, AttributeError) as e:  # UnicodeDecodeError too
        raise RecordError(f"{settled_path} is not the runs of a merge record ({e!r}): "
                          "--force rewrites the merge") from None


def load(out_dir: str) -> Record | None:
    path = os.path.join(out_dir, RECORD)
    try:
        raw = _read_whole(open_regular(path, os.O_RDONLY))
        text = raw.decode("utf-8")
        lazy = _lazy(text, raw)
        record, data = lazy if lazy is not None else (None, json.loads(text))
    except FileNotFoundError:
        return None
    except _NotRegular as e:
        raise RecordError(f"{path} {e.strerror}, not read as a record: --force rewrites the merge") from None
    except (OSError, ValueError) as e:
        raise RecordError(f"{path} cannot be read ({e}): --force rewrites the merge") from None
    if record is None:
        try:
            record = Record.from_dict(data)
        except (KeyError, TypeError, AttributeError) as e:
            raise RecordError(f"{path} is not a merge record ({e!r} missing): --force rewrites the merge") from None
        lines = _run_lines(text, record.runs, _runs_key(data))
        if lines is not None:
            for run, line in zip(record.runs, lines):
                run.line = line
    if isinstance(data, dict) and data.get("format") == FORMAT:
        record.settled, settled = _settled_of(out_dir, data)
        record.runs[:0] = settled
    return record


def save(out_dir: str, record: Record, version: str, settled_as: str | None = None) -> None:
    """Writes the record: the runs that settled since it was read at the end of its file of
    settled runs, or all settled runs in a new file (`settled_as`, a name that next_settled_name
    gave; by default the next one), synced; then its head under a temporary name, in one write,
    renamed into place. Until that rename the record read is the one before, whose settled
    runs end where they ended. The files of settled runs that no longer serve (the one before a
    new one, one a killed update left) are removed after, unless settled_as is given (a staged
    merge: its caller removes them once its files are in place)."""
    record.version = version
    record.written = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    for key, name in record.outputs.items():
        st = os.stat(os.path.join(out_dir, name))
        record.output_identities[key] = {"size": st.st_size, "mtime_ns": st.st_mtime_ns}
    layout = _layout(record)
    settled, data = _settled_after(record, layout)
    if layout.append:
        assert record.settled is not None
        _append_settled(out_dir, record.settled, data)
    else:
        settled.name = settled_as or next_settled_name(out_dir)
        with _create_new(os.path.join(out_dir, settled.name), "xb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
            st = os.fstat(f.fileno())
            settled.ident = (st.st_dev, st.st_ino)
    path = os.path.join(out_dir, RECORD)
    temp = path + ".tmp"
    with _create_new(temp, "xb") as f:
        f.write(_head_bytes(record, settled))
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, path)
    record.settled = settled
    if settled_as is None:
        remove_other_settled(out_dir, settled.name)


def _append_settled(out_dir: str, settled: Settled, data: bytes) -> None:
    """data written at the end of the settled runs' part of their file, synced; whatever a
    killed update left after that part goes first. The file must still be the one read, a
    regular file of its own in OUT_DIR."""
    if not data:
        return
    path = os.path.join(out_dir, settled.name)
    fault = _in_place_fault(out_dir, settled.name, missing_ok=False)
    if fault is not None:
        raise RecordError(f"{path} is not followed: {fault}; nothing was changed (--force merges everything anew)")
    fd = open_regular(path, os.O_WRONLY)
    try:
        st = os.fstat(fd)
        if (st.st_dev, st.st_ino) != settled.ident:
            raise RecordError(f"{path} was replaced since the record was read: nothing was changed "
                              "(--force merges everything anew)")
        os.ftruncate(fd, settled.size)
        done = 0
        while done < len(data):
            done += os.pwrite(fd, data[done:], settled.size + done)
        os.fdatasync(fd)
    finally:
        os.close(fd)


def check_outputs(out_dir: str, record: Record) -> None:
    """Refuses when an output is missing or changed since the record was written."""
    for key, name in record.outputs.items():
        path = os.path.join(out_dir, name)
        want = record.output_identities[key]
        try:
            st = os.stat(path)
        except FileNotFoundError:
            raise RecordError(f"{path} is missing, but the record in {out_dir} lists it: "
                              "--force merges everything anew") from None
        if (st.st_size, st.st_mtime_ns) != (want["size"], want["mtime_ns"]):
            raise RecordError(f"{path} changed since it was merged (its size or modification time differs "
                              "from the record): --force merges everything anew")


# --- the journal of an update ----------------------------------------------------------------

def _journal_dir(out_dir: str) -> str:
    return os.path.join(out_dir, JOURNAL_DIR)


def begin(out_dir: str, record: Record, offsets: dict[str, int]) -> None:
    """Keeps the bytes of every output from offsets[key] to its end (a tail), then the
    journal that says so; only then may the outputs be cut back. The folder is this user's
    alone, so that no one else can change a tail while it waits."""
    folder = _journal_dir(out_dir)
    _remove_journal(folder)
    os.mkdir(folder, 0o700)
    entries = {}
    for key, name in record.outputs.items():
        path = os.path.join(out_dir, name)
        tail = os.path.join(folder, key.replace(":", "_") + ".tail")
        with os.fdopen(open_regular(path, os.O_RDONLY), "rb") as src, open(tail, "xb") as dst:
            src.seek(offsets[key])
            shutil.copyfileobj(src, dst, 1 << 20)
            dst.flush()
            if dst.tell():  # an empty tail has no bytes to keep: the folder's fsync keeps its name
                os.fsync(dst.fileno())
        entries[key] = {"name": name, "offset": offsets[key], "tail": os.path.basename(tail),
                        **record.output_identities[key]}
    with _create_new(os.path.join(folder, JOURNAL + ".tmp")) as f:
        json.dump({"outputs": entries}, f)
        f.flush()
        os.fsync(f.fileno())
        temp = f.name
    fsync_dir(folder)  # every tail's name, before the journal that names them
    os.replace(temp, os.path.join(folder, JOURNAL))


def end(out_dir: str) -> None:
    """The update is complete (its record written), or a full merge replaced every output: the
    tails are no longer needed."""
    _remove_journal(_journal_dir(out_dir))


def roll_back(out_dir: str) -> bool:
    """Puts every output back as the record describes it, from the journal of an update that
    did not complete; True when there was one. A journal folder without its journal was left
    before any output was touched. The journal is checked whole first (check_journal), and
    every file is opened, as checked, before the first is changed."""
    folder = _journal_dir(out_dir)
    plan = check_journal(out_dir)
    if plan is None:
        return False
    fds: list[tuple[int, int, _PutBack]] = []
    try:
        for p in plan:
            out = _open_checked(p.output, os.O_WRONLY, p.output_id)
            try:
                tail = _open_checked(p.tail, os.O_RDONLY, p.tail_id)
            except BaseException:
                os.close(out)
                raise
            fds.append((out, tail, p))
        for out, tail, p in fds:
            os.ftruncate(out, p.offset)
            os.lseek(out, p.offset, os.SEEK_SET)
            with os.fdopen(tail, "rb", closefd=False) as src, os.fdopen(out, "wb", closefd=False) as dst:
                shutil.copyfileobj(src, dst, 1 << 20)
                dst.flush()
            os.fsync(out)
            os.utime(out, ns=(os.fstat(out).st_atime_ns, p.mtime_ns))
    finally:
        for out, tail, _ in fds:
            os.close(out)
            os.close(tail)
    _remove_journal(folder)
    return True


# --- what an update checks before it follows a name read from OUT_DIR -------------------------
#
# OUT_DIR may be writable by others: the record and the journal are data anyone there could have
# written. Each name in them must be a plain file name (no separator, not "." or ".."); an output
# written in place must be a regular file directly in OUT_DIR, not a symbolic link and without
# other names (hard links); a journal and its tails must be regular files of the user who runs
# the update, in a folder of that user's. Every open of such a file refuses a link (O_NOFOLLOW)
# and anything but a regular file (O_NONBLOCK, so that a FIFO does not hold it), and a file
# opened to be changed must still be the one checked (its device and inode).

_JOURNAL_MAX = 1 << 20  # a journal holds a few lines per output


class _NotRegular(OSError):
    """A file of OUT_DIR that is not opened: what it is instead as strerror, with its filename."""


def open_regular(path: str, flags: int) -> int:
    """path opened without following a symbolic link, and only if it is a regular file."""
    try:
        fd = os.open(path, flags | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise _NotRegular(None, "is a symbolic link", path) from None
        if e.errno == errno.ENXIO:  # a FIFO without a reader, a device without its hardware
            raise _NotRegular(None, "is not a regular file", path) from None
        raise
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise _NotRegular(None, "is not a regular file", path)
    os.set_blocking(fd, True)
    return fd


def _open_checked(path: str, flags: int, ident: tuple[int, int]) -> int:
    """open_regular, refusing a file that is no longer the one checked."""
    fd = open_regular(path, flags)
    st = os.fstat(fd)
    if (st.st_dev, st.st_ino) != ident:
        os.close(fd)
        raise JournalError(f"{path} was replaced while the journal was checked: nothing was changed "
                           "(--force merges everything anew)")
    return fd


def _create_new(path: str, mode: str = "x") -> Any:
    """A file made anew under path, for writing (text, or bytes with mode "xb"): whatever was
    left under that name (a link included) is removed, not written through, and O_EXCL refuses
    one made meanwhile."""
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    return open(path, mode, encoding=None if "b" in mode else "utf-8")


def _remove_journal(folder: str) -> None:
    """Removes the journal folder; a link or file under its name goes, nothing it points to."""
    try:
        st = os.lstat(folder)
    except FileNotFoundError:
        return
    if stat.S_ISDIR(st.st_mode):
        shutil.rmtree(folder, ignore_errors=True)  # removes links inside, never their targets
    else:
        try:
            os.unlink(folder)
        except OSError:
            pass


def _in_place_fault(out_dir: str, name: object, missing_ok: bool) -> str | None:
    """What keeps OUT_DIR's output `name` from being changed in place by an update, or None."""
    if not plain_name(name):
        return f"is named {name!r}, not a plain file name in {out_dir}"
    assert isinstance(name, str)
    path = os.path.join(out_dir, name)
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None if missing_ok else f"{path} is missing"
    if stat.S_ISLNK(st.st_mode):
        return f"{path} is a symbolic link, which an update does not write through"
    if not stat.S_ISREG(st.st_mode):
        return f"{path} is not a regular file"
    if st.st_nlink > 1:
        return f"{path} has {st.st_nlink} names (hard links), and would change under the others too"
    return None


def check_in_place(out_dir: str, record: Record, names: dict[str, str]) -> None:
    """Refuses, before an update reads or writes an output, a record whose outputs are not
    `names` (this merge's, output key -> file name) or one that it could not change in place
    within OUT_DIR: a name that is not a plain file name, a symbolic link, not a regular file, a
    file with other names. A missing output is check_outputs' to name."""
    path = os.path.join(out_dir, RECORD)
    for key, name in record.outputs.items():
        fault = _in_place_fault(out_dir, name, missing_ok=True)
        if fault is not None:
            raise RecordError(f"{path} is not followed: its {key} output {fault}; nothing was changed "
                              "(--force merges everything anew)")
    if record.settled is not None:
        fault = _in_place_fault(out_dir, record.settled.name, missing_ok=False)
        if fault is not None:
            raise RecordError(f"{path} is not followed: its settled runs' file {fault}; nothing was changed "
                              "(--force merges everything anew)")
    if record.outputs != names:
        theirs = ", ".join(sorted(record.outputs.values()))
        raise RecordError(f"{path} is not followed: it lists the outputs {theirs}, this merge writes "
                          f"{', '.join(sorted(names.values()))}; nothing was changed (--force merges everything anew)")


@dataclass
class _PutBack:
    """One output of a journal, checked: where it is cut and from which tail it is put back."""

    output: str
    output_id: tuple[int, int]  # device, inode
    offset: int
    tail: str
    tail_id: tuple[int, int]
    mtime_ns: int


def _own_file_fault(st: os.stat_result) -> str | None:
    """What keeps a journal's file from being this user's own regular file, or None."""
    if stat.S_ISLNK(st.st_mode):
        return "is a symbolic link"
    if not stat.S_ISREG(st.st_mode):
        return "is not a regular file"
    if st.st_uid != os.geteuid():
        return f"belongs to uid {st.st_uid}, not to this user (uid {os.geteuid()})"
    if st.st_nlink > 1:
        return f"has {st.st_nlink} names (hard links)"
    return None


def _is_int(v: object) -> bool:
    return isinstance(v, int) and not isinstance(v, bool)


def _completed(out_dir: str, record: Record, entries: dict[Any, Any]) -> bool:
    """Whether the journal (of this user's, in a folder of this user's) is that of an update
    that completed: the record was written after it, since the outputs' states it keeps are
    not all the record's, the outputs were cut where one of the record's runs ends (the last
    run the update kept), and every output is as the record has it now."""
    def state(entry: Any) -> tuple[Any, Any] | None:
        return (entry.get("size"), entry.get("mtime_ns")) if isinstance(entry, dict) else None
    if all(state(entries[k]) == (w["size"], w["mtime_ns"]) for k, w in record.output_identities.items()):
        return False
    offsets = {k: e.get("offset") if isinstance(e, dict) else None for k, e in entries.items()}
    if not any(r.ends == offsets for r in reversed(record.runs)):
        return False
    if any(_in_place_fault(out_dir, name, missing_ok=False) is not None for name in record.outputs.values()):
        return False
    try:
        check_outputs(out_dir, record)
    except RecordError:
        return False
    return True


def check_journal(out_dir: str) -> list[_PutBack] | None:
    """The journal of an update in OUT_DIR, checked whole before anything is touched: None when
    there is none to follow, else every output's putting back. Refuses (JournalError, naming the
    journal, what is wrong and how to go on) a journal that an update of this user did not
    leave as it is: a folder or journal that is a link, not this user's or not a regular file;
    outputs other than the record's, or of another state than the record's; an output name or a
    tail that is not a plain file name of OUT_DIR or of the journal folder; an output that is
    not a regular file of its own (check_in_place); a tail that is not this user's regular file,
    or not as long as the bytes it puts back."""
    folder = _journal_dir(out_dir)
    journal = os.path.join(folder, JOURNAL)

    def refuse(what: str, where: str = journal) -> JournalError:
        return JournalError(f"{where} is not followed: {what}; nothing was changed (remove {folder}, "
                            "or --force merges everything anew)")

    try:
        st = os.lstat(folder)
    except FileNotFoundError:
        return None
    if not stat.S_ISDIR(st.st_mode):
        raise refuse("it is a symbolic link" if stat.S_ISLNK(st.st_mode) else "it is not a folder", folder)
    if st.st_uid != os.geteuid():
        raise refuse(f"it belongs to uid {st.st_uid}, not to this user (uid {os.geteuid()})", folder)
    try:
        fd = open_regular(journal, os.O_RDONLY)
    except FileNotFoundError:
        shutil.rmtree(folder, ignore_errors=True)  # left before any output was touched
        return None
    except _NotRegular as e:
        raise refuse(f"it {e.strerror}") from None
    except OSError as e:
        raise refuse(f"it cannot be read ({e.strerror})") from None
    with os.fdopen(fd, "rb") as f:
        fault = _own_file_fault(os.fstat(f.fileno()))
        if fault is not None:
            raise refuse("it " + fault)
        text = f.read(_JOURNAL_MAX + 1)
    if len(text) > _JOURNAL_MAX:
        raise refuse(f"it is longer than {_JOURNAL_MAX} bytes")
    try:
        data = json.loads(text.decode("utf-8"))
    except ValueError:
        raise refuse("it is not the journal of an update (not JSON)") from None
    entries = data.get("outputs") if isinstance(data, dict) else None
    if not isinstance(entries, dict):
        raise refuse("it is not the journal of an update (no outputs)")

    record = load(out_dir)
    if record is None:
        raise refuse(f"there is no record in {out_dir} for it to put back")
    if set(entries) != set(record.outputs):
        raise refuse(f"its outputs ({', '.join(sorted(map(str, entries)))}) are not the record's "
                     f"({', '.join(sorted(record.outputs))})")
    if _completed(out_dir, record, entries):
        _remove_journal(folder)  # the update wrote its record and was killed before it removed this
        return None
    plan = []
    for key, entry in entries.items():
        if not isinstance(entry, dict) or not all(_is_int(entry.get(k)) for k in ("offset", "size", "mtime_ns")):
            raise refuse(f"its {key} output is not an entry of a journal")
        name = entry.get("name")
        fault = _in_place_fault(out_dir, name, missing_ok=False)
        if fault is not None:
            raise refuse(f"its {key} output {fault}")
        if name != record.outputs[key]:
            raise refuse(f"its {key} output is {name!r}, the record's {record.outputs[key]!r}")
        want = record.output_identities[key]
        if (entry["size"], entry["mtime_ns"]) != (want["size"], want["mtime_ns"]):
            raise refuse(f"its {key} output was of another size or time than the record has it "
                         "(a journal of another merge)")
        if not 0 <= entry["offset"] <= entry["size"]:
            raise refuse(f"its {key} output is cut at {entry['offset']}, outside its {entry['size']} bytes")
        tail_name = entry.get("tail")
        if not plain_name(tail_name):
            raise refuse(f"its {key} tail is named {tail_name!r}, not a plain file name in {folder}")
        assert isinstance(name, str) and isinstance(tail_name, str)
        tail = os.path.join(folder, tail_name)
        try:
            tst = os.lstat(tail)
        except FileNotFoundError:
            raise refuse(f"its {key} tail {tail} is missing") from None
        fault = _own_file_fault(tst)
        if fault is not None:
            raise refuse(f"its {key} tail {tail} {fault}")
        if tst.st_size != entry["size"] - entry["offset"]:
            raise refuse(f"its {key} tail {tail} holds {tst.st_size} bytes, not the {entry['size'] - entry['offset']} "
                         "that the output was cut by")
        ost = os.lstat(os.path.join(out_dir, name))
        plan.append(_PutBack(os.path.join(out_dir, name), (ost.st_dev, ost.st_ino), entry["offset"], tail,
                             (tst.st_dev, tst.st_ino), entry["mtime_ns"]))
    return plan
