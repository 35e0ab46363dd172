"""merge_main_output: the merged main output, the MD data table, the progress text and the errors.

The fixtures are main outputs rendered by the builder below; the expected merged file and table
rows are assembled from the very lines and values that went into the input.
"""
import errno
import os

import pytest

from conftest import write_bytes

NAME = "varnokel.out"
START = "  *** Start molecular dynamics ***"
HEAD_FMT = "# %10s %7s %8s %14s %20s %20s %20s"
ROW_FMT = "  %10.4f %7d %8d %14.4f %20.12f %20.12f %20.12f"
TITLES = ("Time(fs)", "Step", "#Sub.Sys", "Temperature(K)", "Pot. Energy(H)", "Kinetic Energy(H)",
          "MD Energy(H)")
TABLE_HEAD = HEAD_FMT % TITLES + "\n"
INT_MIN = -2147483648


# ---------------------------------------------------------------------------------------------
# Fixture builder
# ---------------------------------------------------------------------------------------------

def subsystems_line(n):
    return "  ***  Number of subsystems = %3d" % n


def final_line(pot, iterations=14):
    return "    Final total energy = %.12f H after %d iterations" % (pot, iterations)


def exact(fmt, value):
    # The value the module reads back from the text written with fmt.
    return float(fmt % value)


class Step:
    """One step block; its values follow from the step number and the run's seed."""

    def __init__(self, no, seed=0):
        self.no = no
        self.time = exact("%.4f", (no % 10000) * 0.5)
        self.temp = exact("%.4f", 300.0 + (no * 7 + seed * 13) % 50 * 0.3579)
        self.kin = exact("%.12f", 0.012345678901 + (no % 1000) * 1e-6 + seed * 1e-4)
        self.mde = exact("%.12f", -76.111111111111 + (no % 1000) * 1e-7 - seed * 1e-3)
        self.pot = exact("%.12f", -76.123456789012 - (no % 1000) * 1e-6 - seed * 1e-3)

    def lines(self):
        return [
            " *** AT T=%10.4f fs, MD STEP NO. = %6d ***" % (self.time, self.no),
            "   ----------------------------------------------",
            "   Temperature = %.4f K" % self.temp,
            "   Kinetic Energy = %.12f H" % self.kin,
            "   Total MD Energy = %.12f H" % self.mde,
        ]

    def row(self, nsub, pot):
        return ROW_FMT % (self.time, self.no, nsub, self.temp, pot, self.kin, self.mde) + "\n"


class Run:
    """A run's main output, kept as the blocks the merge cuts it into: the header (up to and
    with the start line), one chunk per step (the text since the previous block, then the step
    block) and the tail."""

    def __init__(self, steps, seed=0, nsub=3, start=True):
        intro = ["", "  VARNOKEL  molecular dynamics, run %d" % seed, "  Input file: water_dimer.inp",
                 "  Number of atoms:   6", ""]
        self.header = intro + [START] if start else []
        self.chunks = {}
        self.rows = {}
        for k, no in enumerate(steps):
            s = Step(no, seed)
            if k == 0:
                pre = ([] if start else intro) + [subsystems_line(nsub), "  Building subsystem Hamiltonians"]
            else:
                pre = ["  Forces computed for all subsystems"]
            self.chunks[no] = pre + ["  SCF converged", final_line(s.pot)] + s.lines()
            self.rows[no] = s.row(nsub, s.pot)
        self.tail = ["  *** End of molecular dynamics ***", "  Wall time:     12.50 s"]

    def index(self, step, k):
        """Index in lines() of the line k places after the step line of step (before it: k < 0)."""
        i = len(self.header)
        for no, chunk in self.chunks.items():
            if no == step:
                return i + len(chunk) - 5 + k
            i += len(chunk)
        raise KeyError(step)

    def span(self):
        return (min(self.chunks), max(self.chunks))

    def lines(self, tail=True):
        body = self.header + [ln for c in self.chunks.values() for ln in c]
        return body + self.tail if tail else body

    def text(self, tail=True):
        return "".join(ln + "\n" for ln in self.lines(tail))

    def pick(self, *steps):
        return [self.chunks[no] for no in steps]

    def table(self, *steps):
        return "".join(self.rows[no] for no in (steps or self.rows))


def block(lines):
    """A flushed block: its lines, each with a line feed, then the empty line."""
    return "".join(ln + "\n" for ln in lines) + "\n"


def merged_of(parts):
    return "".join(block(p) for p in parts).encode()


class Merge:
    """The run folders of one call, in tmp_path, and the call itself."""

    def __init__(self, tmp_path, runs):
        self.folders = []
        for i, run in enumerate(runs):
            folder = tmp_path / ("run%d" % i)
            if run is not None:
                write_bytes(folder / NAME, run.text() if isinstance(run, Run) else run)
            self.folders.append(str(folder))
        self.merged = tmp_path / "merged.out"
        self.table = tmp_path / "md_data.txt"

    def input(self, i):
        return "%s/%s" % (self.folders[i], NAME)

    def progress(self, *spans):
        return "".join("  Loading %s: %d, %d\n" % (self.input(i), lo, hi) for i, (lo, hi) in enumerate(spans))

    def __call__(self, md, stride=1, verbose=True, write_merged=True, write_table=True,
                 merged=None, table=None):
        merged = str(self.merged) if merged is None else merged
        table = str(self.table) if table is None else table
        return md.merge_main_output(self.folders, False, NAME, verbose, stride, merged, write_merged,
                                    table, write_table)


