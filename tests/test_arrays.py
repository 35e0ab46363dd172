"""read_trajectory, read_charges, iter_trajectory and load: the arrays against a reading of the
same fixture files in plain Python (split lines, float()), plain and compressed, with their
selections, cut ends and bad inputs."""
import bz2
import gzip
import lzma
import math
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import varnokel_md
from fileformats import mull_title, orbital_line, traj_title
from test_compressed import needs_format

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples", "runs")

SYMS = [b"O", b"H", b"H", b"C", b"N"]


# --- fixtures: written here, read back in plain Python -----------------------------------------

def trajectory(steps, nat=5, columns=3, eol=b"\n", titles=None):
    """A trajectory of one frame per step; numbers of several widths and forms."""
    out = []
    for f, s in enumerate(steps):
        title = titles[f] if titles is not None else traj_title(s, s * 0.5, -76.1 - s * 1e-4, 300 + f % 7)
        out += [b"%d" % nat, title]
        for a in range(nat):
            nums = [(-1) ** a * (a + 1.25) * (f + 1) * 0.001 * (c + 1) for c in range(columns)]
            text = [b"%12.6f" % nums[0], b"%.10f" % nums[1] if columns > 1 else b""]
            text += [b"%.3e" % v for v in nums[2:]]  # exponents: the general number reader
            out.append(SYMS[a % len(SYMS)] + b"  " + b"  ".join(t for t in text if t))
    return b"".join(line + eol for line in out)


def py_frames(data):
    """Complete frames as (count, title, body lines), by the count line of each; a last line
    without its line feed is not part of the file."""
    lines = data.split(b"\n")[:-1]
    frames, i = [], 0
    while i < len(lines):
        if not lines[i].strip():
            i += 1
            continue
        n = int(lines[i].split()[0])
        if i + 2 + n > len(lines):
            break
        frames.append((n, lines[i + 1], lines[i + 2:i + 2 + n]))
        i += 2 + n
    return frames


def py_title(title):
    pairs, tok = {}, title.split()
    k = 0
    while k < len(tok):
        t = tok[k]
        if t.endswith(b"=") and len(t) > 1 and k + 1 < len(tok):
            try:
                pairs[t[:-1].decode()] = float(tok[k + 1])
                k += 1
            except ValueError:
                pass
        k += 1
    return pairs


def py_trajectory(data):
    frames = py_frames(data)
    titles = [py_title(t) for _, t, _ in frames]
    has_steps = bool(frames) and "step" in titles[0]
    steps = [int(t["step"]) if has_steps else i for i, t in enumerate(titles)]
    values = [[[float(x) for x in line.split()[1:]] for line in body] for _, _, body in frames]
    symbols = [line.split()[0].decode() for line in frames[0][2]] if frames else []
    names = []
    for t in titles:
        names += [n for n in t if n not in names]
    title = {n: [t.get(n, math.nan) for t in titles] for n in names}
    return steps, titles, values, symbols, title


def check_same(t, data, frames=None, atoms=None):
    steps, titles, values, symbols, title = py_trajectory(data)
    frames = list(range(len(steps))) if frames is None else frames
    atoms = list(range(len(symbols))) if atoms is None else atoms
    assert t.steps.dtype == np.int64 and t.steps.tolist() == [steps[f] for f in frames]
    want = np.array([[values[f][a] for a in atoms] for f in frames], dtype=np.float64)
    if want.size:
        np.testing.assert_array_equal(t.values, want)
        np.testing.assert_array_equal(t.positions, want[:, :, :3])
    assert t.values.shape[0] == len(frames)
    assert t.symbols == [symbols[a] for a in atoms]
    np.testing.assert_array_equal(t.times, [titles[f].get("time(fs)", math.nan) for f in frames])
    # the names of the frames read, each NaN where a frame lacks it
    names = {n for f in frames for n in titles[f]}
    assert set(t.title) == names
    for name in names:
        np.testing.assert_array_equal(t.title[name], [title[name][f] for f in frames])


def write(tmp_path, name, data):
    p = tmp_path / name
    p.write_bytes(data)
    return str(p)


def zst(data):
    return subprocess.run(["zstd", "-q", "-c"], input=data, stdout=subprocess.PIPE, check=True).stdout


def needs_tool(name):
    return pytest.mark.skipif(shutil.which(name) is None, reason="no %s tool" % name)


