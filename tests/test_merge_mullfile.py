"""merge_mullfile, orbital by orbital and as net atomic charges: exact merged bytes, progress
text, errors.

The output, argument and run-file checks it shares with merge_datafile are tested, for both
modes, in test_merge_datafile.py.
"""
import locale
from pathlib import Path

import pytest

from conftest import write_bytes

FILE = "mull.dat"
OUT = "merged.dat"

# O with four orbitals, two H with one: 6 orbitals, 3 atoms
WATER = [(1, "O", "s", "1.750000"), (1, "O", "px", "-0.500000"), (1, "O", "py", "-0.625000"),
         (1, "O", "pz", "-1.250000"), (2, "H", "s", "0.312500"), (3, "H", "s", "0.312500")]
WATER_NAC = ["O       -0.62500000", "H        0.31250000", "H        0.31250000"]


def mtitle(step, tail=""):
    # token 9 is the step number
    return "  Mulliken charges (e) at time(fs)= %.4f , MD step= %d%s" % (step * 0.5, step, tail)


def orbital(ind, sym, orb, charge):
    return "%5s  %-3s %-4s%10s" % (ind, sym, orb, charge)


def mframe(step, orbs=WATER, nat=3, count=None, tail=""):
    """A frame as a run writes it; tail tells a restart's copy of a step apart."""
    if count is None:
        count = "%5d%5d" % (len(orbs), nat)
    return "".join(line + "\n" for line in [count, mtitle(step, tail)] + [orbital(*o) for o in orbs])


def plain(step, orbs=WATER, tail=""):
    """A kept frame as merged without conversion: the orbital count, the title, the lines as read."""
    return "".join(line + "\n" for line in ["%d" % len(orbs), mtitle(step, tail)] + [orbital(*o) for o in orbs])


def nac(step, atom_lines=WATER_NAC, nat=3, tail=""):
    """A kept frame as merged with conversion: the atom count, the title, one line per atom."""
    return "".join(line + "\n" for line in ["%d" % nat, mtitle(step, tail)] + list(atom_lines))


def make_files(files):
    for rel, data in files.items():
        write_bytes(Path(rel), data)


def progress(folders, suffix=False):
    return "Combining */%s to %s\n" % (FILE, OUT) + "".join(
        "  Loading %s\n" % ("%s.%s" % (FILE, f) if suffix else "%s/%s" % (f, FILE)) for f in folders)


def read():
    return Path(OUT).read_bytes().decode()


def merge(md, folders, last_step_nos, convert, stride=1, suffix=False, verbose=False):
    return md.merge_mullfile(folders, suffix, last_step_nos, FILE, OUT, stride, convert, verbose)


# ---------------------------------------------------------------------------------------------
# Frame selection in both modes
# ---------------------------------------------------------------------------------------------

def both(*pairs):
    """(plain text, converted text) of the frames of the given steps."""
    return "".join(plain(s) for s in pairs), "".join(nac(s) for s in pairs)


SELECTION_CASES = [
    pytest.param({}, [], [], 1, False, ("", ""), id="no-run-folders"),
    pytest.param({"r1/mull.dat": mframe(0) + mframe(5) + mframe(10) + mframe(15)}, ["r1"], [10], 1, False,
                 both(0, 5, 10), id="single-run-up-to-its-entry"),
    pytest.param({"r1/mull.dat": mframe(0) + mframe(15) + mframe(5)}, ["r1"], [10], 1, False,
                 both(0), id="first-run-stops-above-entry"),
    pytest.param({"r1/mull.dat": mframe(0) + mframe(5), "r2/mull.dat": mframe(5, tail=" b") + mframe(10)},
                 ["r1", "r2"], [5], 1, False, both(0, 5, 10), id="boundary-step-from-earlier-run"),
    pytest.param({"r1/mull.dat": mframe(0) + mframe(5), "r3/mull.dat": mframe(5, tail=" c") + mframe(10)},
                 ["r1", "r2", "r3"], [5, 0], 1, False, both(0, 5, 10), id="missing-run-file"),
    pytest.param({"r1/mull.dat": "".join(mframe(s) for s in range(0, 30, 5))}, ["r1"], [30], -10, False,
                 both(0, 10, 20), id="stride-minus-10"),
    pytest.param({"mull.dat.r1": mframe(0), "mull.dat.r2": mframe(0, tail=" b") + mframe(5)},
                 ["r1", "r2"], [0], 5, True, both(0, 5), id="suffix-mode"),
    pytest.param({"r1/mull.dat": mframe(0) + mframe(5) + " \n\n\t\n"}, ["r1"], [5], 1, False,
                 both(0, 5), id="trailing-blank-lines-end-quietly"),
    # later count lines are ignored: the first frame's 6 orbitals hold throughout
    pytest.param({"r1/mull.dat": mframe(0) + mframe(5, count="    9    9") + mframe(10, count="garbage")},
                 ["r1"], [10], 1, False, both(0, 5, 10), id="later-count-lines-ignored"),
]


