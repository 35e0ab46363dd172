"""The record's text: a head, JSON with one line per run not yet settled, written once per
update, and the settled runs' file, one line per run, which an update only appends to; a run
kept by an update goes back as the line it was read from; records of format 1 (one file), of the
earlier pretty-printed layout, or edited by hand, still read, and are rewritten whole."""

import dataclasses
import json
import os
import zlib

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from mdruns import RECORD, SETTLED, record_json, write_run

import varnokel_md
from varnokel_md import _record

OPTIONS = {"data": "traj.xyz", "mulliken": "mulliken.dat", "nac": True}


def write_chain(cwd, n, start=0):
    names = []
    for i in range(start, n):
        name = "r%d" % (i + 1)
        write_run(cwd / name, range(10 * i, 10 * i + 11), every=2)
        names.append(name)
    return names


def as_read(record):
    """record.to_dict() with the writer's version, which a record read does not keep."""
    return dict(record.to_dict(), written_by="varnokel_md " + varnokel_md.__version__)


def record_text(cwd):
    return (cwd / "out" / RECORD).read_text()


def run_lines(text):
    """The later runs' lines of a record's head as save writes it (the first line is the head)."""
    lines = text.splitlines()
    if lines[0].endswith('"later_runs": []}'):
        return []
    assert lines[0].endswith('"later_runs": [') and lines[-1] == "]}"
    return [line.rstrip(",") for line in lines[1:-1]]


def settled_file(folder):
    """The path of the folder's one file of settled runs."""
    names = [n for n in os.listdir(str(folder)) if SETTLED.match(n)]
    assert len(names) == 1, names
    return folder / names[0]


def settled_lines(folder):
    head = json.loads((folder / RECORD).read_text())["settled"]
    data = settled_file(folder).read_bytes()
    assert settled_file(folder).name == head["file"] and len(data) >= head["bytes"]
    return data[:head["bytes"]].decode().splitlines()


def all_lines(folder):
    return settled_lines(folder) + run_lines((folder / RECORD).read_text())


def test_the_record_has_a_line_per_run_and_reads_back_as_written(cwd):
    runs = write_chain(cwd, 4)
    varnokel_md.merge(runs, "out", **OPTIONS)
    text = record_text(cwd)
    lines = run_lines(text)
    settled = settled_lines(cwd / "out")
    # a run that holds no kept copies is settled; those that still hold some follow in the head
    assert len(settled) == 2 and len(lines) == 2
    assert [json.loads(line)["name"] for line in settled + lines] == runs
    assert not any(any(json.loads(line)["held"].values()) for line in settled)
    record = _record.load("out")
    head = json.loads(text)
    # the head keeps the CRC-32 of its runs' lines, and of the settled runs' bytes, which tell a
    # record read back from one edited
    assert head.pop("runs_crc32") == zlib.crc32(",\n".join(lines).encode())
    assert head["settled"] == {"file": settled_file(cwd / "out").name, "runs": 2,
                               "bytes": len("".join(line + "\n" for line in settled)),
                               "crc32": zlib.crc32("".join(line + "\n" for line in settled).encode())}
    assert record_json(cwd / "out") == dict(as_read(record), runs_crc32=zlib.crc32(",\n".join(lines).encode()))
    assert [r.line for r in record.runs] == settled + lines
    assert [json.loads(line) for line in settled + lines] == [r.to_dict() for r in record.runs]
    record.version = varnokel_md.__version__
    assert _record.encode(record) == text