COMPRESSORS = [
    pytest.param("plain", lambda d: d, id="plain"),
    pytest.param("gzip", gzip.compress, id="gzip", marks=needs_format("gzip")),
    pytest.param("bzip2", bz2.compress, id="bzip2", marks=needs_format("bzip2")),
    pytest.param("xz", lzma.compress, id="xz", marks=needs_format("xz")),
    pytest.param("zstd", zst, id="zstd", marks=(needs_format("zstd"), needs_tool("zstd"))),
]


# --- trajectories ------------------------------------------------------------------------------

STEPS = list(range(0, 200, 4))


@pytest.mark.parametrize("fmt, pack", COMPRESSORS)
@pytest.mark.parametrize("tail", ["whole", "cut frame", "no last line feed", "cut count line"])
def test_read_trajectory_equals_a_plain_reading(tmp_path, fmt, pack, tail):
    data = trajectory(STEPS)
    last = trajectory([200])
    if tail == "cut frame":
        data += last[:last.index(b"\n", 60) + 1]  # count, title and part of the body
    elif tail == "no last line feed":
        data += last[:-1]  # the last frame whole but for its line feed: not yet part of the file
    elif tail == "cut count line":
        data += b"5"
    t = varnokel_md.read_trajectory(write(tmp_path, "t.xyz", pack(data)))
    assert len(t) == len(STEPS)
    check_same(t, data)


@pytest.mark.parametrize("threads", [1, 2, 7])
def test_threads_give_the_same_arrays(tmp_path, threads):
    data = trajectory(range(300), nat=3, columns=4)
    t = varnokel_md.read_trajectory(write(tmp_path, "t.xyz", data), threads=threads)
    check_same(t, data)


def test_a_file_larger_than_the_read_block(tmp_path):
    # over 16 MiB: frames cross the engine's blocks, and the arrays outgrow their first guess
    body = trajectory([0], nat=400).split(b"\n", 2)[2]
    data = b"".join(b"400\n" + traj_title(s, s * 0.5, -1.0, 300.0) + b"\n" + body for s in range(1200))
    data = data.replace(b"\n400\n" + traj_title(7, 3.5, -1.0, 300.0), b"\n400\n  MD frame step= 7 x")  # a short title
    assert len(data) > 17 << 20
    path = write(tmp_path, "big.xyz", data)
    t = varnokel_md.read_trajectory(path)
    check_same(t, data)
    pieces = list(varnokel_md.iter_trajectory(path, chunk=500))
    assert [len(p) for p in pieces] == [500, 500, 200]
    np.testing.assert_array_equal(np.concatenate([p.values for p in pieces]), t.values)


@pytest.mark.parametrize("eol", [b"\r\n", b" \t\r\n"])
def test_carriage_returns_and_trailing_blanks_are_white_space(tmp_path, eol):
    data = trajectory(STEPS[:5], eol=eol)
    t = varnokel_md.read_trajectory(write(tmp_path, "t.xyz", data))
    check_same(t, data.replace(b"\r", b""))


@pytest.mark.parametrize("columns", [3, 4, 9])
def test_extra_columns_are_values_and_positions_the_first_three(tmp_path, columns):
    data = trajectory(STEPS[:6], columns=columns)
    t = varnokel_md.read_trajectory(write(tmp_path, "d.dat", data))
    assert t.values.shape == (6, 5, columns) and t.positions.shape == (6, 5, 3)
    check_same(t, data)


def test_float32(tmp_path):
    data = trajectory(STEPS[:6])
    t = varnokel_md.read_trajectory(write(tmp_path, "t.xyz", data), dtype="float32")
    assert t.values.dtype == np.float32
    want = np.array(py_trajectory(data)[2], dtype=np.float64).astype(np.float32)
    np.testing.assert_array_equal(t.values, want)


