"""merge(update=True) and `varnokel-md merge --update`: only what changed since the record in
OUT_DIR is merged, and the outputs are byte for byte those of a full merge of the same runs;
refusals; an update that fails, is interrupted or killed loses nothing; a last line without its
line feed is not yet part of its file."""

import dataclasses
import errno
import gzip
import os
import pathlib
import pickle
import random
import shutil
import signal
import subprocess
import sys
import threading
import time
import zlib

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from fifos import pending, wait_drained
from mdruns import (is_record, lines_text, main_output, mull_frame, record_json, step_block, traj_frame,
                    without_record, write_run)

import varnokel_md

ROOT = pathlib.Path(__file__).resolve().parent.parent
RECORD = "varnokel_md_record.json"
OUTPUTS = ["varnokel.out", "md_table.dat", "traj.xyz", "mulliken.dat", "mulliken_nac.dat"]
OPTIONS = {"data": "traj.xyz", "mulliken": "mulliken.dat", "nac": True}


def outputs(folder, names=OUTPUTS):
    folder = pathlib.Path(folder)
    return {n: (folder / n).read_bytes() for n in names if (folder / n).exists()}


def full_merge(runs, where="reference", **options):
    """The reference: a full merge of the same runs into a fresh folder of the working folder."""
    shutil.rmtree(where, ignore_errors=True)
    report = varnokel_md.merge(runs, where, **options)
    return report, outputs(where)


def assert_as_full_merge(cwd, runs, report, **options):
    ref_report, ref = full_merge(runs, **options)
    assert outputs(cwd / "out") == ref
    assert report.to_dict() == dict(ref_report.to_dict(), outputs=["out/" + o[len("reference/"):]
                                                                   for o in ref_report.outputs])


# --- random chains, changed and updated ---------------------------------------------------------

@st.composite
def chains(draw):
    """Runs as (name, first step, last step, every, cut short?, missing files), each restarting
    at, above (a gap) or below (an overlap after a run that is missing) the one before."""
    n = draw(st.integers(2, 5))
    runs, first = [], 0
    for i in range(n):
        length = draw(st.integers(0, 12))
        last = first + length
        missing = draw(st.sets(st.sampled_from(["run", "varnokel.out", "traj.xyz", "mulliken.dat"]), max_size=1))
        runs.append({"name": "r%d" % (i + 1), "first": first, "last": last, "every": draw(st.sampled_from([1, 2])),
                     "cut": draw(st.booleans()), "missing": missing, "packed": draw(st.booleans()),
                     "version": 0})
        first = last + draw(st.sampled_from([0, 0, 0, 3]))
    return runs


def write_chain(root, runs, suffix):
    for r in runs:
        if "run" in r["missing"]:
            continue
        folder = root / r["name"]
        steps = range(r["first"], r["last"] + 1)
        files = [f for f in ("varnokel.out", "traj.xyz", "mulliken.dat") if f not in r["missing"]]
        write_run(folder, steps, killed_at=r["last"] + 1 if r["cut"] else None, files=files, every=r["every"])
        if r["version"] and "varnokel.out" in files:
            # a rewritten run: other values, another length
            with open(str(folder / "varnokel.out"), "r+") as f:
                text = f.read().replace("computes step", "computes again, for version %d, step" % r["version"])
                f.seek(0)
                f.write(text)
                f.truncate()
        if r["cut"] and "traj.xyz" in files:
            with open(str(folder / "traj.xyz"), "a") as f:
                f.write(traj_frame(r["last"] + 1, r["name"])[:-7])  # a frame cut in mid-line
        if r["packed"] and "mulliken.dat" in files:
            data = (folder / "mulliken.dat").read_bytes()
            (folder / "mulliken.dat").unlink()
            (folder / "mulliken.dat.gz").write_bytes(gzip.compress(data))
        if suffix:
            for f in list(folder.iterdir()):
                f.rename(root / ("%s.%s" % (f.name, r["name"])))
            folder.rmdir()


def clear_run(root, name, suffix):
    if suffix:
        for f in root.glob("*." + name):
            f.unlink()
    else:
        shutil.rmtree(str(root / name), ignore_errors=True)


CHANGES = ["add runs", "grow the last run", "grow the last run by a partial step", "rewrite a middle run",
           "take the last run out", "nothing"]


