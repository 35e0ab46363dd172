"""Merge the three bundled restarts of one simulation, the way a user does.

runs/run1, runs/run2 and runs/run3 are three consecutive runs of one NVE
simulation of a water trimer (time step 0.5 fs, a frame every 4 steps):
run1 reports steps 0..40, run2 restarts from step 40 and reports 40..80,
run3 restarts from step 80 and was killed during step 95, leaving its main
output inside a step block and its trajectory and Mulliken file inside a
frame.  (examples/make_runs.py wrote them.)

The chain:
  1. merge_main_output: merged main output and MD data table; returns the
     last step number of every run;
  2. merge_datafile on the trajectories, cut at those steps (stride 1 and 10);
  3. merge_mullfile on the Mulliken files, as read and as net atomic charges;
  4. stride_xyz: every 2nd frame of the merged trajectory.
After each call it prints which steps each output kept, read back from the
files.

Paths are relative to this script's folder; the outputs go to its out/
folder (examples/out/, git-ignored), which plot_md_table.py reads next.
"""

import os
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

import _varnokel_tools_cpp_extension_md as md

HERE = os.path.dirname(os.path.abspath(__file__))
RUNS = ["runs/run1", "runs/run2", "runs/run3"]
OUT = "out"


def tokens(line: str) -> List[str]:
    # the module splits at blanks only
    return [t for t in line.split(" ") if t]


def read_lines(path: str) -> Tuple[List[str], bool]:
    """The lines of a file and whether its last line ends with a line feed."""
    with open(path, newline="") as f:
        data = f.read()
    lines = data.split("\n")
    ends_with_lf = data.endswith("\n")
    if ends_with_lf or not data:
        lines.pop()
    return lines, ends_with_lf


class Steps(NamedTuple):
    complete: List[int]
    cut_short: Optional[int]  # a step block that the end of the file cuts short
    energy_line: Dict[int, str]  # potential energy line before each step


def main_output_steps(path: str) -> Steps:
    """The step blocks of a main output, as merge_main_output reads them."""
    lines, _ = read_lines(path)
    complete: List[int] = []
    cut_short = None
    energy_line: Dict[int, str] = {}
    last_energy = ""
    for i, line in enumerate(lines):
        if line.startswith("    Final") and "iterations" in line:
            last_energy = line
        elif line.startswith(" *** AT T="):
            step = int(tokens(line)[9])
            # complete with the four lines after it (only the file's last
            # line can lack its line feed, and line 3 may)
            if i + 4 < len(lines):
                complete.append(step)
                energy_line[step] = last_energy
            else:
                cut_short = step
    return Steps(complete, cut_short, energy_line)


class Frames(NamedTuple):
    steps: List[int]
    text: Dict[int, List[str]]  # the lines of the frame of each step
    cut_short: Optional[int]  # step of a frame that the end of the file cuts short


def frames(path: str, step_token: int = 9) -> Frames:
    """Frames of a count line (token 0: number of body lines), a title line
    holding the step number, and the body lines."""
    lines, _ = read_lines(path)
    steps: List[int] = []
    text: Dict[int, List[str]] = {}
    i = 0
    while i < len(lines):
        count = int(tokens(lines[i])[0])
        end = i + 2 + count
        title = tokens(lines[i + 1]) if i + 1 < len(lines) else []
        step = int(title[step_token]) if len(title) > step_token else -1
        if end > len(lines):
            return Frames(steps, text, step)
        steps.append(step)
        text[step] = lines[i:end]
        i = end
    return Frames(steps, text, None)


def step_list(steps: Sequence[int]) -> str:
    return " ".join(str(s) for s in steps)


def step_range(steps: Sequence[int]) -> str:
    return "%d..%d (%d steps)" % (steps[0], steps[-1], len(steps))


def left_out(cut_short: Sequence[Optional[int]], kept: Sequence[int], stride: int = 1) -> str:
    """Note the cut-short steps that the stride would have kept."""
    steps = [s for s in cut_short if s is not None and s % stride == 0 and s not in kept]
    return "".join("; cut-short step %d left out" % s for s in steps)


def name(run: str) -> str:
    return os.path.basename(run)


def origin(step: int, merged: Sequence[str], per_run: Sequence[Dict[int, List[str]]]) -> str:
    """Which runs' copy of a step the merged file holds."""
    runs = [name(r) for r, frames in zip(RUNS, per_run) if frames.get(step) == list(merged)]
    return "step %d from %s" % (step, " and ".join(runs) or "no run")


def restart_steps(per_run_steps: Sequence[Sequence[int]]) -> List[int]:
    return [s for prev, cur in zip(per_run_steps, per_run_steps[1:]) for s in cur if s in prev]