@pytest.mark.parametrize("convert", [False, True], ids=["plain", "nac"])
@pytest.mark.parametrize("files, folders, last_step_nos, stride, suffix, expected", SELECTION_CASES)
def test_selection(md, cwd, capsys, files, folders, last_step_nos, stride, suffix, expected, convert):
    make_files(files)
    write_bytes(Path(OUT), "left over\n")
    assert merge(md, folders, last_step_nos, convert, stride, suffix, verbose=True) is None
    assert read() == expected[convert]
    assert capsys.readouterr() == (progress(folders, suffix), "")


def test_each_step_once_after_middle_run_beyond_its_entry(md, cwd):
    # run 2 wrote step 15 but its main output ends at step 10; run 3 restarts from step 10
    make_files({"r1/mull.dat": mframe(0) + mframe(5),
                "r2/mull.dat": mframe(5, tail=" b") + mframe(10) + mframe(15),
                "r3/mull.dat": mframe(10, tail=" c") + mframe(15, tail=" c") + mframe(20)})
    for convert in (False, True):
        merge(md, ["r1", "r2", "r3"], [5, 10], convert)
        assert read() == both(0, 5, 10, 15, 20)[convert]


# ---------------------------------------------------------------------------------------------
# What a kept frame looks like
# ---------------------------------------------------------------------------------------------

CR_FRAME = ("    2    2  \r\n  Mulliken charges (e) at time(fs)= 0.0 , MD step= 0  \r\n"
            "    1  O   s    -0.500000  \r\n    2  H   s     0.500000\r")