@settings(max_examples=int(os.environ.get("MD_UPDATE_EXAMPLES", "40")), deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(chain=chains(), first=st.integers(1, 5), change=st.sampled_from(CHANGES), stride=st.sampled_from([1, 3, -5]),
       nac=st.booleans(), suffix=st.booleans(),
       interrupt=st.sampled_from([None, None, signal.SIGINT, signal.SIGKILL]), delay=st.floats(0.0, 0.3))
def test_update_after_a_change_is_the_full_merge(tmp_path_factory, chain, first, change, stride, nac, suffix,
                                                 interrupt, delay):
    cwd = tmp_path_factory.mktemp("update")
    os.chdir(str(cwd))
    options = {"data": "traj.xyz", "mulliken": "mulliken.dat", "nac": nac, "stride": stride, "suffix": suffix}
    first = min(first, len(chain))
    runs = chain[:first]
    write_chain(cwd, runs, suffix)
    names = [r["name"] for r in runs]
    try:
        varnokel_md.merge(names, "out", **options)
    except varnokel_md.RunOrderError:
        return  # a chain whose runs are out of order merges with neither
    if change == "add runs":
        runs = chain
    elif change.startswith("grow"):
        runs[-1]["last"] += 4
        runs[-1]["cut"] = change.endswith("partial step")
    elif change == "rewrite a middle run":
        runs[len(runs) // 2]["version"] += 1
    elif change == "take the last run out" and len(runs) > 1:
        runs = runs[:-1]
    for r in runs:
        clear_run(cwd, r["name"], suffix)
    write_chain(cwd, runs, suffix)
    names = [r["name"] for r in runs]
    if interrupt is not None:
        # an update stopped at a random point, by Ctrl-C or by a kill: the next one redoes it
        args = ["merge"] + names + ["-o", "out", "--data", "traj.xyz", "--mulliken", "mulliken.dat", "--stride",
                                    str(stride), "--update", "-q"] + ["--nac"] * nac + ["--suffix"] * suffix
        child = subprocess.Popen(command() + args, cwd=str(cwd), stderr=subprocess.DEVNULL)
        time.sleep(delay)
        child.send_signal(interrupt)
        child.wait(60)
    try:
        got = varnokel_md.merge(names, "out", update=True, **options)
    except varnokel_md.RunOrderError:
        with pytest.raises(varnokel_md.RunOrderError):
            varnokel_md.merge(names, "reference", **options)
        return
    assert_as_full_merge(cwd, names, got, **options)


# --- what an update reads and writes --------------------------------------------------------------

@pytest.fixture
def chain3(cwd):
    write_run(cwd / "r1", range(0, 21), every=2)
    write_run(cwd / "r2", range(20, 41), every=2)
    write_run(cwd / "r3", range(40, 61), every=2)
    return ["r1", "r2", "r3"]


def openat_calls(args, cwd):
    """The files a command opens, as strace records them, or None where strace cannot run."""
    strace = shutil.which("strace")
    if strace is None:
        return None
    log = os.path.join(str(cwd), "strace.log")
    proc = subprocess.run([strace, "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", log] + args,
                          cwd=str(cwd), capture_output=True)
    if proc.returncode != 0 and not os.path.exists(log):
        return None  # ptrace not permitted here
    assert proc.returncode == 0, proc.stderr
    with open(log) as f:
        text = f.read()
    os.unlink(log)
    return text


def test_nothing_changed_opens_no_input_and_writes_nothing(cwd, chain3):
    args = ["merge"] + chain3 + ["-o", "out", "--data", "traj.xyz", "--mulliken", "mulliken.dat", "--nac", "-q"]
    subprocess.run(command() + args, cwd=str(cwd), check=True)
    before = {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in (cwd / "out").iterdir()}
    opened = openat_calls(command() + args + ["--update"], cwd)
    if opened is None:
        pytest.skip("strace cannot trace here")
    for run in chain3:
        for name in ("varnokel.out", "traj.xyz", "mulliken.dat"):
            assert '"%s/%s"' % (run, name) not in opened, "the update opened %s/%s" % (run, name)
    assert '"out/varnokel_md_record.json"' in opened  # the trace does show what it opens
    assert {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in (cwd / "out").iterdir()} == before
    # the same update after a new run does open that run's files
    write_run(cwd / "r4", range(60, 71), every=2)
    opened = openat_calls(command() + args[:4] + ["r4"] + args[4:] + ["--update"], cwd)
    assert '"r4/traj.xyz"' in opened and '"r1/traj.xyz"' not in opened


def reads_move_atime(folder):
    probe = folder / "atime-probe"
    probe.write_text("x")
    os.utime(str(probe), ns=(1, probe.stat().st_mtime_ns))
    probe.read_text()
    moved = probe.stat().st_atime_ns != 1
    probe.unlink()
    return moved


def test_an_update_after_a_new_run_reads_only_that_run(cwd, chain3):
    if not reads_move_atime(cwd):
        pytest.skip("this file system does not record reads")
    varnokel_md.merge(chain3[:2], "out", **OPTIONS)
    atimes = {}
    for run in chain3:
        for f in (cwd / run).iterdir():
            os.utime(str(f), ns=(1, f.stat().st_mtime_ns))
            atimes[str(f)] = f.stat().st_atime_ns
    got = varnokel_md.merge(chain3, "out", update=True, **OPTIONS)
    read = sorted(p for p in atimes if os.stat(p).st_atime_ns != atimes[p])
    assert read == ["%s/r3/%s" % (cwd, n) for n in ("mulliken.dat", "traj.xyz", "varnokel.out")]
    assert_as_full_merge(cwd, chain3, got, **OPTIONS)


@pytest.mark.parametrize("check", [True, False], ids=["checked", "unchecked"])
def test_an_updates_report_built_when_read_is_the_report_it_stands_for(cwd, chain3, check):
    # the report's parts of every run are built on first use: it must be a Report like any other
    varnokel_md.merge(chain3[:2], "out", check=check, **OPTIONS)
    got = varnokel_md.merge(chain3, "out", update=True, check=check, **OPTIONS)
    plain = varnokel_md.Report(*(getattr(got, f.name) for f in dataclasses.fields(varnokel_md.Report)))
    assert type(plain) is varnokel_md.Report and isinstance(got, varnokel_md.Report)
    assert got == plain and plain == got
    assert str(got) == str(plain) and got.restart_lines() == plain.restart_lines()
    assert pickle.loads(pickle.dumps(got)) == plain
    assert type(pickle.loads(pickle.dumps(got))) is varnokel_md.Report
    assert dataclasses.replace(got, stride=2) == dataclasses.replace(plain, stride=2) != plain
    assert got.kept_runs == ("r1", "r2") and [r.name for r in got.runs] == chain3
    assert [o.run for o in got.overlaps] == ["r2", "r3"]
    assert all(o.check is not None for o in got.overlaps) == check
    assert got.restarts_agree == varnokel_md.merge(chain3, "full", check=check, **OPTIONS).restarts_agree


@pytest.mark.parametrize("engine", [True, False], ids=["engine", "without the engine's"])
def test_tail_crc32s_are_each_tails_and_raise_the_first_error(tmp_path, monkeypatch, engine):
    from varnokel_md._check import TAIL, tail_crc32, tail_crc32s

    if not engine:  # as a build without zlib and ISA-L: each tail read by tail_crc32
        monkeypatch.delattr(_engine, "tail_crc32s", raising=False)

    rng = random.Random(5)
    paths = []
    for i in range(13):  # more than the threads
        path = tmp_path / ("f%d" % i)
        path.write_bytes(bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 3 * 4096))))
        paths.append(str(path))
    tails = [(p, rng.randrange(0, os.path.getsize(p) + 1)) for p in paths] + [(paths[0], 0)]

    def crc(path, end):  # of the bytes themselves
        with open(path, "rb") as f:
            return zlib.crc32(f.read()[max(0, end - TAIL):end])

    assert tail_crc32s(tails) == [crc(p, e) for p, e in tails]
    assert [tail_crc32(p, e, bytearray(7)) for p, e in tails] == [crc(p, e) for p, e in tails]  # in pieces
    assert tail_crc32s([]) == []
    big = tmp_path / "big"
    big.write_bytes(bytes(rng.getrandbits(8) for _ in range(TAIL + 5000)))
    for end in (TAIL + 5000, TAIL + 1, 7):
        assert tail_crc32(str(big), end) == tail_crc32(str(big), end, bytearray(4096)) == crc(str(big), end)
    # an end beyond the file: the CRC-32 of the bytes it has in that span
    assert tail_crc32(paths[1], os.path.getsize(paths[1]) + 10) == crc(paths[1], os.path.getsize(paths[1]) + 10)
    with pytest.raises(FileNotFoundError) as e:
        tail_crc32s(tails[:5] + [(str(tmp_path / "gone1"), 0)] + tails[5:] + [(str(tmp_path / "gone2"), 0)])
    assert e.value.filename.endswith("gone1")
    # the engine's reading against the bytes themselves: longer than its buffer and than a tail,
    # and an end beyond the file
    big_tails = [(str(big), TAIL + 5000), (str(big), TAIL + 1), (str(big), 7),
                 (paths[1], os.path.getsize(paths[1]) + 10)]
    assert tail_crc32s(big_tails) == [crc(p, e) for p, e in big_tails]


