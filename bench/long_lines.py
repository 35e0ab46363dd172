"""Long lines: the peak memory and the speed of each command on inputs with one line of 300 MiB.

Four input sets, each the bundled runs (examples/runs) with:

  nul-tail        300 MiB of NUL bytes, without a line feed, at the end of run 3's main output,
                  trajectory and Mulliken file (what a crashed node leaves)
  main-line       one line of 300 MiB between two step blocks of run 2's main output
  body-line       one body line of 300 MiB in run 2's first frame of its trajectory (step 40,
                  which run 1 reported: the merge drops it, the restart check reads it)
  kept-body-line  one body line of 300 MiB in run 2's last frame (step 80, which run 3 repeats:
                  the merge keeps it, and the restart check keeps a copy of it while that copy
                  stays within its 64 MiB bound, given up once it passes it)

and on each the commands, every one a whole process:

  package       varnokel-md merge run1 run2 run3 -o OUT --data traj.xyz --mulliken mulliken.dat --nac
  main_output   the extension's merge_main_output (merged file and table)
  stride_xyz    the extension's stride_xyz, size 1, of the trajectory holding the long line
                (run 3's for nul-tail, run 2's for body-line)

(main_output on the main-line set and stride_xyz on the nul-tail and body-line sets: the commands
that read a long line.)

Each command runs once untimed, then --repeat times; the figures are the median seconds and the
largest peak resident set of the process (wait4's ru_maxrss, the whole process: interpreter,
module, buffers and threads). The speed is the input bytes of the files the command reads over
the seconds (MB = 10^6 bytes). The page cache holds the inputs (they are read once before), and
the dirty pages of the run before are written back, untimed, before each run.

Every output is checked against the same command on the same runs with a line of 7 bytes in place
of the long one: byte for byte that output with the 7 bytes made 300 MiB. A difference stops the
benchmark.

    python bench/long_lines.py [--size-mib 300] [--repeat 3] [--sets NAME,...] [--dir DIR] [--keep]
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Callable, Sequence

MiB = 1 << 20
HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, os.pardir, "examples", "runs")
RUNS = ("run1", "run2", "run3")
FILES = ("varnokel.out", "traj.xyz", "mulliken.dat")
TARGET_MIB = 160.0
TARGET_MBS = 300.0
SHORT = 7
# the commands that read the long line of each input set
CALLS = {"nul-tail": ("package", "main_output", "stride_xyz"), "main-line": ("package", "main_output"),
         "body-line": ("package", "stride_xyz"), "kept-body-line": ("package",)}
# the place of the long body line: after the nth line starting with "H " of run 2's trajectory
BODY_LINE = {"body-line": 4, "kept-body-line": -2}
# the outputs of an input set that must hold its long line (the frame that holds it is kept)
HOLDS_LINE = {("kept-body-line", "package"): "traj.xyz"}

CHILD = r"""
import json, os, sys
import _varnokel_tools_cpp_extension_md as md
args = json.loads(sys.argv[1])
o = lambda name: os.path.join(args["out"], name)
if args["call"] == "main_output":
    md.merge_main_output(args["runs"], False, "varnokel.out", False, 1, o("varnokel.out"), True, o("md_table.dat"),
                         True)
else:
    md.stride_xyz(args["traj"], o("traj.xyz"), 1)
