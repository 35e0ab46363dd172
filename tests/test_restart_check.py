"""The restart check: each step a restart repeats compared with the copy the merge keeps, in the
main output's table row, the data file's frame and the Mulliken charges; what the Report, the
printed lines, --json, the record and --strict say of it."""

import gzip
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest
from mdruns import RECORD, SETTLED, is_record, record_json, without_record

import varnokel_md
from varnokel_md import _engine

SCRIPT = pathlib.Path(sys.executable).with_name("varnokel-md")
OPTIONS = {"data": "traj.xyz", "mulliken": "mulliken.dat", "nac": True}
FILES = ("varnokel.out", "traj.xyz", "mulliken.dat")


def cli(args, cwd):
    cmd = [str(SCRIPT)] if SCRIPT.exists() else [sys.executable, "-m", "varnokel_md"]
    proc = subprocess.run(cmd + [str(a) for a in args], cwd=str(cwd), capture_output=True, text=True)
    return proc.returncode, proc.stdout, proc.stderr


# --- runs whose repeated steps can be changed ------------------------------------------------------

def values(s):
    """The numbers of step s as a sound run reports them (any run: a restart repeats them)."""
    return {"time": s * 0.5, "subsystems": 2, "temperature": 300 + (s % 11) * 0.37,
            "potential": -76.1 - s * 1e-4, "kinetic": 0.012 + s * 1e-6, "md": -76.088 - s * 1e-7,
            "x": s * 1e-3, "sym": "O", "charge": 1.8 + s * 1e-4, "orbital": "s", "hsym": "H"}


def main_text(steps, change, killed_at=None):
    lines = ["  VARNOKEL molecular dynamics", "  *** Start molecular dynamics ***", ""]
    subsystems = None
    for s in steps:
        v = dict(values(s), **change.get(s, {}))
        if v["subsystems"] != subsystems:
            lines.append("  ***  Number of subsystems =   %d" % v["subsystems"])
            subsystems = v["subsystems"]
        lines += ["  step %d follows" % s,
                  "    Final total energy = %.12f H after %d iterations" % (v["potential"], 11),
                  " *** AT T= %10.4f fs, MD STEP NO. = %6d ***" % (v["time"], s),
                  "   Time step (fs) = 0.5",
                  "   Temperature = %.4f K" % v["temperature"],
                  "   Kinetic Energy = %.12f H" % v["kinetic"],
                  "   Total MD Energy = %.12f H" % v["md"]]
    text = "".join(line + "\n" for line in lines)
    return text + (" *** AT T= %10.4f fs, MD STEP NO. = %6d ***\n" % (killed_at * 0.5, killed_at)
                   if killed_at is not None else "  Normal termination\n")


def traj_text(s, v):
    return ("2\n  MD frame  time(fs)= %.4f  Epot(H)= %.9f  T(K)= 300.00  step= %d\n%s  %12.6f  0.000000  0.119748\n"
            "%s  %12.6f  0.761561 -0.478993\n" % (v["time"], v["potential"], s, v["sym"], v["x"], v["hsym"], -v["x"]))


def mull_text(s, v):
    return ("    3    2\n  Mulliken charges (e) at time(fs)= %.4f , MD step= %d\n"
            "    1  %-2s  %-3s %.6f\n    1  O   p   %.6f\n    2  H   s   0.650000\n"
            % (v["time"], s, v["sym"], v["orbital"], v["charge"], 4.9 - s * 1e-4))


def write_run(folder, steps, change=None, every=1, files=FILES, cut=(), killed_at=None, suffix=None):
    """A run of `steps`; `change` maps a step to the values this run reports differently;
    `cut` names per-step files whose last frame is cut short."""
    change = change or {}
    folder.mkdir(parents=True, exist_ok=True)

    def path(name):
        return folder.parent / (name + "." + suffix) if suffix else folder / name

    framed = [s for s in steps if s % every == 0]
    if "varnokel.out" in files:
        path("varnokel.out").write_text(main_text(steps, change, killed_at))
    for name, frame in (("traj.xyz", traj_text), ("mulliken.dat", mull_text)):
        if name in files:
            text = "".join(frame(s, dict(values(s), **change.get(s, {}))) for s in framed)
            if name in cut:
                text = text[:-12]
            path(name).write_text(text)


def standard(root, change2=None, **kw):
    """run1 0..40, run2 restarting at 40 up to 60, run3 restarting at 60 up to 70."""
    write_run(root / "run1", range(41), **kw.get("run1", {}))
    write_run(root / "run2", range(40, 61), change2, **kw.get("run2", {}))
    write_run(root / "run3", range(60, 71))
    return ["run1", "run2", "run3"]