# steps 0, 4, ..., 196; frames by position
SELECTIONS = [
    ({"every": 3}, list(range(0, 50, 3)), None),
    ({"steps": [8, 0, 400, 196, 8]}, [0, 2, 49], None),
    ({"steps": np.array([12, 13, 16])}, [3, 4], None),
    ({"steps": range(8, 50, 8)}, [2, 4, 6, 8, 10, 12], None),
    ({"steps": range(10, 50, 8)}, [], None),  # 10, 18, ...: none of them in the file
    ({"steps": range(48, 7, -8)}, [2, 4, 6, 8, 10, 12], None),
    ({"steps": slice(20, 40)}, [5, 6, 7, 8, 9], None),
    ({"steps": slice(None, 30, 8)}, [0, 2, 4, 6], None),
    ({"steps": slice(180, None)}, list(range(45, 50)), None),
    ({"steps": range(0, 200, 8), "every": 2}, list(range(0, 50, 4)), None),
    ({"steps": []}, [], None),
    ({"atoms": slice(1, None, 2)}, None, [1, 3]),
    ({"atoms": [4, -5, 2, 2]}, None, [4, 0, 2, 2]),
    ({"atoms": slice(None, None, -1)}, None, [4, 3, 2, 1, 0]),
    ({"atoms": [3], "every": 10, "steps": slice(100, None)}, [25, 35, 45], [3]),
]


@pytest.mark.parametrize("kwargs, frames, atoms", SELECTIONS)
def test_selections(tmp_path, kwargs, frames, atoms):
    data = trajectory(STEPS)
    t = varnokel_md.read_trajectory(write(tmp_path, "t.xyz", data), **kwargs)
    check_same(t, data, frames, atoms)


def test_titles_without_steps_count_frames_and_missing_values_are_nan(tmp_path):
    titles = [b"Lattice=\"1 0 0\" Properties=species:S:1:pos:R:3 energy=-1.5 pbc=\"F F F\"",
              b"comment without pairs", b"energy= -2.5 T(K)= 301 time(fs)= 1.0"]
    data = trajectory([0, 0, 0], titles=titles)
    t = varnokel_md.read_trajectory(write(tmp_path, "other.xyz", data))
    assert t.steps.tolist() == [0, 1, 2]
    np.testing.assert_array_equal(t.title["energy"], [-1.5, np.nan, -2.5])
    np.testing.assert_array_equal(t.title["T(K)"], [np.nan, np.nan, 301.0])
    np.testing.assert_array_equal(t.times, [np.nan, np.nan, 1.0])
    assert "pbc" not in t.title and "Lattice" not in t.title


@pytest.mark.parametrize("chunk", [1, 7, 50, 1000])
def test_iter_trajectory_pieces_concatenate_to_the_whole_read(tmp_path, chunk):
    data = trajectory(STEPS) + b"5\n  MD frame"  # and a cut frame
    path = write(tmp_path, "t.xyz", zst(data) if shutil.which("zstd") else data)
    whole = varnokel_md.read_trajectory(path, every=2, atoms=[0, 3])
    pieces = list(varnokel_md.iter_trajectory(path, chunk, every=2, atoms=[0, 3]))
    assert all(0 < len(p) <= chunk for p in pieces)
    assert sum(len(p) for p in pieces) == len(whole) == 25
    for name in ("steps", "times", "values", "positions"):
        np.testing.assert_array_equal(np.concatenate([getattr(p, name) for p in pieces]), getattr(whole, name))
    for name in whole.title:
        np.testing.assert_array_equal(np.concatenate([p.title[name] for p in pieces]), whole.title[name])


def test_empty_and_header_only_files(tmp_path):
    for data in (b"", b"\n\n", b"5\n", b"5\n  MD frame step= 0\nO 1 2 3\n"):
        t = varnokel_md.read_trajectory(write(tmp_path, "t.xyz", data))
        assert len(t) == 0 and t.values.shape[0] == 0 and t.steps.tolist() == []


# --- bad input ---------------------------------------------------------------------------------

def frames_text(*frames):
    return b"".join(b"%d\n%s\n" % (len(body), title) + b"".join(line + b"\n" for line in body)
                    for title, body in frames)


T0, T1, T2 = (b"  MD frame  time(fs)= %d.0  step= %d" % (s, s) for s in (0, 1, 2))
GOOD = [b"O 1.0 2.0 3.0", b"H 4.0 5.0 6.0"]
BAD_INPUTS = [
    (frames_text((T0, GOOD), (T1, [b"O 1.0 2.0 3.0", b"H 4.0 5.0"])), 8, "expected a symbol and 3 numbers"),
    (frames_text((T0, GOOD), (T1, [b"O 1.0 2.0 3.0 7.0", b"H 4.0 5.0 6.0"])), 7, "found 5 fields"),
    (frames_text((T0, GOOD), (T1, [b"O 1.0 2.0 x3", b"H 4.0 5.0 6.0"])), 7, "expected a number, found 'x3'"),
    (frames_text((T0, GOOD), (T1, [b"O 1.0 2.0 3.0"]), (T2, GOOD)), 5, "1 atoms where the first frame has 2"),
    (frames_text((T0, GOOD), (T1, GOOD)) + b"3\n  MD frame step= 9\nO 1 2 3\n", 9, "3 atoms where the first"),
    (frames_text((T0, GOOD), (b"  MD frame  time(fs)= 1.0", GOOD)), 6, "expected a step"),
    (frames_text((T0, GOOD)) + b"two\n", 5, "expected a count line, found 'two'"),
    (frames_text((T0, [b"O 1.0 2.0", b"H 4.0 5.0"])), 3, "at least three numbers"),
    (b"x\n  title\n", 1, "expected an atom count"),
]