@pytest.mark.parametrize("kind", ["symbolic link", "folder", "FIFO", "NUL in its name"])
def test_tail_crc32s_raise_what_tail_crc32_raises_for_a_file_it_does_not_read(tmp_path, kind):
    from varnokel_md._check import tail_crc32, tail_crc32s

    plain = tmp_path / "plain"
    plain.write_bytes(b"x" * 100)
    odd = str(tmp_path / "odd")
    if kind == "symbolic link":
        os.symlink(str(plain), odd)
    elif kind == "folder":
        os.mkdir(odd)
    elif kind == "FIFO":
        os.mkfifo(odd)
    else:
        odd = str(plain) + "\0"
    with pytest.raises((OSError, ValueError)) as want:
        tail_crc32(odd, 10)
    with pytest.raises(type(want.value)) as got:
        tail_crc32s([(str(plain), 50), (odd, 10)])
    assert str(got.value) == str(want.value)


def test_the_record_documents_the_merge(cwd, chain3):
    varnokel_md.merge(chain3, "out", **OPTIONS)
    record = record_json(cwd / "out")
    assert record["written_by"] == "varnokel_md " + varnokel_md.__version__
    assert record["options"] == {"main": "varnokel.out", "data": ["traj.xyz"], "mulliken": "mulliken.dat",
                                 "nac": True, "stride": 1, "suffix": False, "compress": None, "level": None,
                                 "check": [1e-05, 1e-06]}
    assert [r["name"] for r in record["runs"]] == chain3
    r2 = record["runs"][1]
    st_ = os.stat("r2/traj.xyz")
    assert r2["files"]["traj.xyz"] == {"path": "r2/traj.xyz", "identity": {
        "size": st_.st_size, "mtime_ns": st_.st_mtime_ns, "dev": st_.st_dev, "ino": st_.st_ino}}
    assert r2["figures"]["steps"] == [20, 40, 21] and r2["figures"]["last_step_no"] == 40
    # each run's part of every output ends where the next one's begins; the last at the end
    for key, name in [("main", "varnokel.out"), ("table", "md_table.dat"), ("data:traj.xyz", "traj.xyz"),
                      ("mulliken", "mulliken.dat"), ("nac", "mulliken_nac.dat")]:
        ends = [r["ends"][key] for r in record["runs"]]
        assert ends == sorted(ends) and ends[-1] == os.path.getsize("out/" + name)
        assert record["outputs"][key]["size"] == ends[-1]


# --- refusals ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("change, message", [
    ({"stride": 2}, "out was merged with --stride 1, this merge has --stride 2"),
    ({"nac": False}, "out was merged with --nac on, this merge has --nac off"),
    ({"data": ["traj.xyz", "other.xyz"]}, "out was merged with --data traj.xyz, this merge has --data traj.xyz, "
                                         "other.xyz"),
])
def test_update_refuses_other_options_before_touching_anything(cwd, chain3, change, message):
    varnokel_md.merge(chain3[:2], "out", **OPTIONS)
    before = {p.name: p.read_bytes() for p in (cwd / "out").iterdir()}
    with pytest.raises(ValueError) as e:
        varnokel_md.merge(chain3, "out", update=True, **dict(OPTIONS, **change))
    assert str(e.value).startswith(message)
    assert "--force" in str(e.value)
    assert {p.name: p.read_bytes() for p in (cwd / "out").iterdir()} == before
    # --force rewrites
    varnokel_md.merge(chain3, "out", force=True, **dict(OPTIONS, **change))