def check_of(report, run):
    (o,) = [o for o in report.overlaps if o.run == run]
    return o.check


# --- what is compared ------------------------------------------------------------------------------

def test_exact_repeats_agree_in_every_file(cwd):
    runs = standard(cwd)
    report = varnokel_md.merge(runs, "out", **OPTIONS)
    c = check_of(report, "run2")
    assert (c.repeated, c.compared, c.agrees, c.first_difference) == (1, 1, True, None)
    assert {n: (f.compared, f.agrees, f.largest.difference) for n, f in c.files.items()} == {
        "varnokel.out": (1, True, 0.0), "traj.xyz": (1, True, 0.0), "mulliken.dat": (1, True, 0.0)}
    assert report.restarts_agree
    assert report.restart_lines() == [
        "restart of run2 at step 40: 1 repeated step agrees with run1 (no difference)",
        "restart of run3 at step 60: 1 repeated step agrees with run2 (no difference)"]


NOISE = {40: {"potential": -76.104 + 4.7e-9, "charge": 1.804 + 3e-6, "x": 0.040 + 5e-7}}


def test_noise_below_the_tolerance_agrees_and_the_largest_is_named(cwd):
    runs = standard(cwd, NOISE)
    report = varnokel_md.merge(runs, "out", **OPTIONS)
    c = check_of(report, "run2")
    assert c.agrees and c.first_difference is None
    main, traj, mull = (c.files[n].largest for n in FILES)
    assert (main.quantity, traj.quantity, mull.quantity) == ("potential energy", "body field 2", "charge")
    assert main.difference == pytest.approx(4.7e-9, rel=1e-3)
    assert mull.difference == pytest.approx(3e-6, rel=1e-6)
    assert traj.difference == pytest.approx(1e-6, rel=1e-6)  # printed with 6 decimals: 0.040001
    # the line names the difference largest against its tolerance
    assert report.restart_lines()[0] == ("restart of run2 at step 40: 1 repeated step agrees with run1 "
                                         "(largest difference: mulliken.dat charge 3.0e-06)")
    # no tolerance at all: the same noise differs
    strict = varnokel_md.report(runs, data="traj.xyz", mulliken="mulliken.dat", atol=0, rtol=0)
    assert not check_of(strict, "run2").agrees
    assert check_of(strict, "run2").first_difference.file == "varnokel.out"


# (what run2 changes at step 40, the file, the quantity, kept, repeat)
CHANGES = [
    ({"potential": -76.105}, "varnokel.out", "potential energy", -76.104, -76.105),
    ({"temperature": 310.0}, "varnokel.out", "temperature", 302.59, 310.0),
    ({"subsystems": 3}, "varnokel.out", "subsystems", 2.0, 3.0),
    ({"x": 0.5}, "traj.xyz", "body line 1 field 2", 0.04, 0.5),
    ({"sym": "N"}, "traj.xyz", "body line 1 field 1", "O", "N"),
    ({"hsym": "He"}, "traj.xyz", "body line 2 field 1", "H", "He"),
    ({"charge": 1.9}, "mulliken.dat", "body line 1 charge", 1.804, 1.9),
    ({"orbital": "px"}, "mulliken.dat", "body line 1 orbital label", "s", "px"),
]


@pytest.mark.parametrize("change, file, quantity, kept, repeat", CHANGES,
                         ids=[c[2] + " " + c[1] for c in CHANGES])
def test_a_changed_value_is_the_first_difference_with_both_places(cwd, change, file, quantity, kept, repeat):
    runs = standard(cwd, {40: change})
    report = varnokel_md.merge(runs, "out", **OPTIONS)
    c = check_of(report, "run2")
    fd = c.first_difference
    assert not c.agrees and not report.restarts_agree and not c.files[file].agrees
    assert (fd.file, fd.step, fd.quantity, fd.kept_run) == (file, 40, quantity, "run1")
    assert fd.kept == (pytest.approx(kept) if isinstance(kept, float) else kept)
    assert fd.repeat == (pytest.approx(repeat) if isinstance(repeat, float) else repeat)
    # both places are the lines the values are read from
    for at, value in ((fd.kept_at, kept), (fd.repeat_at, repeat)):
        path, line = at.rsplit(":", 1)
        tokens = pathlib.Path(path).read_text().split("\n")[int(line) - 1].split()
        if isinstance(value, str):
            assert value in tokens, (at, tokens)
        else:
            assert any(abs(float(t) - value) < 1e-9 for t in tokens if t.replace(".", "").lstrip("-").isdigit())
    assert report.restart_lines()[0].startswith("restart of run2 at step 40: differs from run1 at step 40: "
                                                "%s %s, " % (file, quantity))
    # the other restart is untouched
    assert check_of(report, "run3").agrees


