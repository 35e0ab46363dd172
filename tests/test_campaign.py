"""varnokel-md campaign and merge_many: a study of simulations merged at once, on threads of one
process and on a Dask cluster of two worker processes, each simulation as `varnokel-md merge`
alone merges it; its summary, JSON and exit status; Ctrl-C in the middle of a study."""

import json
import os
import pathlib
import re
import subprocess
import sys

import pytest
from terminal import run_on_terminal
from fifos import interrupt_waiting, open_writer, reap, wait_drained
from mdruns import RECORD, SETTLED, record_json, traj_frame, without_record, write_run

import varnokel_md

SCRIPT = pathlib.Path(sys.executable).with_name("varnokel-md")
OPTIONS = ["--data", "traj.xyz", "--mulliken", "mulliken.dat", "--nac"]
# contents() keys the file of the record's settled runs so: its runs are compared in the record's
# entry, and its name, a generation, differs between an update and a full merge
SETTLED_ENTRY = "(the record's settled runs)"
MERGED = ["md_table.dat", "mulliken.dat", "mulliken_nac.dat", "traj.xyz", "varnokel.out", RECORD, SETTLED_ENTRY]


def command():
    return [str(SCRIPT)] if SCRIPT.exists() else [sys.executable, "-m", "varnokel_md"]


def cli(args, cwd):
    proc = subprocess.run(command() + [str(a) for a in args], cwd=str(cwd), capture_output=True, text=True)
    return proc.returncode, proc.stdout, proc.stderr


def contents(folder, root=None):
    """name -> (bytes, mode) of every entry, hidden ones too; for the record of the merge what it
    says (every run, the settled ones too) but the time it was written, the outputs' modification
    times and the CRC-32 of its text (and with the paths under `root` made relative to it)."""
    got = {}
    entries = sorted(pathlib.Path(folder).iterdir())
    assert sum(1 for p in entries if SETTLED.match(p.name)) <= 1, entries
    for p in entries:
        data = p.read_bytes()
        name = p.name
        if name == RECORD:
            text = json.dumps(record_json(folder))
            record = json.loads(text.replace(str(root) + os.sep, "") if root is not None else text)
            del record["written"]
            record.pop("runs_crc32", None)  # of the text, whose paths were absolute
            for output in record["outputs"].values():
                del output["mtime_ns"]
            data = record
        elif SETTLED.match(name):
            name, data = SETTLED_ENTRY, None  # its runs are in the record's entry
        got[name] = (data, p.stat().st_mode)
    return got