def no_output(capsys):
    return capsys.readouterr() == ("", "")


# ---------------------------------------------------------------------------------------------
# Whole runs: overlap cut, stride, header block, run tails, table, progress text
# ---------------------------------------------------------------------------------------------

R0 = Run([0, 5, 10, 15, 20], seed=0)
R1 = Run([20, 25, 30, 35, 40], seed=1)
R2 = Run([40, 45, 50], seed=2)
RG = Run([30, 35], seed=1)
R0_ALL = [R0.header] + R0.pick(0, 5, 10, 15, 20) + [R0.tail]

MERGE_CASES = [
    pytest.param([R0], 1, R0_ALL, [20], id="single run, stride 1"),
    pytest.param([R0], 10, [R0.header] + R0.pick(0, 10, 20) + [R0.tail], [20], id="stride 10, steps every 5"),
    pytest.param([R0], -10, [R0.header] + R0.pick(0, 10, 20) + [R0.tail], [20], id="stride -10 as 10"),
    pytest.param([R0], 2147483647, [R0.header] + R0.pick(0) + [R0.tail], [20], id="stride INT_MAX"),
    pytest.param([R0], INT_MIN, [R0.header] + R0.pick(0) + [R0.tail], [20], id="stride INT_MIN"),
    pytest.param([R0, R1, R2], 1,
                 R0_ALL + R1.pick(25, 30, 35, 40) + [R1.tail] + R2.pick(45, 50) + [R2.tail],
                 [20, 40, 50], id="three runs, each restarting at the last step"),
    pytest.param([R0, R1, R2], 10,
                 [R0.header] + R0.pick(0, 10, 20) + [R0.tail] + R1.pick(30, 40) + [R1.tail]
                 + R2.pick(50) + [R2.tail],
                 [20, 40, 50], id="three runs, stride 10"),
    # The cut compares with the entry 0 of the missing run, so step 0 itself is cut.
    pytest.param([None, R0], 1, [[], R0.header] + R0.pick(5, 10, 15, 20) + [R0.tail], [0, 20],
                 id="missing first run"),
    pytest.param([R0, RG], 1, R0_ALL + RG.pick(30, 35) + [RG.tail], [20, 35], id="gap between runs"),
]


@pytest.mark.parametrize("runs, stride, parts, result", MERGE_CASES)
def test_merge_runs(md, tmp_path, capsys, runs, stride, parts, result):
    call = Merge(tmp_path, runs)
    assert call(md, stride) == result
    assert call.merged.read_bytes() == merged_of(parts)
    # A row for every complete step block of every run: neither the cut nor the stride applies.
    assert call.table.read_text() == TABLE_HEAD + "".join(r.table() for r in runs if r is not None)
    spans = [r.span() if r else (0, 0) for r in runs]
    assert capsys.readouterr() == ("", call.progress(*spans))


def test_empty_folder_list(md, tmp_path, capsys):
    call = Merge(tmp_path, [])
    call.merged.write_bytes(b"old merged\n")
    call.table.write_bytes(b"old table\n")
    assert call(md) == []
    assert call.merged.read_bytes() == b""
    assert call.table.read_text() == TABLE_HEAD
    assert no_output(capsys)


def test_table_header_line():
    assert TABLE_HEAD == ("#   Time(fs)    Step #Sub.Sys Temperature(K)       Pot. Energy(H)"
                          "    Kinetic Energy(H)         MD Energy(H)\n")
    assert len(TABLE_HEAD) == 108


@pytest.mark.parametrize("write_merged, write_table", [(False, False), (True, False), (False, True)])
def test_outputs_switched_off(md, tmp_path, capsys, write_merged, write_table):
    call = Merge(tmp_path, [R0, R1])
    call.merged.write_bytes(b"keep merged\n")
    call.table.write_bytes(b"keep table\n")
    assert call(md, 10, True, write_merged, write_table) == [20, 40]
    merged = [R0.header] + R0.pick(0, 10, 20) + [R0.tail] + R1.pick(30, 40) + [R1.tail]
    assert call.merged.read_bytes() == (merged_of(merged) if write_merged else b"keep merged\n")
    assert call.table.read_text() == (TABLE_HEAD + R0.table() + R1.table() if write_table else "keep table\n")
    assert capsys.readouterr() == ("", call.progress((0, 20), (20, 40)))


def test_outputs_off_create_nothing(md, tmp_path):
    call = Merge(tmp_path, [R0])
    assert call(md, 1, False, False, False) == [20]
    assert not call.merged.exists() and not call.table.exists()


