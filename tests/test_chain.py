"""The whole chain on one simulation split into restarts: merge_main_output, then merge_datafile
and merge_mullfile (both modes) with its last_step_nos, then stride_xyz.

The test writes one continuous simulation of 48 steps (0 to 47) and splits it the way a
restarted job writes it: run 1 holds steps 0-15, run 2 restarts from step 15 and holds 15-31,
run 3 restarts from 31 and is killed while writing step 47, so its main output, trajectory and
Mulliken file all end inside step 47. A restart recomputes the step it starts from, and its copy
of that step differs in the last digits, so a merge that takes the later copy is caught.
"""
from pathlib import Path

import pytest

from conftest import write_bytes

RUNS = [("r1", 0, 15), ("r2", 15, 31), ("r3", 31, 46)]  # folder, first step, last complete step
KILLED_AT = 47
LAST_COMPLETE = 46

ATOMS = [("O", ["s", "px", "py", "pz"]), ("H", ["s"]), ("H", ["s"])]
NORB = sum(len(orbs) for _, orbs in ATOMS)


def lines_text(lines):
    return "".join(line + "\n" for line in lines)


# --- one step of the simulation, as each file records it --------------------------------------
# copy 0 is the step as first computed; copy 1 is a restart's recomputation of it.

def main_chunk(s, copy=0):
    """The main output text of step s: text between steps, the energy line, the step block."""
    e = -76.1 - s * 1e-4 + copy * 1e-12
    return [
        "  --------------------------------------------------------------",
        "  SCF converged for geometry %d" % s,
        "  Max force = %.6f" % (0.001 * (s % 7)),
        "  Dipole moment (Debye) = %.4f" % (1.8 + s * 1e-3),
        "",
        "    Final total energy = %.12f H after %d iterations" % (e, 10 + s % 5),
    ] + step_block(s, copy)


def step_block(s, copy=0):
    return [
        " *** AT T= %10.4f fs, MD STEP NO. = %6d ***" % (s * 0.5, s),
        "   Time step (fs) = 0.5",
        "   Temperature = %.4f K" % (300 + (s % 11) * 0.37),
        "   Kinetic Energy = %.12f H" % (0.012 + s * 1e-6 + copy * 1e-12),
        "   Total MD Energy = %.12f H" % (-76.088 - s * 1e-7),
    ]


def traj_frame(s, copy=0):
    return [
        "%d" % len(ATOMS),
        "  MD frame  time(fs)= %.4f  Epot(H)= %.9f  T(K)= %.2f  step= %d" % (
            s * 0.5, -76.1 - s * 1e-4 + copy * 1e-9, 300 + (s % 11) * 0.37, s),
    ] + ["%-2s %12.6f %12.6f %12.6f" % (sym, 0.01 * s + k, -0.002 * s, 0.119748 + copy * 1e-6)
         for k, (sym, _) in enumerate(ATOMS)]


def charges(s, copy=0):
    """(atom index, symbol, orbital, charge text) of every orbital at step s."""
    out = []
    for a, (sym, orbs) in enumerate(ATOMS):
        for k, orb in enumerate(orbs):
            q = (0.25 if sym == "H" else -0.125) + ((s * 7 + a * 3 + k) % 13) * 0.001 + copy * 1e-6
            out.append((a + 1, sym, orb, "%.6f" % q))
    return out


def mull_title(s):
    return "  Mulliken charges (e) at time(fs)= %.4f , MD step= %d" % (s * 0.5, s)


def mull_frame(s, copy=0):
    return ["%5d%5d" % (NORB, len(ATOMS)), mull_title(s)] + [
        "%5d  %-3s %-4s%12s" % q for q in charges(s, copy)]


def nac_frame(s):
    """A kept frame converted to net atomic charges: the sum of each atom's charges in file order."""
    lines = ["%d" % len(ATOMS), mull_title(s)]
    sums = {}
    for a, sym, _, q in charges(s):
        sums[a] = (sym, sums[a][1] + float(q)) if a in sums else (sym, float(q))
    return lines + ["%-4s %14.8f" % sums[a] for a in sorted(sums)]


# --- the runs' files ----------------------------------------------------------------------------

def main_output(run_no, first, last, killed):
    lines = ["  VARNOKEL molecular dynamics", "  run %d, restart from step %d" % (run_no, first),
             "  *** Start molecular dynamics ***", "  ***  Number of subsystems =   3"]
    for s in range(first, last + 1):
        lines += main_chunk(s, copy=1 if (s == first and run_no > 1) else 0)
    text = lines_text(lines)
    if killed:
        # killed in the middle of the step block of step 47, in the middle of a line
        return text + lines_text(main_chunk(KILLED_AT)[:9]) + "   Kinetic Ene"
    return text + lines_text(["  Restart file written at step %d" % last, "  Normal termination"])