@pytest.mark.parametrize("spoil, message", [
    (lambda out: (out / "traj.xyz").write_text("changed by hand\n"), "out/traj.xyz changed since it was merged"),
    (lambda out: os.utime(str(out / "md_table.dat"), ns=(1, 1)), "out/md_table.dat changed since it was merged"),
    (lambda out: (out / "mulliken_nac.dat").unlink(), "out/mulliken_nac.dat is missing"),
    (lambda out: [p.unlink() for p in out.iterdir() if not is_record(p.name)], "out/varnokel.out is missing"),
], ids=["changed", "touched", "one missing", "a record without outputs"])
def test_update_refuses_outputs_changed_or_missing(cwd, chain3, spoil, message):
    varnokel_md.merge(chain3[:2], "out", **OPTIONS)
    spoil(cwd / "out")
    before = {p.name: p.read_bytes() for p in (cwd / "out").iterdir()}
    with pytest.raises(ValueError) as e:
        varnokel_md.merge(chain3, "out", update=True, **OPTIONS)
    assert str(e.value).startswith(message) and "--force" in str(e.value)
    assert {p.name: p.read_bytes() for p in (cwd / "out").iterdir()} == before


def test_without_update_a_record_refuses_naming_update_and_force(cwd, chain3):
    varnokel_md.merge(chain3[:2], "out", **OPTIONS)
    with pytest.raises(FileExistsError) as e:
        varnokel_md.merge(chain3, "out", **OPTIONS)
    assert "--update" in str(e.value) and "--force" in str(e.value)


@pytest.mark.parametrize("exists", [False, True], ids=["missing", "empty"])
def test_update_of_a_folder_without_a_record_is_a_full_merge(cwd, chain3, exists):
    if exists:
        (cwd / "out").mkdir()
    got = varnokel_md.merge(chain3, "out", update=True, **OPTIONS)
    assert_as_full_merge(cwd, chain3, got, **OPTIONS)
    assert (cwd / "out" / RECORD).exists()


def test_sort_keeps_the_record_order_without_reading_when_nothing_changed(cwd, chain3):
    if not reads_move_atime(cwd):
        pytest.skip("this file system does not record reads")
    varnokel_md.merge(["r3", "r1", "r2"], "out", sort=True, **OPTIONS)
    for run in chain3:
        for f in (cwd / run).iterdir():
            os.utime(str(f), ns=(1, f.stat().st_mtime_ns))
    got = varnokel_md.merge(["r2", "r3", "r1"], "out", sort=True, update=True, **OPTIONS)
    assert [r.name for r in got.runs] == chain3
    assert all(f.stat().st_atime_ns == 1 for run in chain3 for f in (cwd / run).iterdir())
    write_run(cwd / "r0", range(-20, 1), every=2)
    got = varnokel_md.merge(["r2", "r3", "r0", "r1"], "out", sort=True, update=True, **OPTIONS)
    assert [r.name for r in got.runs] == ["r0", "r1", "r2", "r3"]
    assert_as_full_merge(cwd, ["r0", "r1", "r2", "r3"], got, **OPTIONS)


# --- a run still being written ----------------------------------------------------------------

def test_a_last_line_without_its_line_feed_is_not_yet_part_of_the_file(cwd):
    write_run(cwd / "r1", range(0, 11), every=2)
    # r2 is running: the MD energy of step 15, the last line of its block, is cut at "-7",
    # a charge line of its Mulliken frame and a coordinate line of its frame are cut too
    text = main_output("r2", range(10, 15))[:-len("  Normal termination\n")]
    block = step_block(15, "r2")
    energy = block[-1]
    (cwd / "r2").mkdir()
    (cwd / "r2" / "varnokel.out").write_text(text + lines_text(block[:-1]) + energy[:energy.index("-7") + 2])
    frames = "".join(traj_frame(s, "r2") for s in range(10, 15, 2))
    whole = traj_frame(14, "r2")
    (cwd / "r2" / "traj.xyz").write_text(frames + whole[:-5])
    mull = "".join(mull_frame(s, "r2") for s in range(10, 15, 2))
    (cwd / "r2" / "mulliken.dat").write_text(mull + mull_frame(14, "r2")[:-3])
    got = varnokel_md.merge(["r1", "r2"], "out", **OPTIONS)
    assert got.runs[1].steps.last == 14
    table = (cwd / "out" / "md_table.dat").read_text()
    assert " 15 " not in table and "-7.0000000" not in table
    # the run writes on: the line completes, step 16 follows and r3 begins
    with open("r2/varnokel.out", "a") as f:
        f.write(energy[energy.index("-7") + 2:] + "\n" + lines_text(step_block(16, "r2")) + "  Normal termination\n")
    with open("r2/traj.xyz", "a") as f:
        f.write(whole[-5:] + traj_frame(16, "r2"))
    with open("r2/mulliken.dat", "a") as f:
        f.write(mull_frame(14, "r2")[-3:] + mull_frame(16, "r2"))
    write_run(cwd / "r3", range(16, 25), every=2)
    got = varnokel_md.merge(["r1", "r2", "r3"], "out", update=True, **OPTIONS)
    assert got.runs[1].steps.last == 16
    assert "%20.12f" % float(energy.split()[4]) in (cwd / "out" / "md_table.dat").read_text()
    assert_as_full_merge(cwd, ["r1", "r2", "r3"], got, **OPTIONS)