@pytest.mark.parametrize("fmt, pack", COMPRESSORS[:2] + COMPRESSORS[4:])
@pytest.mark.parametrize("data, line, what", BAD_INPUTS)
def test_bad_input_names_path_and_line(tmp_path, fmt, pack, data, line, what):
    path = write(tmp_path, "bad.xyz", pack(data))
    with pytest.raises(ValueError) as e:
        varnokel_md.read_trajectory(path)
    assert str(e.value).startswith("%s:%d: " % (path, line)) and what in str(e.value)
    with pytest.raises(ValueError, match="^%s:%d: " % (path, line)):
        for _ in varnokel_md.iter_trajectory(path, 1):
            pass


def test_the_first_bad_line_of_the_file_is_the_one_raised_whatever_thread_finds_it(tmp_path):
    frames = [(b"step= %d" % s, GOOD) for s in range(400)]
    frames[300] = (b"step= 300", [b"O 1 2 3", b"H 1 2"])
    frames[100] = (b"step= 100", [b"O 1 2", b"H 1 2 3"])
    path = write(tmp_path, "bad.xyz", frames_text(*frames))
    for threads in (1, 2, 4):
        with pytest.raises(ValueError, match=r"^%s:%d: " % (path, 100 * 4 + 3)):
            varnokel_md.read_trajectory(path, threads=threads)


@pytest.mark.parametrize("kwargs, error", [
    ({"every": 0}, ValueError), ({"steps": slice(0, 10, -1)}, ValueError), ({"steps": [1.5]}, TypeError),
    ({"atoms": [5]}, ValueError), ({"atoms": [-3]}, ValueError), ({"dtype": "int32"}, ValueError),
])
def test_bad_arguments(tmp_path, kwargs, error):
    path = write(tmp_path, "t.xyz", frames_text((T0, GOOD)))
    with pytest.raises(error):
        varnokel_md.read_trajectory(path, **kwargs)


def test_a_missing_file_is_file_not_found(tmp_path):
    with pytest.raises(FileNotFoundError):
        varnokel_md.read_trajectory(str(tmp_path / "none.xyz"))


# --- charges -----------------------------------------------------------------------------------

def mulliken(steps, first_index=1, charge_fmt=b"%.6f"):
    """Atoms of 1 to 4 orbitals; charges with 6 decimals, or in other forms."""
    layout = [(first_index, b"O", [b"s", b"px", b"py", b"pz"]), (first_index + 1, b"H", [b"s"]),
              (first_index + 2, b"Fe", [b"s", b"d1"]), (first_index + 3, b"H", [b"s"])]
    norb = sum(len(o) for _, _, o in layout)
    out = []
    for f, s in enumerate(steps):
        out += [b"%5d%5d" % (norb, len(layout)), mull_title(s, s * 0.5)]
        k = 0
        for atom, sym, orbs in layout:
            for orb in orbs:
                k += 1
                out.append(orbital_line(atom, sym, orb, charge_fmt % ((-1) ** k * (0.1234567 * k + f * 0.0031))))
    return b"".join(line + b"\n" for line in out)


def converted(tmp_path, data):
    """The net atomic charge file that the merge's conversion writes from data."""
    run = tmp_path / "run1"
    run.mkdir()
    (run / "mulliken.dat").write_bytes(data)
    varnokel_md.merge_mullfile(folders=[str(run)], last_step_nos=[10 ** 6], filename="mulliken.dat",
                               merged_filename=str(tmp_path / "nac.dat"), convert_to_nac=True)
    return (tmp_path / "nac.dat").read_bytes()