def test_an_update_writes_the_kept_runs_back_as_read(cwd):
    runs = write_chain(cwd, 5)
    varnokel_md.merge(runs[:3], "out", **OPTIONS)
    before = all_lines(cwd / "out")
    # the third run changes: the first two are kept
    write_run(cwd / "r3", range(20, 29), every=2)
    varnokel_md.merge(runs, "out", update=True, **OPTIONS)
    after = all_lines(cwd / "out")
    assert after[0] == before[0] and after[2] != before[2]
    # r2's held copies lie below the first step of the new last run: let go, the rest as it was
    r2_before, r2_after = json.loads(before[1]), json.loads(after[1])
    assert any(r2_before["held"].values())
    assert r2_after == dict(r2_before, held={k: [] for k in r2_before["held"]})
    assert [json.loads(line)["name"] for line in after] == runs
    # the record is that of a full merge of the same runs, but for when it and the outputs were
    # written, and its settled runs are the full merge's, byte for byte
    varnokel_md.merge(runs, "full", **OPTIONS)
    full, got = record_json(cwd / "full"), record_json(cwd / "out")
    for d in (full, got):
        del d["written"]
        for o in d["outputs"].values():
            del o["mtime_ns"]
    assert got == full
    assert settled_lines(cwd / "out") == settled_lines(cwd / "full")


def test_an_update_after_a_new_run_appends_to_the_settled_runs_file(cwd):
    runs = write_chain(cwd, 5)
    varnokel_md.merge(runs[:3], "out", **OPTIONS)
    path = settled_file(cwd / "out")
    before, inode = path.read_bytes(), path.stat().st_ino
    varnokel_md.merge(runs[:4], "out", update=True, **OPTIONS)
    assert settled_file(cwd / "out") == path and path.stat().st_ino == inode  # the same file, appended to
    after = path.read_bytes()
    assert after.startswith(before) and len(after) > len(before)
    # what a killed update appended past the settled part is no run of the record, and goes
    with open(str(path), "ab") as f:
        f.write(b'{"name": "left by a killed update"')
    assert [r.name for r in _record.load("out").runs] == runs[:4]
    varnokel_md.merge(runs, "out", update=True, **OPTIONS)
    assert b"killed" not in path.read_bytes()
    varnokel_md.merge(runs, "full", **OPTIONS)
    assert settled_lines(cwd / "out") == settled_lines(cwd / "full")
    assert [json.loads(line)["name"] for line in all_lines(cwd / "out")] == runs


def test_a_record_of_format_1_is_read_and_rewritten_in_two_files(cwd):
    # a folder merged by an earlier version: its record is one file with every run
    runs = write_chain(cwd, 5)
    varnokel_md.merge(runs[:3], "out", **OPTIONS)
    old = dict(record_json(cwd / "out"), format=1)
    lines = [json.dumps(r) for r in old.pop("runs")]
    old["runs_crc32"] = zlib.crc32(",\n".join(lines).encode())
    settled_file(cwd / "out").unlink()
    (cwd / "out" / RECORD).write_text(json.dumps(old)[:-1] + ', "runs": [\n' + ",\n".join(lines) + "\n]}\n")
    record = _record.load("out")
    assert record.settled is None and [r.line for r in record.runs] == lines
    report = varnokel_md.merge(runs, "out", update=True, **OPTIONS)
    assert report.kept_runs == tuple(runs[:3])
    assert json.loads(record_text(cwd))["format"] == 2
    varnokel_md.merge(runs, "full", **OPTIONS)
    assert settled_lines(cwd / "out") == settled_lines(cwd / "full")
    for name in ("traj.xyz", "mulliken_nac.dat", "varnokel.out"):
        assert (cwd / "out" / name).read_bytes() == (cwd / "full" / name).read_bytes()


def pretty(text):
    """A record as earlier versions wrote it: pretty-printed, one value per line."""
    return json.dumps(json.loads(text), indent=1) + "\n"


def split_second_run(text):
    """The record with the line of its second run broken in two (as an editor might), still valid JSON."""
    lines = text.split("\n")
    lines[2] = lines[2].replace(', "files": ', ',\n "files": ', 1)
    return "\n".join(lines)


def swap_runs(text):
    """The record with its first two runs' lines swapped (the order of the runs changed)."""
    lines = text.split("\n")
    last = "," if lines[2].endswith(",") else ""
    lines[1], lines[2] = lines[2].rstrip(",") + ",", lines[1].rstrip(",") + last
    return "\n".join(lines)