def test_the_first_difference_is_the_lowest_step_then_the_file_order(cwd):
    write_run(cwd / "run1", range(41))
    write_run(cwd / "run2", [])  # killed before its first step: run3 restarts from an earlier checkpoint
    write_run(cwd / "run3", range(30, 61), {36: {"charge": 0}, 35: {"x": 1.0}, 38: {"potential": 0.0}})
    report = varnokel_md.merge(["run1", "run2", "run3"], "out", **OPTIONS)
    c = check_of(report, "run3")
    assert (c.repeated, c.compared) == (11, 11)
    assert (c.first_difference.step, c.first_difference.file) == (35, "traj.xyz")
    assert [f.agrees for f in c.files.values()] == [False, False, False]


def test_a_multi_step_overlap_over_several_earlier_runs(cwd):
    """run4 restarts at 15 after run3 left no step: steps 15 .. 40 repeat run1 and run2. run1's
    copies below its last step were let go once run2 showed steps, so 15 .. 19 are not compared."""
    write_run(cwd / "run1", range(21))
    write_run(cwd / "run2", range(20, 41))
    write_run(cwd / "run3", [], files=("varnokel.out",))
    write_run(cwd / "run4", range(15, 51))
    report = varnokel_md.merge(["run1", "run2", "run3", "run4"], "out", **OPTIONS)
    c = check_of(report, "run4")
    assert (c.repeated, c.compared, c.agrees, c.kept_runs) == (26, 21, True, ("run1", "run2"))
    assert {n: f.compared for n, f in c.files.items()} == dict.fromkeys(FILES, 21)
    assert report.restart_lines()[-1] == (
        "restart of run4 at step 15: 21 of 26 repeated steps compared, they agree with run1, run2 (no difference; "
        "varnokel.out: 21 of 26 compared; traj.xyz: 21 of 26 compared; mulliken.dat: 21 of 26 compared)")


def test_a_per_step_file_counts_only_the_steps_the_main_output_repeats(cwd):
    """run3's main output restarts at 20, its trajectory at 10: its frames 10 .. 19 repeat held
    copies of run1 (run2 has no steps) but are not part of the restart, so the change at 15 is not
    a difference; the one at 2500 is, however far the trajectory's merge runs ahead of the main
    output's (thousands of repeated frames are folded as the main output's overlap becomes known)."""
    n = 3000
    write_run(cwd / "run1", range(n + 1), files=("varnokel.out", "traj.xyz"))
    write_run(cwd / "run2", [], files=("varnokel.out",))
    write_run(cwd / "run3", range(20, n + 41), files=("varnokel.out",))
    change = {15: {"x": 9.0}, 2500: {"x": 9.0}}
    (cwd / "run3" / "traj.xyz").write_text(
        "".join(traj_text(s, dict(values(s), **change.get(s, {}))) for s in range(10, n + 41)))
    for call in (varnokel_md.report, varnokel_md.merge):
        report = call(["run1", "run2", "run3"], *(["out"] if call is varnokel_md.merge else []), data="traj.xyz")
        c = check_of(report, "run3")
        assert (c.repeated, c.compared, c.files["traj.xyz"].compared) == (n - 19, n - 19, n - 19)
        assert (c.first_difference.step, c.first_difference.quantity) == (2500, "body line 1 field 2")


def test_a_main_output_going_back_inside_its_overlap_still_names_its_difference(cwd):
    """run3 reads 20 .. 35, then 25, 26, later 30 again: its overlap's last step as read is 30,
    yet the changed temperature at 33, a repeated step compared, is the difference."""
    write_run(cwd / "run1", range(41), files=("varnokel.out",))
    write_run(cwd / "run2", [], files=("varnokel.out",))
    write_run(cwd / "run3", list(range(20, 36)) + [25, 26] + list(range(41, 50)) + [30],
              {33: {"temperature": 1.0}}, files=("varnokel.out",))
    c = check_of(varnokel_md.report(["run1", "run2", "run3"]), "run3")
    assert (c.agrees, c.first_difference.step, c.first_difference.quantity) == (False, 33, "temperature")


def test_a_gap_has_no_repeated_step(cwd):
    write_run(cwd / "run1", range(41))
    write_run(cwd / "run2", range(45, 61))
    report = varnokel_md.merge(["run1", "run2"], "out", **OPTIONS)
    assert report.overlaps == () and report.restarts_agree
    assert report.restart_lines() == ["restart of run2 at step 45: no repeated step to compare"]


