"""Compressed outputs: `varnokel-md stride SLICE OUT 1 --compress FORMAT --level N` as a whole process
against the format's own threaded tool compressing the same plain slice into a file on the same file
system (`zstd -T2 -3`, `pigz -p 2 -6`), alternately, the median of the per-round ratios, each
process's peak resident set beside it (wait4), and the sizes written. run.py runs this group
(skipped with --no-compressed-outputs, run alone with --only "compressed outputs")."""

from __future__ import annotations

import functools
import os
import shutil
import statistics
import subprocess
import sys
import time
from typing import Sequence

MiB = 1 << 20

# name, the stride's options, the tool's command (the slice is appended), the target ratio
CASES = [
    ("stride 1 --compress zstd --level 3", ["--compress", "zstd", "--level", "3"], ".zst",
     ["zstd", "-q", "-T2", "-3", "-c"], 1.0),
    ("stride 1 --compress gzip --level 6", ["--compress", "gzip", "--level", "6"], ".gz",
     ["pigz", "-p", "2", "-6", "-c"], 1.0),
]


def timed(argv: Sequence[str], stdout_path: str | None = None) -> tuple[float, float]:
    """Seconds and peak resident set (MiB) of one process."""
    out = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    try:
        t = time.perf_counter()
        p = subprocess.Popen(list(argv), stdout=out)
        _, status, usage = os.wait4(p.pid, 0)
        seconds = time.perf_counter() - t
        p.returncode = os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status
    finally:
        if stdout_path:
            out.close()  # type: ignore[union-attr]
    if p.returncode != 0:
        raise subprocess.CalledProcessError(p.returncode, list(argv))
    return seconds, usage.ru_maxrss / 1024.0


def run_group(slice_path: str, out_dir: str, repeat: int, rounds: bool) -> int:
    """Prints the table; returns how many targets were missed."""
    print()
    print("compressed outputs: the command on the %.0f MiB plain slice against the tool compressing it;"
          % (os.path.getsize(slice_path) / MiB))
    print("ratio: median of the per-round ratios; peak: resident set high-water mark of each process")
    print()
    fmt = "%-36s %9s %9s %7s %7s %6s %9s %9s %9s %9s"
    print(fmt % ("case", "median s", "tool s", "ratio", "target", "holds", "peak MiB", "tool MiB", "MiB out",
                 "tool out"))
    missed = 0
    for name, options, ext, tool, target in CASES:
        if shutil.which(tool[0]) is None:
            print("%-36s skipped: %s is not installed" % (name, tool[0]))
            continue
        ours = os.path.join(out_dir, "stride" + ext)
        theirs = os.path.join(out_dir, "tool" + ext)
        command = [sys.executable, "-m", "varnokel_md", "stride", slice_path, ours, "1", "--force"] + options
        runners = [functools.partial(timed, command), functools.partial(timed, tool + [slice_path], theirs)]
        for run in runners:  # an untimed round
            run()
        times: list[list[tuple[float, float]]] = [[], []]
        for r in range(repeat):
            for k in range(2):
                j = (k + r) % 2
                times[j].append(runners[j]())
        sizes = os.path.getsize(ours) / MiB, os.path.getsize(theirs) / MiB
        for p in (ours, theirs):
            os.remove(p)
        ratio = statistics.median(a[0] / b[0] for a, b in zip(*times))
        holds = ratio <= target
        missed += not holds
        print(fmt % (name, "%.3f" % statistics.median(t for t, _ in times[0]),
                     "%.3f" % statistics.median(t for t, _ in times[1]), "%.2f" % ratio, "<=%.2f" % target,
                     "yes" if holds else "no", "%.1f" % max(m for _, m in times[0]),
                     "%.1f" % max(m for _, m in times[1]), "%.1f" % sizes[0], "%.1f" % sizes[1]), flush=True)
        if rounds:
            for who, ts in zip(("call", tool[0]), times):
                print("    %-5s %s" % (who, " ".join("%.3f" % t for t, _ in ts)), flush=True)
    return missed
