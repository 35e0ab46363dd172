"""The command line varnokel-md, run as a user runs it: a child process on real files in a
temporary folder."""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest
from terminal import run_on_terminal
from fifos import interrupt_waiting, open_writer, reap
from mdruns import RECORD, gap_set, is_record, traj_frame, without_record, write_run

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUNDLED = ROOT / "examples" / "runs"
SCRIPT = pathlib.Path(sys.executable).with_name("varnokel-md")  # the console script of this environment
MERGED = ["varnokel.out", "md_table.dat", "traj.xyz", "mulliken.dat", "mulliken_nac.dat"]


def command():
    return [str(SCRIPT)] if SCRIPT.exists() else [sys.executable, "-m", "varnokel_md"]


def cli(args, cwd):
    proc = subprocess.run(command() + [str(a) for a in args], cwd=str(cwd), capture_output=True,
                          text=True)
    return proc.returncode, proc.stdout, proc.stderr


def merge_args(runs, out="out", *more):
    return (["merge"] + list(runs) + ["-o", out, "--data", "traj.xyz", "--mulliken", "mulliken.dat", "--nac"]
            + list(more))


def files(folder):
    """The merged files of a folder, without the record of the merge, which says when it was made."""
    return {p.name: p.read_bytes() for p in sorted(pathlib.Path(folder).iterdir()) if not is_record(p.name)}


def extension_chain(md, runs, out, stride):
    """The chain called on the extension directly, as its README shows it."""
    os.makedirs(out)
    last = md.merge_main_output(runs, False, "varnokel.out", False, stride, out + "/varnokel.out", True,
                                out + "/md_table.dat", True)
    md.merge_datafile(runs, False, last, "traj.xyz", out + "/traj.xyz", stride, False)
    md.merge_mullfile(runs, False, last, "mulliken.dat", out + "/mulliken.dat", stride, False, False)
    md.merge_mullfile(runs, False, last, "mulliken.dat", out + "/mulliken_nac.dat", stride, True, False)


@pytest.mark.parametrize("how", ["script", "module"])
@pytest.mark.parametrize("sub", [[], ["merge"], ["report"], ["campaign"], ["stride"], ["plot"]])
def test_help(tmp_path, how, sub):
    prefix = [str(SCRIPT)] if how == "script" else [sys.executable, "-m", "varnokel_md"]
    if how == "script" and not SCRIPT.exists():
        pytest.skip("no console script in this environment")
    proc = subprocess.run(prefix + sub + ["--help"], cwd=str(tmp_path), capture_output=True,
                          text=True)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.startswith("usage: varnokel-md " + " ".join(sub))
    if sub:
        assert "\nexample:\n  varnokel-md %s " % sub[0] in proc.stdout