@pytest.mark.parametrize("change", [pretty, split_second_run, swap_runs], ids=["pretty", "split", "swapped"])
def test_a_record_of_another_layout_reads_and_is_rewritten_whole(cwd, change):
    runs = write_chain(cwd, 5)
    varnokel_md.merge(runs[:4], "out", **OPTIONS)
    path = cwd / "out" / RECORD
    assert len(run_lines(path.read_text())) == 2  # the head holds two runs: its layout can be changed
    text = change(path.read_text())
    path.write_text(text)
    record = _record.load("out")
    head = json.loads(text)
    assert dict(as_read(record), runs_crc32=head["runs_crc32"]) == record_json(cwd / "out")
    later = record.runs[head["settled"]["runs"]:]
    if change is swap_runs:  # each line still its run's
        assert [json.loads(r.line) for r in later] == [r.to_dict() for r in later]
    else:
        assert all(r.line is None for r in later)
    # an update keeps what is unchanged of it, and the record it writes is in the one-line layout
    varnokel_md.merge(runs, "out", update=True, **OPTIONS)
    varnokel_md.merge(runs, "full", **OPTIONS)
    assert [r["name"] for r in record_json(cwd / "out")["runs"]] == runs
    assert [json.loads(line)["name"] for line in all_lines(cwd / "out")] == runs
    assert (cwd / "out" / "mulliken_nac.dat").read_bytes() == (cwd / "full" / "mulliken_nac.dat").read_bytes()


def test_a_record_without_runs(cwd):
    record = _record.Record({"main": "varnokel.out"}, {}, {}, [])
    (cwd / "out").mkdir()
    _record.save("out", record, "0")
    assert json.loads(record_text(cwd))["later_runs"] == [] and record_json(cwd / "out")["runs"] == []
    assert settled_file(cwd / "out").read_bytes() == b""
    assert _record.load("out").runs == []


def test_an_update_reads_a_record_whose_data_files_are_named_like_its_keys(cwd):
    # an update reads its kept runs from their lines' text: data files named like the keys of a
    # run's line must not be taken for them
    names = ["figures", "check", "held", "crc32", "ends"]
    runs = write_chain(cwd, 4)
    for r in runs:
        text = (cwd / r / "traj.xyz").read_bytes()
        for n in names:
            (cwd / r / n).write_bytes(text)
    options = {"data": names, "mulliken": "mulliken.dat"}
    varnokel_md.merge(runs[:3], "out", **options)
    got = varnokel_md.merge(runs, "out", update=True, **options)
    full = varnokel_md.merge(runs, "full", **options)
    assert got.kept_runs == tuple(runs[:3])
    assert got.restart_lines() == full.restart_lines() and len(full.restart_lines()) == 3
    assert [o.check for o in got.overlaps] == [o.check for o in full.overlaps]
    assert dict(got.to_dict(), outputs=[], kept_runs=[], updated=False) == \
        dict(full.to_dict(), outputs=[], kept_runs=[], updated=False)
    for n in names:
        assert (cwd / "out" / n).read_bytes() == (cwd / "full" / n).read_bytes()
    records = [record_json(cwd / d) for d in ("out", "full")]
    for d in records:
        del d["written"], d["runs_crc32"]
        for o in d["outputs"].values():
            del o["mtime_ns"]
    assert records[0] == records[1]


@pytest.mark.parametrize("where, kept", [("head", ("r1", "r2")), ("settled", ())])
def test_a_record_whose_run_lines_were_edited_is_read_whole(cwd, where, kept):
    # the CRC-32 of the head's runs, or of the settled runs, no longer fits: they are decoded,
    # and the edit is seen
    runs = write_chain(cwd, 3)
    varnokel_md.merge(runs, "out", **OPTIONS)
    path = cwd / "out" / RECORD if where == "head" else settled_file(cwd / "out")
    name = "r3" if where == "head" else "r1"
    text = path.read_text()
    # as many bytes as before: the settled runs' part of their file is as long as the head says
    edited = text.replace('"path": "%s/traj.xyz"' % name, '"path": "%s//traj.xy"' % name, 1)
    assert edited != text and len(edited) == len(text)
    path.write_text(edited)
    assert [r.files["traj.xyz"] for r in _record.load("out").runs if r.name == name] == ["%s//traj.xy" % name]
    report = varnokel_md.merge(runs, "out", update=True, **OPTIONS)
    assert report.kept_runs == kept
    assert (cwd / "out" / "traj.xyz").read_bytes() == \
        (varnokel_md.merge(runs, "full", **OPTIONS) and (cwd / "full" / "traj.xyz").read_bytes())