def test_suffix_mode(md, tmp_path, capsys):
    base = tmp_path / NAME
    write_bytes(tmp_path / (NAME + ".1"), R0.text())
    write_bytes(tmp_path / (NAME + ".2"), R1.text())
    merged, table = tmp_path / "m.out", tmp_path / "t.txt"
    assert md.merge_main_output(["1", "2"], True, str(base), True, 1, str(merged), True, str(table), True) == [20, 40]
    assert merged.read_bytes() == merged_of(R0_ALL + R1.pick(25, 30, 35, 40) + [R1.tail])
    err = capsys.readouterr().err
    assert err == "  Loading %s.1: 0, 20\n  Loading %s.2: 20, 40\n" % (base, base)


def test_header_block_from_a_later_run(md, tmp_path):
    # A first run without start line keeps its leading text in its first chunk; the start line
    # of the next run writes that run's text up to it as the header block, in writing order.
    first = Run([0, 5, 10], seed=0, start=False)
    call = Merge(tmp_path, [first, R1])
    assert call(md, 5) == [10, 40]
    assert call.merged.read_bytes() == merged_of(
        first.pick(0, 5, 10) + [first.tail] + [R1.header] + R1.pick(20, 25, 30, 35, 40) + [R1.tail])


def test_second_start_line_drops_text_between(md, tmp_path):
    lines = R0.header + R0.chunks[0] + ["  Restarting the thermostat", START] + R0.chunks[5] + R0.tail
    call = Merge(tmp_path, ["".join(ln + "\n" for ln in lines)])
    call(md)
    assert call.merged.read_bytes() == merged_of([R0.header, R0.chunks[0], R0.chunks[5], R0.tail])


def test_order_error(md, tmp_path, capsys):
    call = Merge(tmp_path, [R0, Run([15, 20, 25], seed=1)])
    with pytest.raises(RuntimeError) as exc:
        call(md)
    assert str(exc.value) == "The order of folder to merge is wrong."
    assert call.merged.read_bytes() == merged_of(R0_ALL)
    assert call.table.read_text() == TABLE_HEAD + R0.table()
    assert capsys.readouterr() == ("", call.progress((0, 20)) + "  Loading %s: " % call.input(1))


@pytest.mark.parametrize("after", [0, 1, 2, 3])
def test_step_block_cut_short_by_end_of_file(md, tmp_path, capsys, after):
    run = Run([0, 5, 10])
    pre, blk = run.chunks[10][:-5], run.chunks[10][-5:]
    text = run.header + run.chunks[0] + run.chunks[5] + pre + blk[:1 + after]
    call = Merge(tmp_path, ["".join(ln + "\n" for ln in text)])
    assert call(md) == [5]
    assert call.merged.read_bytes() == merged_of([run.header, run.chunks[0], run.chunks[5], pre])
    assert call.table.read_text() == TABLE_HEAD + run.table(0, 5)
    assert capsys.readouterr().err == call.progress((0, 5))


@pytest.mark.parametrize("first_step, error", [(30, None), (20, None), (15, RuntimeError)])
def test_first_step_block_cut_short(md, tmp_path, capsys, first_step, error):
    # The order check is made with the first step line, before the lines after it are read.
    cut = "".join(ln + "\n" for ln in Run([first_step]).lines(tail=False)[:-3])
    call = Merge(tmp_path, [R0, cut])
    if error:
        with pytest.raises(error):
            call(md)
        return
    assert call(md) == [20, 0]
    assert capsys.readouterr().err == call.progress((0, 20), (first_step, 0))


def _with_line(run, step, k, line):
    # run's text with the line k places after the step line of step replaced.
    lines = run.lines()
    lines[run.index(step, k)] = line
    return "".join(ln + "\n" for ln in lines)


@pytest.mark.parametrize("runs, stride, message", [
    pytest.param(lambda: [R0, _with_line(R1, 20, 2, "   Temperature = abc K")], 1, "stod",
                 id="step cut as overlap"),
    pytest.param(lambda: [_with_line(R0, 5, 3, "   Kinetic Energy = n/a H")], 10, "stod",
                 id="step dropped by stride"),
])
def test_values_parsed_in_dropped_steps(md, tmp_path, runs, stride, message):
    call = Merge(tmp_path, runs())
    with pytest.raises(ValueError) as exc:
        call(md, stride)
    assert str(exc.value) == message


# ---------------------------------------------------------------------------------------------
# Lines and tokens: marker prefixes, blank-only splitting, carriage returns, the last line
# ---------------------------------------------------------------------------------------------

S5 = Step(5)

