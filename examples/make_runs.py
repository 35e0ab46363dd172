"""Write the example runs in examples/runs/ (run1, run2, run3).

One NVE simulation of a cyclic water trimer (9 atoms, one subsystem per
molecule), time step 0.5 fs, run as three restarts:

  run1  steps  0 .. 40
  run2  restarts from run1's step 40, steps 40 .. 80
  run3  restarts from run2's step 80, killed during step 95

Each run writes its main output (varnokel.out, one step block per step), a
trajectory (traj.xyz) and Mulliken charges (mulliken.dat), one frame every
4 steps.  The dynamics is a sum of harmonic normal modes (O-H stretches,
bends, intermolecular modes) with energies drawn at 300 K, so the kinetic
and potential energies exchange while the MD energy stays constant up to a
small integration error, and the geometry and the charges move with the
same modes.  A restart repeats the step it starts from with freshly converged charges, so
its potential energy and charges differ from the earlier run's in the last
digits.  The killed run's files end where the job's buffered writes stopped:
the main output inside a step block, the trajectory and the Mulliken file
inside a frame, each on a line without its line feed.

The committed run files are the output of this script; it is deterministic.
Run it from anywhere: python3 examples/make_runs.py
"""

import math
import os
import random
from typing import List, NamedTuple, Optional, Sequence, Tuple

Vec = Tuple[float, float, float]

HERE = os.path.dirname(os.path.abspath(__file__))
RUNS_DIR = os.path.join(HERE, "runs")

DT_FS = 0.5
FRAME_EVERY = 4
KB_HARTREE_PER_K = 3.166811563e-6
T_TARGET_K = 300.0
N_ATOMS = 9
N_DOF = 3 * N_ATOMS - 6
E_MIN_H = -12.263418275514  # potential energy at the minimum of the model
E_PAIR_MIN_H = 0.718342104733  # pair part of it
C_CM_PER_FS = 2.99792458e-5

SYMBOLS = ["O", "H", "H"] * 3
ORBITALS = {"O": ["s", "px", "py", "pz"], "H": ["s"]}
N_ORB = sum(len(ORBITALS[s]) for s in SYMBOLS)


class RunPlan(NamedTuple):
    name: str
    first_step: int
    planned_steps: int
    kill_step: Optional[int]  # the step during which the job was killed
    kill_frame: Optional[int]  # the frame the trajectory and charges end in
    started: str
    finished: str


PLANS = [
    RunPlan("run1", 0, 40, None, None, "2024-03-11 at 09:14:02", "2024-03-11 at 09:14:15"),
    RunPlan("run2", 40, 40, None, None, "2024-03-11 at 09:31:47", "2024-03-11 at 09:32:00"),
    RunPlan("run3", 80, 40, 95, 92, "2024-03-11 at 09:50:13", ""),
]


def add(a: Vec, b: Vec) -> Vec:
    return (a[0] + b[0], a[1] + b[1], a[2] + b[2])


def sub(a: Vec, b: Vec) -> Vec:
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def scale(a: Vec, f: float) -> Vec:
    return (a[0] * f, a[1] * f, a[2] * f)


def dot(a: Vec, b: Vec) -> float:
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def unit(a: Vec) -> Vec:
    return scale(a, 1.0 / math.sqrt(dot(a, a)))


def cyclic_trimer() -> List[Vec]:
    """Minimum geometry: O-O 2.80 A, each water donating to the next one,
    the free hydrogens alternately above and below the oxygen plane."""
    r_oo = 2.80
    radius = r_oo / math.sqrt(3.0)
    oxygens = []
    for i in range(3):
        a = math.radians(90.0 + 120.0 * i)
        oxygens.append((radius * math.cos(a), radius * math.sin(a), 0.0))
    atoms: List[Vec] = []
    for i in range(3):
        o = oxygens[i]
        u = unit(sub(oxygens[(i + 1) % 3], o))
        h_bonded = add(o, scale(u, 0.975))
        side = 1.0 if i != 1 else -1.0
        w0 = add(unit(o), (0.0, 0.0, 1.2 * side))
        w = unit(sub(w0, scale(u, dot(w0, u))))
        hoh = math.radians(104.5)
        d = add(scale(u, math.cos(hoh)), scale(w, math.sin(hoh)))
        h_free = add(o, scale(d, 0.962))
        atoms += [o, h_bonded, h_free]
    return atoms