spans = st.none() | st.tuples(st.integers(-10**12, 10**12), st.integers(-10**12, 10**12), st.integers(0, 10**12))


# No deadline: an example's time says nothing about its result, and a loaded machine may hold
# one back for longer than the default 200 ms.
@settings(deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.builds(_record.Figures, st.none() | st.integers(-10**12, 10**12), spans, spans, spans,
                 st.integers(-10**12, 10**12), st.integers(-10**12, 10**12)))
def test_a_kept_runs_figures_read_from_its_text_are_those_json_reads(figures):
    text = json.dumps(figures.to_dict())
    assert _record._FIGURES.match(text)  # the pattern, not json.loads behind it, read it
    assert _record._figures_of(text) == _record.Figures.from_dict(json.loads(text)) == figures


@pytest.mark.parametrize("runs", ['{"a": 1}', '{"a": 1},\n{"b": 2}', '{"a": 1},\n{"b": 2},\n{"c": ",\\n"}',
                                  '{"a": 1}\n{"b": 2}', '{"a": 1},\n', ",\n", ""])
def test_the_runs_lines_are_those_str_split_gives(runs):
    assert _record._lines_of(runs) == runs.split(",\n")


def test_a_record_with_text_that_is_not_ascii_is_still_read_on_demand(cwd):
    # its characters' offsets are not its bytes': the CRC-32 of its runs must be taken of their bytes
    runs = write_chain(cwd, 3)
    varnokel_md.merge(runs[:2], "out", **OPTIONS)
    path = cwd / "out" / RECORD
    text = path.read_text()
    assert text.isascii()
    path.write_text(text.replace('"written": "', '"written": "\u00e9t\u00e9 ', 1), encoding="utf-8")
    record = _record.load("out")
    assert all(isinstance(r, _record._LazyRun) for r in record.runs)
    assert [r.to_dict() for r in record.runs] == record_json(cwd / "out")["runs"]
    report = varnokel_md.merge(runs, "out", update=True, **OPTIONS)
    assert report.kept_runs == ("r1", "r2")


@settings(deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.builds(_record.Figures, st.none() | st.integers(-10**12, 10**12), spans, spans, spans,
                 st.integers(-10**12, 10**12), st.integers(-10**12, 10**12)))
def test_a_kept_runs_last_step_read_from_its_text_is_its_figures(figures):
    files, identities = {"varnokel.out": "r1/varnokel.out"}, {"varnokel.out": {"size": 1, "mtime_ns": 2, "dev": 3,
                                                                               "ino": 4}}
    run = _record.RunRecord("r1", files, identities, figures, {"main": 0}, True, {})
    lazy = _record._LazyRun(json.dumps(run.to_dict()))
    assert lazy.same_files("r1", files, identities)  # which finds where its figures start
    assert lazy.last_step() == figures.last_step_no
    assert "figures" not in lazy.__dict__  # read from the text, not decoded


@pytest.mark.parametrize("change, kept, append", [
    ("none", 2, True), ("the last run changed", 2, True), ("a settled run changed", 1, False),
    ("a run dropped", 1, False), ("a run added", 2, True), ("two runs swapped", 0, False)])