@pytest.mark.parametrize("stride", [1, 10])
def test_merge_of_the_bundled_runs_is_the_extension_chain(md, tmp_path, monkeypatch, stride):
    shutil.copytree(str(BUNDLED), str(tmp_path / "runs"))
    runs = ["runs/run1", "runs/run2", "runs/run3"]
    rc, out, err = cli(merge_args(runs, "out", "--stride", stride), tmp_path)
    assert rc == 0, err

    monkeypatch.chdir(tmp_path)
    extension_chain(md, runs, "direct", stride)
    names = os.listdir(str(tmp_path / "out"))
    assert without_record(names) == sorted(MERGED) and RECORD in names
    assert files(tmp_path / "out") == files(tmp_path / "direct")

    # the table of what was kept, on stdout; progress per file and run on stderr
    kept = "kept by the merge" if stride == 1 else "kept (stride 10)"
    assert out.splitlines()[:10] == [
        "#  run        complete steps  %s  missing files" % kept,
        "1  runs/run1  0 .. 40 (41)    %s" % ("0 .. 40 (41)" if stride == 1 else "0 .. 40 (5)"),
        "2  runs/run2  40 .. 80 (41)   %s" % ("41 .. 80 (40)" if stride == 1 else "50 .. 80 (4)"),
        "3  runs/run3  80 .. 94 (15)   %s" % ("81 .. 94 (14)" if stride == 1 else "90 .. 90 (1)"),
        "last step of every run: 40, 80, 94",
        "overlap: runs/run2 repeats step 40, taken from runs/run1",
        "overlap: runs/run3 repeats step 80, taken from runs/run2",
        # the restart check, the same when the stride skips the repeated steps
        "restart of runs/run2 at step 40: 1 repeated step agrees with runs/run1 "
        "(largest difference: mulliken.dat charge 3.0e-06)",
        "restart of runs/run3 at step 80: 1 repeated step agrees with runs/run2 "
        "(largest difference: mulliken.dat charge 3.0e-06)",
        "gaps: none",
    ]
    assert out.splitlines()[10:] == ["wrote out/" + name for name in MERGED]
    # without a terminal, a plain line per file and run, in run order for each file; the
    # Mulliken file is read once for both of its outputs
    lines = err.splitlines()
    for name in ("varnokel.out", "traj.xyz", "mulliken.dat"):
        assert [line for line in lines if line.startswith("merging %s:" % name)] == [
            "merging %s: run %d of 3 (%s/%s)" % (name, i, run, name) for i, run in enumerate(runs, 1)]
    assert len(lines) == 9 and "warning" not in err


GAP_SET_TABLE = """\
#  run  complete steps  kept by the merge  missing files
1  r1   0 .. 20 (21)    0 .. 20 (21)
2  r2   20 .. 40 (21)   21 .. 40 (20)      traj.xyz
3  r3   missing         none               traj.xyz, mulliken.dat
4  r4   30 .. 50 (21)   41 .. 50 (10)
5  r5   60 .. 75 (16)   60 .. 75 (16)
last step of every run: 20, 40, 0, 50, 75
overlap: r2 repeats step 20, taken from r1
overlap: r4 repeats steps 30 .. 40 (11), taken from r2
restart of r2 at step 20: 1 repeated step agrees with r1 (no difference; traj.xyz: 0 of 1 compared)
restart of r4 at step 30: 11 repeated steps agree with r2 (no difference; traj.xyz: 0 of 6 compared)
restart of r5 at step 60: no repeated step to compare
gap: r5 starts at step 60, above step 50 reached by r4: the steps between are lost
"""


def test_report_text_on_a_chain_with_gap_overlap_missing_run_and_file(tmp_path):
    runs = gap_set(tmp_path)
    rc, out, err = cli(["report"] + runs + ["--data", "traj.xyz", "--mulliken", "mulliken.dat"], tmp_path)
    assert (rc, err) == (0, "")
    assert out == GAP_SET_TABLE
    assert not (tmp_path / "md_table.dat").exists() and sorted(os.listdir(str(tmp_path))) == ["r1", "r2", "r4", "r5"]