@pytest.mark.parametrize("where, files, cut, note", [
    ("run1", ("varnokel.out", "mulliken.dat"), (), "traj.xyz: 0 of 1 compared"),
    ("run2", ("varnokel.out", "mulliken.dat"), (), None),  # the repeat has no trajectory at all
    ("run1", FILES, ("traj.xyz",), "traj.xyz: 0 of 1 compared"),  # the kept copy is cut short
    ("run2", FILES, ("mulliken.dat",), None),
])
def test_a_missing_or_cut_short_per_step_file_is_not_compared_there(cwd, where, files, cut, note):
    kw = {where: {"files": files, "cut": cut}}
    if where == "run2" and cut:
        # run2's Mulliken file holds only the repeated frame, cut short
        kw = {"run2": {"cut": cut}}
        write_run(cwd / "run1", range(41))
        write_run(cwd / "run2", range(40, 61))
        (cwd / "run2" / "mulliken.dat").write_text(mull_text(40, values(40))[:-12])
        write_run(cwd / "run3", range(60, 71))
        runs = ["run1", "run2", "run3"]
    else:
        runs = standard(cwd, **kw)
    report = varnokel_md.merge(runs, "out", **OPTIONS)
    c = check_of(report, "run2")
    missing = "traj.xyz" if "traj.xyz" not in files or "traj.xyz" in cut else "mulliken.dat"
    assert c.files[missing].compared == 0 and c.files[missing].largest is None
    assert c.compared == 1 and c.agrees
    line = report.restart_lines()[0]
    assert line.startswith("restart of run2 at step 40: 1 repeated step agrees with run1")
    if note or where == "run2" and cut:
        assert (note or "mulliken.dat: 0 of 1 compared") in line


def test_a_stride_that_skips_the_repeated_step_still_compares_it(cwd):
    runs = standard(cwd, {40: {"x": 0.5}})
    report = varnokel_md.merge(runs, "out", stride=7, **OPTIONS)
    assert 40 % 7 and check_of(report, "run2").first_difference.quantity == "body line 1 field 2"
    # a frame's values as read
    assert report.restart_lines()[0].endswith("traj.xyz body line 1 field 2, 0.040000 vs 0.500000 "
                                              "(run1/traj.xyz:163, run2/traj.xyz:3)")
    assert check_of(report, "run3").agrees


def test_compressed_inputs_are_checked_as_plain_ones(cwd):
    runs = standard(cwd, {40: {"charge": 1.9}})
    plain = varnokel_md.report(runs, data="traj.xyz", mulliken="mulliken.dat").to_dict()["overlaps"]
    for r in runs[:2]:
        for name in FILES:
            p = cwd / r / name
            p.with_name(name + ".gz").write_bytes(gzip.compress(p.read_bytes()))
            p.unlink()
    packed = varnokel_md.report(runs, data="traj.xyz", mulliken="mulliken.dat").to_dict()["overlaps"]
    fd = packed[0]["check"]["first_difference"]
    assert (fd["kept_at"], fd["repeat_at"]) == ("run1/mulliken.dat.gz:203", "run2/mulliken.dat.gz:3")
    for o in plain + packed:
        fd = o["check"]["first_difference"]
        if fd:
            fd["kept_at"] = fd["kept_at"].replace(".gz", "")
            fd["repeat_at"] = fd["repeat_at"].replace(".gz", "")
    assert packed == plain


def test_suffix_mode(cwd):
    for name, steps, change in (("a", range(41), None), ("b", range(40, 61), {40: {"temperature": 0.0}})):
        write_run(cwd / "unused", steps, change, suffix=name)
    report = varnokel_md.merge(["a", "b"], "out", suffix=True, **OPTIONS)
    fd = check_of(report, "b").first_difference
    assert (fd.quantity, fd.kept_at.split(":")[0], fd.repeat_at.split(":")[0]) == (
        "temperature", "varnokel.out.a", "varnokel.out.b")


