"""`varnokel-md merge --update` after one new run, against merging that run alone.

    python bench/update.py [--size MiB] [--runs N] [--dir DIR] [--repeat N]

A chain of --runs runs from generate.py (default ten; --size MiB in all; a run has at least 25
steps, about 0.6 MiB). Two commands, each a whole process:

  U  varnokel-md merge run1 .. runN -o UPDATED ... --update, on the record and outputs of a merge
     of run1 .. runN-1 (put back before each round, untimed: the outputs cut back to the merge's
     sizes and times, the record's files copied)
  S  varnokel-md merge runN -o SINGLE ... --force: the same command on a chain of that one run

both with --data traj.xyz --mulliken mulliken.dat --nac -q; U, S in turn, five rounds after an
untimed one, os.sync before each (untimed); the ratio is the median of the per-round ratios. The
update's outputs are checked against a full merge of the runs (cmp) after the last round.
Target: U at most 1.2x S, however many runs the chain has (`--runs 1000 --size 600`: a long
simulation kept current).
"""

from __future__ import annotations

import argparse
import filecmp
import json
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import generate  # noqa: E402
from varnokel_md import _record  # noqa: E402
from whole_merge import merge_command, peak_of, seconds_of  # noqa: E402

TARGET = 1.2
RUNS = 10
OUTPUTS = ("varnokel.out", "md_table.dat", "traj.xyz", "mulliken.dat", "mulliken_nac.dat")
OPTIONS = ["--data", "traj.xyz", "--mulliken", "mulliken.dat", "--nac", "-q"]


def ensure_runs(folder: str, size: float, runs: int) -> list[str]:
    manifest = os.path.join(folder, "manifest.json")
    try:
        with open(manifest) as f:
            m = json.load(f)
        fresh = m["size_mib"] == size and len(m["runs"]) == runs
    except (OSError, ValueError, KeyError):
        fresh = False
    if not fresh:
        print("generating %s (%g MiB in %d runs) ..." % (folder, size, runs), flush=True)
        shutil.rmtree(folder, ignore_errors=True)
        generate.generate(size, folder, 0.1, runs)
    return ["run%d" % (i + 1) for i in range(runs)]


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size", type=float, default=1024, help="MiB of the runs' files (default 1024)")
    ap.add_argument("--runs", type=int, default=RUNS, help="runs in the chain (default %d)" % RUNS)
    ap.add_argument("--dir", default=os.path.join(tempfile.gettempdir(), "varnokel-md-bench-update"))
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--check", action="store_true", help="exit with status 1 when the target is missed")
    args = ap.parse_args(argv)
    runs_dir = os.path.join(args.dir, "runs-%d" % args.runs)
    runs = ensure_runs(runs_dir, args.size, args.runs)
    merge = merge_command() + ["merge"]
    saved, updated, single, full = (os.path.join(args.dir, n) for n in ("saved", "updated", "single", "full"))
    for d in (saved, updated, single, full):
        shutil.rmtree(d, ignore_errors=True)
    seconds_of(merge + runs[:-1] + ["-o", saved] + OPTIONS, cwd=runs_dir)

    def put_back() -> None:
        # The outputs cut back to their saved sizes and times, the rest copied: a copy of the whole
        # gigabyte before each round would leave the disk busy writing it while the commands run.
        # An update of this chain only appends to the outputs (the update refuses, and the check
        # after the last round fails, where that is not so).
        if not os.path.isdir(updated):
            shutil.copytree(saved, updated)  # copy2 keeps the modification times the record checks
            return
        names = set(os.listdir(saved))
        for name in os.listdir(updated):
            if name not in names:
                path = os.path.join(updated, name)
                shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
        for name in names:
            src, dst = os.path.join(saved, name), os.path.join(updated, name)
            st = os.stat(src)
            if name in OUTPUTS and os.path.isfile(dst) and os.path.getsize(dst) >= st.st_size:
                os.truncate(dst, st.st_size)
                os.utime(dst, ns=(st.st_atime_ns, st.st_mtime_ns))
            else:
                shutil.copy2(src, dst)

    def update() -> float:
        return seconds_of(merge + runs + ["-o", updated, "--update"] + OPTIONS, cwd=runs_dir)

    def alone() -> float:
        return seconds_of(merge + runs[-1:] + ["-o", single, "--force"] + OPTIONS, cwd=runs_dir)

    ratios, u_s, s_s = [], [], []
    for round_no in range(args.repeat + 1):
        put_back()
        os.sync()
        u = update()
        os.sync()
        s = alone()
        if round_no:
            u_s.append(u)
            s_s.append(s)
            ratios.append(u / s)
    seconds_of(merge + runs + ["-o", full] + OPTIONS, cwd=runs_dir)
    for name in OUTPUTS:
        if not filecmp.cmp(os.path.join(updated, name), os.path.join(full, name), shallow=False):
            print("update: %s differs from the full merge's" % name, file=sys.stderr)
            return 2
    got, want = (_record.load(d) for d in (updated, full))
    if got is None or want is None or [r.to_dict() for r in got.runs] != [r.to_dict() for r in want.runs]:
        print("update: its record's runs differ from the full merge's", file=sys.stderr)
        return 2
    put_back()
    peak_u = peak_of(merge + runs + ["-o", updated, "--update"] + OPTIONS, cwd=runs_dir)
    peak_s = peak_of(merge + runs[-1:] + ["-o", single, "--force"] + OPTIONS, cwd=runs_dir)
    new_mib = sum(os.path.getsize(os.path.join(runs_dir, runs[-1], k))
                  for k in ("varnokel.out", "traj.xyz", "mulliken.dat")) / (1 << 20)
    ratio = statistics.median(ratios)
    print("update after one new run (%d runs, the new one %.1f MiB), whole processes, median of %d rounds"
          % (len(runs), new_mib, args.repeat))
    print("load average: %.2f %.2f %.2f (%d CPUs)" % (os.getloadavg() + (os.cpu_count() or 1,)))
    print("%-34s %8s %8s %7s %7s %6s" % ("case", "U s", "S s", "ratio", "target", "holds"))
    print("%-34s %8.3f %8.3f %7.2f %7s %6s" % ("update vs the run merged alone", statistics.median(u_s),
                                              statistics.median(s_s), ratio, "<=%.1f" % TARGET,
                                              "yes" if ratio <= TARGET else "no"))
    print("peak memory: update %.1f MiB, the run alone %.1f MiB" % (peak_u, peak_s))
    print("the update's outputs are byte-identical to a full merge of the %d runs, its record's runs equal"
          % len(runs))
    return 1 if args.check and ratio > TARGET else 0


if __name__ == "__main__":
    sys.exit(main())
