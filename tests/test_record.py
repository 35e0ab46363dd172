"""The record's text: JSON with one line per run, written once per update; a run kept by an update
goes back as the line it was read from; records of the earlier pretty-printed layout, or edited
by hand, still read, and are rewritten whole."""

import dataclasses
import json
import zlib

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from mdruns import write_run

import varnokel_md
from varnokel_md import _record

RECORD = "varnokel_md_record.json"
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
    """The runs' lines of a record as save writes it (the first line is the head)."""
    lines = text.splitlines()
    assert lines[0].endswith('"runs": [') and lines[-1] == "]}"
    return [line.rstrip(",") for line in lines[1:-1]]


def test_the_record_has_a_line_per_run_and_reads_back_as_written(cwd):
    runs = write_chain(cwd, 4)
    varnokel_md.merge(runs, "out", **OPTIONS)
    text = record_text(cwd)
    lines = run_lines(text)
    assert [json.loads(line)["name"] for line in lines] == runs
    record = _record.load("out")
    written = json.loads(text)
    # the head keeps the CRC-32 of the runs' lines, which tells a record read back from one edited
    assert written.pop("runs_crc32") == zlib.crc32(",\n".join(lines).encode())
    assert written == as_read(record)
    assert [r.line for r in record.runs] == lines
    assert [json.loads(line) for line in lines] == [r.to_dict() for r in record.runs]
    record.version = varnokel_md.__version__
    assert _record.encode(record) == text


def test_an_update_writes_the_kept_runs_back_as_read(cwd):
    runs = write_chain(cwd, 5)
    varnokel_md.merge(runs[:3], "out", **OPTIONS)
    before = run_lines(record_text(cwd))
    # the third run changes: the first two are kept
    write_run(cwd / "r3", range(20, 29), every=2)
    varnokel_md.merge(runs, "out", update=True, **OPTIONS)
    after_text = record_text(cwd)
    after = run_lines(after_text)
    assert after[0] == before[0] and after[2] != before[2]
    # r2's held copies lie below the first step of the new last run: let go, the rest as it was
    r2_before, r2_after = json.loads(before[1]), json.loads(after[1])
    assert any(r2_before["held"].values())
    assert r2_after == dict(r2_before, held={k: [] for k in r2_before["held"]})
    assert [json.loads(line)["name"] for line in after] == runs
    # the record is that of a full merge of the same runs, but for when it and the outputs were written
    varnokel_md.merge(runs, "full", **OPTIONS)
    full = json.loads((cwd / "full" / RECORD).read_text())
    got = json.loads(after_text)
    for d in (full, got):
        del d["written"]
        for o in d["outputs"].values():
            del o["mtime_ns"]
    assert got == full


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
    lines[1], lines[2] = lines[2].rstrip(",") + ",", lines[1]
    return "\n".join(lines)


@pytest.mark.parametrize("change", [pretty, split_second_run, swap_runs], ids=["pretty", "split", "swapped"])
def test_a_record_of_another_layout_reads_and_is_rewritten_whole(cwd, change):
    runs = write_chain(cwd, 4)
    varnokel_md.merge(runs[:3], "out", **OPTIONS)
    path = cwd / "out" / RECORD
    text = change(path.read_text())
    path.write_text(text)
    record = _record.load("out")
    assert dict(as_read(record), runs_crc32=json.loads(text)["runs_crc32"]) == json.loads(text)
    if change is swap_runs:  # each line still its run's
        assert [json.loads(r.line) for r in record.runs] == [r.to_dict() for r in record.runs]
    else:
        assert all(r.line is None for r in record.runs)
    # an update keeps what is unchanged of it, and the record it writes is in the one-line layout
    varnokel_md.merge(runs, "out", update=True, **OPTIONS)
    varnokel_md.merge(runs, "full", **OPTIONS)
    got = json.loads(path.read_text())
    assert [r["name"] for r in got["runs"]] == runs
    assert [json.loads(line)["name"] for line in run_lines(path.read_text())] == runs
    assert (cwd / "out" / "mulliken_nac.dat").read_bytes() == (cwd / "full" / "mulliken_nac.dat").read_bytes()


def test_a_record_without_runs(cwd):
    record = _record.Record({"main": "varnokel.out"}, {}, {}, [])
    (cwd / "out").mkdir()
    _record.save("out", record, "0")
    assert json.loads(record_text(cwd))["runs"] == []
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
    records = [json.loads((cwd / d / RECORD).read_text()) for d in ("out", "full")]
    for d in records:
        del d["written"], d["runs_crc32"]
        for o in d["outputs"].values():
            del o["mtime_ns"]
    assert records[0] == records[1]


def test_a_record_whose_run_lines_were_edited_is_read_whole(cwd):
    # the CRC-32 in its head no longer fits: every run is decoded, and the edit is seen
    runs = write_chain(cwd, 3)
    varnokel_md.merge(runs, "out", **OPTIONS)
    path = cwd / "out" / RECORD
    text = path.read_text()
    edited = text.replace('"path": "r3/traj.xyz"', '"path": "r3/./traj.xyz"', 1)
    assert edited != text
    path.write_text(edited)
    report = varnokel_md.merge(runs, "out", update=True, **OPTIONS)
    assert report.kept_runs == ("r1", "r2")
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
    assert [r.to_dict() for r in record.runs] == [r.to_dict() for r in _record.Record.from_dict(json.loads(text)).runs]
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


@pytest.mark.parametrize("change, as_read", [("none", 4), ("the last run changed", 3), ("a middle run changed", 1),
                                             ("a run dropped", 1), ("a run added", 4), ("two runs swapped", 0)])
def test_the_runs_written_back_from_the_bytes_read_are_those_encoded_anew(cwd, change, as_read):
    varnokel_md.merge(write_chain(cwd, 4), "out", **OPTIONS)
    record = _record.load("out")
    assert record.source is not None
    runs = record.runs
    if change == "the last run changed":
        runs[-1].ends = dict(runs[-1].ends, main=1)
        runs[-1].line = None
    elif change == "a middle run changed":
        runs[1].ends = dict(runs[1].ends, main=1)
        runs[1].line = None
    elif change == "a run dropped":
        del runs[1]
    elif change == "a run added":
        runs.append(_record.RunRecord.from_dict(json.loads(runs[0].line)))
    elif change == "two runs swapped":
        runs[0], runs[1] = runs[1], runs[0]
    assert _record._as_read(record)[0] == as_read  # the runs written back as the bytes read
    text = _record.encode(record)
    assert text == _record.encode(dataclasses.replace(record, source=None))  # as each line encoded anew
    assert json.loads(text)["runs"] == [r.to_dict() for r in runs]
    _record.save("out", record, "0")
    assert [r.to_dict() for r in _record.load("out").runs] == [r.to_dict() for r in runs]