def test_report_json_on_a_chain_with_gap_overlap_missing_run_and_file(tmp_path):
    runs = gap_set(tmp_path)
    rc, out, err = cli(["report"] + runs + ["--data", "traj.xyz", "--mulliken", "mulliken.dat", "--json"],
                       tmp_path)
    assert (rc, err) == (0, "")
    got = json.loads(out)

    def steps(first, last, count):
        return {"first": first, "last": last, "count": count}

    figures = [(r["name"], r["missing"], r["first_step"], r["last_step"], r["steps"], r["kept"], r["missing_files"])
               for r in got["runs"]]
    assert figures == [
        ("r1", False, 0, 20, 21, steps(0, 20, 21), []),
        ("r2", False, 20, 40, 21, steps(21, 40, 20), ["traj.xyz"]),
        ("r3", True, None, None, 0, None, ["traj.xyz", "mulliken.dat"]),
        ("r4", False, 30, 50, 21, steps(41, 50, 10), []),
        ("r5", False, 60, 75, 16, steps(60, 75, 16), []),
    ]
    # the path of every file read, and None for one that is missing
    assert got["runs"][1]["files"] == {"varnokel.out": "r2/varnokel.out", "traj.xyz": None,
                                       "mulliken.dat": "r2/mulliken.dat"}
    assert got["runs"][2]["files"] == {"varnokel.out": None, "traj.xyz": None, "mulliken.dat": None}
    assert got["last_step_nos"] == [20, 40, 0, 50, 75]
    checks = [o.pop("check") for o in got["overlaps"]]
    assert got["overlaps"] == [
        {"run": "r2", "steps": steps(20, 20, 1), "up_to": 20, "taken_from": "r1"},
        {"run": "r4", "steps": steps(30, 40, 11), "up_to": 40, "taken_from": "r2"},
    ]
    # r2 has no trajectory: nothing compared there; r4's Mulliken frames are every 2 steps
    assert [(c["compared"], c["agrees"], {n: f["compared"] for n, f in c["files"].items()},
             c["first_difference"]) for c in checks] == [
        (1, True, {"varnokel.out": 1, "traj.xyz": 0, "mulliken.dat": 1}, None),
        (11, True, {"varnokel.out": 11, "traj.xyz": 0, "mulliken.dat": 6}, None),
    ]
    assert checks[0]["files"]["traj.xyz"]["largest"] is None
    assert got["gaps"] == [{"run": "r5", "first_step": 60, "after": "r4", "last_step": 50}]
    assert (got["stride"], got["outputs"]) == (1, [])


def test_merge_warns_of_the_gap_and_missing_files_and_goes_on(md, tmp_path, monkeypatch):
    runs = gap_set(tmp_path)
    rc, out, err = cli(merge_args(runs), tmp_path)
    assert rc == 0, err
    warnings = [line for line in err.splitlines() if "warning" in line]
    assert warnings == [
        "varnokel-md: warning: r2/traj.xyz is missing: the merged traj.xyz has nothing of r2",
        "varnokel-md: warning: run r3 does not exist: nothing of it is merged",
        "varnokel-md: warning: gap: r5 starts at step 60, above step 50 reached by r4: the steps between are lost",
    ]
    assert out.startswith(GAP_SET_TABLE)
    monkeypatch.chdir(tmp_path)
    extension_chain(md, runs, "direct", 1)
    assert files(tmp_path / "out") == files(tmp_path / "direct")


def test_quiet_prints_nothing_but_errors(tmp_path):
    runs = gap_set(tmp_path)
    assert cli(merge_args(runs, "out", "-q"), tmp_path) == (0, "", "")
    names = os.listdir(str(tmp_path / "out"))
    assert without_record(names) == sorted(MERGED) and RECORD in names
    rc, out, err = cli(merge_args(runs, "out", "-q"), tmp_path)
    assert (rc, out, err) == (1, "", "varnokel-md: error: out/varnokel.out: exists already, with the record of its "
                                     "merge: --update merges what changed since, --force merges everything anew\n")


@pytest.mark.parametrize("existing", ["varnokel.out", "mulliken_nac.dat"])
def test_merge_refuses_to_overwrite_unless_forced(tmp_path, existing):
    write_run(tmp_path / "r1", range(0, 11))
    write_run(tmp_path / "r2", range(10, 21))
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / existing).write_text("keep me\n")

    rc, out, err = cli(merge_args(["r1", "r2"]), tmp_path)
    assert (rc, out) == (1, "")
    assert err == "varnokel-md: error: out/%s exists already (--force overwrites it)\n" % existing
    # refused before anything was written
    assert files(tmp_path / "out") == {existing: b"keep me\n"}

    rc, out, err = cli(merge_args(["r1", "r2"], "out", "--force"), tmp_path)
    assert rc == 0, err
    cli(merge_args(["r1", "r2"], "fresh"), tmp_path)
    assert files(tmp_path / "out") == files(tmp_path / "fresh")