def test_the_held_copies_are_bounded(cwd):
    """Below the bound only the copies that fit are held: the lowest steps go first."""
    write_run(cwd / "run1", range(41))
    write_run(cwd / "run2", [], files=("varnokel.out",))
    write_run(cwd / "run3", range(20, 61))
    paths = [("run%d/traj.xyz" % i).encode() for i in (1, 2, 3)]
    cut = _engine.CutPoints()
    _engine.merge_main([("run%d/varnokel.out" % i).encode() for i in (1, 2, 3)], cut_points=cut, whole_lines=True)
    frame = len(traj_text(40, values(40))) - 2 + 64  # what one held frame costs (its count line is not held)
    for bound, compared in ((10 ** 8, 21), (5 * frame, 5), (frame - 1, 0)):
        runs = _engine.merge_frames(paths, cut_points=cut, check=True, check_bound=bound, whole_lines=True)
        got = [c["step"] for c in runs[2]["checks"]] if isinstance(runs[2], dict) else \
            [c["step"] for c in runs[2].checks]
        assert got == list(range(41 - compared, 41)), bound
        assert sorted(runs[2].unmatched) == list(range(20, 41 - compared))


PEAK = """import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024)
"""


@pytest.mark.skipif(os.environ.get("MD_SANITIZE") == "1",
                    reason="the sanitizers' allocator pads and quarantines memory: its peak is not the merge's")
def test_a_long_overlap_costs_no_memory_per_compared_step(cwd):
    """run3 repeats 100 000 steps of run1 (run2 between them has none): the check's results are
    folded per run and file, so what it adds to the peak is run1's held copies (one table row
    each, under 200 bytes), not a result per compared step (about 2.4 KB each when it was)."""
    n = 100_000
    for name, steps in (("run1", range(n + 1)), ("run2", []), ("run3", range(1, n + 11))):
        (cwd / name).mkdir()
        (cwd / name / "varnokel.out").write_text(main_text(steps, {}))
    cmd = [str(SCRIPT)] if SCRIPT.exists() else [sys.executable, "-m", "varnokel_md"]
    peaks = {}
    for more in ([], ["--no-check"]):
        # measured in a process of its own: RUSAGE_CHILDREN keeps the largest child it ever waited for
        out = subprocess.run([sys.executable, "-c", PEAK] + cmd + ["report", "run1", "run2", "run3"] + more,
                             cwd=str(cwd), capture_output=True, text=True, check=True).stdout
        peaks[bool(more)] = int(out)
    assert peaks[False] - peaks[True] < 200 * n + (16 << 20), peaks
    c = check_of(varnokel_md.report(["run1", "run2", "run3"]), "run3")
    assert (c.repeated, c.compared, c.agrees, c.files["varnokel.out"].compared) == (n, n, True, n)


# --- outputs, tolerance options, the record, the update ---------------------------------------------

@pytest.mark.parametrize("more", [[], ["--stride", "3"], ["--compress", "gzip"]])
def test_the_outputs_are_byte_for_byte_those_without_the_check(cwd, more):
    runs = standard(cwd, {40: {"x": 0.5, "charge": 0.0}})
    base = ["merge"] + runs + ["--data", "traj.xyz", "--mulliken", "mulliken.dat", "--nac"] + more
    assert cli(base + ["-o", "with"], cwd)[0] == 0
    assert cli(base + ["-o", "without", "--no-check"], cwd)[0] == 0
    names = without_record(os.listdir("with"))
    assert len(names) == 5 and names == without_record(os.listdir("without"))
    for n in names:
        assert (cwd / "with" / n).read_bytes() == (cwd / "without" / n).read_bytes(), n
    record = record_json(cwd / "without")
    assert record["options"]["check"] is None and all(r["check"] is None for r in record["runs"])


def test_strict_exit_status_and_the_warning(cwd):
    runs = standard(cwd, {40: {"potential": -70.0}})
    rc, out, err = cli(["merge"] + runs + ["-o", "out", "--strict"], cwd)
    assert rc == 3
    line = ("restart of run2 at step 40: differs from run1 at step 40: varnokel.out potential energy, "
            "-76.104 vs -70.0 (run1/varnokel.out:%d, run2/varnokel.out:6)"
            % (main_text(range(41), {}).split("\n").index("    Final total energy = -76.104000000000 H after 11 "
                                                           "iterations") + 1))
    assert line in out.splitlines() and "varnokel-md: warning: " + line in err.splitlines()
    assert without_record(os.listdir("out")) == ["md_table.dat", "varnokel.out"] and RECORD in os.listdir("out")
    assert cli(["merge"] + runs + ["-o", "again"], cwd)[0] == 0  # without --strict: the same work, status 0
    assert cli(["report"] + runs + ["--strict"], cwd)[0] == 3
    rc, out, _ = cli(["report"] + runs + ["--strict", "--atol", "10"], cwd)
    assert rc == 0 and "1 repeated step agrees with run1" in out
    assert cli(["report"] + runs + ["--strict", "--no-check"], cwd)[0] == 0
    shutil.rmtree(str(cwd / "run2"))
    standard(cwd)
    assert cli(["merge"] + runs + ["-o", "sound", "--strict"], cwd)[0] == 0