class Mode(NamedTuple):
    energy: float  # hartree, shared between kinetic and potential
    omega: float  # rad/fs
    phase: float
    shape: List[Vec]  # displacement of every atom at full amplitude, A
    transfer: float  # its effect on the charge moved along the H-bonds, e/A


def make_modes(rng: random.Random, x0: Sequence[Vec]) -> List[Mode]:
    specs: List[Tuple[float, List[Vec]]] = []
    for m in range(3):
        o = 3 * m
        for h in (o + 1, o + 2):
            # O-H stretch: the H-bonded one is softer
            bond = unit(sub(x0[h], x0[o]))
            shape = [(0.0, 0.0, 0.0)] * N_ATOMS
            shape[h] = scale(bond, 0.021)
            shape[o] = scale(bond, -0.021 / 16.0)
            specs.append((3390.0 if h == o + 1 else 3705.0, shape))
        # H-O-H bend: both hydrogens move perpendicular to their bonds
        shape = [(0.0, 0.0, 0.0)] * N_ATOMS
        for h, other in ((o + 1, o + 2), (o + 2, o + 1)):
            bond = unit(sub(x0[h], x0[o]))
            away = sub(x0[h], x0[other])
            shape[h] = scale(unit(sub(away, scale(bond, dot(away, bond)))), 0.05)
        specs.append((1640.0 + 12.0 * m, shape))
    for k in range(12):
        # intermolecular modes: each molecule moves nearly rigidly
        shape = []
        for _molecule in range(3):
            shift = (rng.gauss(0, 1), rng.gauss(0, 1), rng.gauss(0, 1))
            for _atom in range(3):
                wobble = (rng.gauss(0, 0.1), rng.gauss(0, 0.1), rng.gauss(0, 0.1))
                shape.append(scale(add(shift, wobble), 0.012))
        specs.append((110.0 + 62.0 * k + rng.uniform(-20.0, 20.0), shape))
    energies = [rng.expovariate(1.0) for _ in specs]
    total = N_DOF * KB_HARTREE_PER_K * T_TARGET_K  # equipartition at 300 K
    norm = total / sum(energies)
    modes = []
    for (wavenumber, shape), e in zip(specs, energies):
        # the amplitude grows with the square root of the mode's energy
        amplitude = math.sqrt(e * norm / (KB_HARTREE_PER_K * T_TARGET_K))
        modes.append(
            Mode(
                energy=e * norm,
                omega=2.0 * math.pi * C_CM_PER_FS * wavenumber,
                phase=rng.uniform(0.0, 2.0 * math.pi),
                shape=[scale(v, amplitude) for v in shape],
                transfer=rng.gauss(0.0, 0.004) if wavenumber < 900.0 else 0.0,
            )
        )
    return modes


class State(NamedTuple):
    x: List[Vec]
    e_pot: float
    e_kin: float
    temperature: float
    e_pair: float
    charges: List[float]  # per orbital, in file order
    dipole: Vec
    max_force: float


