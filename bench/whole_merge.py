"""The whole `varnokel-md merge` as a process, against `cat` of its inputs and against the four
extension calls in one process; run.py runs it as its "whole merge" group (--no-whole-merge skips it).

Three commands, each a whole process (or processes), on the runs of generate.py:

  A  varnokel-md merge run1 .. run4 -o OUT --data traj.xyz --mulliken mulliken.dat --nac --force -q
     (the console script beside the interpreter, or `python -m varnokel_md` without one)
  B  `cat FILE > OUT/FILE` for every one of the twelve files A reads, one process per file, the
     seconds summed
  C  one Python process that imports the extension and calls merge_main_output, merge_datafile,
     merge_mullfile as read and merge_mullfile with convert_to_nac one after another

The group runs twice: with every output on the inputs' own file system, where GNU cat copies
inside the kernel (copy_file_range), and on tmpfs (/dev/shm, when it has room), where it cannot
and copies through user space. Which one cat did is found by tracing it once (strace) and printed
beside the figures.

Every round runs A, B, C in that order, each after its own outputs are removed and the dirty pages
of the one before are written back (os.sync, untimed), so that no command pays for the writeback of
another. One untimed round comes first; the figures are medians over the timed rounds. After the
untimed round and after the last round, every file of A is compared with `cmp` to the same file of
C; a difference stops the benchmark, since the figures would then compare different work.

Peak memory: the peak resident set of each process (the largest of B's), by GNU time in untimed
runs, for the full inputs and for a tenth of them (largest of three runs each).

Breakdown (--no-breakdown skips it): start-up processes (`python -c pass`, the imports, the command's
`--version`), and, timed inside one process, the engine's main output merge, trajectory merge and
Mulliken merge (both outputs) each alone, the package's merge() in that process, and each of the
four extension calls alone.
"""

from __future__ import annotations

import functools
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any, Callable, Optional, Sequence

MiB = 1 << 20
KINDS = ("varnokel.out", "traj.xyz", "mulliken.dat")
# the files merge writes and the names the four calls write them under
OUTPUTS = ("varnokel.out", "md_table.dat", "traj.xyz", "mulliken.dat", "mulliken_nac.dat")
TARGET_CAT = 0.8
TARGET_CALLS = 0.7

CALLS = r"""
import os, sys
import _varnokel_tools_cpp_extension_md as md
out = sys.argv[1]
runs = sys.argv[2:]
o = lambda name: os.path.join(out, name)
last = md.merge_main_output(runs, False, "varnokel.out", False, 1, o("varnokel.out"), True, o("md_table.dat"), True)
md.merge_datafile(runs, False, last, "traj.xyz", o("traj.xyz"), 1, False)
md.merge_mullfile(runs, False, last, "mulliken.dat", o("mulliken.dat"), 1, False, False)
md.merge_mullfile(runs, False, last, "mulliken.dat", o("mulliken_nac.dat"), 1, True, False)
"""