PRE_CASES = [
    pytest.param([subsystems_line(4)], 4, 0.0, id="subsystems line"),
    pytest.param([" ***  Number of subsystems =   4"], 0, 0.0, id="subsystems, one blank less in front"),
    pytest.param(["   ***  Number of subsystems =   4"], 0, 0.0, id="subsystems, one blank more in front"),
    pytest.param(["  *** Number of subsystems =   4"], 0, 0.0, id="subsystems, one blank less inside"),
    pytest.param([subsystems_line(2), subsystems_line(5)], 5, 0.0, id="latest subsystems line"),
    pytest.param(["  ***  Number of subsystems =        6    "], 6, 0.0, id="subsystems, runs of blanks"),
    pytest.param(["  ***  Number of subsystems =\t7 9"], 9, 0.0, id="tab stays inside a token"),
    pytest.param(["  ***  Number of subsystems = 12abc"], 12, 0.0, id="digits up to the first non-digit"),
    pytest.param(["    Final total energy = -76.25 H after 9 iterations"], 0, -76.25, id="potential energy line"),
    pytest.param(["    Final total energy = -76.25 H"], 0, 0.0, id="Final without iterations"),
    pytest.param(["     Final total energy = -76.25 H after 9 iterations"], 0, 0.0, id="five blanks before Final"),
    pytest.param(["    Final energy, 14 iterations: -76.5 H"], 0, -76.5, id="iterations before the value"),
    pytest.param(["    Finalized SCF energy is -76.75 H in 9 iterations"], 0, -76.75, id="Final as a word prefix"),
    pytest.param(["    Final   total    energy  =     -76.5    H  after 3 iterations"], 0, -76.5,
                 id="potential energy, runs of blanks"),
    pytest.param(["    Final total energy = -7.5e1 H after 9 iterations"], 0, -75.0, id="exponent notation"),
    pytest.param(["   *** Start molecular dynamics ***", "  *** Start molecular dynamics"], 0, 0.0,
                 id="start line variants are other lines"),
    pytest.param(["  *** AT T=   1.0000 fs, MD STEP NO. =      2 ***"], 0, 0.0,
                 id="step line with two blanks in front is an other line"),
]


@pytest.mark.parametrize("pre, nsub, pot", PRE_CASES)
def test_marker_lines(md, tmp_path, pre, nsub, pot):
    call = Merge(tmp_path, ["".join(ln + "\n" for ln in pre + S5.lines())])
    assert call(md) == [5]
    assert call.merged.read_bytes() == merged_of([pre + S5.lines(), []])
    assert call.table.read_text() == TABLE_HEAD + S5.row(nsub, pot)


# Lines that begin like markers but are not, each after a plain line of a length that moves it
# to another place of a 32-byte scan window; the merge passes runs of plain lines at once.
NEAR_MARKERS = [" *", "  *", "    F", " * x", "  * y", "   *", "     F", "    f", "*", " ", "  ", "    ",
                "   F", " ***", "  **", "    Fina", "    Final", " *** AT", "  *** Start"]


def near_marker_text(shift, n):
    out = []
    for k in range(n):
        out.append("x" * ((shift + 7 * k) % 45))
        out.append(NEAR_MARKERS[k % len(NEAR_MARKERS)])
    return out


@pytest.mark.parametrize("shift", range(0, 40, 3))
def test_markers_among_plain_lines_at_every_offset(md, tmp_path, shift):
    s6 = Step(6)
    pre5 = near_marker_text(shift, 40) + [subsystems_line(7)] + near_marker_text(shift + 1, 23) + [
        final_line(-76.25)] + near_marker_text(shift + 2, 5)
    pre6 = ["y" * shift] + near_marker_text(shift + 3, 31) + [final_line(-76.5)]
    tail = near_marker_text(shift + 4, 9)
    call = Merge(tmp_path, ["".join(ln + "\n" for ln in pre5 + S5.lines() + pre6 + s6.lines() + tail)])
    assert call(md) == [6]
    assert call.merged.read_bytes() == merged_of([pre5 + S5.lines(), pre6 + s6.lines(), tail])
    assert call.table.read_text() == TABLE_HEAD + S5.row(7, -76.25) + s6.row(7, -76.5)


STEP_CASES = [
    pytest.param([" *** AT T=     2.5000   fs,    MD  STEP   NO.  =        5     ***", "",
                  "   Temperature   =    301.5     K", "   Kinetic    Energy  =   0.25   H",
                  "     Total  MD   Energy =     -76.5    H   "],
                 (2.5, 5, 301.5, 0.25, -76.5), id="runs of blanks"),
    pytest.param([" *** AT T=   2.5000 fs, MD STEP NO. = 5 ***", "\t\t", "   Temperature = 301.5 K",
                  "   Kinetic Energy =\t0.5 0.25 H", "   Total MD Energy =\t-1.25 -76.5 H"],
                 (2.5, 5, 301.5, 0.25, -76.5), id="tabs stay inside tokens"),
    pytest.param([" *** AT T= 2.5fs, MD STEP NO. = step +5,***", "  *** Start molecular dynamics ***",
                  "   Temperature = 301.5K", "   Kinetic Energy = .25H", "   Total MD Energy = -76.5H"],
                 (2.5, 5, 301.5, 0.25, -76.5), id="numbers with trailing text and sign"),
    pytest.param([" *** AT T=   2.5000 fs, MD STEP NO. =  -12 ***", " *** AT T=   9.0 fs, MD STEP NO. = 9 ***",
                  "   Temperature = 1e3 K", "   Kinetic Energy = -0.0 H", "   Total MD Energy = 5 H"],
                 (2.5, -12, 1000.0, -0.0, 5.0), id="lines after the step line are not markers"),
]


