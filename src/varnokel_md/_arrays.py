"""The merged record as NumPy arrays: trajectories, charges and the table, by step.

The engine parses the files (plain or compressed) into the arrays' buffers itself, on several
threads, without the interpreter lock; this module shapes what it hands back."""
from __future__ import annotations

import os
import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Iterator, Mapping, Sequence, Union

import numpy as np

from . import _engine, _record
from ._files import StrPath
from ._table import read_md_table

if TYPE_CHECKING:
    import ase
    import MDAnalysis

    Array = np.ndarray[Any, Any]
else:
    Array = np.ndarray
StepSelection = Union[range, slice, Sequence[int], Array, None]
AtomSelection = Union[slice, Sequence[int], Array, None]


class Trajectory:
    """The frames of a trajectory (or any per-step data file in the frame layout) as arrays.

    steps: int64, one per frame (the title's `step=`; the frame's number from 0 in a file whose
    first title has none); times: float64, fs (the title's `time(fs)=`, NaN where absent);
    title: every `name= value` pair of the title lines, by name, as float64 (NaN where a frame
    lacks it); symbols: the first field of each body line of the file's first frame; values:
    (frames, atoms, k), the numbers of each body line; positions: the first three of them, a
    view of values."""

    def __init__(self, steps: Array, times: Array, title: dict[str, Array], symbols: list[str],
                 values: Array) -> None:
        self.steps = steps
        self.times = times
        self.title = title
        self.symbols = symbols
        self.values = values
        self.positions: Array = values[:, :, :3]
        self._index: dict[int, int] | None = None

    def __len__(self) -> int:
        return int(self.steps.shape[0])

    def __repr__(self) -> str:
        return "<Trajectory of %d frames, %d atoms, %d numbers per atom>" % (
            len(self), self.values.shape[1], self.values.shape[2])

    def index(self, step: int) -> int:
        """The position of the frame of that step; KeyError when there is none."""
        if self._index is None:
            self._index = {int(s): i for i, s in enumerate(self.steps.tolist())}
        return self._index[int(step)]

    def to_ase(self) -> list[ase.Atoms]:
        """One ase.Atoms per frame, with its step and time (fs) in `info` (the `ase` extra)."""
        try:
            import ase
        except ImportError as e:
            raise ImportError("to_ase needs ASE: pip install ase, or the 'ase' extra", name="ase") from e
        return [ase.Atoms(symbols=self.symbols, positions=self.positions[i],
                          info={"step": int(self.steps[i]), "time": float(self.times[i])})
                for i in range(len(self))]

    def to_mdanalysis(self) -> MDAnalysis.Universe:
        """An MDAnalysis Universe over an in-memory trajectory: atom names and types from the
        symbols, the time step in ps from the first two frames; a warning when the times are not
        evenly spaced (the `mdanalysis` extra)."""
        try:
            import MDAnalysis
            from MDAnalysis.coordinates.memory import MemoryReader
        except ImportError as e:
            raise ImportError("to_mdanalysis needs MDAnalysis: pip install MDAnalysis, or the 'mdanalysis' extra",
                              name="MDAnalysis") from e
        n = self.values.shape[1]
        u = MDAnalysis.Universe.empty(n, n_residues=1, atom_resindex=np.zeros(n, dtype=np.int64),
                                      trajectory=False)
        u.add_TopologyAttr("names", list(self.symbols))
        u.add_TopologyAttr("types", list(self.symbols))
        dt = 1.0
        if len(self) >= 2:
            gaps = np.diff(self.times)
            if np.isfinite(gaps[0]) and gaps[0] > 0:
                dt = float(gaps[0]) / 1000.0
            if not (np.all(np.isfinite(gaps)) and np.allclose(gaps, gaps[0], rtol=1e-6, atol=1e-9)):
                warnings.warn("the frames' times are not evenly spaced: the Universe's time step (%g ps) is that "
                              "of the first two frames" % dt, stacklevel=2)
        u.load_new(np.ascontiguousarray(self.positions, dtype=np.float32), format=MemoryReader, dt=dt)
        return u