# --- interrupted, failed and killed updates ------------------------------------------------------

def test_a_failed_update_leaves_the_folder_as_it_was(cwd, chain3):
    varnokel_md.merge(chain3[:2], "out", **OPTIONS)
    before = {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in (cwd / "out").iterdir()}
    # r2 grew, so its part is cut back; r3's trajectory has a bad title: the update fails
    with open("r2/varnokel.out", "a") as f:
        f.write("  written after the end\n")
    text = (cwd / "r3" / "traj.xyz").read_text().splitlines(True)
    text[5] = "  no step here\n"
    (cwd / "r3" / "traj.xyz").write_text("".join(text))
    with pytest.raises(ValueError, match="r3/traj.xyz:6: title line has no step number"):
        varnokel_md.merge(chain3, "out", update=True, **OPTIONS)
    assert {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in (cwd / "out").iterdir()} == before


def command():
    script = pathlib.Path(sys.executable).with_name("varnokel-md")
    return [str(script)] if script.exists() else [sys.executable, "-m", "varnokel_md"]


# Enough steps that an update takes a while; less under the sanitizers.
STEPS = 3000 if os.environ.get("MD_SANITIZE") == "1" else 60000


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGKILL], ids=["SIGINT", "SIGKILL"])
@pytest.mark.parametrize("seed", range(3))
def test_an_interrupted_update_loses_nothing(cwd, sig, seed):
    args = ["merge", "r1", "r2", "-o", "out", "--data", "traj.xyz", "--mulliken", "mulliken.dat", "--nac", "-q"]
    write_run(cwd / "r1", range(0, 101), every=1)
    write_run(cwd / "r2", range(100, 151), every=1)
    assert subprocess.run(command() + args, cwd=str(cwd)).returncode == 0
    before = {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in (cwd / "out").iterdir()}
    write_run(cwd / "r2", range(100, 100 + STEPS), every=1)  # r2 went on running
    child = subprocess.Popen(command() + args + ["--update"], cwd=str(cwd), stderr=subprocess.PIPE)
    time.sleep(random.Random(seed).uniform(0.05, 0.6))
    child.send_signal(sig)
    _, err = child.communicate(timeout=60)
    if sig == signal.SIGINT and child.returncode == 130:
        # the update put everything back itself
        assert {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in (cwd / "out").iterdir()} == before
        assert err.decode().splitlines()[-1] == "varnokel-md: interrupted: nothing in out was changed"
    rc = subprocess.run(command() + args + ["--update"], cwd=str(cwd), capture_output=True)
    assert rc.returncode == 0, rc.stderr
    assert outputs(cwd / "out") == full_merge(["r1", "r2"], **OPTIONS)[1]
    assert not (cwd / "out" / ".varnokel-md-update").exists()
    assert without_record(os.listdir("out")) == sorted(OUTPUTS) and RECORD in os.listdir("out")


def test_cancel_of_an_update_from_another_thread(cwd, chain3):
    varnokel_md.merge(chain3[:2], "out", **OPTIONS)
    before = {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in (cwd / "out").iterdir()}
    frames = (cwd / "r3" / "traj.xyz").read_bytes()
    os.mkfifo("r3/traj.xyz.fifo")
    os.unlink("r3/traj.xyz")
    os.rename("r3/traj.xyz.fifo", "r3/traj.xyz")
    writer = os.open("r3/traj.xyz", os.O_RDWR)  # a writer that never finishes
    os.write(writer, frames)
    try:
        cancel = threading.Event()
        box = {}

        def update():
            try:
                varnokel_md.merge(chain3, "out", update=True, cancel=cancel, **OPTIONS)
            except BaseException as e:
                box["error"] = e
        t = threading.Thread(target=update)
        t.start()
        wait_drained(writer, t)  # the update is under way: it has read r3's frames and waits for more
        cancel.set()
        t.join(60)
        assert not t.is_alive(), "the update did not stop once cancelled"
    finally:
        os.close(writer)
    assert isinstance(box.get("error"), KeyboardInterrupt)
    assert {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in (cwd / "out").iterdir()} == before


def test_a_file_that_grows_while_it_is_merged_is_merged_again_by_the_next_update(cwd, chain3, monkeypatch):
    # the simulation appends a frame to r3's trajectory just after the merge has read it
    from varnokel_md import _engine

    real = _engine.merge_frames

    def merge_then_grow(inputs, **kwargs):
        result = real(inputs, **kwargs)
        if any(p.endswith(b"r3/traj.xyz") for p in inputs):
            with open("r3/traj.xyz", "a") as f:
                f.write(traj_frame(62, "r3"))
        return result
    monkeypatch.setattr(_engine, "merge_frames", merge_then_grow)
    varnokel_md.merge(chain3, "out", **OPTIONS)
    monkeypatch.setattr(_engine, "merge_frames", real)
    got = varnokel_md.merge(chain3, "out", update=True, **OPTIONS)
    assert b"step= 62  r3" in (cwd / "out" / "traj.xyz").read_bytes()
    assert_as_full_merge(cwd, chain3, got, **OPTIONS)