BREAKDOWN = r"""
import json, os, shutil, sys, time
import _varnokel_tools_cpp_extension_md as md
import varnokel_md
from varnokel_md import _engine
out = sys.argv[1]
runs = sys.argv[2:]
o = lambda name: os.path.join(out, name)
fs = os.fsencode
inputs = lambda kind: [fs(os.path.join(r, kind)) for r in runs]
seconds = {}

def timed(name, call):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    os.sync()  # the writeback of the step before is not this step's
    t = time.perf_counter()
    result = call()
    seconds[name] = time.perf_counter() - t
    return result

figures = timed("engine: main output and table alone",
                lambda: _engine.merge_main(inputs("varnokel.out"), merged=fs(o("varnokel.out")),
                                           table=fs(o("md_table.dat"))))
L = [f.last_step_no for f in figures]
timed("engine: traj.xyz alone",
      lambda: _engine.merge_frames(inputs("traj.xyz"), last_step_nos=L, output=fs(o("traj.xyz"))))
timed("engine: mulliken.dat, both outputs, alone",
      lambda: _engine.merge_frames(inputs("mulliken.dat"), last_step_nos=L, output=fs(o("mulliken.dat")),
                                   nac_output=fs(o("mulliken_nac.dat")), mulliken=True))
timed("varnokel_md.merge() in this process",
      lambda: varnokel_md.merge(runs, o("merged"), data="traj.xyz", mulliken="mulliken.dat", nac=True))
last = timed("ext: merge_main_output", lambda: md.merge_main_output(
    runs, False, "varnokel.out", False, 1, o("varnokel.out"), True, o("md_table.dat"), True))
timed("ext: merge_datafile", lambda: md.merge_datafile(runs, False, last, "traj.xyz", o("traj.xyz"), 1, False))
timed("ext: merge_mullfile as read",
      lambda: md.merge_mullfile(runs, False, last, "mulliken.dat", o("mulliken.dat"), 1, False, False))
timed("ext: merge_mullfile converted",
      lambda: md.merge_mullfile(runs, False, last, "mulliken.dat", o("mulliken_nac.dat"), 1, True, False))
shutil.rmtree(out, ignore_errors=True)
print(json.dumps(seconds))
"""


def _open_out(stdout: str | None) -> Any:
    return open(stdout, "wb") if stdout is not None else subprocess.DEVNULL


def seconds_of(argv: Sequence[str], cwd: str | None = None, stdout: str | None = None) -> float:
    """Wall seconds of one process; CalledProcessError when it fails."""
    out = _open_out(stdout)
    try:
        t = time.perf_counter()
        subprocess.run(list(argv), cwd=cwd, stdout=out, check=True)
        return time.perf_counter() - t
    finally:
        if stdout is not None:
            out.close()