@pytest.mark.parametrize("blk, values", STEP_CASES)
def test_step_block_tokens(md, tmp_path, blk, values):
    call = Merge(tmp_path, ["".join(ln + "\n" for ln in blk)])
    assert call(md) == [max(0, values[1])]
    assert call.merged.read_bytes() == merged_of([blk, []])
    time, no, temp, kin, mde = values
    assert call.table.read_text() == TABLE_HEAD + ROW_FMT % (time, no, 0, temp, 0.0, kin, mde) + "\n"


CRLF_RUN = Run([0, 5])

FILE_CASES = [
    pytest.param(CRLF_RUN.text().replace("\n", "\r\n").encode(),
                 merged_of([[ln + "\r" for ln in p] for p in [CRLF_RUN.header] + CRLF_RUN.pick(0, 5)
                            + [CRLF_RUN.tail]]),
                 [5], CRLF_RUN.table(), id="carriage returns kept"),
    pytest.param(CRLF_RUN.text()[:-1].encode(), merged_of([CRLF_RUN.header] + CRLF_RUN.pick(0, 5) + [CRLF_RUN.tail]),
                 [5], CRLF_RUN.table(), id="last line without line feed"),
    pytest.param(CRLF_RUN.text(tail=False)[:-1].encode(),
                 merged_of([CRLF_RUN.header] + CRLF_RUN.pick(0, 5) + [[]]),
                 [5], CRLF_RUN.table(), id="last line of a step block without line feed"),
    pytest.param(b"", b"\n", [0], "", id="empty file"),
    pytest.param(b"\n\n", b"\n\n\n", [0], "", id="empty lines only"),
    pytest.param(b"  binary \x00\xff\xfe text\n" + START.encode() + b"\n\x00\n",
                 b"  binary \x00\xff\xfe text\n" + START.encode() + b"\n\n\x00\n\n", [0], "",
                 id="NUL and non-UTF-8 bytes copied"),
]


@pytest.mark.parametrize("data, merged, result, rows", FILE_CASES)
def test_file_bytes(md, tmp_path, data, merged, result, rows):
    call = Merge(tmp_path, [data])
    assert call(md) == result
    assert call.merged.read_bytes() == merged
    assert call.table.read_text() == TABLE_HEAD + rows


def test_wide_values_widen_then_cut_the_row(md, tmp_path):
    wide = [" *** AT T=   1.0000 fs, MD STEP NO. = 123456789 ***", "", "   Temperature = 301.5 K",
            "   Kinetic Energy = 0.25 H", "   Total MD Energy = -76.5 H"]
    huge = [" *** AT T=   1.5000 fs, MD STEP NO. = 123456790 ***", "", "   Temperature = 1e150 K",
            "   Kinetic Energy = 0.25 H", "   Total MD Energy = -76.5 H"]
    call = Merge(tmp_path, ["".join(ln + "\n" for ln in wide + huge)])
    call(md)
    row1 = ROW_FMT % (1.0, 123456789, 0, 301.5, 0.0, 0.25, -76.5)
    row2 = ROW_FMT % (1.5, 123456790, 0, 1e150, 0.0, 0.25, -76.5)
    assert len(row1) == 109 and len(row2) > 199
    assert call.table.read_text() == TABLE_HEAD + row1 + "\n" + row2[:199] + "\n"


# ---------------------------------------------------------------------------------------------
# Failed opens and writes, same-file and stride checks, short lines, partial last lines
# ---------------------------------------------------------------------------------------------

def test_error_leaves_every_block_written_before_it(md, tmp_path):
    # Output is buffered, not flushed per block: still, an error leaves the outputs complete up
    # to the last block, also when the runs are larger than any buffer, and nothing pending.
    big = Run(range(0, 12000, 4))
    filler = ["  SCF iteration %6d   energy = -76.%012d" % (i, i) for i in range(40000)]
    second = "".join(ln + "\n" for ln in R1.header + filler) + " *** AT T= 1.0 fs, MD STEP NO. = x ***\n"
    call = Merge(tmp_path, [big, second])
    with pytest.raises(ValueError, match="^stoi$"):
        call(md)
    assert call.merged.read_bytes() == merged_of([big.header] + list(big.chunks.values()) + [big.tail])
    assert call.table.read_text() == TABLE_HEAD + big.table()


def _make_unopenable(path, how):
    if how == "missing folder":
        return os.path.join(str(path.parent), "no such folder", path.name)
    os.mkdir(str(path))
    return str(path)