def test_report_json_carries_the_check(cwd):
    runs = standard(cwd, {40: {"sym": "N"}})
    rc, out, _ = cli(["report"] + runs + ["--data", "traj.xyz", "--mulliken", "mulliken.dat", "--json"], cwd)
    assert rc == 0
    check = json.loads(out)["overlaps"][0]["check"]
    assert check["compared"] == 1 and check["agrees"] is False
    assert check["files"]["traj.xyz"] == {"compared": 1, "agrees": False,
                                          "largest": {"quantity": "title field 4", "difference": 0.0}}
    assert check["first_difference"] == {"file": "traj.xyz", "step": 40, "quantity": "body line 1 field 1",
                                         "kept": "O", "repeat": "N", "kept_at": "run1/traj.xyz:163",
                                         "repeat_at": "run2/traj.xyz:3"}
    assert json.loads(cli(["report"] + runs + ["--json", "--no-check"], cwd)[1])["overlaps"][0]["check"] is None


def _strict(text):
    """JSON as a strict reader takes it: NaN and Infinity are refused."""
    def refuse(constant):
        raise ValueError("not standard JSON: " + constant)
    return json.loads(text, parse_constant=refuse)


@pytest.mark.parametrize("x, text", [(float("nan"), "nan"), (float("inf"), "inf"), (float("-inf"), "-inf")])
def test_json_writes_a_value_that_is_not_finite_as_its_text(cwd, x, text):
    """A repeated frame that reads nan (or inf): report --json and campaign --json stay standard
    JSON, the value written as its text, which float() reads back."""
    runs = standard(cwd / "sims" / "sim", {40: {"x": x}})
    rc, out, err = cli(["report"] + runs + ["--data", "traj.xyz", "--json"], cwd / "sims" / "sim")
    assert rc == 0, err
    fd = _strict(out)["overlaps"][0]["check"]["first_difference"]
    assert (fd["quantity"], fd["kept"], fd["repeat"]) == ("body line 1 field 2", 0.04, text)
    assert repr(float(fd["repeat"])) == repr(x)
    rc, out, err = cli(["campaign", "sims/sim", "-o", "out", "--data", "traj.xyz", "--json"], cwd)
    assert rc == 0, err
    (sim,) = _strict(out)["simulations"]
    got = sim["report"]["overlaps"][0]["check"]["first_difference"]
    assert (got["kept"], got["repeat"], got["repeat_at"]) == (0.04, text, "sims/sim/run2/traj.xyz:3")


def test_the_record_keeps_each_runs_check_and_an_update_gives_the_full_merges(cwd):
    write_run(cwd / "run1", range(41))
    write_run(cwd / "run2", range(40, 61), {40: {"charge": 1.0}})
    rc, _, _ = cli(["merge", "run1", "run2", "-o", "out", "--data", "traj.xyz", "--mulliken", "mulliken.dat"], cwd)
    assert rc == 0
    write_run(cwd / "run3", range(60, 71), {60: {"x": 9.0}})
    args = ["merge", "run1", "run2", "run3", "--data", "traj.xyz", "--mulliken", "mulliken.dat", "--strict"]
    rc, updated, err = cli(args + ["-o", "out", "--update"], cwd)
    rc_full, full, err_full = cli(args + ["-o", "full"], cwd)
    assert (rc, rc_full) == (3, 3)
    assert "update: run1 .. run2 kept, run3 merged" in updated.splitlines()
    restart = [line for line in full.splitlines() if line.startswith("restart of")]
    assert len(restart) == 2 and [line for line in updated.splitlines() if line.startswith("restart of")] == restart
    assert [line for line in err.splitlines() if "warning" in line] == \
        [line for line in err_full.splitlines() if "warning" in line]
    record = record_json(cwd / "out")
    assert [r["check"] is None for r in record["runs"]] == [True, False, False]
    assert record["runs"][2]["check"]["first_difference"]["quantity"] == "body line 1 field 2"
    again = varnokel_md.merge(["run1", "run2", "run3"], "out", update=True, data="traj.xyz", mulliken="mulliken.dat")
    assert again.kept_runs == ("run1", "run2", "run3")
    assert again.restart_lines() == restart  # from the record, nothing read
    assert [o.check.to_dict() for o in again.overlaps] == \
        [o.check.to_dict() for o in varnokel_md.report(["run1", "run2", "run3"], data="traj.xyz",
                                                       mulliken="mulliken.dat").overlaps]