def test_ctrl_c_inside_a_job_threads_start_loses_nothing(cwd, chain3, monkeypatch):
    """Ctrl-C (or SIGTERM) that lands while Thread.start() waits for a job's thread to begin
    leaves a thread that is not yet alive, so the merge's stop does not join it, but that runs
    once begun: it must not write into outputs the update has put back."""
    from varnokel_md import _jobs
    varnokel_md.merge(chain3[:2], "out", **OPTIONS)
    before = {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in (cwd / "out").iterdir()}
    with open("r2/varnokel.out", "a") as f:  # r2 grew: its part is cut back and merged again
        f.write("  written after the end\n")
    late, start = [], threading.Thread.start

    class Thread(threading.Thread):
        def start(self):
            if not self.name.endswith("-1"):
                return super().start()
            late.append(self)  # begun below, once the interrupt has been handled, as it may be
            raise KeyboardInterrupt
    monkeypatch.setattr(_jobs.threading, "Thread", Thread)
    with pytest.raises(KeyboardInterrupt):
        varnokel_md.merge(chain3, "out", update=True, **OPTIONS)
    start(late[0])
    late[0].join(60)
    assert not late[0].is_alive(), "the late job's thread never ended"  # it has written what it would
    monkeypatch.undo()
    assert {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in (cwd / "out").iterdir()} == before


def test_a_second_ctrl_c_while_the_jobs_stop_loses_nothing(cwd, chain3, monkeypatch):
    """The first Ctrl-C stops the jobs and the update waits for them before it puts the
    outputs back; a second one meanwhile must not cut that wait short."""
    from varnokel_md import _jobs
    varnokel_md.merge(chain3[:2], "out", **OPTIONS)
    before = {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in (cwd / "out").iterdir()}
    frames = (cwd / "r3" / "traj.xyz").read_bytes()
    os.unlink("r3/traj.xyz")
    os.mkfifo("r3/traj.xyz")
    writer = os.open("r3/traj.xyz", os.O_RDWR)  # a writer that never finishes: the job waits on it
    os.write(writer, frames)  # merged into the job's buffer, written out as it stops

    class Thread(threading.Thread):
        joined = 0

        def join(self, timeout=None):
            if self.name.startswith("varnokel-md-") and Thread.joined == 0:
                Thread.joined += 1
                raise KeyboardInterrupt  # the second Ctrl-C, as the stopped jobs are waited for
            return super().join(timeout)
    cancel, ended = threading.Event(), threading.Event()
    read_all = []

    def cancel_once_read():
        # the first Ctrl-C once the job has read every frame and waits on the pipe for more
        end = time.monotonic() + 60
        while pending(writer) and not ended.is_set() and time.monotonic() < end:
            time.sleep(0.01)
        read_all.append(pending(writer) == 0)
        cancel.set()
    canceller = threading.Thread(target=cancel_once_read)
    monkeypatch.setattr(_jobs.threading, "Thread", Thread)
    canceller.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            varnokel_md.merge(chain3, "out", update=True, cancel=cancel, **OPTIONS)
    finally:
        ended.set()
        canceller.join(60)
        os.close(writer)
    assert read_all == [True], "the job never read r3's frames"
    # the jobs' threads ended, whatever they would have written is written
    for t in threading.enumerate():
        if t.name.startswith("varnokel-md-"):
            t.join(60)
            assert not t.is_alive(), "a job's thread never ended"
    monkeypatch.undo()
    assert {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in (cwd / "out").iterdir()} == before


# --- the scan of a chain's files (the engine's scan_chain) against its plain form ------------------

from varnokel_md import _engine, _files, _record  # noqa: E402

MAIN, PER_STEP = "varnokel.out", ["traj.xyz", "mulliken.dat"]
NAMES = [MAIN] + PER_STEP
ODD_RUNS = ["r\u00fcn", 'q"uote', "back\\slash", "ctl\x01\t\n\b\f\r\x7f", "smile\U0001F600", "\u20ac\u4e2d",
            os.fsdecode(b"run\xff")]


def put(cwd, run, name, suffix, data=b"x\n"):
    path = cwd / _files.run_file(run, name, suffix)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def layout_plain(cwd, suffix):
    for r in ("r1", "r2"):
        for n in NAMES:
            put(cwd, r, n, suffix)
    return ["r1", "r2"]


def layout_missing(cwd, suffix):
    put(cwd, "r1", MAIN, suffix)
    put(cwd, "r3", MAIN, suffix)
    put(cwd, "r3", "mulliken.dat", suffix)
    return ["r1", "gone", "r3", "r1"]  # a run that is not there, files missing, a run twice


def layout_compressed(cwd, suffix):
    put(cwd, "r1", MAIN, suffix)
    put(cwd, "r1", "traj.xyz.gz", suffix)  # beside the missing plain file
    put(cwd, "r2", MAIN, suffix)
    put(cwd, "r2", MAIN + ".gz", suffix)  # both: the plain one is read
    put(cwd, "r2", "traj.xyz.xz", suffix)
    put(cwd, "r2", "traj.xyz.bz2", suffix)  # before .xz
    put(cwd, "r2", "mulliken.dat.zst", suffix)
    return ["r1", "r2"]


def layout_not_a_folder(cwd, suffix):
    put(cwd, "r1", MAIN, suffix)
    (cwd / "afile").write_bytes(b"")
    put(cwd, "r2", MAIN, suffix)
    if suffix:
        (cwd / ("traj.xyz.r2")).mkdir()  # a folder where a file should be: stat finds it
    return ["r1", "afile", "afile/deeper", "r2"]  # afile/<name>: ENOTDIR


def layout_odd_names(cwd, suffix):
    for r in ODD_RUNS:
        put(cwd, r, MAIN, suffix)
        put(cwd, r, "traj.xyz.gz", suffix)
    return ODD_RUNS + ["absent \u00e9\U0001F600"]