@pytest.mark.parametrize("failing", ["merged", "table"])
@pytest.mark.parametrize("how, exc_type, code", [
    ("missing folder", FileNotFoundError, errno.ENOENT),
    ("folder in its place", IsADirectoryError, errno.EISDIR),
])
@pytest.mark.parametrize("other_exists", [True, False])
def test_unopenable_output(md, tmp_path, capsys, failing, how, exc_type, code, other_exists):
    # The run's main output is a folder: reading it would raise with the input's name.
    os.makedirs(str(tmp_path / "run0" / NAME))
    call = Merge(tmp_path, [None])
    bad_path = call.merged if failing == "merged" else call.table
    other = call.table if failing == "merged" else call.merged
    if other_exists:
        other.write_bytes(b"previous content\n")
    bad = _make_unopenable(bad_path, how)
    paths = {"merged": bad} if failing == "merged" else {"table": bad}
    with pytest.raises(exc_type) as exc:
        call(md, **paths)
    assert exc.value.errno == code
    assert exc.value.filename == bad
    if other_exists:
        assert other.read_bytes() == b"previous content\n"
    else:
        assert not other.exists()
    assert no_output(capsys)


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write anywhere")
def test_output_without_permission(md, tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o500)
    call = Merge(tmp_path, [R0])
    call.merged.write_bytes(b"previous content\n")
    try:
        with pytest.raises(PermissionError) as exc:
            call(md, table=str(locked / "t.txt"))
    finally:
        locked.chmod(0o700)
    assert exc.value.errno == errno.EACCES and exc.value.filename == str(locked / "t.txt")
    assert call.merged.read_bytes() == b"previous content\n"


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize("full", ["merged", "table"])
def test_failed_write_raises_enospc(md, tmp_path, full):
    call = Merge(tmp_path, [R0, R1])
    paths = {full: "/dev/full"}
    with pytest.raises(OSError) as exc:
        call(md, **paths)
    assert exc.value.errno == errno.ENOSPC
    assert exc.value.filename == "/dev/full"
    # The other output holds a whole-line beginning of what it would hold.
    if full == "merged":
        whole, got = (TABLE_HEAD + R0.table() + R1.table()).encode(), call.table.read_bytes()
    else:
        whole = merged_of(R0_ALL + R1.pick(25, 30, 35, 40) + [R1.tail])
        got = call.merged.read_bytes()
    assert whole.startswith(got) and got.endswith(b"\n") or got == b""


def _plain_file(folder):
    write_bytes(folder.parent / folder.name, "not a folder\n")


def _folder_in_place(folder):
    os.makedirs(str(folder / NAME))


def _locked(folder):
    write_bytes(folder / NAME, R1.text())
    (folder / NAME).chmod(0)


@pytest.mark.parametrize("make, error", [
    pytest.param(lambda folder: None, None, id="missing folder"),
    pytest.param(lambda folder: folder.mkdir(), None, id="folder without the file"),
    pytest.param(_plain_file, None, id="run folder is a file"),
    pytest.param(_folder_in_place, (IsADirectoryError, errno.EISDIR), id="folder in place of the file"),
    pytest.param(_locked, (PermissionError, errno.EACCES), id="no permission",
                 marks=pytest.mark.skipif(os.geteuid() == 0, reason="root reads anything")),
])
def test_unreadable_main_output(md, tmp_path, capsys, make, error):
    call = Merge(tmp_path, [R0, None])
    make(tmp_path / "run1")
    if error is None:
        assert call(md) == [20, 0]
        assert call.merged.read_bytes() == merged_of(R0_ALL + [[]])
        assert capsys.readouterr().err == call.progress((0, 20), (0, 0))
        return
    with pytest.raises(error[0]) as exc:
        call(md)
    assert exc.value.errno == error[1] and exc.value.filename == call.input(1)
    assert call.merged.read_bytes() == merged_of(R0_ALL)
    assert call.table.read_text() == TABLE_HEAD + R0.table()
    assert capsys.readouterr().err == call.progress((0, 20)) + "  Loading %s: " % call.input(1)


def _hard_link_of_input(call, tmp_path):
    os.link(call.input(0), str(tmp_path / "linked.out"))
    return str(tmp_path / "linked.out")


def _symlink_to_input(call, tmp_path):
    os.symlink(call.input(0), str(tmp_path / "sym.out"))
    return str(tmp_path / "sym.out")


@pytest.mark.parametrize("role, make", [
    pytest.param("merged", lambda call, tmp: call.input(0), id="merged is the input"),
    pytest.param("merged", _hard_link_of_input, id="merged is a hard link of the input"),
    pytest.param("table", _symlink_to_input, id="table is a symbolic link to the input"),
    pytest.param("table", lambda call, tmp: str(call.merged), id="table is the merged file"),
    pytest.param("new table", lambda call, tmp: str(call.merged), id="table is the merged file, neither exists"),
    pytest.param("new table", lambda call, tmp: os.path.join(os.path.dirname(str(call.merged)), ".",
                                                             os.path.basename(str(call.merged))),
                 id="table is the merged file spelled another way, neither exists"),
])
def test_same_file_refused(md, tmp_path, capsys, role, make):
    call = Merge(tmp_path, [R0])
    if role == "table":
        call.merged.write_bytes(b"previous merged\n")
    if role == "new table":
        path = make(call, tmp_path)
        with pytest.raises(ValueError) as exc:
            call(md, table=path)
        assert path in str(exc.value)
        assert not call.merged.exists()
        assert no_output(capsys)
        return
    path = make(call, tmp_path)
    with pytest.raises(ValueError) as exc:
        call(md, **{role: path})
    assert path in str(exc.value)
    assert open(call.input(0), "rb").read() == R0.text().encode()
    # Refused before any output is opened.
    if role == "merged":
        assert not call.table.exists()
    else:
        assert call.merged.read_bytes() == b"previous merged\n"
    assert no_output(capsys)