def bad_title(run):
    """A title line without a step number in the middle of the run's trajectory."""
    traj = run / "traj.xyz"
    lines = traj.read_text().splitlines(True)
    titles = [i for i, line in enumerate(lines) if "MD frame" in line]
    lines[titles[len(titles) // 2]] = "  not a title\n"
    traj.write_text("".join(lines))


# name -> its run folders by name (a run is steps, or None for a run folder left empty)
STUDY = {
    "t300": {"run1": range(0, 21), "run2": range(20, 41), "run10": range(40, 51)},  # run10 comes last by step
    "t310": {"run1": range(0, 11), "run2": None, "run3": range(10, 31)},  # a run without its files
    "t320": {"run1": range(0, 11), "run2": range(10, 21)},  # fails: a bad line in run2's trajectory
    "t330": {"run1": range(0, 11), "run2": range(20, 31)},  # a gap
}
GIVEN = ["sims/t300", "sims/t310", "sims/t320", "sims/t330", "sims/t340"]  # t340 does not exist
MERGE_ORDER = {"t300": ["run1", "run2", "run10"], "t310": ["run1", "run2", "run3"], "t320": ["run1", "run2"],
               "t330": ["run1", "run2"]}


@pytest.fixture
def study(tmp_path):
    for sim, runs in STUDY.items():
        for run, steps in runs.items():
            if steps is None:
                (tmp_path / "sims" / sim / run).mkdir(parents=True)
            else:
                write_run(tmp_path / "sims" / sim / run, steps, killed_at=steps[-1] + 1 if run == "run10" else None,
                          every=2)
    bad_title(tmp_path / "sims" / "t320" / "run2")
    (tmp_path / "sims" / "t300" / "notes").mkdir()  # no run: it does not match run*
    return tmp_path


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None) as c:
        yield c


def merged_alone(tmp_path, sim, extra=()):
    """varnokel-md merge of the simulation's runs, into alone/<sim>: (status, stderr)."""
    runs = ["sims/%s/%s" % (sim, r) for r in STUDY[sim]]
    rc, _, err = cli(["merge", *runs, "-o", "alone/" + sim, "--sort", *OPTIONS, *extra], tmp_path)
    return rc, err


SUMMARY = """\
simulation  runs  steps kept    outputs
t300           3  0 .. 50 (51)  5 in out/t300
t310           3  0 .. 30 (31)  5 in out/t310
t320           2  error: {t320}
t330           2  0 .. 30 (22)  5 in out/t330
t340           0  error: sims/t340: No such file or directory
warning: t300: restart of sims/t300/run2 at step 20: differs from sims/t300/run1 at step 20: traj.xyz title \
field 11, run1 vs run2 (sims/t300/run1/traj.xyz:42, sims/t300/run2/traj.xyz:2)
warning: t300: restart of sims/t300/run10 at step 40: differs from sims/t300/run2 at step 40: traj.xyz title \
field 11, run2 vs run10 (sims/t300/run2/traj.xyz:42, sims/t300/run10/traj.xyz:2)
warning: t310: sims/t310/run2/varnokel.out is missing: sims/t310/run2 gives no steps
warning: t310: sims/t310/run2/traj.xyz is missing: the merged traj.xyz has nothing of sims/t310/run2
warning: t310: sims/t310/run2/mulliken.dat is missing: the merged mulliken.dat has nothing of sims/t310/run2
warning: t310: restart of sims/t310/run3 at step 10: differs from sims/t310/run1 at step 10: traj.xyz title \
field 11, run1 vs run3 (sims/t310/run1/traj.xyz:22, sims/t310/run3/traj.xyz:2)
warning: t330: gap: sims/t330/run2 starts at step 20, above step 10 reached by sims/t330/run1: the steps between \
are lost
5 simulations: 3 merged, 2 failed
"""


@pytest.mark.parametrize("how", ["jobs 1", "jobs 2", "dask"])
def test_campaign_merges_each_simulation_as_merge_alone(request, study, how):
    tmp_path = study
    if how == "dask":  # only this case needs dask: the others run without it
        where = ["--scheduler", request.getfixturevalue("cluster").scheduler_address]
    else:
        where = ["--jobs", how.split()[1]]
    rc, out, err = cli(["campaign", *GIVEN, "-o", "out", *OPTIONS, *where], tmp_path)
    assert rc == 1, err
    assert "Traceback" not in err

    alone = {sim: merged_alone(tmp_path, sim) for sim in STUDY}
    assert [sim for sim, (rc, _) in alone.items() if rc != 0] == ["t320"]
    t320_error = alone["t320"][1].splitlines()[-1][len("varnokel-md: error: "):]
    assert t320_error.startswith("sims/t320/run2/traj.xyz:")
    assert out == SUMMARY.format(t320=t320_error)

    assert sorted(os.listdir(str(tmp_path / "out"))) == ["t300", "t310", "t330"]
    for sim in ["t300", "t310", "t330"]:
        # a worker takes absolute paths, and its record says them
        got = contents(tmp_path / "out" / sim, tmp_path if how == "dask" else None)
        assert sorted(got) == sorted(MERGED)
        assert got == contents(tmp_path / "alone" / sim), sim
        assert (tmp_path / "out" / sim).stat().st_mode == (tmp_path / "alone" / sim).stat().st_mode

    # The same study as JSON, in another root: the Report of each simulation is that of its runs
    # read alone; a failed one has only its error.
    rc, out, err = cli(["campaign", *GIVEN, "-o", "json", *OPTIONS, *where, "--json"], tmp_path)
    assert rc == 1, err
    got = json.loads(out)
    assert (got["out_root"], got["merged"], got["failed"]) == ("json", 3, 2)
    entries = {s["name"]: s for s in got["simulations"]}
    assert list(entries) == ["t300", "t310", "t320", "t330", "t340"]
    assert entries["t320"] == {"name": "t320", "simulation": "sims/t320", "out_dir": "json/t320",
                               "runs": ["run1", "run2"], "error": t320_error}
    assert entries["t340"] == {"name": "t340", "simulation": "sims/t340", "out_dir": "json/t340", "runs": [],
                               "error": "sims/t340: No such file or directory"}
    for sim in ["t300", "t310", "t330"]:
        e = entries[sim]
        assert "error" not in e
        assert e["runs"] == MERGE_ORDER[sim]
        assert e["outputs"] == ["json/%s/%s" % (sim, n) for n in
                                ["varnokel.out", "md_table.dat", "traj.xyz", "mulliken.dat", "mulliken_nac.dat"]]
        # the Report has the paths as the merge took them: as given on threads, absolute on a worker
        given = tmp_path if how == "dask" else pathlib.Path()
        runs = [str(given / "sims" / sim / r) for r in STUDY[sim]]
        rc, alone_json, err = cli(["report", *runs, "--sort", "--data", "traj.xyz", "--mulliken", "mulliken.dat",
                                   "--json"], tmp_path)
        assert rc == 0, err
        report = dict(e["report"])
        assert report.pop("outputs") == [str(given / p) for p in e["outputs"]]
        expected = json.loads(alone_json)
        assert expected.pop("outputs") == []
        assert report == expected
        kept = [r["kept"] for r in report["runs"] if r["kept"]]
        assert e["kept"] == {"first": kept[0]["first"], "last": kept[-1]["last"],
                             "count": sum(k["count"] for k in kept)}
        prefix = "warning: %s: " % sim
        assert e["warnings"] == [line[len(prefix):] for line in SUMMARY.splitlines() if line.startswith(prefix)]


def test_progress_on_a_terminal_is_one_bar_over_the_study(study):
    returncode, out, seen = run_on_terminal(command() + ["campaign", *GIVEN, "-o", "out", *OPTIONS, "--jobs", "2"],
                                            study)
    assert returncode == 1
    assert out.decode().startswith("simulation  runs")
    # every run file of the simulations merged or failed; the one that does not exist has none
    total = sum(p.stat().st_size for p in (study / "sims").glob("*/run*/*"))
    states = [s for s in seen.decode().split("\r") if s.strip()]
    assert states[0].startswith("0 of 5 simulations:   0%|")
    last = states[-1].rstrip("\r\n")
    assert last.startswith("5 of 5 simulations: 100%|")
    assert "%.1fk/%.1fk" % (total / 1024, total / 1024) in last, (total, last)
    assert re.search(r"\[\d\d:\d\d<00:00, +[0-9.]+[kMG]?B/s\]$", last), last


def test_two_simulations_of_one_name_are_refused_before_anything_starts(study):
    (study / "other").mkdir()
    (study / "sims" / "t300").rename(study / "other" / "t300")
    write_run(study / "sims" / "t300" / "run1", range(0, 5))
    rc, out, err = cli(["campaign", "sims/t310", "other/t300", "sims/t300", "-o", "out"], study)
    assert (rc, out) == (1, "")
    assert err == "varnokel-md: error: two simulations would be merged into out/t300: other/t300 and sims/t300\n"
    assert not (study / "out").exists()


def test_scheduler_without_dask_names_the_extra(tmp_path):
    code = ("import sys; sys.modules['dask'] = sys.modules['distributed'] = None; "
            "from varnokel_md.cli import main; sys.exit(main())")
    proc = subprocess.run([sys.executable, "-c", code, "campaign", "sims/a", "-o", "out", "--scheduler",
                           "tcp://127.0.0.1:1"], cwd=str(tmp_path), capture_output=True, text=True)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == ("varnokel-md: error: --scheduler needs Dask (the 'dask' extra: pip install "
                           '"dask[distributed]", or pip install ".[dask]" in the source folder)\n')
    assert os.listdir(str(tmp_path)) == []


@pytest.mark.parametrize("args", [
    ["campaign", "sims/a"],  # no -o
    ["campaign", "-o", "out"],  # no simulation
    ["campaign", "sims/a", "-o", "out", "--jobs", "0"],
    ["campaign", "sims/a", "-o", "out", "--jobs", "2", "--scheduler", "tcp://127.0.0.1:1"],
    ["campaign", "sims/a", "-o", "out", "--nac"],  # without --mulliken
    ["campaign", "sims/a", "-o", "out", "--stride", "0"],
], ids=lambda a: " ".join(a[1:]))
def test_campaign_usage_error_exits_2(tmp_path, args):
    rc, out, err = cli(args, tmp_path)
    assert (rc, out) == (2, "")
    assert err.startswith("usage: varnokel-md campaign")
    assert err.splitlines()[-1].startswith("varnokel-md campaign: error: ")
    assert os.listdir(str(tmp_path)) == []


@pytest.mark.parametrize("options", [{"stride": 10}, {"data": ["traj.xyz"], "stride": -3},
                                     {"mulliken": "mulliken.dat", "nac": True, "main": "varnokel.out"}],
                         ids=["stride", "data and negative stride", "mulliken"])
def test_merge_many_passes_merge_options_on(study, cwd, options):
    sims = ["sims/t300", "sims/t310", "sims/t330"]
    got = varnokel_md.merge_many(sims, "out", jobs=2, **options)
    assert not got.failed
    for sim in sims:
        name = os.path.basename(sim)
        runs = varnokel_md.sort_runs(["%s/%s" % (sim, r) for r in STUDY[name]])
        varnokel_md.merge(runs, "alone/" + name, **options)
        assert contents("out/" + name) == contents("alone/" + name)


def test_merge_many_refuses_to_overwrite_unless_forced(study, cwd):
    sims = ["sims/t300", "sims/t330"]
    first = varnokel_md.merge_many(sims, "out", data="traj.xyz")
    before = {s: contents("out/" + s) for s in ["t300", "t330"]}
    again = varnokel_md.merge_many(sims, "out", data="traj.xyz", stride=5)
    assert [s.error for s in again.simulations] == [
        "out/%s/varnokel.out: exists already, with the record of its merge: --update merges what changed since, "
        "--force merges everything anew" % s for s in ["t300", "t330"]]
    assert {s: contents("out/" + s) for s in ["t300", "t330"]} == before
    forced = varnokel_md.merge_many(sims, "out", data="traj.xyz", stride=5, force=True)
    assert not forced.failed
    assert [s.kept.count for s in forced.simulations] == [11, 6]  # 0, 5, 10, 20, 25, 30
    assert [s.kept.count for s in first.simulations] == [51, 22]


@pytest.mark.parametrize("kwargs, error", [
    ({"suffix": True}, TypeError),  # a study's runs are folders
    ({"sort": False}, TypeError),  # and ordered by their first step
    ({"strde": 2}, TypeError),
    ({"jobs": 0}, ValueError),
    ({"jobs": 2, "client": object()}, ValueError),
])
def test_merge_many_refuses_what_it_cannot_do_before_anything_starts(study, cwd, kwargs, error):
    with pytest.raises(error):
        varnokel_md.merge_many(["sims/t300"], "out", **kwargs)
    assert not os.path.exists("out")


@pytest.mark.parametrize("how", ["jobs 2", "dask"])
def test_campaign_update_changes_only_the_simulations_that_grew(request, study, how):
    tmp_path = study
    if how == "dask":
        where = ["--scheduler", request.getfixturevalue("cluster").scheduler_address]
    else:
        where = ["--jobs", "2"]
    sims = ["sims/t300", "sims/t310", "sims/t330"]
    rc, _, err = cli(["campaign", *sims, "-o", "out", *OPTIONS, *where], tmp_path)
    assert rc == 0, err
    before = {sim: snapshot(tmp_path / "out" / sim) for sim in ["t300", "t310", "t330"]}
    write_run(tmp_path / "sims" / "t310" / "run4", range(30, 41), every=2)  # a new run
    write_run(tmp_path / "sims" / "t330" / "run2", range(20, 46), every=2)  # the last run grew
    grown = {"t310": ["run1", "run2", "run3", "run4"], "t330": ["run1", "run2"]}

    rc, out, err = cli(["campaign", *sims, "-o", "out", *OPTIONS, *where, "--update"], tmp_path)
    assert rc == 0, err
    assert snapshot(tmp_path / "out" / "t300") == before["t300"]  # nothing read but its record, nothing written
    for sim, runs in grown.items():
        assert snapshot(tmp_path / "out" / sim) != before[sim]
        given = ["sims/%s/%s" % (sim, r) for r in runs]
        assert cli(["merge", *given, "-o", "alone/" + sim, "--sort", *OPTIONS], tmp_path)[0] == 0
        assert contents(tmp_path / "out" / sim, tmp_path if how == "dask" else None) == contents(
            tmp_path / "alone" / sim), sim
    rows = {line.split()[0]: " ".join(line.split()[1:6]) for line in out.splitlines()[1:4]}
    assert rows == {"t300": "3 0 .. 50 (51)", "t310": "4 0 .. 40 (41)", "t330": "2 0 .. 45 (37)"}


def snapshot(folder):
    """Every entry of a folder, hidden ones too, with its bytes and modification time."""
    return {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in sorted(pathlib.Path(folder).iterdir())}


@pytest.mark.parametrize("jobs, complete, earlier", [
    (1, ["a"], False),  # b and d wait behind c and never start
    (2, ["a", "b", "d"], False),  # they go by on the second thread while c waits
    (2, ["a", "b", "d"], True),  # c over an earlier merge keeps it
], ids=["jobs 1", "jobs 2", "jobs 2 over an earlier merge"])
def test_ctrl_c_stops_the_study_each_folder_complete_or_as_it_was(tmp_path, jobs, complete, earlier):
    for sim, first in (("a", 0), ("b", 100), ("d", 200)):
        write_run(tmp_path / "sims" / sim / "run1", range(first, first + 21), every=2)
        write_run(tmp_path / "sims" / sim / "run2", range(first + 20, first + 41), every=2)
    # c's second trajectory is a FIFO that stays open: c is surely still merging when the signal comes
    write_run(tmp_path / "sims" / "c" / "run1", range(0, 41), every=4)
    write_run(tmp_path / "sims" / "c" / "run2", range(40, 1001), files=("varnokel.out",))
    fifo = tmp_path / "sims" / "c" / "run2" / "traj.xyz"
    os.mkfifo(str(fifo))
    if earlier:
        (tmp_path / "out" / "c").mkdir(parents=True)
        for name in ("varnokel.out", "md_table.dat", "traj.xyz", "other.txt"):
            (tmp_path / "out" / "c" / name).write_text("earlier %s\n" % name)
        before = snapshot(tmp_path / "out" / "c")
    child = subprocess.Popen(command() + ["campaign", "sims/a", "sims/c", "sims/b", "sims/d", "-o", "out",
                                          "--data", "traj.xyz", "--jobs", str(jobs), "--force"],
                             cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    fd = None
    try:
        merged = []
        while len(merged) < len(complete):
            line = child.stderr.readline().decode()
            assert line, "the child ended early after %r" % merged
            merged.append(line.split()[1])
            assert line == "merged %s (%d of 4)\n" % (merged[-1], len(merged))
        fd = open_writer(fifo, child)
        os.set_blocking(fd, True)
        os.write(fd, "".join(traj_frame(s, "run2") for s in range(41, 400)).encode())
        os.write(fd, b"2\n  MD frame  time(fs)= 1.0")  # a frame cut short: the child waits for the rest
        wait_drained(fd, child)
        out, err = interrupt_waiting(child)
    finally:
        reap(child, fd)
    assert child.returncode == 130, err
    assert out == b""
    assert err.decode().splitlines()[-1] == ("varnokel-md: interrupted: each simulation's folder in out is "
                                             "complete or as it was")
    assert b"Traceback" not in err
    assert sorted(merged) == complete
    assert sorted(os.listdir(str(tmp_path / "out"))) == sorted(complete + (["c"] if earlier else []))
    for sim in complete:
        runs = ["sims/%s/run1" % sim, "sims/%s/run2" % sim]
        assert cli(["merge", *runs, "-o", "alone/" + sim, "--data", "traj.xyz"], tmp_path)[0] == 0
        assert contents(tmp_path / "out" / sim) == contents(tmp_path / "alone" / sim)
    if earlier:
        assert snapshot(tmp_path / "out" / "c") == before


# Ctrl-C raised in the campaign's own thread as it waits for the merges, once as it waits for
# them to run and once more as it waits for them to stop: the campaign ends at once. (A Ctrl-C
# that landed inside futures.wait, as it held the futures' locks, left one held, and the merge
# that then ended waited for it forever, as the campaign waited for the merge.)
CTRL_C_AT_WAITS = """
import threading, time
import varnokel_md
from varnokel_md import _campaign
real, calls = time.sleep, []

def sleep(seconds):
    if threading.current_thread() is threading.main_thread():
        calls.append(seconds)
        if len(calls) <= 2:
            raise KeyboardInterrupt
    real(seconds)

_campaign.time.sleep = sleep
try:
    varnokel_md.merge_many(["sims/a", "sims/b"], "out", jobs=1, data="traj.xyz")
except KeyboardInterrupt:
    print("interrupted", len(calls) >= 1)
"""


def interrupted_study(tmp_path, script, held=False):
    """Two simulations a and b, long enough to be caught mid-way, and the script that merges
    them with a Ctrl-C of its own, run in a process of its own. With `held`, a's last
    trajectory is a FIFO whose writer never finishes: a's merge cannot end unless stopped."""
    for sim in ("a", "b"):
        write_run(tmp_path / "sims" / sim / "run1", range(0, 101))
        write_run(tmp_path / "sims" / sim / "run2", range(100, 20100))
    fd = None
    if held:
        fifo = tmp_path / "sims" / "a" / "run2" / "traj.xyz"
        fifo.unlink()
        os.mkfifo(str(fifo))
        fd = os.open(str(fifo), os.O_RDWR)
    try:
        return subprocess.run([sys.executable, "-c", script], cwd=str(tmp_path), capture_output=True, timeout=120)
    except subprocess.TimeoutExpired as e:
        raise AssertionError("the script never ended: a merge was left running") from e
    finally:
        if fd is not None:
            os.close(fd)


def test_ctrl_c_as_the_campaign_waits_for_its_merges(tmp_path):
    done = interrupted_study(tmp_path, CTRL_C_AT_WAITS)
    assert (done.returncode, done.stdout) == (0, b"interrupted True\n"), done.stderr
    assert not os.path.lexists(str(tmp_path / "out" / "b"))  # never begun
    if os.path.lexists(str(tmp_path / "out" / "a")):  # stopped as it put its files in place
        names = os.listdir(str(tmp_path / "out" / "a"))
        assert without_record(names) == ["md_table.dat", "traj.xyz", "varnokel.out"] and RECORD in names


# Ctrl-C that lands inside submit(), once the first merge is queued and its thread started.
CTRL_C_IN_SUBMIT = """
import varnokel_md
from varnokel_md import _campaign
pool = _campaign.futures.ThreadPoolExecutor
real = pool.submit

def submit(self, *args, **kwargs):
    real(self, *args, **kwargs)
    raise KeyboardInterrupt

pool.submit = submit
try:
    varnokel_md.merge_many(["sims/a", "sims/b"], "out", jobs=2, data="traj.xyz")
except KeyboardInterrupt:
    print("interrupted")
"""


def test_ctrl_c_as_the_campaign_hands_out_its_merges(tmp_path):
    # a's merge cannot run to its end by itself, however long the interrupted thread waits for a core
    done = interrupted_study(tmp_path, CTRL_C_IN_SUBMIT, held=True)
    assert (done.returncode, done.stdout) == (0, b"interrupted\n"), done.stderr
    # the merge under way was stopped, not left to run to its end; the next never began
    assert not os.path.lexists(str(tmp_path / "out" / "a"))
    assert not os.path.lexists(str(tmp_path / "out" / "b"))


@pytest.mark.parametrize("make, error", [
    (lambda p: None, "sims/x: No such file or directory"),
    (lambda p: p.write_text("not a folder\n"), "sims/x: Not a directory"),
    (lambda p: (p / "notes").mkdir(parents=True), "sims/x: no run folders match run*"),
    (lambda p: write_run(p / "run1", range(0, 5), files=()) or (p / "run2").write_text(""), None),  # an empty run
], ids=["missing", "a file", "no run folder", "a run without files"])
def test_a_simulation_without_runs_fails_alone(study, cwd, make, error):
    (study / "sims").mkdir(exist_ok=True)
    make(study / "sims" / "x")
    got = varnokel_md.merge_many(["sims/t330", "sims/x"], "out", jobs=1)
    assert got.simulations[0].error is None
    x = got.simulations[1]
    if error is None:  # the merge of a run folder without files is an empty merge, as merge alone makes it
        assert (x.error, x.runs, x.kept) == (None, ("run1",), None)
        varnokel_md.merge(["sims/x/run1"], "alone")
        assert contents("out/x") == contents("alone")
    else:
        assert (x.error, x.failed) == (error, True)
        assert sorted(os.listdir("out")) == ["t330"]


def test_runs_pattern_picks_the_run_folders(cwd):
    for name, steps in (("restart_2", range(10, 21)), ("restart_1", range(0, 11)), ("run3", range(20, 31))):
        write_run(cwd / "sims" / "s" / name, steps)
    (cwd / "sims" / "s" / "restart_notes").write_text("a file, not a run\n")
    got = varnokel_md.merge_many(["sims/s"], "out", runs="restart_*")
    s = got.simulations[0]
    assert (s.runs, s.kept) == (("restart_1", "restart_2"), varnokel_md.Steps(0, 20, 21))
    varnokel_md.merge(["sims/s/restart_1", "sims/s/restart_2"], "alone")
    assert contents("out/s") == contents("alone")