def test_stride_refuses_to_overwrite_unless_forced(tmp_path):
    (tmp_path / "in.xyz").write_text("".join(traj_frame(s, "r1") for s in range(5)))
    (tmp_path / "out.xyz").write_text("keep me\n")
    rc, out, err = cli(["stride", "in.xyz", "out.xyz", "2"], tmp_path)
    assert (rc, out, err) == (1, "", "varnokel-md: error: out.xyz exists already (--force overwrites it)\n")
    assert (tmp_path / "out.xyz").read_text() == "keep me\n"
    assert cli(["stride", "in.xyz", "out.xyz", "2", "--force"], tmp_path) == (0, "", "")
    assert (tmp_path / "out.xyz").read_text() == "".join(traj_frame(s, "r1") for s in (0, 2, 4))


def test_sort_orders_run2_before_run10(tmp_path):
    write_run(tmp_path / "run2", range(0, 41, 4))
    write_run(tmp_path / "run10", range(40, 81, 4))
    # run3 has no main output: it keeps its place after run2 by name
    write_run(tmp_path / "run3", [], files=("traj.xyz",))
    given = ["run10", "run2", "run3"]

    rc, out, err = cli(merge_args(given), tmp_path)
    assert (rc, out) == (1, "")
    assert err.splitlines()[-1] == ("varnokel-md: error: run10 comes too early: it ends at step 80, but run2, "
                                    "given after it, starts at step 0; --sort orders the runs by their first step")
    assert not (tmp_path / "out").exists()

    rc, out, err = cli(["report", "--json", "--sort"] + given, tmp_path)
    assert rc == 0, err
    assert [r["name"] for r in json.loads(out)["runs"]] == ["run2", "run3", "run10"]

    rc, out, err = cli(merge_args(given, "out", "--sort"), tmp_path)
    assert rc == 0, err
    rc, _, err = cli(merge_args(["run2", "run3", "run10"], "in_order"), tmp_path)
    assert rc == 0, err
    assert files(tmp_path / "out") == files(tmp_path / "in_order")


def bad_title(tmp_path):
    write_run(tmp_path / "r1", range(0, 5))
    (tmp_path / "r1" / "traj.xyz").write_text("2\n  MD frame  step= 1\nO 0 0 0\nH 0 0 0\n")
    return merge_args(["r1"])


def out_is_a_file(tmp_path):
    write_run(tmp_path / "r1", range(0, 5))
    (tmp_path / "out").write_text("")
    return merge_args(["r1"], "out", "--force")


USAGE_ERRORS = [
    [],
    ["frobnicate"],
    ["merge", "r1"],  # no -o
    ["merge", "r1", "-o", "out", "--stride", "0"],
    ["merge", "r1", "-o", "out", "--stride", "2147483648"],
    ["merge", "r1", "-o", "out", "--mulliken", "mulliken.dat", "--nacc"],
    ["merge", "r1", "-o", "out", "--nac"],  # without --mulliken
    ["report"],
    ["stride", "in.xyz", "out.xyz", "two"],
    ["plot"],
]


@pytest.mark.parametrize("args", USAGE_ERRORS, ids=lambda a: " ".join(a) or "nothing")
def test_usage_error_exits_2(tmp_path, args):
    rc, out, err = cli(args, tmp_path)
    assert (rc, out) == (2, "")
    assert err.startswith("usage: varnokel-md")
    assert err.splitlines()[-1].startswith("varnokel-md")
    assert ": error: " in err.splitlines()[-1]
    assert os.listdir(str(tmp_path)) == []


WORK_ERRORS = [
    # a bad input line: the extension's path:line: message
    (bad_title, "r1/traj.xyz:2: title line has no step number (expected at least 10 blank-separated tokens, "
                "found 4)"),
    (lambda p: ["stride", "missing.xyz", "out.xyz", "2"], "missing.xyz: No such file or directory"),
    (out_is_a_file, "out: Not a directory"),
    (lambda p: ["plot", "missing.dat"], None),
]