FRAME_CASES = [
    pytest.param("  120   40\n" + mtitle(0) + "\n" + "".join(
        orbital(k // 3 + 1, "C", "p", "0.100000") + "\n" for k in range(120)),
        "120\n" + mtitle(0) + "\n" + "".join(orbital(k // 3 + 1, "C", "p", "0.100000") + "\n" for k in range(120)),
        "40\n" + mtitle(0) + "\n" + "C        0.30000000\n" * 40, id="count-line-120-40"),
    pytest.param(CR_FRAME, "2\n" + CR_FRAME.replace("    2    2  \r\n", "") + "\n",
                 "2\n  Mulliken charges (e) at time(fs)= 0.0 , MD step= 0  \r\nO       -0.50000000\nH        0.50000000\n",
                 id="title-and-orbital-lines-byte-for-byte"),
    # atom 1's lines are not consecutive: one per-atom line for each run of them
    pytest.param(mframe(0, orbs=[(1, "O", "s", "-0.25"), (2, "H", "s", "0.5"), (1, "O", "p", "-0.25")], nat=2),
                 plain(0, orbs=[(1, "O", "s", "-0.25"), (2, "H", "s", "0.5"), (1, "O", "p", "-0.25")]),
                 nac(0, ["O       -0.25000000", "H        0.50000000", "O       -0.25000000"], nat=2),
                 id="atom-lines-not-consecutive"),
    pytest.param(mframe(0, orbs=[(1, "O", "s", "0.25"), (1, "Ox", "p", "0.25")], nat=1),
                 plain(0, orbs=[(1, "O", "s", "0.25"), (1, "Ox", "p", "0.25")]),
                 nac(0, ["Ox       0.50000000"], nat=1), id="symbol-of-last-line"),
    pytest.param(mframe(0, orbs=[(1, "Hydrogen", "s", "123456789.5"), (2, "Oxygen", "s", "-1.0")], nat=2),
                 plain(0, orbs=[(1, "Hydrogen", "s", "123456789.5"), (2, "Oxygen", "s", "-1.0")]),
                 nac(0, ["Hydrogen 123456789.50000000", "Oxygen    -1.00000000"], nat=2),
                 id="long-symbol-and-charge-shift-right"),
    # fields split at any white space, further fields ignored
    pytest.param("    2    1\n" + mtitle(0) + "\n1\tO\ts\t0.25\n  1  O  p  0.5  extra 7\n",
                 "2\n" + mtitle(0) + "\n1\tO\ts\t0.25\n  1  O  p  0.5  extra 7\n",
                 nac(0, ["O        0.75000000"], nat=1), id="tabs-and-extra-fields"),
    # the first group starts at the first line's atom index: no line for an empty symbol
    pytest.param(mframe(0, orbs=[(4, "N", "s", "-0.5"), (5, "H", "s", "0.5")], nat=2),
                 plain(0, orbs=[(4, "N", "s", "-0.5"), (5, "H", "s", "0.5")]),
                 nac(0, ["N       -0.50000000", "H        0.50000000"], nat=2), id="first-atom-index-not-1"),
    pytest.param("    0    3\n" + mtitle(0) + "\n    0    3\n" + mtitle(5) + "\n",
                 "0\n" + mtitle(0) + "\n0\n" + mtitle(5) + "\n",
                 "3\n" + mtitle(0) + "\n3\n" + mtitle(5) + "\n", id="no-orbitals"),
    pytest.param("   -1    2\n" + mtitle(0) + "\n   -1    2\n" + mtitle(5),
                 "-1\n" + mtitle(0) + "\n-1\n" + mtitle(5) + "\n",
                 "2\n" + mtitle(0) + "\n2\n" + mtitle(5) + "\n", id="negative-orbital-count"),
]


@pytest.mark.parametrize("convert", [False, True], ids=["plain", "nac"])
@pytest.mark.parametrize("content, expected_plain, expected_nac", FRAME_CASES)
def test_frame(md, cwd, content, expected_plain, expected_nac, convert):
    make_files({"r1/mull.dat": content})
    merge(md, ["r1"], [5], convert)
    assert read() == (expected_nac if convert else expected_plain)


@pytest.mark.parametrize("charges, expected", [
    pytest.param(["-0.0"], "-0.00000000", id="single-minus-zero"),
    pytest.param(["-0.0", "-0.0"], "-0.00000000", id="sum-starts-from-first-charge"),
    pytest.param(["1e16", "1", "-1e16"], "0.00000000", id="sum-in-file-order"),
    pytest.param(["inf"], "inf", id="inf"),
    pytest.param(["-inf", "1"], "-inf", id="minus-inf"),
    pytest.param(["nan"], "nan", id="nan"),
    pytest.param(["+0.5", "2.5E-1", "1e-1"], "0.85000000", id="signs-and-exponents"),
])
def test_net_charge_sum(md, cwd, charges, expected):
    orbs = [(1, "Fe", "d", c) for c in charges] + [(2, "H", "s", "0.5")]
    make_files({"r1/mull.dat": mframe(0, orbs=orbs, nat=2)})
    merge(md, ["r1"], [0], True)
    assert read() == nac(0, ["Fe   %14s" % expected, "H        0.50000000"], nat=2)


# Charges whose eighth decimal is decided by an exact tie, by carries, or that are too large for
# the short path: each is printed as C's "%14.8f" prints it (Python's "%" rounds the same way).
ROUNDING_CHARGES = ["0.001953125", "0.005859375", "-0.005859375", "0.000000005", "-0.000000005",
                    "9.999999995", "0.999999999", "2147483647.999999999", "2147483648.5",
                    "-3e9", "1e20", "123456.123456785", "0.1", "-7.000000015"]


def test_net_charge_rounding(md, cwd):
    orbs = [(k + 1, "X", "s", c) for k, c in enumerate(ROUNDING_CHARGES)]
    make_files({"r1/mull.dat": mframe(0, orbs=orbs, nat=len(orbs))})
    merge(md, ["r1"], [0], True)
    expected = ["%-4s %14.8f" % ("X", float(c)) for c in ROUNDING_CHARGES]
    assert read() == nac(0, expected, nat=len(orbs))


def test_locale_does_not_change_numbers(md, cwd):
    saved = locale.setlocale(locale.LC_ALL)
    try:
        try:
            locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
        except locale.Error:
            pytest.skip("de_DE.UTF-8 is not available")
        assert locale.localeconv()["decimal_point"] == ","
        make_files({"r1/mull.dat": mframe(0)})
        merge(md, ["r1"], [0], True)
    finally:
        locale.setlocale(locale.LC_ALL, saved)
    assert read() == nac(0)


# ---------------------------------------------------------------------------------------------
# Frames cut short, partial last lines
# ---------------------------------------------------------------------------------------------

LAST = mframe(10).splitlines(True)  # count, title, 6 orbital lines


@pytest.mark.parametrize("tail", [
    pytest.param("".join(LAST[:1]), id="after-count-line"),
    pytest.param(LAST[0][:-1], id="partial-count-line"),
    pytest.param("".join(LAST[:2]), id="after-title"),
    pytest.param(LAST[0] + "  Mulliken charges", id="partial-short-title-not-parsed"),
    pytest.param("".join(LAST[:5]), id="after-three-orbitals"),
    pytest.param("".join(LAST[:4]) + "    1  O", id="partial-orbital-line-not-parsed"),
])
@pytest.mark.parametrize("convert", [False, True], ids=["plain", "nac"])
def test_frame_cut_short_is_not_written(md, cwd, convert, tail):
    make_files({"r1/mull.dat": mframe(0) + mframe(5) + tail})
    merge(md, ["r1"], [100], convert)
    assert read() == both(0, 5)[convert]


@pytest.mark.parametrize("convert", [False, True], ids=["plain", "nac"])
def test_partial_first_count_line_is_not_parsed(md, cwd, convert):
    # one token would be an error in a complete first count line
    make_files({"r1/mull.dat": "    6"})
    merge(md, ["r1"], [100], convert)
    assert read() == ""


@pytest.mark.parametrize("convert", [False, True], ids=["plain", "nac"])
def test_last_orbital_line_may_lack_line_feed(md, cwd, convert):
    make_files({"r1/mull.dat": mframe(0) + mframe(5)[:-1]})
    merge(md, ["r1"], [100], convert)
    assert read() == both(0, 5)[convert]


# ---------------------------------------------------------------------------------------------
# Errors
# ---------------------------------------------------------------------------------------------

def with_orbital_line(line, n=3):
    """Frame 0 intact, then frame 5 whose orbital line n (line 10 + n of the file) is replaced."""
    lines = mframe(5).splitlines(True)
    lines[1 + n] = line + "\n"
    return mframe(0) + "".join(lines)


BOTH_MODE_ERRORS = [
    pytest.param("    6\n" + mtitle(0) + "\n", ValueError,
                 "r1/mull.dat:1: count line needs the numbers of orbitals and atoms, found 1 token", (),
                 id="count-line-one-token"),
    pytest.param("   \n" + mframe(0), ValueError,
                 "r1/mull.dat:1: count line needs the numbers of orbitals and atoms, found 0 tokens", (),
                 id="blank-first-count-line-then-content"),
    pytest.param("    6    x\n" + mtitle(0) + "\n", ValueError, "stoi", (), id="atoms-not-a-number"),
    pytest.param("    6 3000000000\n" + mtitle(0) + "\n", IndexError, "stoi", (), id="atoms-out-of-range"),
    pytest.param(mframe(0) + "    6    3\n  Mulliken charges MD step= 5\n", ValueError,
                 "r1/mull.dat:10: title line has no step number "
                 "(expected at least 10 blank-separated tokens, found 5)", (0,), id="short-title"),
    pytest.param(mframe(0) + mframe(5).replace("step= 5", "step= five"), ValueError, "stoi", (0,),
                 id="step-not-a-number"),
]


@pytest.mark.parametrize("convert", [False, True], ids=["plain", "nac"])
@pytest.mark.parametrize("content, exc_type, message, before", BOTH_MODE_ERRORS)
def test_error(md, cwd, capsys, content, exc_type, message, before, convert):
    make_files({"r1/mull.dat": content})
    with pytest.raises(exc_type) as excinfo:
        merge(md, ["r1", "r2"], [10], convert, verbose=True)
    assert str(excinfo.value) == message
    # exactly the frames before the failing one
    assert read() == both(*before)[convert]
    assert capsys.readouterr().out == progress(["r1"])


ORBITAL_ERRORS = [
    pytest.param("    1  O   s", "orbital line needs atom index, symbol, orbital and charge, found 3 fields",
                 id="three-fields"),
    pytest.param("    1", "orbital line needs atom index, symbol, orbital and charge, found 1 field",
                 id="one-field"),
    pytest.param("", "orbital line needs atom index, symbol, orbital and charge, found 0 fields",
                 id="empty-line"),
    pytest.param("   12abc  O  s  0.5", "orbital line: atom index '12abc' is not an integer",
                 id="index-digits-then-letters"),
    pytest.param("   1.0  O  s  0.5", "orbital line: atom index '1.0' is not an integer", id="index-real"),
    pytest.param("   O  1  s  0.5", "orbital line: atom index 'O' is not an integer", id="index-word"),
    pytest.param("   2147483648  O  s  0.5", "orbital line: atom index '2147483648' is out of range",
                 id="index-out-of-range"),
    pytest.param("   1  O  s  x", "orbital line: charge 'x' is not a number", id="charge-word"),
    pytest.param("   1  O  s  0.5e", "orbital line: charge '0.5e' is not a number", id="charge-trailing-e"),
    pytest.param("   1  O  s  0,5", "orbital line: charge '0,5' is not a number", id="charge-decimal-comma"),
    pytest.param("   1  O  s  1e999", "orbital line: charge '1e999' is out of range", id="charge-overflow"),
    pytest.param("   1  O  s  -1e999", "orbital line: charge '-1e999' is out of range", id="charge-minus-overflow"),
    pytest.param("   1  O  s  1e-999", "orbital line: charge '1e-999' is out of range", id="charge-underflow"),
]


@pytest.mark.parametrize("line, what", ORBITAL_ERRORS)
def test_malformed_orbital_line(md, cwd, line, what):
    # the malformed line is orbital line 3 of frame 5, line 13 of the file
    make_files({"r1/mull.dat": with_orbital_line(line)})
    with pytest.raises(ValueError) as excinfo:
        merge(md, ["r1"], [10], True)
    assert str(excinfo.value) == "r1/mull.dat:13: " + what
    # nothing of the failing frame: not its count, title or the atom lines before the bad line
    assert read() == nac(0)


def test_orbital_lines_not_parsed_without_conversion(md, cwd):
    content = with_orbital_line("   12abc  O  s")
    make_files({"r1/mull.dat": content})
    merge(md, ["r1"], [10], False)
    assert read() == plain(0) + "6\n" + content.split("\n", 9)[9]


def test_malformed_orbital_line_in_frame_cut_short(md, cwd):
    # the line is complete, so it is parsed even though the file then ends inside the frame
    make_files({"r1/mull.dat": "".join(with_orbital_line("   1  O  s  x").splitlines(True)[:13])})
    with pytest.raises(ValueError, match="^r1/mull.dat:13: orbital line: charge 'x' is not a number$"):
        merge(md, ["r1"], [10], True)
    assert read() == nac(0)