class Model:
    def __init__(self, seed: int) -> None:
        self.rng = random.Random(seed)
        self.x0 = cyclic_trimer()
        self.modes = make_modes(self.rng, self.x0)
        noise = random.Random(seed + 1)
        self.noise = [noise.gauss(0.0, 4.0e-7) for _ in range(200)]
        self.drift = [noise.gauss(0.0, 1.0) for _ in range(200)]

    def state(self, step: int) -> State:
        t = step * DT_FS
        x = list(self.x0)
        e_pot = E_MIN_H
        e_kin = 0.0
        transfer = 0.0
        stretch = [0.0] * N_ATOMS
        force = 0.0
        for mode in self.modes:
            theta = mode.omega * t + mode.phase
            s = math.sin(theta)
            e_pot += mode.energy * s * s
            e_kin += mode.energy * math.cos(theta) ** 2
            transfer += mode.transfer * s
            force = max(force, abs(2.0 * mode.energy * s) * 1.9)
            for i in range(N_ATOMS):
                x[i] = add(x[i], scale(mode.shape[i], s))
        # Time steps of 0.5 fs: the MD energy wanders by a few microhartree
        e_pot += 1.8e-6 * math.sin(0.61 * t) + self.noise[step % len(self.noise)]
        temperature = 2.0 * e_kin / (N_DOF * KB_HARTREE_PER_K)
        for m in range(3):
            o = 3 * m
            for h in (o + 1, o + 2):
                r = math.sqrt(dot(sub(x[h], x[o]), sub(x[h], x[o])))
                r0 = 0.975 if h == o + 1 else 0.962
                stretch[h] = r - r0
        e_pair = E_PAIR_MIN_H + 0.35 * sum(v * v for v in stretch) + 0.2 * (e_pot - E_MIN_H)
        charges = self.charges(stretch, transfer)
        dipole = self.dipole(x, charges)
        return State(x, e_pot, e_kin, temperature, e_pair, charges, dipole, force)

    @staticmethod
    def charges(stretch: Sequence[float], transfer: float) -> List[float]:
        # a longer O-H bond is more polar; a hydrogen-bonded H carries more charge
        q_atom = [0.0] * N_ATOMS
        for m in range(3):
            o = 3 * m
            q_atom[o + 1] = 0.3312 + 0.42 * stretch[o + 1]
            q_atom[o + 2] = 0.2968 + 0.42 * stretch[o + 2]
            # charge moves from the donor (this molecule) to the acceptor (the next)
            moved = 0.0183 + transfer * (1.0 + 0.3 * m)
            q_atom[o] -= q_atom[o + 1] + q_atom[o + 2] - moved
            q_atom[(o + 3) % N_ATOMS] -= moved
        shares = {"s": 0.118, "px": 0.297, "py": 0.281, "pz": 0.304}
        orbital_q = []
        for i, sym in enumerate(SYMBOLS):
            if sym == "H":
                orbital_q.append(q_atom[i])
            else:
                parts = [q_atom[i] * shares[o] for o in ORBITALS["O"]]
                parts[-1] = q_atom[i] - sum(parts[:-1])
                orbital_q += parts
        return orbital_q

    @staticmethod
    def dipole(x: Sequence[Vec], orbital_q: Sequence[float]) -> Vec:
        q_atom = []
        k = 0
        for sym in SYMBOLS:
            n = len(ORBITALS[sym])
            q_atom.append(sum(orbital_q[k : k + n]))
            k += n
        debye_per_e_angstrom = 4.80320
        d = (0.0, 0.0, 0.0)
        for xi, qi in zip(x, q_atom):
            d = add(d, scale(xi, qi * debye_per_e_angstrom))
        return d


def fresh_charges(state: State, rng: random.Random) -> State:
    """The same step recomputed after a restart: charges started from neutral
    atoms converge to the same tolerance, not to the same last digits."""
    q = list(state.charges)
    for i in range(0, len(q) - 1, 2):
        d = rng.choice((-3e-6, -2e-6, 2e-6, 3e-6))
        q[i] += d
        q[i + 1] -= d
    return state._replace(e_pot=state.e_pot + 4.7e-9, charges=q)