@functools.lru_cache(maxsize=None)
def gnu_time() -> str | None:
    """GNU time, when there is one that reports the peak resident set (-f %M)."""
    tool = shutil.which("time")
    if tool is None:
        return None
    r = subprocess.run([tool, "-f", "%M", "-o", os.devnull, "true"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return tool if r.returncode == 0 else None


def peak_of(argv: Sequence[str], cwd: str | None = None, stdout: str | None = None) -> float:
    """Peak resident set of one process in MiB. Measured by GNU time, a small process, since the
    ru_maxrss of a child forked from here starts at this process's own resident set (fork copies
    its high-water mark, exec keeps it); without GNU time, that figure, through wait4."""
    out = _open_out(stdout)
    try:
        tool = gnu_time()
        if tool is not None:
            with tempfile.NamedTemporaryFile("r") as report:
                subprocess.run([tool, "-f", "%M", "-o", report.name] + list(argv), cwd=cwd, stdout=out, check=True)
                return int(report.read().split()[-1]) / 1024.0  # kB
        p = subprocess.Popen(list(argv), cwd=cwd, stdout=out)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)
        if p.returncode != 0:
            raise subprocess.CalledProcessError(p.returncode, list(argv))
        return usage.ru_maxrss / 1024.0  # kB on Linux
    finally:
        if stdout is not None:
            out.close()


Runner = Callable[[Sequence[str], Optional[str], Optional[str]], float]


def merge_command() -> list[str]:
    script = os.path.join(os.path.dirname(sys.executable), "varnokel-md")
    if os.access(script, os.X_OK):
        return [script]
    return [sys.executable, "-m", "varnokel_md"]


class Group:
    """The three commands on one set of runs, each run by a Runner (seconds_of or peak_of)."""

    def __init__(self, folder: str, runs: Sequence[str], out_dir: str) -> None:
        self.folder = folder
        self.runs = list(runs)
        self.inputs = [os.path.join(folder, r, k) for r in self.runs for k in KINDS]
        self.merge_dir = os.path.join(out_dir, "merge")
        self.calls_dir = os.path.join(out_dir, "calls")
        self.cat_dir = os.path.join(out_dir, "cat")
        self.cat = shutil.which("cat") or "cat"

    def mib_in(self) -> float:
        return sum(os.path.getsize(p) for p in self.inputs) / MiB

    @staticmethod
    def _fresh(folder: str) -> None:
        # the outputs of the round before go first, and their dirty pages are written back,
        # so that no command pays for another's
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        os.sync()

    def merge(self, run: Runner) -> float:
        self._fresh(self.merge_dir)
        argv = merge_command() + ["merge"] + self.runs + ["-o", self.merge_dir, "--data", "traj.xyz",
                                                        "--mulliken", "mulliken.dat", "--nac", "--force", "-q"]
        return run(argv, self.folder, None)

    def cat_each(self, run: Runner) -> list[tuple[str, float]]:
        """(kind, figure) of `cat FILE > out` for every input, each into an output of its own."""
        self._fresh(self.cat_dir)
        result = []
        for path in self.inputs:
            kind = os.path.basename(path)
            out = os.path.join(self.cat_dir, os.path.basename(os.path.dirname(path)) + "_" + kind)
            result.append((kind, run([self.cat, path], None, out)))
        shutil.rmtree(self.cat_dir, ignore_errors=True)  # untimed; keeps a tmpfs from filling
        return result

    def calls(self, run: Runner) -> float:
        self._fresh(self.calls_dir)
        return run([sys.executable, "-c", CALLS, self.calls_dir] + self.runs, self.folder, None)

    def peaks(self, rounds: int) -> list[float]:
        """The largest peak MiB of A, B (its largest cat) and C over the rounds."""
        result = [0.0, 0.0, 0.0]
        for _ in range(rounds):
            now = [self.merge(peak_of), max(v for _, v in self.cat_each(peak_of)), self.calls(peak_of)]
            result = [max(a, b) for a, b in zip(result, now)]
        return result

    def check_identical(self) -> None:
        """cmp of every file of the merge against the same file of the four calls."""
        for name in OUTPUTS:
            a, b = os.path.join(self.merge_dir, name), os.path.join(self.calls_dir, name)
            r = subprocess.run(["cmp", a, b], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if r.returncode != 0:
                raise SystemExit("whole merge: %s differs from the four calls' %s: %s" % (a, name, r.stdout.strip()))

    def clean(self) -> None:
        for d in (self.merge_dir, self.calls_dir, self.cat_dir):
            shutil.rmtree(d, ignore_errors=True)


def breakdown(group: Group, repeat: int, out_dir: str) -> list[tuple[str, list[float]]]:
    """(what, seconds of every timed round) of the start-up processes and of the steps inside
    one process."""
    py = sys.executable
    starts: list[tuple[str, list[str]]] = [
        ("process: python -c pass", [py, "-c", "pass"]),
        ("process: import the extension", [py, "-c", "import _varnokel_tools_cpp_extension_md"]),
        ("process: import varnokel_md", [py, "-c", "import varnokel_md"]),
        ("process: import varnokel_md.cli", [py, "-c", "import varnokel_md.cli"]),
        ("process: varnokel-md --version", merge_command() + ["--version"]),
    ]
    times: dict[str, list[float]] = {name: [] for name, _ in starts}
    scratch = os.path.join(out_dir, "steps")
    for r in range(repeat + 1):  # the first round untimed
        for name, argv in starts:
            s = seconds_of(argv)
            if r:
                times[name].append(s)
        p = subprocess.run([py, "-c", BREAKDOWN, scratch] + group.runs, cwd=group.folder, check=True,
                           stdout=subprocess.PIPE, text=True)
        if r:
            for name, s in json.loads(p.stdout.strip().splitlines()[-1]).items():
                times.setdefault(name, []).append(s)
    return list(times.items())


def cat_method(cat: str, src: str, out_dir: str) -> str:
    """How `cat src > out` copies into out_dir: in the kernel (copy_file_range) or through user
    space (read and write), by strace of one run; "unknown" without strace."""
    strace = shutil.which("strace")
    if strace is None:
        return "unknown (no strace)"
    out = os.path.join(out_dir, "cat-method.out")
    with tempfile.NamedTemporaryFile("r") as log, open(out, "wb") as f:
        r = subprocess.run([strace, "-f", "-e", "trace=copy_file_range,read,write", "-o", log.name, cat, src],
                           stdout=f, stderr=subprocess.DEVNULL)
        calls = log.read().splitlines()
    os.remove(out)
    if r.returncode != 0:
        return "unknown (strace failed)"
    copied, writes, refused = 0, 0, ""
    for c in calls:
        m = re.search(r"\b(copy_file_range|write)\((\d+), .*\)\s+=\s+(-?\d+)(?:\s+(E[A-Z]+))?", c)
        if m is None:
            continue
        if m.group(1) == "copy_file_range":
            if int(m.group(3)) > 0:
                copied += 1
            elif m.group(4):
                refused = m.group(4)
        elif m.group(2) == "1" and int(m.group(3)) > 0:
            writes += 1
    if copied and not writes:
        return "copy_file_range (in the kernel)"
    return "user-space copy (read/write, %d writes%s)" % (writes, ", copy_file_range: " + refused if refused else "")


def shm_room(need_bytes: float) -> str | None:
    """/dev/shm when it is a tmpfs with room for need_bytes, else None."""
    shm = "/dev/shm"
    try:
        st = os.statvfs(shm)
    except OSError:
        return None
    if st.f_bavail * st.f_frsize < need_bytes:
        return None
    return shm


def start_up() -> list[list[str]]:
    """The processes that are A's and C's start-up alone."""
    return [merge_command() + ["--version"], [sys.executable, "-c", "import _varnokel_tools_cpp_extension_md"]]


def run_group(folder: str, manifest: dict, out_dir: str, repeat: int, rounds: bool,
              tenth: Callable[[], tuple[str, dict]] | None, with_breakdown: bool,
              warm: Callable[[Sequence[str]], None]) -> int:
    """Measures and prints the group with its outputs on the inputs' file system and on tmpfs;
    returns the number of targets missed. `tenth` gives the folder and manifest of the
    tenth-size runs (None: no memory table); the memory and the breakdown are measured once, on
    the inputs' file system."""
    missed = run_place(folder, manifest, os.path.join(out_dir, "whole"), "the inputs' file system", repeat, rounds,
                       tenth, with_breakdown, warm)
    mib_in = sum(os.path.getsize(os.path.join(folder, r, k)) for r in manifest["runs"] for k in KINDS)
    # A's, B's and C's outputs at once, each about the inputs' size
    shm = shm_room(3.2 * mib_in)
    if shm is None:
        print()
        print("whole merge on tmpfs: skipped, /dev/shm lacks room for three copies of the inputs")
        return missed
    return missed + run_place(folder, manifest, tempfile.mkdtemp(prefix="varnokel-md-whole-", dir=shm), "tmpfs",
                              repeat, rounds, None, False, warm)


def run_place(folder: str, manifest: dict, out: str, place: str, repeat: int, rounds: bool,
              tenth: Callable[[], tuple[str, dict]] | None, with_breakdown: bool,
              warm: Callable[[Sequence[str]], None]) -> int:
    """The group with its outputs under out, on `place`."""
    group = Group(folder, manifest["runs"], out)
    warm(group.inputs)
    os.makedirs(out, exist_ok=True)
    method = cat_method(group.cat, group.inputs[0], out)
    secs: list[list[float]] = [[], [], []]
    per_kind: dict[str, list[float]] = {k: [] for k in KINDS}
    try:
        group.merge(seconds_of)  # the untimed round
        group.cat_each(seconds_of)
        group.calls(seconds_of)
        group.check_identical()
        for _ in range(repeat):
            secs[0].append(group.merge(seconds_of))
            cats = group.cat_each(seconds_of)
            secs[1].append(sum(v for _, v in cats))
            for k in KINDS:
                per_kind[k].append(sum(v for kind, v in cats if kind == k))
            secs[2].append(group.calls(seconds_of))
        group.check_identical()
        mib_in = group.mib_in()

        peaks: list[float] | None = None
        tenth_peaks: list[float] = []
        tenth_mib = 0.0
        floors: list[float] = []
        if tenth is not None:
            floors = [max(peak_of(argv, None, None) for _ in range(3)) for argv in start_up()]
            peaks = group.peaks(3)
            group.check_identical()
            tfolder, tmanifest = tenth()
            tgroup = Group(tfolder, tmanifest["runs"], out)
            warm(tgroup.inputs)
            tenth_peaks = tgroup.peaks(3)
            tgroup.check_identical()
            tenth_mib = tgroup.mib_in()
            tgroup.clean()

        steps = breakdown(group, repeat, out) if with_breakdown else []
    finally:
        group.clean()
        shutil.rmtree(out, ignore_errors=True)

    merge_s, cat_s, calls_s = (statistics.median(s) for s in secs)
    vs_cat = statistics.median(a / b for a, b in zip(secs[0], secs[1]))
    vs_calls = statistics.median(a / c for a, c in zip(secs[0], secs[2]))
    print()
    print("whole merge, outputs on %s (%s), cat: %s" % (place, out, method))
    print("A: `%s merge RUN... -o OUT --data traj.xyz --mulliken mulliken.dat --nac --force -q`"
          % " ".join(os.path.basename(a) for a in merge_command()))
    print("as a whole process, against B: `cat FILE > out` for each of its %d input files, one process each,"
          % len(group.inputs))
    print("the seconds summed, and C: the four extension calls one after another in one Python process;")
    print("A, B, C in turn, %d rounds after an untimed one, os.sync before each (untimed); ratio: median of"
          % repeat)
    print("the per-round ratios; A's files are byte-identical (cmp) to C's")
    print()
    fmt = "%-28s %7s %8s %8s %7s %7s %6s"
    print(fmt % ("case", "MiB in", "merge s", "ref s", "ratio", "target", "holds"))
    missed = 0
    for name, ref_s, ratio, target in (("whole merge vs cat (B)", cat_s, vs_cat, TARGET_CAT),
                                       ("whole merge vs 4 calls (C)", calls_s, vs_calls, TARGET_CALLS)):
        holds = ratio <= target
        missed += not holds
        print(fmt % (name, "%.0f" % mib_in, "%.3f" % merge_s, "%.3f" % ref_s, "%.2f" % ratio, "<=%.1f" % target,
                     "yes" if holds else "no"), flush=True)
    if rounds:
        for name, ts in zip(("A merge", "B cat", "C calls"), secs):
            print("    %-8s %s" % (name, " ".join("%.3f" % t for t in ts)))
    print("    B by kind (median s, 4 files each): %s"
          % ", ".join("%s %.3f" % (k, statistics.median(v)) for k, v in per_kind.items()))

    if peaks is not None:
        print()
        print("peak memory of the whole process (largest of 3; %s), full inputs (%.0f MiB) and a tenth (%.0f MiB)"
              % ("GNU time %M" if gnu_time() else "ru_maxrss through wait4, from this process's own at the fork",
                 mib_in, tenth_mib))
        fmt = "%-28s %9s %9s %9s"
        print(fmt % ("process", "full MiB", "1/10 MiB", "diff MiB"))
        for name, pf, pt in zip(("A varnokel-md merge", "B cat (largest)", "C four calls"), peaks, tenth_peaks):
            print(fmt % (name, "%.1f" % pf, "%.1f" % pt, "%.1f" % (round(pf - pt, 1) + 0.0)))
        print("  start-up alone, no input: %s" % ", ".join(
            "%s %.1f MiB" % (name, m) for name, m in zip(("`varnokel-md --version`", "`python -c \"import "
                                                        "_varnokel_tools_cpp_extension_md\"`"), floors)))

    if steps:
        print()
        print("where the time goes (median seconds; processes whole, the rest timed inside one process, os.sync")
        print("before each)")
        for name, ts in steps:
            print("  %-45s %7.3f%s" % (name, statistics.median(ts),
                                       "   " + " ".join("%.3f" % t for t in ts) if rounds else ""))
    return missed
