"""Write realistic benchmark inputs: four overlapping restart runs and one large trajectory.

    python bench/generate.py --size MiB --out DIR [--stride-size MiB]

DIR/run1 .. DIR/run4 each hold `varnokel.out` (main output), `traj.xyz` (3000-atom frames every
5 steps) and `mulliken.dat` (orbital lines every 25 steps); together they total about --size MiB.
Each run restarts at the previous run's last step and reports it again. DIR/big.xyz is one
trajectory of about --stride-size MiB for stride_xyz. DIR/manifest.json records what was written.

Step chunks are built once as templates; only step numbers, times and a few values change from
one step to the next. Trajectory frames vary as real ones do: a pool of POOL frame bodies, each
the one before it with every atom moved a little (a random walk), taken in turn, so that gzip -6
and xz compress the trajectories about 2.6x (a pool of frames repeated further apart than any of
their windows looks to them like frames never seen). The files are written in large blocks.
"""

import argparse
import json
import math
import os
import random
import sys

MiB = 1 << 20

RUNS = 4
NAT = 3000          # atoms per trajectory frame: 1000 water molecules
TRAJ_EVERY = 5      # a trajectory frame every 5 steps
MULL_EVERY = 25     # a Mulliken frame every 25 steps
DT = 0.5            # time step in fs
OTHER_LINES = 40    # lines of other text between two step blocks
WRITE_BLOCK = 8 * MiB
POOL = 64           # distinct trajectory frame bodies, taken in turn: 10 MiB, more than the windows
                    # of gzip, xz -6 and zstd -3
STEP_A = 0.02       # the walk's step per frame and coordinate, in Angstrom

START_LINE = "  *** Start molecular dynamics ***"
SUBSYSTEMS_LINE = "  ***  Number of subsystems =   3"
ORBITALS = {"O": ("s", "px", "py", "pz"), "H": ("s",)}


class BlockWriter:
    """Collects text and writes it in blocks of several MiB."""

    def __init__(self, path):
        self.f = open(path, "wb", buffering=0)
        self.parts = []
        self.size = 0
        self.total = 0

    def write(self, data):
        self.parts.append(data)
        self.size += len(data)
        if self.size >= WRITE_BLOCK:
            self.flush()

    def flush(self):
        if self.parts:
            data = b"".join(self.parts)
            view = memoryview(data)
            while view:
                view = view[self.f.write(view):]
            self.total += len(data)
            self.parts, self.size = [], 0

    def close(self):
        self.flush()
        self.f.close()
        return self.total


def symbols():
    return ["O" if k % 3 == 0 else "H" for k in range(NAT)]


def traj_bodies():
    """The atom lines of POOL consecutive frames of a random walk, all of one length."""
    rnd = random.Random(1)
    syms = symbols()
    pos = [[rnd.uniform(-15.0, 15.0) for _ in range(3)] for _ in syms]
    bodies = []
    for _ in range(POOL):
        lines = []
        for sym, p in zip(syms, pos):
            p[0] += rnd.gauss(0.0, STEP_A)
            p[1] += rnd.gauss(0.0, STEP_A)
            p[2] += rnd.gauss(0.0, STEP_A)
            lines.append("%-2s %14.8f %14.8f %14.8f\n" % (sym, p[0], p[1], p[2]))
        bodies.append("".join(lines).encode())
    assert len({len(b) for b in bodies}) == 1
    return bodies


def mulliken_body():
    """The orbital lines of a Mulliken frame (the same in every frame) and the orbital count."""
    rnd = random.Random(2)
    lines = []
    for atom, sym in enumerate(symbols(), 1):
        for orb in ORBITALS[sym]:
            base = 1.85 if orb == "s" and sym == "O" else (0.62 if sym == "H" else 1.55)
            lines.append("%5d  %-2s  %-3s %10.6f\n" % (atom, sym, orb, base + rnd.uniform(-0.05, 0.05)))
    return "".join(lines).encode(), len(lines)


def energies(step):
    epot = -4085.0 - 0.004 * math.sin(step * 0.01)
    ekin = 0.0123 + 0.002 * math.cos(step * 0.01)
    temp = 300.0 + 5.0 * math.sin(step * 0.013)
    return epot, ekin, temp


def header_text(run):
    lines = [
        "",
        "     ==============================================================",
        "      VARNOKEL molecular dynamics",
        "     ==============================================================",
        "",
        "   run %d of a restarted simulation" % run,
        "   input file: md.inp",
    ]
    for k in range(50):
        lines.append("   input  %-24s = %14.6f   ! parameter %3d of the run" % ("param_%02d" % k, k * 0.75, k))
    lines += ["", START_LINE, "", SUBSYSTEMS_LINE, ""]
    return ("\n".join(lines) + "\n").encode()


TAIL_TEXT = (
    b"\n   MD loop finished\n   wall time (s) =   12345.67\n"
    b"   ==============================================================\n"
)