def header(plan: RunPlan, start: State, prev: Optional[RunPlan]) -> List[str]:
    restart = prev is not None
    out = [
        " " + "=" * 78,
        "",
        "      V A R N O K E L",
        "      Molecular dynamics, version 2.4.1",
        "",
        " " + "=" * 78,
        "",
        "  Job started on %s" % plan.started,
        "  Host: node017   MPI processes: 1   OpenMP threads: 4",
        "  Working directory: ./%s" % plan.name,
        "",
        "  ---- Input " + "-" * 66,
        "  &control",
        "    runtype        = 'md'",
        "    restart        = %s" % (".true." if restart else ".false."),
    ]
    if prev is not None:
        out.append("    restart_file   = '../%s/restart.dat'" % prev.name)
    out += [
        "    nsteps         = %d" % plan.planned_steps,
        "    time_step      = 0.5",
        "    ensemble       = 'nve'",
        "    write_traj     = %d" % FRAME_EVERY,
        "    write_mulliken = %d" % FRAME_EVERY,
        "  &end",
        "  &charges",
        "    tolerance      = 1.0d-8",
        "    max_iter       = 100",
        "  &end",
        "  &subsystems",
        "    division       = 'molecule'",
        "  &end",
        "",
        "  ---- Charge settings " + "-" * 56,
        "  Charge tolerance                 :  1.0E-08 e",
        "  Maximum number of charge cycles  :  100",
        "  Initial charges                  :  neutral atoms",
        "  Charge extrapolation in MD       :  3rd order",
        "",
        "  ---- Geometry (Angstrom)"
        + (" read from ../%s/restart.dat" % prev.name if prev is not None else "")
        + " "
        + "-" * (52 - (28 if prev is not None else 0)),
    ]
    for i, (sym, xi) in enumerate(zip(SYMBOLS, start.x)):
        out.append("  %4d  %-2s %14.8f %14.8f %14.8f" % (i + 1, sym, xi[0], xi[1], xi[2]))
    out += [
        "",
        "  Number of atoms                  :  %d" % N_ATOMS,
        "  Number of electrons              :  24",
        "  Number of orbitals               :  %d" % N_ORB,
        "  ***  Number of subsystems =   3",
        "  Subsystem 1 : atoms 1-3",
        "  Subsystem 2 : atoms 4-6",
        "  Subsystem 3 : atoms 7-9",
        "",
    ]
    if prev is not None:
        out += [
            "  Velocities read from ../%s/restart.dat (MD step %d, time %.4f fs)"
            % (prev.name, plan.first_step, plan.first_step * DT_FS),
        ]
    else:
        out += ["  Velocities read from equil.vel (equilibrated at 300.0 K, NVT)"]
    out += [
        "  Degrees of freedom               :  %d" % N_DOF,
        "",
        "  *** Start molecular dynamics ***",
        "",
    ]
    return out


def step_text(step: int, st: State, iterations: int, max_dq: float) -> List[str]:
    e_elec = st.e_pot - st.e_pair
    return [
        "  ***  Number of subsystems =   3",
        "  Charges converged in %3d cycles, max charge change %.1E e" % (iterations, max_dq),
        "    Electronic energy  = %.12f H" % e_elec,
        "    Pair energy        = %.12f H" % st.e_pair,
        "    Final total energy = %.12f H after %2d iterations" % (st.e_pot, iterations),
        " *** AT T=%10.4f fs, MD STEP NO. =%7d ***" % (step * DT_FS, step),
        "   Time step (fs) = 0.5",
        "   Temperature = %.4f K" % st.temperature,
        "   Kinetic Energy = %.12f H" % st.e_kin,
        "   Total MD Energy = %.12f H" % (st.e_pot + st.e_kin),
        "   Dipole moment (Debye) = %9.4f %9.4f %9.4f"
        % (st.dipole[0], st.dipole[1], st.dipole[2]),
        "   Max force (H/bohr)    = %.7f" % st.max_force,
        " " + "-" * 78,
    ]