class Charges:
    """The charges of a Mulliken file (kind "mulliken") or a net atomic charge file (kind "nac").

    steps, times, title: as for a Trajectory. charges: (frames, atoms), the net atomic charges
    (for a Mulliken file summed per atom as the net atomic charge conversion sums them, equal to
    the converted file's values at its printed precision); symbols: one per atom. A Mulliken file
    also gives orbitals (frames, orbitals) with orbital_atoms (the atom index of each),
    orbital_symbols and orbital_labels; None for a net atomic charge file."""

    def __init__(self, kind: str, steps: Array, times: Array, title: dict[str, Array], symbols: list[str],
                 charges: Array, orbitals: Array | None = None, orbital_atoms: Array | None = None,
                 orbital_symbols: list[str] | None = None, orbital_labels: list[str] | None = None) -> None:
        self.kind = kind
        self.steps = steps
        self.times = times
        self.title = title
        self.symbols = symbols
        self.charges = charges
        self.orbitals = orbitals
        self.orbital_atoms = orbital_atoms
        self.orbital_symbols = orbital_symbols
        self.orbital_labels = orbital_labels
        self._index: dict[int, int] | None = None

    def __len__(self) -> int:
        return int(self.steps.shape[0])

    def __repr__(self) -> str:
        return "<Charges (%s) of %d frames, %d atoms>" % (self.kind, len(self), self.charges.shape[1])

    def index(self, step: int) -> int:
        """The position of the frame of that step; KeyError when there is none."""
        if self._index is None:
            self._index = {int(s): i for i, s in enumerate(self.steps.tolist())}
        return self._index[int(step)]


def _selection(steps: StepSelection, atoms: AtomSelection) -> dict[str, Any]:
    sel: dict[str, Any] = {}
    if isinstance(steps, range):
        r = steps if steps.step > 0 else steps[::-1]
        if len(r) == 0:
            sel["step_set"] = []
        else:
            sel["step_range"] = (r.start, r.stop, r.step)
    elif isinstance(steps, slice):
        if steps.step is not None and steps.step < 1:
            raise ValueError("a slice of steps needs a step of 1 or more")
        sel["step_range"] = (steps.start, steps.stop, 1 if steps.step is None else steps.step)
    elif steps is not None:
        arr = np.asarray(steps)
        if arr.size and not np.issubdtype(arr.dtype, np.integer):
            raise TypeError("steps must be a range, a slice or an array of step numbers")
        sel["step_set"] = arr.astype(np.int64).ravel().tolist()
    if isinstance(atoms, slice):
        sel["atom_slice"] = (atoms.start, atoms.stop, atoms.step)
    elif atoms is not None:
        arr = np.asarray(atoms)
        if arr.size and not np.issubdtype(arr.dtype, np.integer):
            raise TypeError("atoms must be a slice or an array of atom indices")
        sel["atom_index"] = arr.astype(np.int64).ravel().tolist()
    return sel


def _float32(dtype: Any) -> bool:
    d = np.dtype(dtype)
    if d not in (np.dtype(np.float64), np.dtype(np.float32)):
        raise ValueError("dtype must be float64 or float32, not %s" % d)
    return bool(d == np.dtype(np.float32))


def _open(path: StrPath, kind: str, every: int, steps: StepSelection, atoms: AtomSelection, dtype: Any,
          threads: int | None) -> _engine.ArrayFile:
    if isinstance(every, bool) or not isinstance(every, int) or every < 1:
        raise ValueError("every must be an integer of 1 or more")
    return _engine.ArrayFile(os.fsencode(path), kind=kind, every=every, float32=_float32(dtype),
                             threads=threads or 0, **_selection(steps, atoms))


def _trajectory(d: dict[str, Any]) -> Trajectory:
    return Trajectory(d["steps"], d["times"], d["title"], d["symbols"], d["values"])


def read_trajectory(path: StrPath, *, every: int = 1, steps: StepSelection = None, atoms: AtomSelection = None,
                    dtype: Any = "float64", threads: int | None = None) -> Trajectory:
    """A trajectory (or any per-step data file in the frame layout), plain or compressed, as a
    Trajectory. `steps` keeps, in file order, the frames whose step is in it (an array of step
    numbers, or a range or slice on step numbers, stop excluded; steps the file lacks are
    ignored); `every=n` then keeps every n-th of those; `atoms` (a slice or an index array) reads
    only those body lines. A last frame cut short is left out. Bad input raises ValueError
    naming path:line."""
    f = _open(path, "trajectory", every, steps, atoms, dtype, threads)
    try:
        return _trajectory(f.read())
    finally:
        f.close()


def iter_trajectory(path: StrPath, chunk: int = 1000, *, every: int = 1, steps: StepSelection = None,
                    atoms: AtomSelection = None, dtype: Any = "float64",
                    threads: int | None = None) -> Iterator[Trajectory]:
    """read_trajectory in pieces of up to `chunk` frames, for files larger than memory: memory
    stays bounded by one piece. The pieces concatenate to what read_trajectory gives (a title
    name first met in a later piece is absent from the pieces before it)."""
    if isinstance(chunk, bool) or not isinstance(chunk, int) or chunk < 1:
        raise ValueError("chunk must be an integer of 1 or more")
    f = _open(path, "trajectory", every, steps, atoms, dtype, threads)
    try:
        while True:
            d = f.read(chunk)
            if d["frames"]:
                yield _trajectory(d)
            if d["at_end"] or not d["frames"]:
                return
    finally:
        f.close()