"""


def edit(path: str, fn: Callable[[bytes], bytes]) -> None:
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(fn(data))


def append_long(path: str, byte: bytes, n: int, after: bytes = b"") -> None:
    """Appends n bytes `byte` (then `after`) to path, in blocks."""
    block = byte * MiB
    with open(path, "ab") as f:
        for _ in range(n // MiB):
            f.write(block)
        f.write(byte * (n % MiB))
        f.write(after)


def split_at_line(path: str, prefix: bytes, nth: int, inside: bool) -> tuple[bytes, bytes]:
    """The file's bytes before and after the place of the long line: after line nth starting
    with prefix (inside: at the end of that line, before its line feed)."""
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\n")
    hits = [i for i, ln in enumerate(lines) if ln.startswith(prefix)]
    k = hits[nth]
    cut = sum(len(ln) + 1 for ln in lines[:k + 1]) - (1 if inside else 0)
    return data[:cut], data[cut:]


def make_set(root: str, name: str, n: int) -> tuple[list[str], str, bytes]:
    """The runs of input set `name` with the long part n bytes long; the trajectory stride_xyz
    reads; the byte of the long part."""
    folder = os.path.join(root, name)
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(EXAMPLES, folder)
    runs = [os.path.join(folder, r) for r in RUNS]
    if name == "nul-tail":
        for kind in FILES:
            append_long(os.path.join(runs[2], kind), b"\0", n)
        return runs, os.path.join(runs[2], "traj.xyz"), b"\0"
    if name == "main-line":
        path = os.path.join(runs[1], "varnokel.out")
        head, tail = split_at_line(path, b"   Total MD Energy", 3, False)
        with open(path, "wb") as f:
            f.write(head)
        append_long(path, b"x", n, b"\n" + tail)
        return runs, os.path.join(runs[2], "traj.xyz"), b"x"
    path = os.path.join(runs[1], "traj.xyz")
    head, tail = split_at_line(path, b"H ", BODY_LINE[name], True)
    with open(path, "wb") as f:
        f.write(head + b" ")
    append_long(path, b"b", n, tail)
    return runs, path, b"b"


def command(call: str, runs: Sequence[str], traj: str, out: str) -> tuple[list[str], list[str]]:
    """The argv of a command and the input files it reads."""
    if call == "package":
        argv = [sys.executable, "-m", "varnokel_md", "merge", *runs, "-o", out, "--data", "traj.xyz",
                "--mulliken", "mulliken.dat", "--nac", "--force", "-q"]
        return argv, [os.path.join(r, f) for r in runs for f in FILES]
    args = json.dumps({"call": call, "runs": list(runs), "traj": traj, "out": out})
    inputs = [os.path.join(r, "varnokel.out") for r in runs] if call == "main_output" else [traj]
    return [sys.executable, "-c", CHILD, args], inputs


def timed(argv: Sequence[str]) -> tuple[float, float]:
    """Seconds and peak resident set (MiB) of one process."""
    t = time.perf_counter()
    p = subprocess.Popen(list(argv), stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    seconds = time.perf_counter() - t
    if status != 0:
        raise subprocess.CalledProcessError(status, list(argv))
    return seconds, usage.ru_maxrss / 1024.0


def warm(paths: Sequence[str]) -> None:
    buf = bytearray(16 * MiB)
    for p in paths:
        with open(p, "rb", buffering=0) as f:
            while f.readinto(buf):
                pass


def digest(path: str) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(16 * MiB), b""):
            h.update(block)
    return h.hexdigest()


def expanded_digest(path: str, byte: bytes, n: int) -> str:
    """The digest of the file at path with each run of SHORT bytes `byte` made n bytes long."""
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(byte * SHORT)
    h = hashlib.sha256()
    block = byte * MiB
    for k, part in enumerate(parts):
        if k:
            for _ in range(n // MiB):
                h.update(block)
            h.update(byte * (n % MiB))
        h.update(part)
    return h.hexdigest()


def outputs(out: str) -> dict[str, str]:
    return {f: os.path.join(out, f) for f in sorted(os.listdir(out)) if f != "varnokel_md_record.json"}


def main(argv: Sequence[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size-mib", type=float, default=300.0, help="length of the long line (default 300)")
    ap.add_argument("--repeat", type=int, default=3, help="timed runs of each command (default 3)")
    ap.add_argument("--sets", default=",".join(CALLS),
                    help="the input sets to run, comma-separated (default: %s)" % ",".join(CALLS))
    ap.add_argument("--dir", help="where the inputs and outputs go (default: a temporary folder)")
    ap.add_argument("--keep", action="store_true", help="keep the inputs and outputs")
    a = ap.parse_args(argv)
    sets = a.sets.split(",")
    for name in sets:
        if name not in CALLS:
            ap.error("unknown input set %r (known: %s)" % (name, ", ".join(CALLS)))
    n = int(a.size_mib * MiB)
    root = a.dir or tempfile.mkdtemp(prefix="md-long-lines-")
    os.makedirs(root, exist_ok=True)
    missed = 0
    print("long lines: one line of %.0f MiB; median of %d runs, the largest peak resident set of the whole process"
          % (a.size_mib, a.repeat))
    print("%-14s %-12s %10s %9s %10s %10s  %s" % ("input", "command", "input MB", "seconds", "MB/s", "peak MiB",
                                                  "targets (<= %.0f MiB, >= %.0f MB/s)" % (TARGET_MIB, TARGET_MBS)))
    try:
        for name in sets:
            short_runs, short_traj, byte = make_set(os.path.join(root, "short"), name, SHORT)
            long_runs, long_traj, _ = make_set(root, name, n)
            for call in CALLS[name]:
                ref = os.path.join(root, "out-short")
                out = os.path.join(root, "out")
                for o in (ref, out):
                    shutil.rmtree(o, ignore_errors=True)
                    os.makedirs(o)
                subprocess.run(command(call, short_runs, short_traj, ref)[0], check=True, stdout=subprocess.DEVNULL)
                holder = HOLDS_LINE.get((name, call))
                if holder:
                    with open(os.path.join(ref, holder), "rb") as f:
                        if byte * SHORT not in f.read():
                            print("%s %s: the frame of the long line is not in %s" % (name, call, holder))
                            return 2
                argv, inputs = command(call, long_runs, long_traj, out)
                warm(inputs)
                size = sum(os.path.getsize(p) for p in inputs)
                seconds: list[float] = []
                peak = 0.0
                for k in range(a.repeat + 1):
                    shutil.rmtree(out)
                    os.makedirs(out)
                    os.sync()
                    s, rss = timed(argv)
                    if k:
                        seconds.append(s)
                    peak = max(peak, rss)
                want = outputs(ref)
                got = outputs(out)
                if sorted(got) != sorted(want):
                    print("%s %s: outputs %s, expected %s" % (name, call, sorted(got), sorted(want)))
                    return 2
                for kind in want:
                    if digest(got[kind]) != expanded_digest(want[kind], byte, n):
                        print("%s %s: %s differs from the short-line output with the line made long"
                              % (name, call, kind))
                        return 2
                med = statistics.median(seconds)
                mbs = size / 1e6 / med
                ok = peak <= TARGET_MIB and mbs >= TARGET_MBS
                missed += not ok
                print("%-14s %-12s %10.0f %9.3f %10.0f %10.1f  %s" % (name, call, size / 1e6, med, mbs, peak,
                                                                      "ok" if ok else "MISSED"), flush=True)
                for o in (ref, out):
                    shutil.rmtree(o, ignore_errors=True)
            for r in (long_runs, short_runs):
                shutil.rmtree(os.path.dirname(r[0]), ignore_errors=True)
    finally:
        if not a.keep and not a.dir:
            shutil.rmtree(root, ignore_errors=True)
    print("outputs: byte for byte those of the short-line inputs with the line made long")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