@pytest.mark.parametrize("charge_fmt", [b"%.6f", b"%.9f", b"%.2e", b"%+.12f"])
def test_mulliken_charges_equal_the_converted_files(tmp_path, charge_fmt):
    data = mulliken(range(0, 40, 2), 1, charge_fmt)
    c = varnokel_md.read_charges(write(tmp_path, "m.dat", data))
    nac = converted(tmp_path, data)
    frames = py_frames(nac)
    assert c.kind == "mulliken" and len(c) == len(frames) == 20
    want = [[float(line.split()[-1]) for line in body] for _, _, body in frames]
    np.testing.assert_array_equal(c.charges, want)
    assert c.symbols == [line.split()[0].decode() if len(line.split()) == 2 else "" for line in frames[0][2]]
    mframes = py_frames(data)
    np.testing.assert_array_equal(c.orbitals, [[float(x.split()[3]) for x in body] for _, _, body in mframes])
    assert c.orbital_atoms.tolist() == [int(x.split()[0]) for x in mframes[0][2]]
    assert c.orbital_labels == [x.split()[2].decode() for x in mframes[0][2]]
    assert c.steps.tolist() == list(range(0, 40, 2))
    # and the converted file read as a net atomic charge file gives the same charges
    n = varnokel_md.read_charges(write(tmp_path, "nac2.dat", nac))
    assert n.kind == "nac" and n.orbitals is None and n.symbols == c.symbols == ["O", "H", "Fe", "H"]
    np.testing.assert_array_equal(n.charges, c.charges)


def test_atoms_are_the_groups_of_an_index_whatever_it_starts_at(tmp_path):
    # (the conversion's empty group before atom 1, with no lines, is no atom)
    one = varnokel_md.read_charges(write(tmp_path, "m1.dat", mulliken(range(5), 1)))
    three = varnokel_md.read_charges(write(tmp_path, "m3.dat", mulliken(range(5), 3)))
    np.testing.assert_array_equal(three.charges, one.charges)
    assert three.symbols == one.symbols and (three.orbital_atoms == one.orbital_atoms + 2).all()


def test_mulliken_atoms_select_atoms_with_their_orbitals(tmp_path):
    data = mulliken(range(0, 10, 2))
    whole = varnokel_md.read_charges(write(tmp_path, "m.dat", data))
    part = varnokel_md.read_charges(write(tmp_path, "m.dat", data), atoms=[2, 0], steps=[2, 6], every=1)
    np.testing.assert_array_equal(part.charges, whole.charges[[1, 3]][:, [2, 0]])
    assert part.symbols == ["Fe", "O"] and part.orbital_labels == ["s", "d1", "s", "px", "py", "pz"]
    np.testing.assert_array_equal(part.orbitals, whole.orbitals[[1, 3]][:, [5, 6, 0, 1, 2, 3]])


@pytest.mark.parametrize("data, line, what", ids=["index", "fields", "kind", "charge"], argvalues=[
    (mulliken([0]) + mulliken([1]).replace(b"    2  H ", b"    5  H "), 17, "expected the atom index 2"),
    (mulliken([0]) + mulliken([1]).replace(b"    2  H   s ", b"    2  H "), 17, "expected 4 fields"),
    (b"2\n  t step= 0\nO 1 2\nH 1\n", 3, "expected 4 fields (index, symbol, orbital, charge) or 2"),
    (b"1\n  t step= 0\nO x\n", 3, "expected a number, found 'x'"),
])
def test_bad_charges(tmp_path, data, line, what):
    path = write(tmp_path, "m.dat", data)
    with pytest.raises(ValueError) as e:
        varnokel_md.read_charges(path)
    assert str(e.value).startswith("%s:%d: " % (path, line)) and what in str(e.value)


# --- the merged record -------------------------------------------------------------------------

