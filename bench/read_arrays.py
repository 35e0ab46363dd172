"""Time read_trajectory against `cat`, chemfiles, MDAnalysis and ASE, and measure its peak memory.

    python bench/read_arrays.py [--dir DIR] [--size MiB] [--repeat N] [--threads N]
                                [--chemfiles-slice MiB] [--mdanalysis-slice MiB] [--ase-slice MiB]

The trajectory is generate.py's big.xyz (3000-atom frames) of --size MiB (default 1024) in DIR
(made when missing), and beside it the same compressed with `zstd -3` and, for the slower peers,
slices of its first frames. The page cache is warmed first. Each round runs every case once, in
turn (alternating), after one untimed round; the table shows the median of --repeat rounds
(default 5). Into an array of positions (frames, atoms, 3):

- read_trajectory(big.xyz) in this process, against `cat big.xyz > /dev/null`;
- read_trajectory(big.xyz.zst), against `zstd -dc big.xyz.zst > /dev/null`;
- chemfiles, MDAnalysis and ASE (`ase.io.read(path, ":")`) on their slices, each timed with
  read_trajectory of the same slice, and scaled by size to the whole file.

Peak memory: read_trajectory and iter_trajectory (pieces of 100 frames) each once in a fresh
child process, which reads its resident set high-water mark before and after the call; the growth
is set against the arrays it holds (the whole read's, or one piece's).
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import generate  # noqa: E402

MiB = 1 << 20


def ensure_inputs(folder: str, size: float) -> str:
    big = os.path.join(folder, "big.xyz")
    if not os.path.exists(big) or abs(os.path.getsize(big) - size * MiB) > 0.01 * size * MiB:
        generate.generate(4, folder, size)
    return big


def slice_of(big: str, mib: float) -> str:
    """The first frames of big, about mib MiB, cut at a frame's end."""
    path = "%s.%gM.xyz" % (big[:-4], mib)
    if os.path.exists(path):
        return path
    with open(big, "rb") as f:
        nat = int(f.readline())
        f.seek(0)
        frame = 0
        while True:
            f.readline()
            f.readline()
            for _ in range(nat):
                f.readline()
            frame = f.tell()
            if frame >= mib * MiB:
                break
        f.seek(0)
        data = f.read(frame)
    with open(path, "wb") as out:
        out.write(data)
    return path


def zstd_of(big: str) -> str | None:
    if shutil.which("zstd") is None:
        return None
    path = big + ".zst"
    if not os.path.exists(path) or os.path.getmtime(path) < os.path.getmtime(big):
        subprocess.run(["zstd", "-q", "-f", "-3", "-T2", big, "-o", path], check=True)
    return path


def warm(*paths: str) -> None:
    for p in paths:
        with open(p, "rb") as f:
            while f.read(16 * MiB):
                pass


def timed(fn) -> float:
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def shell(cmd: str):
    return lambda: subprocess.run(cmd, shell=True, check=True)


def ours(path: str, threads: int | None):
    import varnokel_md

    def run():
        t = varnokel_md.read_trajectory(path, threads=threads)
        assert t.positions.shape[0] > 0
    return run


def chemfiles_reader(path: str):
    import chemfiles
    import numpy as np

    def run():
        with chemfiles.Trajectory(path) as t:
            frames = [np.array(t.read_step(i).positions) for i in range(t.nsteps)]
        assert np.stack(frames).shape[0] > 0
    return run


def mdanalysis_reader(path: str):
    import MDAnalysis
    import numpy as np

    def run():
        u = MDAnalysis.Universe(path, format="XYZ")
        frames = np.stack([ts.positions.copy() for ts in u.trajectory])
        assert frames.shape[0] > 0
    return run


def ase_reader(path: str):
    import ase.io
    import numpy as np

    def run():
        frames = np.stack([a.positions for a in ase.io.read(path, ":")])
        assert frames.shape[0] > 0
    return run


PEERS = {"chemfiles": chemfiles_reader, "MDAnalysis": mdanalysis_reader, "ASE": ase_reader}

