"""Properties of the four functions on generated inputs, well-formed and damaged, and of the
whole restart chain.

For every generated case the call returns or raises ValueError, IndexError or (the main output
merge) RuntimeError; what it writes is made of input lines (or the lines the Mulliken merge
writes by rule) in complete step blocks and frames; and after an error every output holds
exactly what the same call writes for the failing input cut right before the line that fails.

A few dozen examples per property by default; MD_STRESS=1 runs 10000.
"""
import contextlib
import io
import os
import random
import re
import tempfile
from typing import List, Optional, Sequence

import pytest
from hypothesis import HealthCheck, event, example, given, settings
from hypothesis import strategies as st

from fileformats import (
    INT_MAX, INT_MIN, MAIN_TEXT, ORBITALS, START_LINE, STEP_LINE, SYMBOLS, FrameFile, MainRun,
    atom_line, blank_split, c_stoi, damaged, frames_kept, head, is_blank, is_block_sequence,
    join_lines, lines_of, mull_count, mull_title, on_stride, orbital_line, potential_line, step_block,
    step_blocks_in, subsystems_line, traj_atom, traj_title, xyz_frames)

settings.register_profile(
    "md-quick", max_examples=50, deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile("md-stress", parent=settings.get_profile("md-quick"), max_examples=10000)
PROFILE = settings.get_profile("md-stress" if os.environ.get("MD_STRESS") == "1" else "md-quick")

STRIDES = st.one_of(st.integers(1, 4), st.integers(1, 12).map(lambda k: -k), st.integers(5, 12),
                    st.sampled_from([INT_MAX, INT_MIN, -1]))
NONZERO = st.sampled_from([1, 2, 3, -1, -2, -3])
LAST_STEPS = st.one_of(st.integers(-30, 250), st.sampled_from([INT_MIN, INT_MAX, 0, -1]))

# Structural errors name the input and the line: "<path>:<n>: ...".
LINE_ERROR = re.compile(r"^(?P<path>.+):(?P<line>[0-9]+): .+$", re.S)


# ---------------------------------------------------------------------------------------------
# Runs on disk and calls
# ---------------------------------------------------------------------------------------------

class Runs:
    """Run folders (or file-name suffixes) under root, each with its input file or without."""

    def __init__(self, root: str, name: str, contents: Sequence[Optional[bytes]],
                 kinds: Sequence[str], suffix: bool):
        self.suffix = suffix
        if suffix:
            self.name = os.path.join(root, name)
            self.folders = [str(i + 1) for i in range(len(contents))]
            self.paths = [self.name + "." + f for f in self.folders]
        else:
            self.name = name
            self.folders = [os.path.join(root, "run%d" % (i + 1)) for i in range(len(contents))]
            self.paths = [f + "/" + name for f in self.folders]
        self.data: List[Optional[bytes]] = []
        for folder, data, kind in zip(self.folders, contents, kinds):
            if suffix and kind != "file":
                kind = "missing"
            if kind == "notdir":  # a file where the run folder should be: read as missing
                with open(folder, "wb") as f:
                    f.write(b"not a folder\n")
            elif kind != "nofolder" and not suffix:
                os.mkdir(folder)
            if kind == "file":
                self.put(len(self.data), data)
                self.data.append(data)
            else:
                self.data.append(None)

    def put(self, i: int, data: bytes) -> None:
        with open(self.paths[i], "wb") as f:
            f.write(data)

    def read_lines(self, upto: int) -> List[List[bytes]]:
        return [lines_of(d) if d is not None else [] for d in self.data[:upto]]


def call(fn, *args):
    """(exception or None, result, text on stdout, text on stderr)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            result = fn(*args)
        except Exception as e:  # the type is checked by the caller
            return e, None, out.getvalue(), err.getvalue()
    return None, result, out.getvalue(), err.getvalue()


def read(path: str) -> Optional[bytes]:
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def check_error_text(e: BaseException, allowed) -> None:
    assert isinstance(e, allowed), "unexpected %r" % (e,)
    event("raised %s" % type(e).__name__)
    text = str(e)
    if isinstance(e, RuntimeError):
        assert text == "The order of folder to merge is wrong."
    elif isinstance(e, IndexError):
        assert text in ("stoi", "stod")
    else:
        assert text in ("stoi", "stod") or LINE_ERROR.match(text), repr(e)


def first_failing_head(fails, data: bytes) -> int:
    """The smallest k for which the call fails on the first k lines of data; it does on all of
    them. Reading more lines can only keep an error, so a bisection finds it."""
    lo, hi = 0, len(lines_of(data))
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if fails(head(data, mid)):
            hi = mid
        else:
            lo = mid
    return hi


def locate_failure(runs, r, run, e) -> int:
    """The number of lines of run r's file up to the line that fails: cut there, the same call
    on runs 0..r fails with the same error. Leaves run r's file cut there."""
    data = runs.data[r]

    def fails(part):
        runs.put(r, part)
        return run(runs.folders[:r + 1])[0] is not None

    k = first_failing_head(fails, data)
    runs.put(r, head(data, k))
    assert same_error(e, run(runs.folders[:r + 1])[0])
    return k


def same_error(a: BaseException, b: Optional[BaseException]) -> bool:
    return b is not None and type(a) is type(b) and str(a) == str(b)


# ---------------------------------------------------------------------------------------------
# Generated runs
# ---------------------------------------------------------------------------------------------

@st.composite
def restart_steps(draw, max_runs=4, max_new=5):
    """The step numbers of each run: a grid of steps split into restarts, each run starting at
    the step the run before it ended with; sometimes out of order."""
    nruns = draw(st.integers(0, max_runs))
    start = draw(st.one_of(st.integers(-20, 40), st.sampled_from([INT_MIN, INT_MAX - 12])))
    grid = [start]
    runs = []
    for i in range(nruns):
        new = draw(st.integers(0, max_new))
        for _ in range(new):
            grid.append(grid[-1] + draw(st.integers(1, 6)))
        first = 0 if i == 0 else len(grid) - new - 1
        runs.append([s for s in grid[first:] if s <= INT_MAX])
    disorder = draw(st.sampled_from(["none"] * 3 + ["swap", "reverse", "random", "rerun", "rerun", "stepless"]))
    if disorder == "rerun" and runs:
        # a run done again from the same restart, after a run that reported no step
        i = draw(st.integers(0, len(runs) - 1))
        runs[i + 1:i + 1] = [[], list(runs[i])]
    elif disorder == "stepless" and len(runs) > 2:
        runs[draw(st.integers(1, len(runs) - 2))] = []
    elif disorder == "swap" and len(runs) > 1:
        i = draw(st.integers(0, len(runs) - 2))
        runs[i], runs[i + 1] = runs[i + 1], runs[i]
    elif disorder == "reverse":
        runs = [r[::-1] for r in runs]
    elif disorder == "random":
        runs = [draw(st.lists(LAST_STEPS, max_size=max_new)) for _ in runs]
    return runs


KINDS = st.sampled_from(["file"] * 6 + ["missing", "nofolder", "notdir"])
KIND_LISTS = st.lists(KINDS, min_size=6, max_size=6)


def maybe_damaged(draw, data: bytes) -> bytes:
    how = draw(st.integers(0, 5))
    if how == 0:
        return data
    if how == 1:  # a job killed while writing
        return data[:draw(st.integers(0, len(data)))]
    return draw(damaged(data))


@st.composite
def main_runs(draw):
    runs = []
    for steps in draw(restart_steps()):
        lines = draw(st.lists(st.sampled_from(MAIN_TEXT), max_size=3))
        if draw(st.integers(0, 3)):
            lines.append(START_LINE)
        if draw(st.booleans()):
            lines.append(subsystems_line(draw(st.integers(0, 9))))
        for s in steps:
            if draw(st.integers(0, 3)) == 0:
                lines.append(draw(st.sampled_from(MAIN_TEXT)))
            if draw(st.booleans()):
                lines.append(potential_line(-76.0 - (s % 1000) * 1e-4, 8 + s % 9))
            lines += step_block(s, s * 0.5, 300.0 + s % 7, 0.0125 + (s % 13) * 1e-5, -76.0 + (s % 5) * 1e-6)
        lines += draw(st.lists(st.sampled_from(MAIN_TEXT + [b"  MD finished"]), max_size=2))
        runs.append(maybe_damaged(draw, join_lines(lines)))
    return runs


@st.composite
def data_runs(draw):
    nat = draw(st.sampled_from([0, 1, 2, 3, 3, -1]))
    syms = [SYMBOLS[k % len(SYMBOLS)] for k in range(max(nat, 0))]
    count_form = draw(st.sampled_from([b"%d", b"%d", b" %d", b"%d  ", b"  %d \t"]))
    runs = []
    for r, steps in enumerate(draw(restart_steps())):
        lines: List[bytes] = []
        for s in steps:
            lines.append(count_form % nat)
            lines.append(traj_title(s, s * 0.5, -76.0 - (s % 997) * 1e-5, 300.0 + s % 11))
            lines += [traj_atom(sym, 0.01 * (s % 89) + a, -0.5 * a, 0.1 * r) for a, sym in enumerate(syms)]
        runs.append(maybe_damaged(draw, join_lines(lines)))
    return runs


@st.composite
def atoms(draw, max_atoms=3):
    """[(symbol, [orbital labels])] of a molecule."""
    return [(draw(st.sampled_from(SYMBOLS)), ORBITALS[:draw(st.integers(1, 3))])
            for _ in range(draw(st.integers(1, max_atoms)))]


def mull_frame(molecule, step, charges, count=None) -> List[bytes]:
    norb = sum(len(orbs) for _, orbs in molecule)
    lines = [count or mull_count(norb, len(molecule)), mull_title(step, step * 0.5)]
    k = 0
    for a, (sym, orbs) in enumerate(molecule):
        for orb in orbs:
            lines.append(orbital_line(a + 1, sym, orb, charges[k]))
            k += 1
    return lines


# Charges the C library reads whole though they are not plain decimals, and one it refuses
# (1e-320 underflows).
ODD_CHARGES = [b"nan", b"-nan", b"inf", b"-inf", b"0x1p-3", b"+.5", b"5.", b"1e-320", b"-0"]


def charge_texts(rng: random.Random, n: int, odd: bool = False) -> List[bytes]:
    return [rng.choice(ODD_CHARGES) if odd and rng.randrange(8) == 0
            else b"%.6f" % (rng.randint(-2000000, 2000000) / 1e6) for _ in range(n)]


@st.composite
def mull_runs(draw):
    # a molecule, or frames without orbital lines (a count of 0 or below)
    molecule = draw(atoms()) if draw(st.integers(0, 9)) else []
    norb = sum(len(orbs) for _, orbs in molecule)
    count = draw(st.sampled_from([b"%6d %5d", b"%d %d", b"  %d   %d  ", b"%d\t%d", b"%d %d 7"])) % (
        norb, len(molecule))
    if not molecule:
        count = draw(st.sampled_from([b"0 0", b"-1 2"]))
    odd = draw(st.booleans())
    rng = random.Random(draw(st.integers(0, 2 ** 32 - 1)))
    runs = []
    for steps in draw(restart_steps()):
        lines: List[bytes] = []
        for s in steps:
            lines += mull_frame(molecule, s, charge_texts(rng, norb, odd), count)
        runs.append(maybe_damaged(draw, join_lines(lines)))
    return runs


@st.composite
def with_last_step_nos(draw, files):
    """Run files and last_step_nos for them: as merge_main_output finds them for a consistent
    set of runs, or arbitrary; as long as the runs need, or longer."""
    runs = draw(files)
    n = len(runs)
    need = 0 if n == 0 else max(1, n - 1)
    if draw(st.booleans()):
        base = [max([0] + frame_steps(d)) for d in runs]
    else:
        base = draw(st.lists(LAST_STEPS, min_size=n, max_size=n))
    extra = draw(st.lists(LAST_STEPS, max_size=1))
    return runs, (base + extra)[:draw(st.integers(need, n + len(extra)))]


def frame_steps(data: bytes) -> List[int]:
    steps = []
    for line in lines_of(data):
        toks = blank_split(line)
        if len(toks) >= 10 and re.fullmatch(rb"-?[0-9]+", toks[9]):
            steps.append(int(toks[9]))
    return [s for s in steps if INT_MIN <= s <= INT_MAX]


# ---------------------------------------------------------------------------------------------
# merge_main_output
# ---------------------------------------------------------------------------------------------

def steps_text(steps):
    return join_lines([START_LINE] + [line for s in steps for line in step_block(s, s * 0.5, 300.0, 0.0125, -76.0)])


@PROFILE
@given(contents=main_runs(), kinds=KIND_LISTS, suffix=st.booleans(),
       stride=STRIDES, write_merged=st.integers(0, 3), write_table=st.integers(0, 3))
# a run done again from its restart after a run that reported no step: its steps are kept once
@example(contents=[steps_text([0, 5, 10]), steps_text([]), steps_text([5, 10, 15])], kinds=["file"] * 6,
         suffix=False, stride=1, write_merged=1, write_table=1)
def test_merge_main_output_keeps_whole_blocks_of_input_lines(md, contents, kinds, suffix, stride,
                                                            write_merged, write_table):
    write_merged, write_table = write_merged > 0, write_table > 0
    with tempfile.TemporaryDirectory() as root:
        runs = Runs(root, "varnokel.out", contents, kinds, suffix)
        merged, table = os.path.join(root, "merged.out"), os.path.join(root, "md_data.dat")

        def run(folders):
            return call(md.merge_main_output, folders, suffix, runs.name, True, stride,
                        merged, write_merged, table, write_table)

        e, result, out, err = run(runs.folders)
        assert out == ""
        got_merged, got_table = read(merged), read(table)
        assert (got_merged is not None) == write_merged and (got_table is not None) == write_table
        nread = len(runs.folders)
        parts = list(runs.data)
        if e is not None:
            check_error_text(e, (ValueError, IndexError, RuntimeError))
            # The failing run is the one whose progress line has no step numbers.
            r = err.count("  Loading ") - 1
            assert err.endswith("  Loading %s: " % runs.paths[r])
            data = runs.data[r]
            k = locate_failure(runs, r, run, e)
            m = LINE_ERROR.match(str(e))
            if m:  # the line named is the line that fails
                assert (m.group("path"), int(m.group("line"))) == (runs.paths[r], k)
            if isinstance(e, RuntimeError):
                # the first step line of a run, below the previous run's last step
                before = MainRun(head(data, k - 1))
                assert before.first_step is None and lines_of(data)[k - 1].startswith(STEP_LINE)
                assert r > 0 and MainRun(head(data, k)).first_step < MainRun(runs.data[r - 1] or b"").max_step
            # Cut right before that line, the call succeeds, and writes what the failed call
            # wrote, then the run tail that the error kept from being written.
            part = head(data, k - 1)
            runs.put(r, part)
            e2, _, _, _ = run(runs.folders[:r + 1])
            assert e2 is None
            if write_merged:
                assert read(merged) == got_merged + join_lines(MainRun(part).tail) + b"\n"
            if write_table:
                assert read(table) == got_table
            nread, parts = r + 1, runs.data[:r] + [part]
        else:
            event("returned")
            assert result == [MainRun(d).max_step if d is not None else 0 for d in runs.data]

        read_runs = [MainRun(d) if d is not None else MainRun(b"") for d in parts]
        ends = [mr.max_step for mr in read_runs]
        # A run starts at or after the step the run before it ended with.
        assert all(mr.first_step is None or mr.first_step >= end for mr, end in zip(read_runs[1:], ends))
        # progress: one line per run read to its end
        done = "".join("  Loading %s: %d, %d\n" % (p, mr.min_step, mr.max_step)
                       for p, mr in zip(runs.paths, read_runs))
        if e is None:
            assert err == done
        else:
            assert err == done[:done.rfind("  Loading ")] + "  Loading %s: " % runs.paths[nread - 1]
        if write_merged:
            inputs = [mr.lines for mr in read_runs]
            out_lines = lines_of(got_merged)
            assert got_merged == b"" or got_merged.endswith(b"\n")
            known = {line for lines in runs.read_lines(nread) for line in lines}
            assert all(line in known or line == b"" for line in out_lines)
            assert is_block_sequence(out_lines, inputs)
            complete = {b for mr in read_runs for b in mr.block_lines()}
            written = step_blocks_in(out_lines)
            assert all(b in complete for b in written)
            # Each step once, from the first run that reports it, on the stride.
            assert [c_stoi(blank_split(b[0])[9]) for b in written] == [
                s for i, mr in enumerate(read_runs) for _, s in mr.blocks
                if (i == 0 or s > max(ends[:i])) and on_stride(s, stride)]
        if write_table:
            rows = lines_of(got_table)
            assert got_table.endswith(b"\n") and rows[0].startswith(b"#")
            assert [int(row.split()[1]) for row in rows[1:]] == [s for mr in read_runs for _, s in mr.blocks]


# ---------------------------------------------------------------------------------------------
# merge_datafile and merge_mullfile
# ---------------------------------------------------------------------------------------------

FRAME_MODES = {"copy": (False, None), "mulliken": (True, False), "nac": (True, True)}


def check_frame_merge(md, root, contents, kinds, suffix, lsn, stride, mode):
    mulliken, convert = FRAME_MODES[mode]
    name = "mulliken.dat" if mulliken else "traj.xyz"
    runs = Runs(root, name, contents, kinds, suffix)
    merged = os.path.join(root, "merged-%s" % mode)

    def run(folders):
        if mulliken:
            return call(md.merge_mullfile, folders, suffix, lsn, runs.name, merged, stride, convert, True)
        return call(md.merge_datafile, folders, suffix, lsn, runs.name, merged, stride, True)

    e, result, out, err = run(runs.folders)
    assert result is None and err == ""
    got = read(merged)
    assert got is not None
    parts = list(runs.data)
    if e is not None:
        check_error_text(e, (ValueError, IndexError))
        r = out.count("  Loading ") - 1
        assert out.endswith("  Loading %s\n" % runs.paths[r])
        data = runs.data[r]
        k = locate_failure(runs, r, run, e)
        m = LINE_ERROR.match(str(e))
        if m:  # the line that fails, or a blank count line that the lines after it make an error
            n = int(m.group("line"))
            assert m.group("path") == runs.paths[r]
            assert n == k or (n < k and is_blank(lines_of(data)[n - 1]))
        # The output holds the frames before the failing one: exactly what the same call
        # writes for the input cut right before the line that fails.
        part = head(data, k - 1)
        runs.put(r, part)
        e2, _, _, _ = run(runs.folders[:r + 1])
        assert e2 is None
        assert read(merged) == got
        parts = runs.data[:r] + [part]
    else:
        event("returned")
    assert out.startswith("Combining */%s to %s\n" % (runs.name, merged))
    assert out.count("\n") == 1 + len(parts)

    files = [FrameFile(d, mulliken) if d is not None else None for d in parts]
    kept = frames_kept(files, lsn, stride)
    expected = [f.render(frame, mode) for f, frame in kept]
    assert None not in expected, "a kept frame the conversion refuses was written"
    want, have = join_lines([line for frame in expected for line in frame]), got
    if mode == "nac":
        # The sign of a sum of two NaNs is the hardware's choice of operand.
        want, have = (re.sub(rb"-nan$", b" nan", x, flags=re.M) for x in (want, have))
    assert have == want
    # the same, stated without the frame reader: lines of the inputs, or lines by rule
    known = {line for lines in runs.read_lines(len(parts)) for line in lines}
    for line in lines_of(got):
        assert (line in known or (mulliken and re.fullmatch(rb"-?[0-9]+", line))
                or (convert and re.fullmatch(rb"\S+( +\S*)?", line))), line


@PROFILE
@given(case=with_last_step_nos(data_runs()), kinds=KIND_LISTS,
       suffix=st.booleans(), stride=STRIDES)
def test_merge_datafile_writes_whole_frames_of_input_lines(md, case, kinds, suffix, stride):
    contents, lsn = case
    with tempfile.TemporaryDirectory() as root:
        check_frame_merge(md, root, contents, kinds, suffix, lsn, stride, "copy")


@PROFILE
@given(case=with_last_step_nos(mull_runs()), kinds=KIND_LISTS,
       suffix=st.booleans(), stride=STRIDES)
# an orbital line whose charge field is a byte that is not text: the message names file and line
@example(case=([b"     1     1\n  Mulliken charges (e) at time(fs)= 0.0000 , MD step= 0\n"
                b"    1  O   s \x80  1.541761\n"], [0]), kinds=["file"] * 4, suffix=False, stride=1)
def test_merge_mullfile_writes_whole_frames_both_modes(md, case, kinds, suffix, stride):
    contents, lsn = case
    with tempfile.TemporaryDirectory() as root:
        for mode in ("mulliken", "nac"):
            sub = os.path.join(root, mode)
            os.mkdir(sub)
            check_frame_merge(md, sub, contents, kinds, suffix, lsn, stride, mode)


@pytest.mark.parametrize("function, name, text, where", [
    ("merge_main_output", "varnokel.out", b" *** AT T= 1.0 fs\n   Time step (fs) = 0.5\n",
     ":1: step line has no step number (expected at least 10 blank-separated tokens, found 5)"),
    ("merge_datafile", "traj.xyz", b"1\n  MD frame 5\nH 0 0 0\n",
     ":2: title line has no step number (expected at least 10 blank-separated tokens, found 3)"),
    ("merge_mullfile", "mulliken.dat", b"3\n",
     ":1: count line needs the numbers of orbitals and atoms, found 1 token"),
], ids=["merge_main_output", "merge_datafile", "merge_mullfile"])
def test_error_message_keeps_a_path_that_is_not_utf8(md, tmp_path, function, name, text, where):
    # The path is given as bytes, as os.fsencode gives it; the message shows it as os.fsdecode
    # does (as OSError.filename does).
    folder = os.fsencode(str(tmp_path)) + b"/run\xff"
    os.mkdir(folder)
    with open(folder + b"/" + name.encode(), "wb") as f:
        f.write(text)
    out = str(tmp_path / "out")
    calls = {
        "merge_main_output": lambda: md.merge_main_output([folder], False, name, False, 1, out, True, out + ".dat",
                                                          True),
        "merge_datafile": lambda: md.merge_datafile([folder], False, [9], name, out, 1, False),
        "merge_mullfile": lambda: md.merge_mullfile([folder], False, [9], name, out, 1, False, False),
    }
    with pytest.raises(ValueError) as exc:
        calls[function]()
    assert str(exc.value) == os.fsdecode(folder + b"/" + name.encode()) + where


# ---------------------------------------------------------------------------------------------
# stride_xyz
# ---------------------------------------------------------------------------------------------

@st.composite
def trajectories(draw):
    frames = []
    for k in range(draw(st.integers(0, 8))):
        nat = draw(st.sampled_from([0, 1, 2, 3, -2]))
        count = draw(st.sampled_from([b"%d", b" %d", b"%d  ", b"\t%d \r", b"%d atoms"])) % nat
        frames.append([count, traj_title(k * 5, k * 2.5, -76.0 - k * 1e-4, 300.0 + k)]
                      + [traj_atom(SYMBOLS[a % 5], k + a, -a * 0.5, 1.0) for a in range(max(nat, 0))])
    data = join_lines([line for frame in frames for line in frame])
    if draw(st.booleans()):
        data += draw(st.sampled_from([b"\n", b"  \n\n", b"\t"]))
    return maybe_damaged(draw, data)


@PROFILE
@given(data=trajectories(), size=STRIDES, then=NONZERO, missing=st.integers(0, 9))
# a last frame cut short: dropped whole
@example(data=b"1\ntitle 0\nH 0 0 0\n2\ntitle 1\nH 1 1 1\n", size=1, then=1, missing=1)
def test_stride_xyz_keeps_every_nth_whole_frame(md, data, size, then, missing):
    with tempfile.TemporaryDirectory() as root:
        src, dst = os.path.join(root, "traj.xyz"), os.path.join(root, "strided.xyz")
        with open(dst, "wb") as f:
            f.write(b"old content\n")
        if missing == 0:
            e, _, _, _ = call(md.stride_xyz, src, dst, size)
            assert isinstance(e, FileNotFoundError) and e.filename == src
            assert read(dst) == b"old content\n"
            return
        with open(src, "wb") as f:
            f.write(data)
        e, result, out, err = call(md.stride_xyz, src, dst, size)
        assert result is None and out == "" and err == ""
        got = read(dst)
        part = data
        if e is not None:
            check_error_text(e, (ValueError, IndexError))
            assert str(e) == "stoi"

            def fails(p):
                with open(src, "wb") as f:
                    f.write(p)
                return call(md.stride_xyz, src, dst, size)[0] is not None

            k = first_failing_head(fails, data)
            assert fails(head(data, k))
            part = head(data, k - 1)
            assert not fails(part)
            assert read(dst) == got
        else:
            event("returned")
        frames = xyz_frames(part)
        kept = frames[::abs(size)]
        # The output reads back as exactly the kept frames, whole, count lines trimmed.
        assert xyz_frames(got) == kept
        assert got == join_lines([line for c, t, body in kept for line in [c, t] + body])
        if e is None and abs(size * then) <= INT_MAX:
            # Thinning twice is thinning once by the product.
            again = os.path.join(root, "again.xyz")
            assert call(md.stride_xyz, dst, again, then)[0] is None
            once = os.path.join(root, "once.xyz")
            assert call(md.stride_xyz, src, once, size * then)[0] is None
            assert read(again) == read(once)


# ---------------------------------------------------------------------------------------------
# The restart chain
# ---------------------------------------------------------------------------------------------

def main_chunk(s: int, k: int) -> List[bytes]:
    """The main output text of step s (index k of the simulation), ending with its block."""
    return [b"  SCF converged for geometry %d" % k,
            potential_line(-76.1 - k * 1e-4, 10 + k % 5)] + step_block(
        s, s * 0.5, 300.0 + (k % 11) * 0.37, 0.012 + k * 1e-6, -76.088 - k * 1e-7)


def cut_inside(draw, lines: List[bytes]) -> bytes:
    """A prefix of these lines that a job killed while writing them leaves: at least one byte,
    and without the start of the last line (a last line without its line feed still counts)."""
    text = join_lines(lines)
    return text[:draw(st.integers(1, len(text) - len(lines[-1]) - 1))]


@st.composite
def simulations(draw):
    n = draw(st.integers(1, 14))  # complete steps of the simulation; one more is killed
    start = draw(st.integers(0, 15))  # last_step_nos counts from 0: steps below it are not a run's end
    steps = [start]
    for _ in range(n):
        steps.append(steps[-1] + draw(st.sampled_from([1, 1, 2, 5, 3])))
    molecule = draw(atoms())
    norb = sum(len(orbs) for _, orbs in molecule)
    rng = random.Random(draw(st.integers(0, 2 ** 32 - 1)))
    charges = [charge_texts(rng, norb) for _ in steps]
    traj = [[b"%d" % len(molecule), traj_title(s, s * 0.5, -76.1 - k * 1e-4, 300.0 + k)]
            + [traj_atom(sym, 0.1 * k + a, -0.02 * k, 0.5) for a, (sym, _) in enumerate(molecule)]
            for k, s in enumerate(steps)]
    mull = [mull_frame(molecule, s, charges[k]) for k, s in enumerate(steps)]

    nruns = draw(st.integers(1, min(4, n)))
    restarts = [0] + sorted(draw(st.lists(st.integers(1, n - 1), min_size=nruns - 1,
                                          max_size=nruns - 1, unique=True))) if n > 1 else [0]
    nruns = len(restarts)
    runs = []
    for i, b in enumerate(restarts):
        last = i == nruns - 1
        # main output: complete steps b..e, then perhaps part of the next step's text
        e = restarts[i + 1] if not last else draw(st.integers(b, n - 1))
        main = [b"  VARNOKEL  run %d" % (i + 1), START_LINE, subsystems_line(3)]
        for k in range(b, e + 1):
            main += main_chunk(steps[k], k)
        text = join_lines(main)
        if draw(st.booleans()):
            text += cut_inside(draw, main_chunk(steps[e + 1], e + 1))
        elif draw(st.booleans()):
            text += b"  MD finished\n"
        files = {"main": text, "last_main": e}
        # trajectory and Mulliken file: written before the main output, so at least to e,
        # perhaps further, perhaps with a frame cut short
        for kind, frames in (("traj", traj), ("mull", mull)):
            f_end = draw(st.integers(e, min(n, e + 2)))
            if last:
                f_end = draw(st.integers(b, n))
            body = join_lines([line for frame in frames[b:f_end + 1] for line in frame])
            if f_end < n and draw(st.booleans()):
                body += cut_inside(draw, frames[f_end + 1])
            files[kind] = body
            files["last_" + kind] = f_end
        runs.append(files)
    return steps, molecule, traj, mull, charges, runs


@PROFILE
@given(sim=simulations(), stride=STRIDES, suffix=st.booleans(), size=NONZERO)
def test_restart_chain_gives_the_continuous_simulation(md, sim, stride, suffix, size):
    steps, molecule, traj, mull, charges, runs = sim
    nruns = len(runs)
    with tempfile.TemporaryDirectory() as root:
        kinds = ["file"] * nruns
        main = Runs(root, "varnokel.out", [r["main"] for r in runs], kinds, suffix)
        merged, table = os.path.join(root, "merged.out"), os.path.join(root, "md_data.dat")
        e, lsn, _, _ = call(md.merge_main_output, main.folders, suffix, main.name, False, stride,
                            merged, True, table, True)
        assert e is None
        assert lsn == [steps[r["last_main"]] for r in runs]
        last_main = runs[-1]["last_main"]
        wanted = [k for k in range(last_main + 1) if on_stride(steps[k], stride)]
        expect_blocks = [tuple(main_chunk(steps[k], k)[2:]) for k in wanted]
        assert step_blocks_in(lines_of(read(merged))) == expect_blocks
        rows = lines_of(read(table))[1:]
        assert len(rows) == sum(r["last_main"] - b + 1 for r, b in zip(runs, [0] + [x["last_main"] for x in runs[:-1]]))

        def end_of(kind):
            # the last step the merged file reaches: what the last run reached, or a middle
            # run whose frames went beyond its main output; a single run stops at its own end
            if nruns == 1:
                return min(runs[0]["last_" + kind], runs[0]["last_main"])
            return max(r["last_" + kind] for r in runs[1:])

        def thinned(frames, kind):
            return [frames[k] for k in range(end_of(kind) + 1) if on_stride(steps[k], stride)]

        for kind, frames, name in (("traj", traj, "traj.xyz"), ("mull", mull, "mulliken.dat")):
            os.mkdir(os.path.join(root, kind))
            files = Runs(os.path.join(root, kind), name, [r[kind] for r in runs], kinds, suffix)
            out = os.path.join(root, kind, "merged")
            if kind == "traj":
                assert call(md.merge_datafile, files.folders, suffix, lsn, files.name, out, stride, False)[0] is None
                want = thinned(frames, kind)
                assert read(out) == join_lines([line for f in want for line in f])
                strided = os.path.join(root, "strided.xyz")
                assert call(md.stride_xyz, out, strided, size)[0] is None
                assert read(strided) == join_lines([line for f in want[::abs(size)] for line in f])
                continue
            assert call(md.merge_mullfile, files.folders, suffix, lsn, files.name, out, stride, False, False)[0] is None
            want = thinned(frames, kind)
            norb = sum(len(orbs) for _, orbs in molecule)
            assert read(out) == join_lines([line for f in want for line in [b"%d" % norb] + f[1:]])
            assert call(md.merge_mullfile, files.folders, suffix, lsn, files.name, out, stride, True, False)[0] is None
            nac = []
            for f in want:
                nac += [b"%d" % len(molecule), f[1]]
                k = steps.index(int(blank_split(f[1])[9]))
                q = iter(charges[k])
                for sym, orbs in molecule:
                    total = float(next(q))
                    for _ in orbs[1:]:
                        total += float(next(q))
                    nac.append(atom_line(sym, total))
            assert read(out) == join_lines(nac)