LAYOUTS = [layout_plain, layout_missing, layout_compressed, layout_not_a_folder, layout_odd_names]


def lines_for(chain, tail='{"first_line": 1}, "ends": {}}'):
    """Each run's line as the record would begin it for these files, as _record._run_head writes it."""
    return [_record._run_head(r, {n: chain.found[n][i] for n in NAMES}, {n: chain.identities[n][i] for n in NAMES})
            + tail for i, r in enumerate(chain.runs)]


def python_same(chain, lines):
    """The leading runs whose line begins with their head (what _LazyRun.same_files compares): each head's length."""
    heads = []
    for i, line in enumerate(lines[:len(chain.runs)]):
        head = _record._run_head(chain.runs[i], {n: chain.found[n][i] for n in NAMES},
                                 {n: chain.identities[n][i] for n in NAMES})
        if not line.startswith(head):
            break
        heads.append(len(head))
    return heads


def assert_scan_is_plain(runs, suffix, lines=(), threads=0):
    plain = _files._chain_of_plain(runs, MAIN, PER_STEP, suffix)
    scan = _engine.scan_chain(runs, NAMES, suffix, list(lines), threads=threads)
    assert scan.found == [plain.found[n] for n in NAMES]
    assert scan.identities == [plain.identities[n] for n in NAMES]
    for ids in scan.identities:  # the same key order and ints, as identity_of has them
        assert all(i is None or (list(i) == ["size", "mtime_ns", "dev", "ino"]
                                 and all(type(v) is int for v in i.values())) for i in ids)
    assert scan.uncertain == []
    assert scan.same == python_same(plain, list(lines))
    assert _files.chain_of(runs, MAIN, PER_STEP, suffix, (list(lines), None)) == plain
    if all(line.isascii() for line in lines):  # the same lines as spans of their bytes, as settled runs are read
        source, spans, at = "".join(line + "\n" for line in lines).encode(), [], 0
        for line in lines:
            spans.append((at, at + len(line)))
            at += len(line) + 1
        by_span = _engine.scan_chain(runs, NAMES, suffix, spans, threads=threads, source=source)
        assert (by_span.same, by_span.last_steps) == (scan.same, scan.last_steps)
        if spans:  # a span outside the bytes is no line: compared no further
            cut = _engine.scan_chain(runs, NAMES, suffix, spans[:1] + [(0, len(source) + 1)] + spans[2:],
                                     threads=threads, source=source)
            assert cut.same == scan.same[:1]
    return plain, scan


@pytest.mark.parametrize("suffix", [False, True], ids=["folders", "suffix"])
@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda f: f.__name__[len("layout_"):])
def test_scan_chain_finds_what_the_plain_form_finds(cwd, layout, suffix):
    runs = layout(cwd, suffix)
    plain, _ = assert_scan_is_plain(runs, suffix)
    assert any(p is not None for p in plain.found[MAIN])  # the table does find files
    lines = lines_for(plain)
    lines[1::2] = [line + "\u00e9" for line in lines[1::2]]  # a non-ASCII str after the head
    _, scan = assert_scan_is_plain(runs, suffix, lines)
    assert len(scan.same) == len(runs)  # every head written byte for byte as _run_head writes it


@pytest.mark.parametrize("change, kept", [
    ("nothing", 4), ("a line differs in the middle", 2), ("a file touched", 1), ("a file compressed", 3),
    ("more lines than runs", 4), ("more runs than lines", 2), ("no lines", 0), ("a line that is not a str", 1)])
def test_scan_chain_same_stops_at_the_first_run_that_differs(cwd, change, kept):
    runs = list(ODD_RUNS[:3]) + ["r4"]
    for r in runs:
        for n in NAMES:
            put(cwd, r, n, False)
    lines = lines_for(_files._chain_of_plain(runs, MAIN, PER_STEP, False))
    if change == "a line differs in the middle":
        lines[2] = lines[2].replace('"size": 2', '"size": 3', 1)
    elif change == "a file touched":
        path = cwd / runs[1] / "traj.xyz"
        st = path.stat()
        os.utime(str(path), ns=(st.st_atime_ns, st.st_mtime_ns + 1000))
    elif change == "a file compressed":
        (cwd / runs[3] / "mulliken.dat").rename(cwd / runs[3] / "mulliken.dat.gz")
    elif change == "more lines than runs":
        lines.append(lines[0])
    elif change == "more runs than lines":
        lines = lines[:2]
    elif change == "no lines":
        lines = []
    elif change == "a line that is not a str":
        lines[1] = None
    plain = _files._chain_of_plain(runs, MAIN, PER_STEP, False)
    scan = _engine.scan_chain(runs, NAMES, False, lines)
    if change != "a line that is not a str":
        assert scan.same == python_same(plain, lines)
    assert len(scan.same) == kept
    assert scan.found == [plain.found[n] for n in NAMES] and scan.identities == [plain.identities[n] for n in NAMES]


@pytest.mark.parametrize("figures, last_step", [
    ('{"first_line": 1, "steps": null, "floor": 0, "last_step_no": 40}', 40),
    ('{"first_line": 1, "steps": [1, -7, 3], "floor": -9, "last_step_no": -7}', -7),
    ('{"last_step_no": 999999999999999999}', 999999999999999999),
    ('{"last_step_no": 1000000000000000000}', None),  # beyond what it reads: Python reads it
    ('{"last_step_no": 4 }', None), ('{"last_step_no": +4}', None), ('{"last_step_no": 1_0}', None),
    ('{"last_step_no": -}', None), ('{"last_step_no": 4', None), ('{"floor": 4}', None)])