def test_stride_zero_refused(md, tmp_path, capsys):
    call = Merge(tmp_path, [R0])
    with pytest.raises(ValueError) as exc:
        call(md, 0)
    assert str(exc.value) == "stride_size must not be 0"
    assert not call.merged.exists() and not call.table.exists()
    assert no_output(capsys)


RMIN = Run([INT_MIN, 0, 7])


@pytest.mark.parametrize("stride, written", [
    (1, (INT_MIN, 0, 7)), (-1, (INT_MIN, 0, 7)), (INT_MIN, (INT_MIN, 0)), (7, (0, 7)), (-7, (0, 7)),
])
def test_stride_with_most_negative_step(md, tmp_path, capsys, stride, written):
    call = Merge(tmp_path, [RMIN])
    assert call(md, stride) == [7]
    assert call.merged.read_bytes() == merged_of([RMIN.header] + RMIN.pick(*written) + [RMIN.tail])
    assert capsys.readouterr().err == call.progress((INT_MIN, 7))


# Each case: the line of the second run that is cut short, the replacement, the message after
# "<path>:<line>: ", and the steps of the second run read before it (step 20 is cut as overlap).
SHORT_CASES = [
    pytest.param(R1.index(20, -4), "  ***  Number of subsystems =",
                 "subsystems line has no number of subsystems (expected at least 6 blank-separated tokens, found 5)",
                 (), id="subsystems line"),
    pytest.param(R1.index(25, -1), "    Final energy: 9 iterations",
                 "potential energy line has no potential energy (expected at least 5 blank-separated tokens, "
                 "found 4)", (20,), id="potential energy line"),
    pytest.param(R1.index(40, 0), " *** AT T=   10.0000 fs, MD STEP ***",
                 "step line has no step number (expected at least 10 blank-separated tokens, found 8)",
                 (20, 25, 30, 35), id="step line"),
    pytest.param(R1.index(30, 2), "   Temperature =",
                 "line 2 after the step line has no temperature (expected at least 3 blank-separated tokens, "
                 "found 2)", (20, 25), id="temperature line"),
    pytest.param(R1.index(30, 2), "",
                 "line 2 after the step line has no temperature (expected at least 3 blank-separated tokens, "
                 "found 0)", (20, 25), id="empty temperature line"),
    pytest.param(R1.index(35, 3), "   Kinetic Energy =",
                 "line 3 after the step line has no kinetic energy (expected at least 4 blank-separated tokens, "
                 "found 3)", (20, 25, 30), id="kinetic energy line"),
    pytest.param(R1.index(25, 4), "   Total MD Energy =",
                 "line 4 after the step line has no MD energy (expected at least 5 blank-separated tokens, "
                 "found 4)", (20,), id="MD energy line"),
]


@pytest.mark.parametrize("index, short_line, message, read", SHORT_CASES)
def test_short_line_names_file_and_line(md, tmp_path, index, short_line, message, read):
    bad = R1.lines()
    bad[index] = short_line
    call = Merge(tmp_path, [R0, "".join(ln + "\n" for ln in bad)])
    with pytest.raises(ValueError) as exc:
        call(md)
    assert str(exc.value) == "%s:%d: %s" % (call.input(1), index + 1, message)
    assert call.merged.read_bytes() == merged_of(R0_ALL + R1.pick(*read[1:]))
    assert call.table.read_text() == TABLE_HEAD + R0.table() + "".join(R1.rows[no] for no in read)


def test_overlap_cut_after_a_missing_run_uses_the_highest_step(md, tmp_path, capsys):
    late = Run([10, 15, 20, 25, 30], seed=2)
    call = Merge(tmp_path, [R0, None, late])
    assert call(md) == [20, 0, 30]
    assert call.merged.read_bytes() == merged_of(R0_ALL + [[]] + late.pick(25, 30) + [late.tail])
    assert call.table.read_text() == TABLE_HEAD + R0.table() + late.table()
    assert capsys.readouterr().err == call.progress((0, 20), (0, 0), (10, 30))


def test_columns_3_and_5_start_at_zero_in_each_run(md, tmp_path):
    s20, s25, s30 = Step(20, 1), Step(25, 1), Step(30, 1)
    second = ["  Restart from step 20"] + s20.lines() + [subsystems_line(4), final_line(-1.5)] + s25.lines() \
        + ["  Forces computed for all subsystems"] + s30.lines()
    call = Merge(tmp_path, [R0, "".join(ln + "\n" for ln in second)])
    assert call(md) == [20, 30]
    assert call.table.read_text() == TABLE_HEAD + R0.table() + s20.row(0, 0.0) + s25.row(4, -1.5) \
        + s30.row(4, -1.5)


