"""The record of a merge, kept in OUT_DIR beside the merged files, and the journal of an update.

The record says what was merged (the options; every run's input files by path, size,
modification time, device and inode; its figures) and where each run's part of every output
ends, with the merge state there. An update keeps the leading runs that are unchanged and merges
on from the end of their part. The record is written last and replaced by a rename, so it always
describes complete outputs.

An update changes the outputs in place, so before it cuts them back it keeps the bytes it cuts
(the tails) and a journal in a folder of its own in OUT_DIR. On a failure or Ctrl-C the update
puts the tails back itself; after a kill the next update finds the journal and does it. Either
way the outputs are again those the record describes, byte for byte and with their times."""
from __future__ import annotations

import json
import os
import shutil
import time
from dataclasses import dataclass, field
from typing import Any, Tuple

RECORD = "varnokel_md_record.json"
JOURNAL_DIR = ".varnokel-md-update"
JOURNAL = "journal.json"
FORMAT = 1


Span = Tuple[int, int, int]


class RecordError(ValueError):
    """OUT_DIR's record does not fit this merge: other options, or outputs changed since."""


def identity(path: str | None) -> dict[str, int] | None:
    """What tells a file apart from its next version: size, modification time, device, inode;
    None for a file that does not exist."""
    if path is None:
        return None
    try:
        st = os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        return None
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


@dataclass
class Record:
    options: dict[str, Any]
    outputs: dict[str, str]  # output key -> file name in OUT_DIR
    output_identities: dict[str, dict[str, int]]
    runs: list[RunRecord]
    version: str = ""
    written: str = ""
    extra: dict[str, Any] = field(default_factory=dict)

    def to_dict(self) -> dict[str, Any]:
        return {"format": FORMAT, "written_by": "varnokel_md " + self.version, "written": self.written,
                "options": self.options,
                "outputs": {k: {"name": n, "size": self.output_identities[k]["size"],
                                "mtime_ns": self.output_identities[k]["mtime_ns"]}
                            for k, n in self.outputs.items()},
                "runs": [r.to_dict() for r in self.runs]}

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> Record:
        if d.get("format") != FORMAT:
            raise RecordError(f"the record is of format {d.get('format')!r}, not {FORMAT}: --force rewrites it")
        outputs = {k: o["name"] for k, o in d["outputs"].items()}
        identities = {k: {"size": o["size"], "mtime_ns": o["mtime_ns"]} for k, o in d["outputs"].items()}
        return cls(dict(d["options"]), outputs, identities, [RunRecord.from_dict(r) for r in d["runs"]],
                   written=d.get("written", ""))


def load(out_dir: str) -> Record | None:
    path = os.path.join(out_dir, RECORD)
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as e:
        raise RecordError(f"{path} cannot be read ({e}): --force rewrites the merge") from None
    try:
        return Record.from_dict(data)
    except (KeyError, TypeError, AttributeError) as e:
        raise RecordError(f"{path} is not a merge record ({e!r} missing): --force rewrites the merge") from None


def save(out_dir: str, record: Record, version: str) -> None:
    """Writes the record under a temporary name and renames it into place."""
    record.version = version
    record.written = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    for key, name in record.outputs.items():
        st = os.stat(os.path.join(out_dir, name))
        record.output_identities[key] = {"size": st.st_size, "mtime_ns": st.st_mtime_ns}
    path = os.path.join(out_dir, RECORD)
    temp = path + ".tmp"
    with open(temp, "w", encoding="utf-8") as f:
        json.dump(record.to_dict(), f, indent=1)
        f.write("\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, path)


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
    journal that says so; only then may the outputs be cut back."""
    folder = _journal_dir(out_dir)
    shutil.rmtree(folder, ignore_errors=True)
    os.mkdir(folder)
    entries = {}
    for key, name in record.outputs.items():
        path = os.path.join(out_dir, name)
        tail = os.path.join(folder, key.replace(":", "_") + ".tail")
        with open(path, "rb") as src, open(tail, "wb") as dst:
            src.seek(offsets[key])
            shutil.copyfileobj(src, dst, 1 << 20)
            dst.flush()
            os.fsync(dst.fileno())
        entries[key] = {"name": name, "offset": offsets[key], "tail": os.path.basename(tail),
                        **record.output_identities[key]}
    temp = os.path.join(folder, JOURNAL + ".tmp")
    with open(temp, "w", encoding="utf-8") as f:
        json.dump({"outputs": entries}, f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, os.path.join(folder, JOURNAL))


def end(out_dir: str) -> None:
    """The update is complete (its record written): the tails are no longer needed."""
    shutil.rmtree(_journal_dir(out_dir), ignore_errors=True)


def roll_back(out_dir: str) -> bool:
    """Puts every output back as the record describes it, from the journal of an update that
    did not complete; True when there was one. A journal folder without its journal was left
    before any output was touched."""
    folder = _journal_dir(out_dir)
    try:
        with open(os.path.join(folder, JOURNAL), encoding="utf-8") as f:
            entries = json.load(f)["outputs"]
    except FileNotFoundError:
        shutil.rmtree(folder, ignore_errors=True)
        return False
    for e in entries.values():
        path = os.path.join(out_dir, e["name"])
        with open(path, "r+b") as out, open(os.path.join(folder, e["tail"]), "rb") as tail:
            out.truncate(e["offset"])
            out.seek(e["offset"])
            shutil.copyfileobj(tail, out, 1 << 20)
            out.flush()
            os.fsync(out.fileno())
        os.utime(path, ns=(os.stat(path).st_atime_ns, e["mtime_ns"]))
    shutil.rmtree(folder, ignore_errors=True)
    return True