def test_an_update_with_another_tolerance_is_refused(cwd):
    runs = standard(cwd)
    varnokel_md.merge(runs, "out")
    with pytest.raises(ValueError, match="--atol/--rtol"):
        varnokel_md.merge(runs, "out", update=True, atol=1e-3)
    with pytest.raises(ValueError, match="atol must be a finite number"):
        varnokel_md.merge(runs, "other", atol=-1)


def test_an_update_refuses_an_output_whose_bytes_changed_under_the_same_size_and_time(cwd):
    runs = standard(cwd)
    varnokel_md.merge(runs[:2], "out", **OPTIONS)
    record = record_json(cwd / "out")
    assert set(record["runs"][1]["crc32"]) == {"main", "table", "data:traj.xyz", "mulliken", "nac"}
    target = cwd / "out" / "traj.xyz"
    st = os.stat(str(target))
    data = bytearray(target.read_bytes())
    data[-5:-4] = b"7" if data[-5:-4] != b"7" else b"8"  # a digit of run2's last frame
    target.write_bytes(bytes(data))
    os.utime(str(target), ns=(st.st_atime_ns, st.st_mtime_ns))
    before = {n: (cwd / "out" / n).read_bytes() for n in os.listdir("out")}
    with pytest.raises(ValueError, match="out/traj.xyz changed since the record was written: its bytes before "
                                         "the end of run2's part"):
        varnokel_md.merge(runs, "out", update=True, **OPTIONS)
    assert {n: (cwd / "out" / n).read_bytes() for n in os.listdir("out")} == before
    # untouched, the same update goes through and says what it kept
    shutil.rmtree("out")
    varnokel_md.merge(runs[:2], "out", **OPTIONS)
    report = varnokel_md.merge(runs, "out", update=True, **OPTIONS)
    assert report.kept_runs == ("run1", "run2") and str(report).count("update: run1 .. run2 kept, run3 merged") == 1


def test_campaign_carries_the_check_and_strict(cwd):
    standard(cwd / "sims" / "sound")
    standard(cwd / "sims" / "off", {40: {"kinetic": 1.0}})
    base = ["campaign", "sims/sound", "sims/off", "-o", "out", "--jobs", "1"]
    rc, out, err = cli(base + ["--json"], cwd)
    assert rc == 0, err
    checks = {s["name"]: [o["check"]["agrees"] for o in s["report"]["overlaps"]]
              for s in json.loads(out)["simulations"]}
    assert checks == {"sound": [True, True], "off": [False, True]}
    assert cli(base + ["--force", "--strict"], cwd)[0] == 3
    assert cli(["campaign", "sims/sound", "-o", "out2", "--strict"], cwd)[0] == 0


def test_the_record_holds_a_runs_copies_until_the_next_run_shows_steps(cwd):
    write_run(cwd / "run1", range(41))
    write_run(cwd / "run2", [], files=("varnokel.out",))  # just begun: no complete step yet
    varnokel_md.merge(["run1", "run2"], "out", **OPTIONS)

    def held():
        record = record_json(cwd / "out")
        return {k: sorted({h[0] for h in v}) for k, v in record["runs"][0]["held"].items()}

    assert held() == {k: list(range(41)) for k in ("main", "data:traj.xyz", "mulliken")}
    write_run(cwd / "run2", range(40, 51))
    report = varnokel_md.merge(["run1", "run2"], "out", update=True, **OPTIONS)
    assert check_of(report, "run2").agrees and report.kept_runs == ("run1",)
    assert held() == {k: [40] for k in ("main", "data:traj.xyz", "mulliken")}


def test_the_record_keeps_no_copies_below_its_last_runs_first_step(cwd):
    # one frame per run and file would make the record grow with the chain, and every update
    # read and write it whole
    runs = standard(cwd)
    varnokel_md.merge(runs, "out", **OPTIONS)
    record = record_json(cwd / "out")
    steps = [{k: sorted({h[0] for h in v}) for k, v in r["held"].items()} for r in record["runs"]]
    keys = ("main", "data:traj.xyz", "mulliken")
    assert steps == [{k: [] for k in keys}, {k: [60] for k in keys}, {k: [70] for k in keys}]