def chunk_template():
    """Text before a step block (with the potential energy line) and the block itself.

    Placeholders: %(epot).12f, %(time).4f, %(step)d, %(temp).4f, %(ekin).12f, %(etot).12f."""
    lines = ["   ---- SCF for the next step ----"]
    for it in range(1, 15):
        lines.append("   SCF iteration %3d   energy change = %14.6e   charge change = %12.4e" % (
            it, 10.0 ** (-it / 2.0), 10.0 ** (-it / 2.5)))
    lines.append("    Final total energy = %(epot).12f H after 14 iterations")
    while len(lines) < OTHER_LINES - 1:
        k = len(lines)
        lines.append("   subsystem %2d   electrons = %10.4f   band energy = %16.10f H" % (
            k % 3 + 1, 8.0 + k * 0.001, -1.25 + k * 0.0003))
    lines.append("")
    lines += [
        " *** AT T= %(time)9.4f fs, MD STEP NO. = %(step)6d ***",
        "   Time step (fs) = 0.5",
        "   Temperature = %(temp).4f K",
        "   Kinetic Energy = %(ekin).12f H",
        "   Total MD Energy = %(etot).12f H",
    ]
    return "\n".join(lines) + "\n"


def write_main_output(path, run, first, last):
    tpl = chunk_template()
    w = BlockWriter(path)
    w.write(header_text(run))
    for step in range(first, last + 1):
        epot, ekin, temp = energies(step)
        w.write((tpl % {"epot": epot, "time": step * DT, "step": step, "temp": temp,
                        "ekin": ekin, "etot": epot + ekin}).encode())
    w.write(TAIL_TEXT)
    return w.close()


def traj_title(step):
    epot, _, temp = energies(step)
    return "  MD frame  time(fs)= %.4f  Epot(H)= %.9f  T(K)= %.2f  step= %d\n" % (step * DT, epot, temp, step)


def write_traj(path, steps, bodies):
    w = BlockWriter(path)
    count = ("%d\n" % NAT).encode()
    for step in steps:
        w.write(count)
        w.write(traj_title(step).encode())
        w.write(bodies[step // TRAJ_EVERY % len(bodies)])
    return w.close()


def write_mulliken(path, first, last, body, norb):
    w = BlockWriter(path)
    count = ("  %d  %d\n" % (norb, NAT)).encode()
    for step in range(first, last + 1):
        if step % MULL_EVERY:
            continue
        w.write(count)
        w.write(("  Mulliken charges (e) at time(fs)= %.4f , MD step= %d\n" % (step * DT, step)).encode())
        w.write(body)
    return w.close()


def steps_per_run(size_bytes, traj_frame, mull_frame, main_step, runs=RUNS):
    """Steps per run (a multiple of the Mulliken interval) for about size_bytes of run files."""
    per_step = main_step + traj_frame / TRAJ_EVERY + mull_frame / MULL_EVERY
    n = size_bytes / (runs * per_step)
    return max(MULL_EVERY, int(round(n / MULL_EVERY)) * MULL_EVERY)


def generate(size_mib, out, stride_size_mib, runs_wanted=RUNS):
    os.makedirs(out, exist_ok=True)
    manifest_path = os.path.join(out, "manifest.json")
    if os.path.exists(manifest_path):
        os.remove(manifest_path)
    tbodies = traj_bodies()
    mbody, norb = mulliken_body()
    traj_frame = len(tbodies[0]) + len(traj_title(0)) + 5
    mull_frame = len(mbody) + 70
    main_step = len((chunk_template() % {"epot": -1.0, "time": 1.0, "step": 1, "temp": 1.0,
                                         "ekin": 1.0, "etot": 1.0}).encode())
    n = steps_per_run(size_mib * MiB, traj_frame, mull_frame, main_step, runs_wanted)

    runs = []
    sizes = {}
    for r in range(runs_wanted):
        first, last = r * n, (r + 1) * n  # each run repeats the previous run's last step
        folder = os.path.join(out, "run%d" % (r + 1))
        os.makedirs(folder, exist_ok=True)
        sizes[folder + "/varnokel.out"] = write_main_output(os.path.join(folder, "varnokel.out"), r + 1, first, last)
        sizes[folder + "/traj.xyz"] = write_traj(os.path.join(folder, "traj.xyz"),
                                                 range(first, last + 1, TRAJ_EVERY), tbodies)
        sizes[folder + "/mulliken.dat"] = write_mulliken(os.path.join(folder, "mulliken.dat"), first, last, mbody, norb)
        runs.append(folder)

    big_frames = max(1, int(round(stride_size_mib * MiB / traj_frame)))
    big = os.path.join(out, "big.xyz")
    sizes[big] = write_traj(big, range(0, big_frames * TRAJ_EVERY, TRAJ_EVERY), tbodies)

    manifest = {
        "size_mib": size_mib,
        "stride_size_mib": stride_size_mib,
        "steps_per_run": n,
        "runs": [os.path.basename(f) for f in runs],
        "big": "big.xyz",
        "merge_bytes": sum(v for k, v in sizes.items() if k != big),
        "big_bytes": sizes[big],
    }
    # written last: its presence says the folder is complete
    with open(manifest_path, "w") as f:
        json.dump(manifest, f, indent=1)
    return manifest


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size", type=float, default=1024, help="total MiB of the four runs' files (default 1024)")
    ap.add_argument("--stride-size", type=float, default=1024, help="MiB of big.xyz (default 1024)")
    ap.add_argument("--out", required=True, help="folder to write")
    args = ap.parse_args(argv)
    m = generate(args.size, args.out, args.stride_size)
    print("%s: 4 runs of %d steps, %.1f MiB; big.xyz %.1f MiB" % (
        args.out, m["steps_per_run"], m["merge_bytes"] / MiB, m["big_bytes"] / MiB))
    return 0


if __name__ == "__main__":
    sys.exit(main())