def traj_frame(step: int, st: State) -> List[str]:
    out = [
        "%d" % N_ATOMS,
        "  MD frame  time(fs)= %.4f  Epot(H)= %.9f  T(K)= %.2f  step= %d"
        % (step * DT_FS, st.e_pot, st.temperature, step),
    ]
    for sym, xi in zip(SYMBOLS, st.x):
        out.append("%-2s %13.6f %12.6f %12.6f" % (sym, xi[0], xi[1], xi[2]))
    return out


def mulliken_frame(step: int, st: State) -> List[str]:
    out = [
        "%5d%5d" % (N_ORB, N_ATOMS),
        "  Mulliken charges (e) at time(fs)= %.4f , MD step= %d" % (step * DT_FS, step),
    ]
    k = 0
    for i, sym in enumerate(SYMBOLS):
        for orb in ORBITALS[sym]:
            out.append("%5d  %-2s  %-3s %12.6f" % (i + 1, sym, orb, st.charges[k]))
            k += 1
    return out


def text(lines: Sequence[str]) -> str:
    return "".join(line + "\n" for line in lines)


def cut_inside(lines: List[str], first: int, keep_lines: int, keep_chars: int) -> str:
    """A killed job's file: lines[first:] were being written; keep_lines of
    them reached the disk whole and keep_chars of the next one."""
    whole = lines[: first + keep_lines]
    return text(whole) + lines[first + keep_lines][:keep_chars]


def write_run(model: Model, plan: RunPlan, prev: Optional[RunPlan], rng: random.Random) -> None:
    last = plan.first_step + plan.planned_steps
    if plan.kill_step is not None:
        last = plan.kill_step
    main: List[str] = []
    traj: List[str] = []
    mull: List[str] = []
    kill_main = kill_traj = kill_mull = -1
    for step in range(plan.first_step, last + 1):
        st = model.state(step)
        if step == plan.first_step:
            if prev is not None:
                st = fresh_charges(st, rng)
            main += header(plan, st, prev)
            iterations = 15 if prev is None else 14
            max_dq = rng.uniform(2.0, 9.0) * 1e-9
        else:
            iterations = rng.choice((5, 6, 6, 7, 7, 8))
            max_dq = rng.uniform(1.0, 9.9) * 1e-9
        if step == plan.kill_step:
            kill_main = len(main) + 5  # index of the step line
        main += step_text(step, st, iterations, max_dq)
        if step % FRAME_EVERY == 0:
            if step == plan.kill_frame:
                kill_traj, kill_mull = len(traj), len(mull)
            traj += traj_frame(step, st)
            mull += mulliken_frame(step, st)
    folder = os.path.join(RUNS_DIR, plan.name)
    os.makedirs(folder, exist_ok=True)
    if plan.kill_step is None:
        t_charges, t_forces, t_other = rng.uniform(8.5, 9.5), rng.uniform(2.4, 2.8), 0.4
        main += [
            "",
            "  *** End of molecular dynamics ***",
            "  Restart information written to restart.dat (MD step %d)" % last,
            "",
            "  Timing (s):   charges %6.1f   forces %5.1f   other %4.1f   total %6.1f"
            % (t_charges, t_forces, t_other, t_charges + t_forces + t_other),
            "  Job finished on %s" % plan.finished,
            "",
        ]
        main_text, traj_text, mull_text = text(main), text(traj), text(mull)
    else:
        # step line and "Time step" whole, the temperature line half written
        main_text = cut_inside(main, kill_main, 2, 17)
        traj_text = cut_inside(traj, kill_traj, 7, 9)
        mull_text = cut_inside(mull, kill_mull, 12, 11)
    for name, data in (
        ("varnokel.out", main_text),
        ("traj.xyz", traj_text),
        ("mulliken.dat", mull_text),
    ):
        with open(os.path.join(folder, name), "w", newline="\n") as f:
            f.write(data)


def main() -> None:
    model = Model(seed=8)
    rng = random.Random(7)
    prev: Optional[RunPlan] = None
    for plan in PLANS:
        write_run(model, plan, prev, rng)
        prev = plan


if __name__ == "__main__":
    main()