@pytest.mark.parametrize("compress", [None, "zstd", "gzip"])
def test_load_aligns_table_trajectory_and_charges_by_step(tmp_path, compress):
    if compress and compress not in varnokel_md._engine.build_info()["writes"]:
        pytest.skip("this build writes no " + compress)
    runs = [os.path.join(EXAMPLES, r) for r in ("run1", "run2", "run3")]
    out = tmp_path / "merged"
    varnokel_md.merge(runs, out, data=["traj.xyz"], mulliken="mulliken.dat", nac=True, compress=compress)
    m = varnokel_md.load(out)
    assert [r.name for r in m.runs] == runs and all(r.kept for r in m.runs)
    # the table holds each restart's step twice; the merge keeps it from the run before
    kept = [s for r in m.runs for s in range(r.kept[0], r.kept[1] + 1)]
    assert sorted(set(m.table["step"].tolist())) == kept
    plain = tmp_path / "plain"
    varnokel_md.merge(runs, plain, data=["traj.xyz"], mulliken="mulliken.dat", nac=True)
    traj = (plain / "traj.xyz").read_bytes()
    steps, _, values, _, _ = py_trajectory(traj)
    nac = py_frames((plain / "mulliken_nac.dat").read_bytes())
    nac_steps = [int(py_title(t)["step"]) for _, t, _ in nac]
    assert len(nac_steps) > 10
    assert m.trajectories["traj.xyz"].steps.tolist() == steps
    for step in m.table["step"].tolist():
        at = m.at(step)
        assert at.row == m.table[m.table["step"].tolist().index(step)]
        if step in steps:
            np.testing.assert_array_equal(at.positions["traj.xyz"], values[steps.index(step)])
        else:
            assert at.positions["traj.xyz"] is None
        if step in nac_steps:
            want = [float(x.split()[1]) for x in nac[nac_steps.index(step)][2]]
            np.testing.assert_array_equal(at.nac, want)
            np.testing.assert_array_equal(at.charges, want)  # the Mulliken file's, summed
        else:
            assert at.charges is None and at.nac is None
    missing = m.at(10 ** 6)
    assert missing.row is None and missing.charges is None and missing.positions == {"traj.xyz": None}


def test_load_without_charges_and_without_a_record(tmp_path):
    runs = [os.path.join(EXAMPLES, r) for r in ("run1", "run2")]
    varnokel_md.merge(runs, tmp_path / "m")
    m = varnokel_md.load(tmp_path / "m")
    assert m.charges is None and m.nac is None and len(m.trajectories) == 0
    with pytest.raises(FileNotFoundError, match="holds no merge record"):
        varnokel_md.load(tmp_path)


# --- the field's own objects -------------------------------------------------------------------

def test_to_ase(tmp_path):
    pytest.importorskip("ase")
    data = trajectory(STEPS[:4])
    t = varnokel_md.read_trajectory(write(tmp_path, "t.xyz", data))
    atoms = t.to_ase()
    assert len(atoms) == 4
    assert atoms[2].get_chemical_symbols() == t.symbols
    np.testing.assert_array_equal(atoms[2].positions, t.positions[2])
    assert atoms[2].info["step"] == STEPS[2]


@pytest.mark.parametrize("steps, warns", [(STEPS[:4], False), ([0, 4, 12, 16], True)])
def test_to_mdanalysis(tmp_path, steps, warns):
    pytest.importorskip("MDAnalysis")
    import warnings as w
    t = varnokel_md.read_trajectory(write(tmp_path, "t.xyz", trajectory(steps)))
    with w.catch_warnings(record=True) as caught:
        w.simplefilter("always")
        u = t.to_mdanalysis()
    assert any("not evenly spaced" in str(c.message) for c in caught) == warns
    assert len(u.trajectory) == 4 and list(u.atoms.names) == t.symbols and list(u.atoms.types) == t.symbols
    assert u.trajectory.dt == pytest.approx(2.0 / 1000)
    u.trajectory[3]
    np.testing.assert_allclose(u.atoms.positions, t.positions[3], rtol=1e-6)


# --- memory ------------------------------------------------------------------------------------

def test_peak_memory_is_the_arrays_and_a_bound(tmp_path):
    body = trajectory([0], nat=1000).split(b"\n", 2)[2]
    data = b"".join(b"1000\n" + traj_title(s, s * 0.5, -1.0, 300.0) + b"\n" + body for s in range(600))
    path = write(tmp_path, "t.xyz", data)  # about 40 MiB of text, 14 MiB of arrays
    script = textwrap.dedent("""
        import resource, sys, numpy, varnokel_md
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        if sys.argv[2] == "whole":
            t = varnokel_md.read_trajectory(sys.argv[1])
            held = t.values.nbytes
        else:
            held = 0
            for t in varnokel_md.iter_trajectory(sys.argv[1], 50):
                held = max(held, t.values.nbytes)
                del t
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before, held)
    """)
    for how in ("whole", "pieces"):
        out = subprocess.run([sys.executable, "-c", script, path, how], stdout=subprocess.PIPE, check=True)
        grown_kib, held = (int(x) for x in out.stdout.split())
        assert grown_kib * 1024 <= held + (64 << 20), (how, grown_kib, held)