def run_file(build, run_no, first, last, killed, cut):
    text = lines_text(sum((build(s, copy=1 if (s == first and run_no > 1) else 0)
                           for s in range(first, last + 1)), []))
    return text + (cut(lines_text(build(KILLED_AT))) if killed else "")


def write_runs(suffix):
    def path(folder, name):
        return Path("%s.%s" % (name, folder) if suffix else "%s/%s" % (folder, name))

    for n, (folder, first, last) in enumerate(RUNS, 1):
        killed = n == len(RUNS)
        write_bytes(path(folder, "varnokel.out"), main_output(n, first, last, killed))
        # the trajectory ends inside the first body line of step 47, the Mulliken file after
        # two of its orbital lines
        write_bytes(path(folder, "traj.xyz"), run_file(traj_frame, n, first, last, killed,
                                                       lambda t: t[:t.index("\n", t.index("\n") + 1) + 9]))
        write_bytes(path(folder, "mulliken.dat"), run_file(mull_frame, n, first, last, killed,
                                                           lambda t: "".join(t.splitlines(True)[:4])))
    return [path(folder, "varnokel.out") for folder, _, _ in RUNS]


@pytest.fixture(params=[False, True], ids=["folders", "suffix"])
def suffix(request, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return request.param


@pytest.mark.parametrize("stride", [1, 2, 5, 10, -10])
def test_chain(md, suffix, capsys, stride):
    inputs = write_runs(suffix)
    folders = [folder for folder, _, _ in RUNS]
    kept = [s for s in range(LAST_COMPLETE + 1) if s % stride == 0]

    last_step_nos = md.merge_main_output(folders, suffix, "varnokel.out", True, stride, "merged.out", True,
                                         "md_data.dat", True)
    assert last_step_nos == [last for _, _, last in RUNS]
    md.merge_datafile(folders, suffix, last_step_nos, "traj.xyz", "merged.xyz", stride, True)
    md.merge_mullfile(folders, suffix, last_step_nos, "mulliken.dat", "merged_mull.dat", stride, False, True)
    md.merge_mullfile(folders, suffix, last_step_nos, "mulliken.dat", "merged_nac.dat", stride, True, True)

    # trajectory and Mulliken files: the continuous originals up to step 46, thinned by the stride
    assert Path("merged.xyz").read_text() == lines_text(sum((traj_frame(s) for s in kept), []))
    plain = [["%d" % NORB] + mull_frame(s)[1:] for s in kept]
    assert Path("merged_mull.dat").read_text() == lines_text(sum(plain, []))
    assert Path("merged_nac.dat").read_text() == lines_text(sum((nac_frame(s) for s in kept), []))

    # main output: every kept step's block once, as first computed, after its energy line
    merged = Path("merged.out").read_text().split("\n")
    at = [i for i, line in enumerate(merged) if line.startswith(" *** AT T=")]
    assert [int(merged[i].split()[9]) for i in at] == kept
    for i, s in zip(at, kept):
        assert merged[i - 1:i + 5] == main_chunk(s)[-6:]
    assert merged.count("  *** Start molecular dynamics ***") == 1
    assert merged.count("  VARNOKEL molecular dynamics") == 1
    # nothing invented: every line comes from a run's main output
    run_lines = set("".join(Path(p).read_text() for p in inputs).split("\n"))
    assert set(merged) <= run_lines
    # the data table has a row for every complete step block of every run
    rows = sum(last - first + 1 for _, first, last in RUNS)
    assert len(Path("md_data.dat").read_text().splitlines()) == 1 + rows

    # stride_xyz by frame position gives the same frames as the merge by step number here,
    # since the merged trajectory holds steps 0, 1, 2, ... when its stride is 1
    if stride == 1:
        for size in (2, 5, 10, -10):
            md.stride_xyz("merged.xyz", "strided.xyz", size)
            assert Path("strided.xyz").read_text() == lines_text(
                sum((traj_frame(s) for s in kept if s % size == 0), []))

    out, err = capsys.readouterr()
    assert err == "".join("  Loading %s: %d, %d\n" % (p, first, last)
                          for p, (_, first, last) in zip(inputs, RUNS))
    loading = {name: "".join("  Loading %s\n" % (name + "." + f if suffix else f + "/" + name) for f in folders)
               for name in ("traj.xyz", "mulliken.dat")}
    assert out == ("Combining */traj.xyz to merged.xyz\n" + loading["traj.xyz"]
                   + ("Combining */mulliken.dat to merged_mull.dat\n" + loading["mulliken.dat"])
                   + ("Combining */mulliken.dat to merged_nac.dat\n" + loading["mulliken.dat"]))