def test_the_runs_written_back_as_read_are_those_encoded_anew(cwd, change, kept, append):
    varnokel_md.merge(write_chain(cwd, 4), "out", **OPTIONS)
    record = _record.load("out")
    assert record.settled is not None and record.settled.runs == 2
    runs = record.runs
    if change == "the last run changed":
        runs[-1].ends = dict(runs[-1].ends, main=1)
        runs[-1].line = None
    elif change == "a settled run changed":
        runs[1].ends = dict(runs[1].ends, main=1)
        runs[1].line = None
    elif change == "a run dropped":
        del runs[1]
    elif change == "a run added":
        runs.append(_record.RunRecord.from_dict(json.loads(runs[0].line)))
    elif change == "two runs swapped":
        runs[0], runs[1] = runs[1], runs[0]
    layout = _record._layout(record)
    assert (layout.kept, layout.append) == (kept, append)
    old_file = settled_file(cwd / "out")
    text = _record.encode(record)
    # the plain form: every line encoded anew, in one new file
    plain = dataclasses.replace(record, runs=[_record.RunRecord.from_dict(r.to_dict()) for r in runs])
    plain.settled = None
    assert text == _record.encode(plain, _record._settled_after(record, layout)[0])
    _record.save("out", record, "0")
    assert settled_file(cwd / "out").read_bytes()[:record.settled.size] == \
        "".join(json.dumps(r.to_dict()) + "\n" for r in runs[:record.settled.runs]).encode()
    assert (settled_file(cwd / "out") == old_file) == append  # a new file when a settled run changed or went
    assert json.loads(record_text(cwd))["later_runs"] == [r.to_dict() for r in runs[record.settled.runs:]]
    assert record_json(cwd / "out")["runs"] == [r.to_dict() for r in runs]
    assert [r.to_dict() for r in _record.load("out").runs] == [r.to_dict() for r in runs]


@pytest.mark.parametrize("damage, message", [
    ("cut short", "does not hold the 1 runs the record names in its first"),
    ("a run more named", "does not hold the 2 runs the record names"),
    ("not named", "is not a merge record (its settled runs are not named)"),
    ("gone", "cannot be read (No such file or directory)"),
])
def test_a_record_whose_settled_runs_are_not_as_its_head_says_is_refused(cwd, damage, message):
    runs = write_chain(cwd, 3)
    varnokel_md.merge(runs, "out", **OPTIONS)
    path = settled_file(cwd / "out")
    head = json.loads(record_text(cwd))
    assert head["settled"]["runs"] == 1
    if damage == "cut short":
        path.write_bytes(path.read_bytes()[:-5])
    elif damage == "gone":
        path.unlink()
    else:
        if damage == "a run more named":
            head["settled"]["runs"] = 2
        else:
            del head["settled"]
        (cwd / "out" / RECORD).write_text(json.dumps(head))
    with pytest.raises(_record.RecordError, match="--force") as e:
        varnokel_md.merge(runs, "out", update=True, **OPTIONS)
    assert message in str(e.value)
    assert varnokel_md.merge(runs, "out", force=True, **OPTIONS).kept_runs == ()


@pytest.mark.parametrize("data, size", [(b"", 0), (b"a\n", 2), (b"ab\ncd\n\n", 7), (b"ab\ncd\nleft by a kill", 6),
                                        (b"no line feed", 12), (b"\n\n\n", 3), (b"ab\ncd\n", 4), (b"a\n", 100)])
def test_the_engine_splits_and_takes_the_crc32_of_the_settled_runs_as_python_does(data, size):
    from varnokel_md import _engine

    lines, spans, at = data[:size].split(b"\n")[:-1], [], 0
    for line in lines:
        spans.append((at, at + len(line)))
        at += len(line) + 1
    assert _engine.line_spans(data, size) == spans
    if not hasattr(_engine, "crc32"):
        return  # a build without zlib and ISA-L: the record takes zlib.crc32 itself
    assert _engine.crc32(data[:size]) == zlib.crc32(data[:size])
    assert _engine.crc32(memoryview(data)[:size]) == zlib.crc32(data[:size])
    with pytest.raises(ValueError):
        _engine.crc32(memoryview(b"abcd")[::2])  # not one run of bytes