def test_scan_chain_reads_the_last_step_after_the_head_as_python_does(cwd, figures, last_step):
    runs = layout_plain(cwd, False)
    plain = _files._chain_of_plain(runs, MAIN, PER_STEP, False)
    lines = lines_for(plain, figures + ', "ends": {}}')
    scan = _engine.scan_chain(runs, NAMES, False, lines)
    assert len(scan.same) == len(runs) and scan.last_steps == [last_step] * len(runs)
    if last_step is not None:
        head = scan.same[0]
        at = lines[0].find('"last_step_no": ', head)
        assert int(lines[0][at + len('"last_step_no": '):lines[0].find("}", at)]) == last_step


def test_scan_chain_on_several_threads(cwd):
    """A chain of many runs, split among threads: the same as the plain form, with a changed run
    in a later thread's share."""
    runs = ["run%d" % i for i in range(700)]
    for i, r in enumerate(runs):
        os.mkdir(r)
        for n in NAMES:
            if i % 7 == 3 and n == "traj.xyz":
                continue  # missing
            with open(os.path.join(r, n + (".gz" if i % 11 == 5 and n == "mulliken.dat" else "")), "wb") as f:
                f.write(b"%d\n" % i)
    plain, scan = assert_scan_is_plain(runs, False, lines_for(_files._chain_of_plain(runs, MAIN, PER_STEP, False)))
    assert len(scan.same) == 700
    lines = lines_for(plain)
    os.utime(os.path.join(runs[613], MAIN), ns=(0, 10 ** 9))
    for threads in (0, 3, 64):
        _, scan = assert_scan_is_plain(runs, False, lines, threads=threads)
        assert len(scan.same) == 613


def errors_of(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001 -- what was raised is the result compared
        return type(e), e.args, getattr(e, "filename", None)
    return None


@pytest.mark.parametrize("runs, names", [
    (["r1", "a\0b"], NAMES), (["r1"], [MAIN, "tr\0aj"]), (["r1", "\ud800x"], NAMES), (["r1", b"r2"], NAMES)],
    ids=["NUL in a run", "NUL in a name", "a name os.fsencode refuses", "not a str"])
def test_chain_of_raises_for_a_path_as_the_plain_form(cwd, runs, names):
    layout_plain(cwd, False)
    plain = errors_of(lambda: _files._chain_of_plain(runs, names[0], names[1:], False))
    assert plain is not None
    assert errors_of(lambda: _files.chain_of(runs, names[0], names[1:], False)) == plain
    # the engine itself raises, and does not crash
    assert errors_of(lambda: _engine.scan_chain(runs, names, False))[0] in (ValueError, UnicodeEncodeError, TypeError)


@pytest.mark.parametrize("suffix", [False, True], ids=["folders", "suffix"])
def test_chain_of_raises_a_stat_that_fails_as_the_plain_form(cwd, suffix):
    """A file that exists but cannot be looked at (a symbolic link loop: ELOOP): the same OSError."""
    runs = layout_plain(cwd, suffix) + ["r3"]
    put(cwd, "r3", MAIN, suffix)
    loop = cwd / _files.run_file("r3", "traj.xyz", suffix)
    os.symlink(loop.name, str(loop))
    scan = _engine.scan_chain(runs, NAMES, suffix)
    assert scan.uncertain == [(1, 2)] and scan.found[1][2] == _files.run_file("r3", "traj.xyz", suffix)
    plain = errors_of(lambda: _files._chain_of_plain(runs, MAIN, PER_STEP, suffix))
    assert plain is not None and plain[0] is OSError and plain[1][0] == errno.ELOOP
    assert errors_of(lambda: _files.chain_of(runs, MAIN, PER_STEP, suffix)) == plain


def test_unchanged_prefix_from_the_scan_is_that_of_same_files(cwd, chain3):
    """An update's count of kept runs, and where their figures start, from the engine's comparison
    of their lines as from _LazyRun.same_files one by one; a run decoded is compared by its fields."""
    varnokel_md.merge(chain3, "out", **OPTIONS)

    def counted(decode=None, scan=True):
        record = _record.load("out")
        assert all(isinstance(r, _record._LazyRun) for r in record.runs)
        if decode is not None:
            assert record.runs[decode].files  # decoded: compared by its fields
        lines = _record.lazy_lines(record.runs) if scan else None
        chain = _files.chain_of(chain3, MAIN, PER_STEP, False, lines)
        k = varnokel_md._update.unchanged_prefix(record, chain)
        figures_at = [r.__dict__.get("_figures_at") for r in record.runs]
        from_scan = ["_last_step" in r.__dict__ for r in record.runs]
        assert from_scan == [i < len(chain.heads) and i < k for i in range(len(record.runs))]
        last_steps = [r.last_step() for r in record.runs[:k]]  # from the scan's reading where it read one
        figures = [r.figures for r in record.runs]
        assert last_steps == [f.last_step_no for f in figures[:k]]
        return k, len(chain.heads), figures_at, figures

    by_runs = counted(scan=False)
    assert by_runs[0] == 3 and by_runs[1] == 0
    assert counted() == (3, 3) + by_runs[2:]
    # the scan compares the lines up to the decoded run; from it on, same_files one by one
    assert counted(decode=1) == (3, 1, [by_runs[2][0], None, by_runs[2][2]], by_runs[3])
    os.utime("r2/mulliken.dat", ns=(0, 10 ** 9))
    assert counted()[:2] == (1, 1) and counted(scan=False)[0] == 1