def main() -> None:
    os.chdir(HERE)
    os.makedirs(OUT, exist_ok=True)
    merged_out = os.path.join(OUT, "varnokel_merged.out")
    table = os.path.join(OUT, "md_table.dat")

    print("Runs: %s (time step 0.5 fs, a frame every 4 steps)" % ", ".join(RUNS))
    print("Outputs in %s/" % OUT)
    print()

    # 1. main output
    last_step_nos = md.merge_main_output(
        RUNS, False, "varnokel.out", False, 1, merged_out, True, table, True
    )
    print("merge_main_output, stride 1 -> %s, %s" % (merged_out, table))
    print(
        "  last step of every run: "
        + ", ".join("%s %d" % (name(r), s) for r, s in zip(RUNS, last_step_nos))
    )
    run_steps = [main_output_steps(os.path.join(r, "varnokel.out")) for r in RUNS]
    for r, st in zip(RUNS, run_steps):
        cut = ", step %d cut short" % st.cut_short if st.cut_short is not None else ""
        print("  %s/varnokel.out: steps %s%s" % (r, step_range(st.complete), cut))
    merged = main_output_steps(merged_out)
    once = len(set(merged.complete)) == len(merged.complete)
    print(
        "  steps in the merged main output: %s, %s%s"
        % (step_range(merged.complete), "each once" if once else "SOME TWICE",
           left_out([st.cut_short for st in run_steps], merged.complete))
    )
    for step in restart_steps([st.complete for st in run_steps]):
        print("  restart step %d, the energy line before it:" % step)
        for r, st in zip(RUNS, run_steps):
            if step in st.energy_line:
                kept = st.energy_line[step] == merged.energy_line[step]
                print(
                    "    %s: %s%s"
                    % (name(r), st.energy_line[step].strip(), "   <- merged" if kept else "")
                )
    rows, _ = read_lines(table)
    table_steps = [int(tokens(row)[1]) for row in rows[1:]]
    twice = sorted({s for s in table_steps if table_steps.count(s) > 1})
    print(
        "  MD data table: %d rows, one per step of every run (steps %s twice)"
        % (len(table_steps), ", ".join(str(s) for s in twice))
    )
    print("  head of %s:" % table)
    for row in rows[:6]:
        print("    " + row)
    print()

    # 2. trajectory
    traj_runs = [frames(os.path.join(r, "traj.xyz")) for r in RUNS]
    print("merge_datafile traj.xyz")
    for r, fr in zip(RUNS, traj_runs):
        cut = ", frame of step %d cut short" % fr.cut_short if fr.cut_short is not None else ""
        print("  %s/traj.xyz: %s%s" % (r, step_list(fr.steps), cut))
    for stride in (1, 10):
        out = os.path.join(OUT, "traj_merged_stride%d.xyz" % stride)
        md.merge_datafile(RUNS, False, last_step_nos, "traj.xyz", out, stride, False)
        m = frames(out)
        print(
            "  stride %2d -> %s: %s (%d frames)%s"
            % (stride, out, step_list(m.steps), len(m.steps),
               left_out([fr.cut_short for fr in traj_runs], m.steps, stride))
        )
    m = frames(os.path.join(OUT, "traj_merged_stride1.xyz"))
    restarts = restart_steps([fr.steps for fr in traj_runs])
    origins = [origin(s, m.text[s], [fr.text for fr in traj_runs]) for s in restarts]
    print("    restart frames: " + "; ".join(origins))
    print()

    # 3. Mulliken charges
    mull_runs = [frames(os.path.join(r, "mulliken.dat")) for r in RUNS]
    norb, nat = tokens(read_lines(os.path.join(RUNS[0], "mulliken.dat"))[0][0])[:2]
    print("merge_mullfile mulliken.dat (%s orbitals, %s atoms per frame)" % (norb, nat))
    for r, fr in zip(RUNS, mull_runs):
        cut = ", frame of step %d cut short" % fr.cut_short if fr.cut_short is not None else ""
        print("  %s/mulliken.dat: %s%s" % (r, step_list(fr.steps), cut))
    as_read = os.path.join(OUT, "mulliken_merged.dat")
    nac = os.path.join(OUT, "nac_merged.dat")
    md.merge_mullfile(RUNS, False, last_step_nos, "mulliken.dat", as_read, 1, False, False)
    md.merge_mullfile(RUNS, False, last_step_nos, "mulliken.dat", nac, 1, True, False)
    m = frames(as_read)
    print(
        "  as read -> %s: %s (%d frames)%s"
        % (as_read, step_list(m.steps), len(m.steps),
           left_out([fr.cut_short for fr in mull_runs], m.steps))
    )
    # the as-read frames differ from the runs' only in their count line
    per_run = [{s: [t[0].split()[0]] + t[1:] for s, t in fr.text.items()} for fr in mull_runs]
    restarts = restart_steps([fr.steps for fr in mull_runs])
    print("    restart frames: " + "; ".join(origin(s, m.text[s], per_run) for s in restarts))
    n = frames(nac)
    print("  net atomic charges -> %s: %s (%d frames)" % (nac, step_list(n.steps), len(n.steps)))
    first = n.text[n.steps[0]]
    print("  its first frame:")
    for line in first:
        print("    " + line)
    total = sum(float(line.split()[1]) for line in first[2:])
    print("    (sum of the net atomic charges: %.6f e)" % total)
    print()

    # 4. stride of the merged trajectory, by position in the file
    src = os.path.join(OUT, "traj_merged_stride1.xyz")
    every2 = os.path.join(OUT, "traj_merged_every2nd.xyz")
    md.stride_xyz(src, every2, 2)
    s = frames(every2)
    print("stride_xyz %s, size 2 -> %s" % (src, every2))
    print(
        "  frames kept (every 2nd of %d): %s (%d frames)"
        % (len(frames(src).steps), step_list(s.steps), len(s.steps))
    )


if __name__ == "__main__":
    main()