@pytest.mark.parametrize("case", ["a middle run rewritten", "a restart after a run without steps"])
def test_an_update_reaching_below_the_kept_copies_merges_everything_anew(cwd, case):
    # run2 rewritten, or a new run5 restarting at 40 after run4, which has no step yet: the
    # repeat of step 40 is compared with run1's copy, which the record let go, so the update
    # is a full merge and compares it too
    runs = standard(cwd)
    varnokel_md.merge(runs, "out", **OPTIONS)
    if case == "a middle run rewritten":
        shutil.rmtree("run2")
        write_run(cwd / "run2", range(40, 61), {40: {"charge": 1.0}})
        restarted = "run2"
    else:
        write_run(cwd / "run4", [], files=("varnokel.out",))
        write_run(cwd / "run5", range(40, 81), {40: {"charge": 1.0}})
        runs += ["run4", "run5"]
        restarted = "run5"
    got = varnokel_md.merge(runs, "out", update=True, **OPTIONS)
    full = varnokel_md.merge(runs, "full", **OPTIONS)
    assert got.kept_runs == ()
    assert got.restart_lines() == full.restart_lines()
    assert check_of(got, restarted).compared >= 1 and not check_of(got, restarted).agrees
    assert {n: (cwd / "out" / n).read_bytes() for n in os.listdir("full") if not is_record(n)} == \
        {n: (cwd / "full" / n).read_bytes() for n in os.listdir("full") if not is_record(n)}


def test_an_update_of_a_record_from_before_the_check(cwd):
    runs = standard(cwd)
    varnokel_md.merge(runs[:2], "out", **OPTIONS)
    path = cwd / "out" / RECORD
    # written as the package wrote it then: one file of format 1, all runs under "runs"
    record = dict(record_json(cwd / "out"), format=1)
    del record["options"]["check"]
    for r in record["runs"]:
        for key in ("check", "held", "crc32"):
            del r[key]
    st = os.stat(str(path))
    path.write_text(json.dumps(record))
    os.utime(str(path), ns=(st.st_atime_ns, st.st_mtime_ns))
    for n in os.listdir("out"):
        if SETTLED.match(n):
            os.unlink(os.path.join("out", n))
    report = varnokel_md.merge(runs, "out", update=True, **OPTIONS)
    # run2's restart has no check in the record; run3's repeat finds no held copy of run2's step 60
    assert [o.check is None for o in report.overlaps] == [True, False]
    c = check_of(report, "run3")
    assert (c.compared, c.agrees) == (0, True)
    assert report.restart_lines() == [
        "restart of run2 at step 40: 1 repeated step, not checked",
        "restart of run3 at step 60: 1 repeated step, none compared (varnokel.out: 0 of 1 compared; "
        "traj.xyz: 0 of 1 compared; mulliken.dat: 0 of 1 compared)"]


@pytest.mark.parametrize("kept_differs", [True, False])
def test_strict_after_an_update_tells_from_the_checks_it_kept(cwd, kept_differs):
    # run2's restart, kept by the update, differs or not; run3's, merged anew, agrees
    runs = standard(cwd, {40: {"charge": 1.0}} if kept_differs else None)
    args = ["merge", "--data", "traj.xyz", "--mulliken", "mulliken.dat", "-q", "--strict"]
    assert cli(args + runs[:2] + ["-o", "out"], cwd)[0] == (3 if kept_differs else 0)
    rc, _, err = cli(args + runs + ["-o", "out", "--update"], cwd)
    assert rc == (3 if kept_differs else 0), err
    report = varnokel_md.merge(runs, "out", update=True, data="traj.xyz", mulliken="mulliken.dat")
    assert report.kept_runs == tuple(runs)
    assert report.restarts_agree is not kept_differs
    assert [o.check.agrees for o in report.overlaps] == [not kept_differs, True]


@pytest.mark.parametrize("kept_differs", [True, False])
def test_an_update_with_nothing_new_tells_from_every_kept_check(cwd, kept_differs):
    # run2 holds no copies once run3 and run4 follow, so its check is read from the record's text alone
    runs = standard(cwd, {40: {"charge": 1.0}} if kept_differs else None)
    write_run(cwd / "run4", range(70, 81))
    runs.append("run4")
    args = ["merge", "--data", "traj.xyz", "--mulliken", "mulliken.dat", "-q", "--strict", "-o", "out"]
    assert cli(args + runs[:3], cwd)[0] == (3 if kept_differs else 0)
    for _ in range(2):  # run4 merged, then nothing to do
        rc, _, err = cli(args + runs + ["--update"], cwd)
        assert rc == (3 if kept_differs else 0), err
    report = varnokel_md.merge(runs, "out", update=True, data="traj.xyz", mulliken="mulliken.dat")
    assert report.kept_runs == tuple(runs)
    assert [o.check.agrees for o in report.overlaps] == [not kept_differs, True, True]
    full = varnokel_md.report(runs, data="traj.xyz", mulliken="mulliken.dat")
    assert [o.check.to_dict() for o in report.overlaps] == [o.check.to_dict() for o in full.overlaps]