@pytest.mark.parametrize("make, message", WORK_ERRORS, ids=["bad line", "missing input", "out is a file", "plot"])
def test_failed_work_exits_1_with_one_line(tmp_path, make, message):
    args = make(tmp_path)
    rc, out, err = cli(args, tmp_path)
    assert (rc, out) == (1, "")
    assert "Traceback" not in err
    last = err.splitlines()[-1]
    assert err.endswith(last + "\n") and last.startswith("varnokel-md: error: ")
    if message is not None:
        assert last == "varnokel-md: error: " + message


def snapshot(folder):
    """Every entry of a folder, hidden ones too, with its bytes and modification time."""
    return {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in sorted(pathlib.Path(folder).iterdir())}


@pytest.mark.parametrize("earlier", [False, True], ids=["new folder", "over an earlier merge"])
def test_a_failed_merge_changes_nothing_in_out_dir(tmp_path, earlier):
    # the last run's trajectory has a bad title line: the main output, the table, the Mulliken
    # files and run1's frames are complete by then
    shutil.copytree(str(BUNDLED), str(tmp_path / "runs"))
    runs = ["runs/run1", "runs/run2", "runs/run3"]
    if earlier:
        assert cli(merge_args(runs[:2]), tmp_path)[0] == 0
        before = snapshot(tmp_path / "out")
    traj = tmp_path / "runs" / "run3" / "traj.xyz"
    text = traj.read_text().splitlines(True)
    titles = [i for i, line in enumerate(text) if "MD frame" in line]
    text[titles[len(titles) // 2]] = "  not a title\n"
    traj.write_text("".join(text))
    rc, _, err = cli(merge_args(runs, "out", *(["--force"] if earlier else [])), tmp_path)
    assert rc == 1
    assert err.splitlines()[-1].startswith("varnokel-md: error: runs/run3/traj.xyz:")
    if earlier:
        assert snapshot(tmp_path / "out") == before
    else:
        assert not (tmp_path / "out").exists()


# Some 26 MB; the sanitizer build, which reads 7 bytes at a time, gets less.
FRAMES = 3000 if os.environ.get("MD_SANITIZE") == "1" else 150000


@pytest.mark.parametrize("earlier", [False, True], ids=["new folder", "over an earlier merge"])
def test_ctrl_c_exits_130_leaving_out_dir_as_it_was(tmp_path, earlier):
    # run2's trajectory comes through a FIFO that stays open: the child is surely still merging
    # when the signal comes, however fast it reads the tens of MB written into it.
    write_run(tmp_path / "run1", range(0, 41), every=4)
    write_run(tmp_path / "run2", range(40, 1001), files=("varnokel.out",))
    if earlier:
        (tmp_path / "out").mkdir()
        for name in ("varnokel.out", "md_table.dat", "traj.xyz", "other.txt"):
            (tmp_path / "out" / name).write_text("earlier %s\n" % name)
        before = snapshot(tmp_path / "out")
    os.mkfifo(str(tmp_path / "run2" / "traj.xyz"))
    big = "".join(traj_frame(s, "run2") for s in range(41, FRAMES)).encode()
    child = subprocess.Popen(command() + ["merge", "run1", "run2", "-o", "out", "--data", "traj.xyz", "--force"],
                             cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    fd = None
    try:
        seen = b""
        while b"merging traj.xyz: run 2 of 2 (run2/traj.xyz)\n" not in seen:
            line = child.stderr.readline()
            assert line, "the child ended early: %r" % seen
            seen += line
        fd = open_writer(tmp_path / "run2" / "traj.xyz", child)
        os.set_blocking(fd, True)
        os.write(fd, big)  # returns once the child has read all but the pipe's buffer
        os.write(fd, b"2\n  MD frame  time(fs)= 1.0")  # a frame cut short: the child waits for the rest
        out, err = interrupt_waiting(child)
    finally:
        reap(child, fd)
    assert child.returncode == 130, err
    assert out == b""
    assert err.decode().splitlines()[-1] == "varnokel-md: interrupted: nothing in out was changed"
    assert b"Traceback" not in err
    if earlier:
        assert snapshot(tmp_path / "out") == before
    else:
        assert not (tmp_path / "out").exists()


def test_progress_on_a_terminal_is_a_bar_of_bytes_with_rate_and_time_left(tmp_path):
    write_run(tmp_path / "run1", range(0, 41), every=4)
    frames = "".join(traj_frame(s, "run2") for s in range(41, 81)).encode()
    write_run(tmp_path / "plain2", range(40, 81), files=("varnokel.out",))
    (tmp_path / "plain2" / "traj.xyz").write_bytes(frames)
    returncode, out, seen = run_on_terminal(command() + ["merge", "run1", "plain2", "-o", "out", "--data", "traj.xyz"],
                                            tmp_path)
    assert returncode == 0
    text = seen.decode()
    total = sum(os.path.getsize(str(p)) for p in [tmp_path / "run1" / "varnokel.out", tmp_path / "run1" / "traj.xyz",
                                                  tmp_path / "plain2" / "varnokel.out",
                                                  tmp_path / "plain2" / "traj.xyz"])
    states = [s for s in text.split("\r") if s.strip()]
    # the bar drawn anew in place: first at nothing done, last at every byte, with the rate
    # and the time left in brackets
    assert states[0].startswith("merging:   0%|")
    assert "[00:00<?, ?B/s]" in states[0]
    last = states[-1].rstrip("\r\n")
    assert "100%|" in last
    done = "%.1fk/%.1fk" % (total / 1024, total / 1024)
    assert done in last, (done, last)
    assert re.search(r"\[\d\d:\d\d<00:00, +[0-9.]+[kMG]?B/s\]$", last), last
    assert out.startswith(b"#  run")


def test_plot_draws_the_merged_table(tmp_path):
    pytest.importorskip("matplotlib")
    shutil.copytree(str(BUNDLED), str(tmp_path / "runs"))
    assert cli(merge_args(["runs/run1", "runs/run2", "runs/run3"], "out", "-q"), tmp_path)[0] == 0
    rc, out, err = cli(["plot", "out/md_table.dat", "-o", "energies.png"], tmp_path)
    assert (rc, err) == (0, "")
    assert out == "wrote energies.png (3 runs, 97 rows, restarts at 20.0, 40.0 fs)\n"
    assert (tmp_path / "energies.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_without_matplotlib_names_the_extra(tmp_path):
    (tmp_path / "md_table.dat").write_text("#   Time(fs)\n")
    code = "import sys; sys.modules['matplotlib'] = None; from varnokel_md.cli import main; sys.exit(main())"
    proc = subprocess.run([sys.executable, "-c", code, "plot", "md_table.dat"], cwd=str(tmp_path),
                          capture_output=True, text=True)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == ("varnokel-md: error: the plot needs matplotlib (the 'plot' extra: pip install "
                           'matplotlib, or pip install ".[plot]" in the source folder)\n')


@pytest.mark.parametrize("argv", [
    ["merge", "r1", "r2", "r3", "-o", "out", "--data", "traj.xyz", "-q"],
    ["merge", "r1", "-o", "out"],
    ["merge", "r1", "r2", "--", "r3", "-o", "out"],
    ["merge", "r1", "r2", "-5", "r3", "-o", "out"],
    ["merge", "-o", "out", "r1", "r2"],
    ["merge", "r1", "r2", "-o", "out", "r3"],
    ["merge", "r1", "r2", "--no-such-option"],
    ["merge", "r1", "r2"],
    ["report", "r1", "r2", "r3", "--json"],
    ["report", "r1", "", "r3"],
    ["stride", "in.xyz", "out.xyz", "--size", "3"],
    [],
], ids=lambda a: " ".join(a) or "none")
def test_the_runs_given_as_one_parse_as_argparse_parses_them(argv, capsys):
    # what main hands argparse, the leading runs as one, against argparse given them all
    def parsed(parse):
        try:
            return vars(parse()), None
        except SystemExit as e:
            return None, (e.code, capsys.readouterr().err)

    from varnokel_md import cli as command_line

    parser = command_line._parser()
    assert parsed(lambda: command_line._parse_args(parser, argv)) == parsed(lambda: parser.parse_args(argv))