def test_conversion_checked_before_stride(md, tmp_path):
    call = Merge(tmp_path, [R0])
    with pytest.raises(TypeError):
        md.merge_main_output(call.folders[0], False, NAME, True, 0, str(call.merged), True, str(call.table), True)
    assert not call.merged.exists()


def test_stride_checked_before_same_file(md, tmp_path, capsys):
    call = Merge(tmp_path, [R0])
    with pytest.raises(ValueError) as exc:
        call(md, 0, merged=call.input(0))
    assert str(exc.value) == "stride_size must not be 0"
    assert no_output(capsys)


def test_same_file_checked_before_opening(md, tmp_path, capsys):
    call = Merge(tmp_path, [R0])
    missing = str(tmp_path / "no such folder" / "t.txt")
    with pytest.raises(ValueError) as exc:
        call(md, merged=call.input(0), table=missing)
    assert call.input(0) in str(exc.value)
    assert no_output(capsys)


@pytest.mark.parametrize("write_merged, paths", [
    pytest.param(False, lambda call, tmp: {"merged": call.input(0)}, id="merged off, names the input"),
    pytest.param(False, lambda call, tmp: {"merged": str(tmp / "nope" / "m")}, id="merged off, unopenable"),
    pytest.param(True, lambda call, tmp: {"table": call.input(0)}, id="table off, names the input"),
    pytest.param(True, lambda call, tmp: {"table": str(call.merged)}, id="table off, names the merged file"),
    pytest.param(True, lambda call, tmp: {"table": str(tmp)}, id="table off, a folder"),
])
def test_output_switched_off_is_not_checked(md, tmp_path, write_merged, paths):
    call = Merge(tmp_path, [R0])
    assert call(md, 1, False, write_merged, not write_merged, **paths(call, tmp_path)) == [20]
    assert open(call.input(0), "rb").read() == R0.text().encode()
    if write_merged:
        assert call.merged.read_bytes() == merged_of(R0_ALL)
    else:
        assert call.table.read_text() == TABLE_HEAD + R0.table()


PARTIAL = Run([0, 5, 10])
PARTIAL_PRE = PARTIAL.chunks[10][:-5]
PARTIAL_BLOCK = PARTIAL.chunks[10][-5:]
PARTIAL_HEAD = "".join(ln + "\n" for ln in PARTIAL.header + PARTIAL.chunks[0] + PARTIAL.chunks[5] + PARTIAL_PRE)


def _joined(lines):
    return "".join(ln + "\n" for ln in lines)


@pytest.mark.parametrize("end", [
    pytest.param(" *** AT T=   5.0000 fs, MD STE", id="partial step line"),
    pytest.param(PARTIAL_BLOCK[0], id="step line without line feed"),
    pytest.param(_joined(PARTIAL_BLOCK[:1]) + PARTIAL_BLOCK[1], id="line 0 without line feed"),
    pytest.param(_joined(PARTIAL_BLOCK[:2]) + "   Temper", id="partial line 1"),
    pytest.param(_joined(PARTIAL_BLOCK[:3]) + "   Kinetic En", id="partial line 2"),
])
def test_partial_last_line_in_step_block_dropped(md, tmp_path, capsys, end):
    call = Merge(tmp_path, [PARTIAL_HEAD + end])
    assert call(md) == [5]
    assert call.merged.read_bytes() == merged_of([PARTIAL.header] + PARTIAL.pick(0, 5) + [PARTIAL_PRE])
    assert call.table.read_text() == TABLE_HEAD + PARTIAL.table(0, 5)
    assert capsys.readouterr().err == call.progress((0, 5))


def test_last_line_completing_the_step_block_is_parsed(md, tmp_path):
    call = Merge(tmp_path, [PARTIAL_HEAD + _joined(PARTIAL_BLOCK[:4]) + PARTIAL_BLOCK[4]])
    assert call(md) == [10]
    assert call.merged.read_bytes() == merged_of([PARTIAL.header] + PARTIAL.pick(0, 5, 10) + [[]])
    assert call.table.read_text() == TABLE_HEAD + PARTIAL.table()


@pytest.mark.parametrize("end, message", [
    pytest.param(_joined(PARTIAL_BLOCK[:4]) + "   Total MD",
                 ":%d: line 4 after the step line has no MD energy (expected at least 5 blank-separated "
                 "tokens, found 2)", id="malformed line 3 without line feed"),
    pytest.param(_joined(PARTIAL_BLOCK[:2]) + "   Temperature = x K\n", "stod", id="complete malformed line 1"),
    pytest.param(" *** AT T=   5.0 fs\n", ":%d: step line has no step number (expected at least 10 "
                 "blank-separated tokens, found 5)", id="complete short step line"),
])
def test_malformed_complete_line_raises(md, tmp_path, end, message):
    text = PARTIAL_HEAD + end
    call = Merge(tmp_path, [text])
    with pytest.raises(ValueError) as exc:
        call(md)
    if message.startswith(":"):
        message = call.input(0) + message % (text.count("\n") + (not text.endswith("\n")))
    assert str(exc.value) == message
    assert call.merged.read_bytes() == merged_of([PARTIAL.header] + PARTIAL.pick(0, 5))
