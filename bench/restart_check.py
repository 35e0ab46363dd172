"""What the restart check costs: the whole `varnokel-md merge` with the check against the same
merge with --no-check.

    python bench/restart_check.py [--size MiB] [--runs N] [--dir DIR] [--repeat N] [--check]

The runs of generate.py (--size MiB in all, --runs runs, each restarting at the last step of the
one before). Two commands, each a whole process, on the same inputs:

  C  varnokel-md merge RUNS -o OUT --data traj.xyz --mulliken mulliken.dat --nac --force -q
  N  the same with --no-check

C, N in turn, --repeat rounds after an untimed one, os.sync before each (untimed); the ratio is
the median of the per-round ratios C / N. After the last round every output of C is compared with
N's (cmp): the check must not change a byte. Target: C at most 1.05x N.
"""

from __future__ import annotations

import argparse
import filecmp
import os
import resource
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import generate  # noqa: E402
from whole_merge import merge_command, peak_of, seconds_of  # noqa: E402

TARGET = 1.05
OUTPUTS = ("varnokel.out", "md_table.dat", "traj.xyz", "mulliken.dat", "mulliken_nac.dat")
OPTIONS = ["--data", "traj.xyz", "--mulliken", "mulliken.dat", "--nac", "--force", "-q"]


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size", type=float, default=512, help="MiB of the runs' files (default 512)")
    ap.add_argument("--runs", type=int, default=4, help="runs in the chain (default 4)")
    ap.add_argument("--dir", default=os.path.join(tempfile.gettempdir(), "varnokel-md-bench-check"))
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--check", action="store_true", help="exit with status 1 when the target is missed")
    args = ap.parse_args(argv)
    args.dir = os.path.abspath(args.dir)
    runs_dir = os.path.join(args.dir, "runs-%g-%d" % (args.size, args.runs))
    if not os.path.exists(os.path.join(runs_dir, "manifest.json")):
        print("generating %s (%g MiB in %d runs) ..." % (runs_dir, args.size, args.runs), flush=True)
        generate.generate(args.size, runs_dir, 0.1, args.runs)
    runs = ["run%d" % (i + 1) for i in range(args.runs)]
    merge = merge_command() + ["merge"] + runs
    checked, unchecked = (os.path.join(args.dir, n) for n in ("checked", "unchecked"))

    cpu: dict[str, list[float]] = {"C": [], "N": []}

    def timed(what: str, argv: list[str]) -> float:
        # the child's CPU time (user + system) beside the wall clock: a shared machine's load
        # moves the wall clock far more than the work
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        wall = seconds_of(argv, cwd=runs_dir)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu[what].append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
        return wall

    def with_check() -> float:
        return timed("C", merge + ["-o", checked] + OPTIONS)

    def without() -> float:
        return timed("N", merge + ["-o", unchecked, "--no-check"] + OPTIONS)

    ratios, c_s, n_s = [], [], []
    for round_no in range(args.repeat + 1):
        os.sync()
        c = with_check()
        os.sync()
        n = without()
        if round_no:
            c_s.append(c)
            n_s.append(n)
            ratios.append(c / n)
    cpu_ratios = [c / n for c, n in zip(cpu["C"][1:], cpu["N"][1:])]
    for name in OUTPUTS:
        if not filecmp.cmp(os.path.join(checked, name), os.path.join(unchecked, name), shallow=False):
            print("check: %s differs from the merge without the check" % name, file=sys.stderr)
            return 2
    peak_c = peak_of(merge + ["-o", checked] + OPTIONS, cwd=runs_dir)
    peak_n = peak_of(merge + ["-o", unchecked, "--no-check"] + OPTIONS, cwd=runs_dir)
    mib = sum(os.path.getsize(os.path.join(runs_dir, r, k)) for r in runs
              for k in ("varnokel.out", "traj.xyz", "mulliken.dat")) / (1 << 20)
    ratio = statistics.median(ratios)
    print("restart check, whole merge of %d runs (%.0f MiB), whole processes, median of %d rounds"
          % (args.runs, mib, args.repeat))
    print("%-34s %8s %8s %7s %7s %6s" % ("case", "C s", "N s", "ratio", "target", "holds"))
    print("%-34s %8.3f %8.3f %7.3f %7s %6s" % ("check vs --no-check", statistics.median(c_s),
                                              statistics.median(n_s), ratio, "<=%.2f" % TARGET,
                                              "yes" if ratio <= TARGET else "no"))
    print("per-round ratios: " + ", ".join("%.3f" % r for r in ratios))
    print("CPU time (user + system): C %.3f s, N %.3f s, median per-round ratio %.3f (%s)"
          % (statistics.median(cpu["C"][1:]), statistics.median(cpu["N"][1:]), statistics.median(cpu_ratios),
             ", ".join("%.3f" % r for r in cpu_ratios)))
    print("peak memory: with the check %.1f MiB, without %.1f MiB" % (peak_c, peak_n))
    print("the outputs are byte-identical with and without the check")
    for d in (checked, unchecked):
        shutil.rmtree(d, ignore_errors=True)
    return 1 if args.check and ratio > TARGET else 0


if __name__ == "__main__":
    sys.exit(main())