def read_charges(path: StrPath, *, every: int = 1, steps: StepSelection = None, atoms: AtomSelection = None,
                 dtype: Any = "float64", threads: int | None = None) -> Charges:
    """A Mulliken file (four fields a body line: index, symbol, orbital, charge) or a net atomic
    charge file (two: symbol, charge), told from its first body line, as Charges. The selection
    is read_trajectory's; `atoms` selects atoms, with all their orbitals."""
    f = _open(path, "charges", every, steps, atoms, dtype, threads)
    try:
        d = f.read()
    finally:
        f.close()
    if d["kind"] == "mulliken":
        return Charges("mulliken", d["steps"], d["times"], d["title"], d["symbols"], d["charges"],
                       d["values"][:, :, 0], d["orbital_atoms"], d["orbital_symbols"], d["orbital_labels"])
    return Charges("nac", d["steps"], d["times"], d["title"], d["symbols"], d["values"][:, :, 0])


@dataclass(frozen=True)
class RunKept:
    """A run of the merge: its name and the steps kept from it as (first, last, count), or None."""

    name: str
    kept: tuple[int, int, int] | None


@dataclass(frozen=True)
class StepRecord:
    """What the merged record holds at one step: the table row, each trajectory's positions
    (by data file name) and the charges; None where a file lacks the step."""

    step: int
    row: Any | None
    positions: dict[str, Array | None]
    charges: Array | None
    nac: Array | None


class _Lazy(Mapping[str, Trajectory]):
    """The data files by name, each read on first use."""

    def __init__(self, paths: dict[str, str]) -> None:
        self._paths = paths
        self._read: dict[str, Trajectory] = {}

    def __getitem__(self, name: str) -> Trajectory:
        if name not in self._read:
            self._read[name] = read_trajectory(self._paths[name])
        return self._read[name]

    def __iter__(self) -> Iterator[str]:
        return iter(self._paths)

    def __len__(self) -> int:
        return len(self._paths)


class Merged:
    """The merged record of a folder that merge wrote, aligned by step number: the table, the
    trajectories (each data file by name, read on first use), the charges of the Mulliken file
    and the net atomic charges (None when not merged), the runs with the steps kept from each.
    load(out_dir) makes it from the folder's record."""

    def __init__(self, out_dir: str, record: _record.Record) -> None:
        self.out_dir = out_dir
        outputs = {k: os.path.join(out_dir, n) for k, n in record.outputs.items()}
        self.table: Array = read_md_table(outputs["table"])
        self.trajectories: Mapping[str, Trajectory] = _Lazy(
            {k[len("data:"):]: p for k, p in outputs.items() if k.startswith("data:")})
        self._charge_paths = {k: outputs.get(k) for k in ("mulliken", "nac")}
        self._charges: dict[str, Charges | None] = {}
        self.runs = [RunKept(r.name, r.figures.kept) for r in record.runs]
        # a restart's step is in the table twice: first from the run before, whose step the merge keeps
        self._rows: dict[int, int] = {}
        for i, s in enumerate(self.table["step"].tolist()):
            self._rows.setdefault(int(s), i)

    def _charges_of(self, key: str) -> Charges | None:
        if key not in self._charges:
            path = self._charge_paths[key]
            self._charges[key] = None if path is None else read_charges(path)
        return self._charges[key]

    @property
    def charges(self) -> Charges | None:
        """The Mulliken file's charges (orbitals and net atomic charges); None when not merged."""
        return self._charges_of("mulliken")

    @property
    def nac(self) -> Charges | None:
        """The net atomic charge file's charges; None when not merged."""
        return self._charges_of("nac")

    def at(self, step: int) -> StepRecord:
        """The table row, the positions of every trajectory and the charges at that step."""
        step = int(step)
        row = self._rows.get(step)
        positions: dict[str, Array | None] = {}
        for name, t in self.trajectories.items():
            try:
                positions[name] = t.positions[t.index(step)]
            except KeyError:
                positions[name] = None
        charges = []
        for c in (self.charges, self.nac):
            try:
                charges.append(None if c is None else c.charges[c.index(step)])
            except KeyError:
                charges.append(None)
        return StepRecord(step, None if row is None else self.table[row], positions, charges[0], charges[1])


def load(out_dir: StrPath) -> Merged:
    """The merged record of a folder that merge wrote (plain or with --compress), read through its
    record (varnokel_md_record.json)."""
    folder = os.fspath(out_dir)
    record = _record.load(folder)
    if record is None:
        raise FileNotFoundError("%s holds no merge record (%s): merge into it first" % (folder, _record.RECORD))
    return Merged(folder, record)
