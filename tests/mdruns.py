"""Restart sets written for the package and command-line tests: runs of a main output, a
trajectory and a Mulliken file whose step blocks and frames say which run wrote them."""

import json
import pathlib
import re
from typing import Iterable, Optional, Sequence

START = "  *** Start molecular dynamics ***"


def lines_text(lines: Iterable[str]) -> str:
    return "".join(line + "\n" for line in lines)


def step_block(s: int, run: str) -> list:
    return [
        "  %s computes step %d" % (run, s),  # the text before the step, which the merge keeps with it
        "    Final total energy = %.12f H after %d iterations" % (-76.1 - s * 1e-4, 10 + s % 5),
        " *** AT T= %10.4f fs, MD STEP NO. = %6d ***" % (s * 0.5, s),
        "   Time step (fs) = 0.5",
        "   Temperature = %.4f K" % (300 + (s % 11) * 0.37),
        "   Kinetic Energy = %.12f H" % (0.012 + s * 1e-6),
        "   Total MD Energy = %.12f H" % (-76.088 - s * 1e-7),
    ]


def main_output(run: str, steps: Sequence[int], killed_at: Optional[int] = None) -> str:
    lines = ["  VARNOKEL molecular dynamics", "  %s" % run, START, "  ***  Number of subsystems =   2"]
    for s in steps:
        lines += step_block(s, run)
    if killed_at is None:
        return lines_text(lines + ["  Normal termination"])
    # killed inside the step block of killed_at, in the middle of a line
    return lines_text(lines + step_block(killed_at, run)[:5]) + "   Kinetic Ene"


def traj_frame(s: int, run: str) -> str:
    return lines_text([
        "2",
        "  MD frame  time(fs)= %.4f  Epot(H)= %.9f  T(K)= 300.00  step= %d  %s" % (s * 0.5, -76.1 - s * 1e-4, s, run),
        "O  %12.6f  0.000000  0.119748" % (s * 1e-3),
        "H  %12.6f  0.761561 -0.478993" % (s * 1e-3),
    ])


def mull_frame(s: int, run: str) -> str:
    return lines_text([
        "    3    2",
        "  Mulliken charges (e) at time(fs)= %.4f , MD step= %d  %s" % (s * 0.5, s, run),
        "    1  O   s     %.6f" % (1.8 + s * 1e-4),
        "    1  O   p     %.6f" % (4.9 - s * 1e-4),
        "    2  H   s     0.650000",
    ])


def write_run(folder: pathlib.Path, steps: Sequence[int], killed_at: Optional[int] = None,
              files: Sequence[str] = ("varnokel.out", "traj.xyz", "mulliken.dat"), every: int = 1) -> None:
    """A run folder with a main output holding `steps` and per-step files with a frame for every
    `every`-th of them."""
    folder.mkdir(parents=True, exist_ok=True)
    run = folder.name
    framed = [s for s in steps if s % every == 0]
    if "varnokel.out" in files:
        (folder / "varnokel.out").write_text(main_output(run, steps, killed_at))
    if "traj.xyz" in files:
        (folder / "traj.xyz").write_text("".join(traj_frame(s, run) for s in framed))
    if "mulliken.dat" in files:
        (folder / "mulliken.dat").write_text("".join(mull_frame(s, run) for s in framed))


def merged_steps_by_run(merged_main: str) -> dict:
    """run name -> the steps that the merged main output holds from it, in order."""
    lines = merged_main.split("\n")
    out: dict = {}
    for i, line in enumerate(lines):
        if line.startswith(" *** AT T="):
            run = lines[i - 2].split()[0]
            out.setdefault(run, []).append(int(line.split()[9]))
    return out


def gap_set(root: pathlib.Path) -> list:
    """r1 0-20; r2 20-40 without a trajectory; r3 missing; r4 restarts at 30 (after the missing
    run the order check compares it with 0) and repeats 30-40; r5 starts at 60 after a gap and
    is killed during step 76. Frames every 2 steps. Returns the run names."""
    write_run(root / "r1", range(21), every=2)
    write_run(root / "r2", range(20, 41), files=("varnokel.out", "mulliken.dat"), every=2)
    write_run(root / "r4", range(30, 51), every=2)
    write_run(root / "r5", range(60, 76), killed_at=76, every=2)
    return ["r1", "r2", "r3", "r4", "r5"]


RECORD = "varnokel_md_record.json"
SETTLED = re.compile(r"varnokel_md_record\.runs\.[0-9]+\.jsonl\Z")


def is_record(name: str) -> bool:
    """Whether a file of a merged folder is its record: the head, or the file of its settled runs."""
    return name == RECORD or SETTLED.match(name) is not None


def without_record(names: Iterable[str]) -> list:
    """The names of a merged folder but its record's, sorted; a folder holds the settled runs' file once."""
    names = list(names)
    assert sum(1 for n in names if SETTLED.match(n)) <= 1, names
    return sorted(n for n in names if not is_record(n))


def record_json(folder) -> dict:
    """A merge's record as one JSON object: its head, with "runs" every run in order (the settled
    ones read from the file the head names, as far as it names it)."""
    folder = pathlib.Path(folder)
    head = json.loads((folder / RECORD).read_text())
    settled = head.pop("settled")
    text = (folder / settled["file"]).read_bytes()[:settled["bytes"]].decode()
    runs = [json.loads(line) for line in text.splitlines()]
    assert len(runs) == settled["runs"]
    head["runs"] = runs + head.pop("later_runs")
    return head