MEMORY = """
import resource, sys, varnokel_md
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
held = 0
if sys.argv[2] == "whole":
    t = varnokel_md.read_trajectory(sys.argv[1])
    held = t.values.nbytes
else:
    for t in varnokel_md.iter_trajectory(sys.argv[1], 100):
        held = max(held, t.values.nbytes)
        del t
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before * 1024, held)
"""


def memory(path: str, how: str) -> tuple[int, int]:
    out = subprocess.run([sys.executable, "-c", MEMORY, path, how], stdout=subprocess.PIPE, check=True).stdout
    grown, held = (int(x) for x in out.split())
    return grown, held


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--dir", default=os.path.join(HERE, "..", "build", "bench", "arrays"))
    ap.add_argument("--size", type=float, default=1024, help="MiB of the trajectory (default 1024)")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--threads", type=int, default=None, help="read_trajectory's threads (default: the cores)")
    ap.add_argument("--chemfiles-slice", type=float, default=128)
    ap.add_argument("--mdanalysis-slice", type=float, default=32)
    ap.add_argument("--ase-slice", type=float, default=8)
    args = ap.parse_args(argv)

    os.makedirs(args.dir, exist_ok=True)
    big = ensure_inputs(args.dir, args.size)
    size = os.path.getsize(big)
    zst = zstd_of(big)
    cases = [("read_trajectory", ours(big, args.threads), size), ("cat", shell("cat '%s' > /dev/null" % big), size)]
    if zst:
        cases += [("read_trajectory zstd", ours(zst, args.threads), size),
                  ("zstd -dc", shell("zstd -q -dc '%s' > /dev/null" % zst), size)]
    slices = {}
    for name, make in PEERS.items():
        mib = getattr(args, name.lower() + "_slice")
        try:
            reader = make(big)  # the import, once
        except ImportError:
            print("%s: not installed, left out" % name)
            continue
        s = slice_of(big, mib)
        slices[name] = s
        cases += [(name, make(s), os.path.getsize(s)), ("read_trajectory on %s's slice" % name,
                                                         ours(s, args.threads), os.path.getsize(s))]
        del reader
    warm(big, *([zst] if zst else []), *slices.values())

    times: dict[str, list[float]] = {name: [] for name, _, _ in cases}
    for rnd in range(args.repeat + 1):
        for name, fn, _ in cases:
            t = timed(fn)
            if rnd:
                times[name].append(t)
    med = {name: statistics.median(v) for name, v in times.items()}
    sizes = {name: n for name, _, n in cases}

    print("\n%s: %.0f MiB, %d rounds alternating, median; %d cores" % (big, size / MiB, args.repeat,
                                                                        os.cpu_count() or 0))
    print("| case | bytes | time (s) | MB/s | scaled to the whole file (s) |")
    print("|---|---|---|---|---|")
    for name, _, n in cases:
        t = med[name]
        print("| %s | %.0f MiB | %.3f | %.0f | %.2f |" % (name, n / MiB, t, n / t / 1e6, t * size / n))
    print()
    print("read_trajectory / cat: %.2fx" % (med["read_trajectory"] / med["cat"]))
    if zst:
        print("read_trajectory zstd / zstd -dc: %.2fx" % (med["read_trajectory zstd"] / med["zstd -dc"]))
    fastest: float | None = None
    for name in slices:
        per_byte = med[name] / sizes[name]
        mine = med["read_trajectory on %s's slice" % name] / sizes[name]
        print("%s / read_trajectory on the same slice: %.1fx" % (name, per_byte / mine))
        fastest = per_byte if fastest is None else min(fastest, per_byte)
    if fastest is not None:
        print("fastest peer (scaled) / read_trajectory (whole file): %.1fx" % (fastest * size / med["read_trajectory"]))
    print()
    for path, label in [(big, "plain")] + ([(zst, "zstd")] if zst else []):
        for how in ("whole", "pieces"):
            grown, held = memory(path, how)
            print("peak memory, %s, %s: grew %.1f MiB, arrays held %.1f MiB, above them %.1f MiB" % (
                label, "read_trajectory" if how == "whole" else "iter_trajectory(100)", grown / MiB, held / MiB,
                (grown - held) / MiB))
    return 0


if __name__ == "__main__":
    sys.exit(main())
