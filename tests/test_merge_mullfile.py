"""merge_mullfile, orbital by orbital and as net atomic charges: exact merged bytes, progress
text, errors.

The output, argument and run-file checks it shares with merge_datafile are tested, for both
modes, in test_merge_datafile.py. The net charge conversion is also compared byte for byte with
the model of it in fileformats.py, at the edges of its number, index, symbol and line forms.
"""
import locale
import math
import os
from pathlib import Path

import pytest

from conftest import write_bytes
from fileformats import FrameFile, frames_kept, join_lines, mull_count, mull_title, orbital_line, whole_real

FILE = "mull.dat"
OUT = "merged.dat"
# The sanitizer build reads 7-byte blocks and cuts conversion batches at 64 bytes: there small
# fixtures reach every edge, and megabytes would take minutes.
SMALL_EDGES = os.environ.get("MD_SANITIZE") == "1"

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
                 "2\n  Mulliken charges (e) at time(fs)= 0.0 , MD step= 0  \r\n"
                 "O       -0.50000000\nH        0.50000000\n",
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


# ---------------------------------------------------------------------------------------------
# Net atomic charges against the model of the conversion, field forms at every edge
# ---------------------------------------------------------------------------------------------

LAST = 2147483647  # last_step_nos entry that keeps every frame of a single run


def converted_by_model(runs, last_step_nos):
    """The merged net charges of these run files (bytes) as fileformats' model converts them."""
    files = [FrameFile(data, mulliken=True) for data in runs]
    out, bodies = [], {}
    for f, frame in frames_kept(files, last_step_nos, 1):
        body = tuple(frame[2:])
        if body not in bodies:  # most frames of a large file repeat a few bodies
            lines = f.render(frame, "nac")
            assert lines is not None, "the model refuses a line of the fixture"
            bodies[body] = lines[2:]
        out += [b"%d" % f.nat, frame[1]] + bodies[body]
    return join_lines(out)


def assert_same_lines(actual, expected):
    """actual == expected, naming the first line that differs instead of printing megabytes."""
    if actual != expected:
        a, e = actual.split(b"\n"), expected.split(b"\n")
        k = next((k for k, (x, y) in enumerate(zip(a, e)) if x != y), min(len(a), len(e)))
        pytest.fail("line %d differs: %r, expected %r (%d and %d lines)" % (
            k + 1, a[k] if k < len(a) else None, e[k] if k < len(e) else None, len(a), len(e)))


def nac_file(lines, steps=(0, 5)):
    """A Mulliken file with a frame of these orbital lines at each step."""
    return b"".join(join_lines([mull_count(len(lines), 9), mull_title(s, s * 0.5)] + lines) for s in steps)


def atoms(charges, sym=b"X"):
    """One orbital line, so one atom, for each charge."""
    return [orbital_line(k + 1, sym, b"s", c) for k, c in enumerate(charges)]


# [sign]digits[.digits]: 1 to 9 digits before the point, 0 to 9 after it (8 and 8, and 15 in
# all, are the edges of the fast path)
DIGIT_COUNTS = [sign + digits[:a] + (b"." + digits[::-1][:b] if b else b"")
                for sign in (b"", b"-", b"+") for digits in (b"123456789", b"999999999")
                for a in range(1, 10) for b in range(10)]

CHARGE_FORMS = [
    b"1.", b"12345678.", b"-0.", b".5", b"-.5", b"+.5", b".12345678", b".123456789", b"+0.5",
    b"-0.000000", b"-0", b"0", b"+0", b"007.25", b"-007.25", b"00000000.00000001", b"000000000.5",
    b"0000000000000001.5", b"12345678.9", b"99999999.99999999", b"99999999.9999999", b"1234567.12345678",
    b"12345678.1234567", b"12345678.12345678", b"123456789.123456", b"+12345678.1234567",
    b"-12345678.12345678", b"0.12345678", b"0.123456789", b"0.000000005", b"0.000000015",
    # "%14.8f" of 14 characters and of more
    b"99999.99999999", b"-9999.99999999", b"-99999.9", b"999999.5", b"-9999.999999999",
    b"99999.999999995", b"2147483647.99999999", b"2147483648", b"-2147483648.5", b"1e20", b"-1e300",
    b"1e5", b"2.5E-3", b"1E+2", b"-1e-5", b"1e0", b"2.2250738585072014e-308", b"0x1p-3", b"0X1.8P1", b"-0x10", b"0x.8",
    b"inf", b"-inf", b"+inf", b"INF", b"Infinity", b"-infinity", b"nan", b"-nan", b"NaN", b"nan(123)",
]

FINITE_FORMS = [c for c in CHARGE_FORMS if math.isfinite(whole_real(c))]
CHARGE_SUMS = ([(c, b"0.25") for c in CHARGE_FORMS] + [(b"-1.5", c) for c in CHARGE_FORMS]
               + list(zip(FINITE_FORMS[::2], FINITE_FORMS[1::2])))

INDEX_FORMS = [b"1", b"01", b"+1", b"007", b"12345678", b"123456789", b"2147483647", b"-5", b"-2147483648",
               b"0", b"99999999", b"000000001", b"+00000002", b"-00000003"]

SYMBOL_BYTES = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789" * 4
SYMBOLS = [SYMBOL_BYTES[:n] for n in (1, 2, 4, 5, 16, 17, 40, 196)] + [b"\xc3\x85"]


def sized(n, how, ind=1, sym=b"O", charge=b"-0.5"):
    """An orbital line of exactly n bytes: padded with trailing blanks, a long orbital field,
    leading blanks, or an extra field after the charge."""
    core = b"%d %s s %s" % (ind, sym, charge)
    if how == "trailing":
        line = core.ljust(n)
    elif how == "orbital":
        line = b"%d %s %s %s" % (ind, sym, b"p" * (n - len(core) + 1), charge)
    elif how == "leading":
        line = core.rjust(n)
    else:
        line = core + b" " + b"x" * (n - len(core) - 1)
    assert len(line) == n
    return line


NAC_CASES = [
    pytest.param(atoms(DIGIT_COUNTS), id="charge-digit-counts"),
    pytest.param(atoms(CHARGE_FORMS), id="charge-forms"),
    # groups of two, their charges summed in file order (no two NaNs or infinities: which NaN a
    # sum of them gives is the machine's choice)
    pytest.param([orbital_line(k // 2 + 1, b"Fe", b"d", c) for k, c in enumerate(
        [c for pair in CHARGE_SUMS for c in pair])], id="charge-sums"),
    pytest.param([orbital_line(7, b"C", b"s", b"0.5")] + [b"%s  C  s  0.125" % i for i in INDEX_FORMS],
                 id="index-forms"),
    # consecutive lines whose index fields differ in bytes but not in number form one group
    pytest.param([b"%s  H  s  0.125" % i for i in (b"1", b"01", b"+1", b"0001", b"1", b"+0000001")]
                 + [b"%s  O  s  0.5" % i for i in (b"2", b"+2", b"2", b"00000002", b"000000002")]
                 + [b"%s  C  s  -0.25" % i for i in (b"12345678", b"12345678", b"012345678", b"+12345678")]
                 + [b"%s  N  s  1.5" % i for i in (b"-0", b"0", b"+0", b"00000000", b"-00000000")]
                 + [b"%s  N  s  1.5" % i for i in (b"2147483647", b"2147483647", b"02147483647")],
                 id="same-number-different-bytes"),
    # a group of one line is not the previous group's even when its bytes would fit 8-byte reads
    pytest.param([b"%s  H  s  0.25" % i for i in (b"12345678", b"12345679", b"123456789", b"12345678",
                                                   b"1234567", b"12345670", b"1", b"10", b"1")],
                 id="neighbouring-indices"),
    pytest.param([orbital_line(k + 1, s, b"s", c) for k, (s, c) in enumerate(
        (s, c) for s in SYMBOLS for c in (b"0.5", b"12345678.9", b"-99999.99999999"))], id="symbol-lengths"),
    # the symbol of a group is that of its last line, whatever the lengths before
    pytest.param([b"%d  %s  s  0.25" % (k // 2 + 1, s) for k, s in enumerate(
        [SYMBOLS[5], SYMBOLS[0], SYMBOLS[0], SYMBOLS[5], SYMBOLS[6], SYMBOLS[4], SYMBOLS[4], SYMBOLS[6],
         SYMBOLS[3], SYMBOLS[2], SYMBOLS[7], SYMBOLS[1], SYMBOLS[1], SYMBOLS[7]])], id="symbol-changes-in-group"),
    pytest.param([sized(n, how, ind=k + 1, charge=b"-0.%d" % n)
                  for k, (n, how) in enumerate((n, how) for n in (20, 62, 63, 64, 65, 127, 128, 200)
                                               for how in ("trailing", "orbital", "leading", "extra"))],
                 id="line-lengths"),
    # lines of 63 and 64 bytes whose fields run into the last bytes, in one group
    pytest.param([sized(n, "orbital", ind=4, sym=s, charge=c) for n in (63, 64, 63, 65, 64)
                  for s, c in ((b"Fe", b"1.25"), (SYMBOLS[4], b"-12345678.12345678"))], id="line-lengths-in-group"),
    # The sum of a group printed from the exact decimal sum must read as the sum of doubles in
    # file order: an exact zero takes the sign of the doubles' rounding error; sums of large
    # charges whose doubles round off the exact sum; a group past the kept charges with a charge
    # of another form at its start, in its middle and at its end; a group of more than 1024 lines.
    pytest.param([orbital_line(k + 1, b"C", b"s", c) for k, c in enumerate(
        [b"0.3", b"0.1", b"-0.000000", b"0.000000", b"0.1"])]
        + [orbital_line(9, b"C", b"s", c) for c in (b"0.3", b"-0.1", b"-0.2")]
        + [orbital_line(10, b"C", b"s", c) for c in (b"0.1", b"0.2", b"-0.3")]
        + [orbital_line(11, b"C", b"s", c) for c in (b"-0.000000", b"-0", b"-0.0")]
        + [orbital_line(12, b"C", b"s", c) for c in (b"-0.0", b"+0.0")]
        + [orbital_line(13, b"C", b"s", c) for c in (b"0.1", b"-0.1")]
        + [orbital_line(14, b"C", b"s", c) for c in [b"0.1"] * 10 + [b"-0.1"] * 10]
        + [orbital_line(15, b"C", b"s", c) for c in [b"-0.7"] * 7 + [b"0.1"] * 49], id="exact-sum-zero"),
    pytest.param([orbital_line(k // 6 + 1, b"Fe", b"d", c) for k, c in enumerate([
        b"-2615417.78813320", b"-8691975.29761080", b"-7915597.70202115", b"5811298.94343739",
        b"-6635694.02371053", b"-9455494.19675322", b"6590206.07210016", b"5607114.18012502",
        b"2314345.15757605", b"8960794.41368412", b"6188481.21370778", b"-9953392.73231923"])]
        + [orbital_line(3, b"Fe", b"d", c) for c in (b"5000000.12345678", b"5000000.12345678")]
        + [orbital_line(4, b"Fe", b"d", c) for c in (b"6000000.12345678", b"-6000000.12345677")]
        + [orbital_line(5, b"Fe", b"d", c) for c in (b"9999999.99999999", b"9999999.99999999", b"0.00000001")]
        + [orbital_line(6, b"Fe", b"d", c) for c in (b"12345678.1234567", b"-12345678.1234566")],
        id="exact-and-double-sums-differ"),
    pytest.param([orbital_line(1, b"N", b"p", c) for c in [b"1e-1"] + [b"0.1"] * 30]
                 + [orbital_line(2, b"N", b"p", c) for c in [b"0.1"] * 3 + [b"1e-1"] + [b"0.2"] * 30]
                 + [orbital_line(3, b"N", b"p", c) for c in [b"0.3"] * 16 + [b"-0x1p-2"] + [b"0.3"] * 5]
                 + [orbital_line(4, b"N", b"p", c) for c in [b"0.7"] * 20 + [b"2.5E-1"]]
                 + [orbital_line(5, b"N", b"p", c) for c in [b"0.1"] * 16 + [b"-1.6"]]
                 + [orbital_line(6, b"N", b"p", c) for c in [b"0.1"] * 17 + [b"-1.7"]]
                 # sums that the order of their terms changes
                 + [orbital_line(7, b"N", b"p", c) for c in [b"0.1"] * 16 + [b"1e16"]]
                 + [orbital_line(8, b"N", b"p", c) for c in [b"0.1"] * 16 + [b"99999999.9999999"]],
                 id="groups-past-the-kept-charges"),
    # the last group's magnitudes add up to 2^64 + 4 in units of 1e-8
    pytest.param([orbital_line(1, b"O", b"s", b"0.000001")] * 1024 + [orbital_line(2, b"O", b"s", b"0.1")] * 1025
                 + [orbital_line(3, b"O", b"s", b"-0.3")] * 1100
                 + [orbital_line(4, b"O", b"s", b"99999999.9999999")] * 1844
                 + [orbital_line(4, b"O", b"s", b"67440737.0957006")],
                 id="groups-of-over-1024-lines"),
    # lines whose blanks sit at the same places but whose lengths differ, and three layouts in
    # turn, which must not take each other's fields
    pytest.param([b"1 O s 0.5", b"1 O s 0.55", b"1 O s 0.555", b"2 H s 1.5", b"2 H s 1.25", b"2 H s 1.125",
                  b"3 Fe s 0.5", b"3 Fe px 0.25", b"3 Fe dxy -0.125", b"3 Fe s 0.5", b"3 Fe px 0.25",
                  b"3 Fe dxy -0.125", b"4 Fe dxy -0.125", b"4 Fe px 0.25", b"4 Fe s 0.5",
                  b"5 Fe s 1.5", b"5 Fe s -1.5", b"5 Fe s 12.5", b"6 Fe s 1.5"], id="line-layouts"),
    pytest.param([b"1\tO\ts\t0.25", b"2 \t H\t\ts \t -0.5\t", b"3\rC\rs\r1.5", b"4\x0bN\x0cs\x0b0.75",
                  b"\t\r 5 N s 1.25\r", b"6  O  s  2.5\r", b"7\r F s 0.125\x0c\x0b",
                  b"8" + b"\t" * 70 + b"F\ts\t0.125\r", b"9 O s 1.5" + b" \t\r" * 25, b"10\x0cO\x0bs\t-1e-3\r",
                  b"11\tO\ts\t0.5\textra\tfields\r"], id="white-space-separators"),
]


@pytest.mark.parametrize("lines", NAC_CASES)
def test_net_charges_match_the_model(md, cwd, lines):
    data = nac_file(lines)
    write_bytes(Path("r1") / FILE, data)
    merge(md, ["r1"], [LAST], True)
    assert_same_lines(Path(OUT).read_bytes(), converted_by_model([data], [LAST]))


NOT_A_NUMBER = [b"1.2.3", b"1-2", b"--1", b"1.5x", b"+-1", b"1..5", b".", b"-.", b"+", b"-", b"1e", b"1e+",
                b"0x", b"12345678.1234567x", b"1234567.1234567-", b"12345678.123456789x", b"nanx", b"infx",
                b"1.5\x1c", b"0.5.", b"++0.5", b"0.5:", b"1:5", b"0./5", b"/1.5", b"12345678.1234567:"]
# ":" and "/" are the bytes next to the digits
NOT_AN_INTEGER = [b"1.", b"+", b"-", b"1-", b"1234567x", b"12345678x", b"x1234567", b"+-1", b"0x1", b"1e3",
                  b"1:", b"/1", b"1234567:", b"12345678/"]
OUT_OF_RANGE = [b"2147483648", b"-2147483649", b"99999999999", b"0000000002147483648"]
CHARGE_OUT_OF_RANGE = [b"5e-324", b"-1e-310", b"1e309", b"0x1p1024"]


def field_error_cases():
    for tok in NOT_A_NUMBER:
        yield b"   1  O  s  " + tok, "orbital line: charge '%s' is not a number" % tok.decode()
    for tok in NOT_AN_INTEGER:
        yield b"   %s  O  s  0.5" % tok, "orbital line: atom index '%s' is not an integer" % tok.decode()
    for tok in OUT_OF_RANGE:
        yield b"   %s  O  s  0.5" % tok, "orbital line: atom index '%s' is out of range" % tok.decode()
    for tok in CHARGE_OUT_OF_RANGE:
        yield b"   1  O  s  " + tok, "orbital line: charge '%s' is out of range" % tok.decode()
    # the same on lines of 64 bytes and more, which are split byte by byte
    yield (b"   1  O  s  1.5x").ljust(64), "orbital line: charge '1.5x' is not a number"
    yield (b"   1  O  s  12345678.12345678-").ljust(100), "orbital line: charge '12345678.12345678-' is not a number"
    yield (b"   1234567x  O  s  0.5").ljust(80), "orbital line: atom index '1234567x' is not an integer"
    yield (b"   1  O" + b" " * 60 + b"s"), "orbital line needs atom index, symbol, orbital and charge, found 3 fields"
    yield (b"   1  O  s  1.5x").ljust(63), "orbital line: charge '1.5x' is not a number"


@pytest.mark.parametrize("line, what", [pytest.param(line, what, id="%d:%s" % (len(line), repr(line.strip())[2:-1]))
                                        for line, what in field_error_cases()])
def test_malformed_field_forms(md, cwd, line, what):
    # the line is orbital line 3 of frame 5, line 13 of the file; the line before it has the
    # index "1", which a cached index must not let the line through with
    make_files({"r1/mull.dat": with_orbital_line(line.decode())})
    with pytest.raises(ValueError) as excinfo:
        merge(md, ["r1"], [10], True)
    assert str(excinfo.value) == "r1/mull.dat:13: " + what
    assert read() == nac(0)


# ---------------------------------------------------------------------------------------------
# Orbital lines across the ends of the reader's blocks
# ---------------------------------------------------------------------------------------------
# The reader takes 1 MiB blocks; a line that the end of a block cuts is moved to the front and
# the next block read after it, so the next block ends 1 MiB after that line's start.

BLOCK = 1 << 20
NORB = 40
_BULK_CHARGES = [b"0.125000", b"-1.5", b"2.5E-3", b".5", b"123456789.25", b"-0.000001", b"7", b"-0x1p-4"]
_BULK_SYMBOLS = [b"O", b"H", b"Fe", b"Xyzzy7", SYMBOLS[5]]
BULK = [orbital_line(k // 2 + 1, _BULK_SYMBOLS[k % 5], b"s" if k % 2 else b"px", _BULK_CHARGES[k % 8])
        for k in range(NORB)]
BULK[7] = b"    4\tXyzzy7\tpy\t-1.5\r"

# (line, k): the line starts k bytes before a block ends. Index 3 starts a new group, index 2
# goes on with the group of the line before.
T_SHORT = b"    3  O   s    -0.51234567"
T_LONG = b"    3" + b" " * 47 + b"Fe  d   0.25000000  extra  7"
T_SYMBOL = b"    3  " + SYMBOLS[5] + b"  s  1.5"
T_SAME = b"    2  C   s 12345678.12345678"
CUTS_BY_RUN = [
    [(T_SHORT, 0), (T_SHORT, 1), (T_SHORT, 5)],
    [(T_SHORT, 8), (T_SHORT, 20), (T_SHORT, len(T_SHORT) - 1)],
    [(T_SHORT, len(T_SHORT)), (T_LONG, 40)],
    [(T_SYMBOL, 12), (T_SAME, 3), (T_SAME, 20)],
]


def straddling_run(first_step, cuts):
    """Frames of NORB orbital lines from first_step on, in which each line of cuts starts its
    k bytes before the end of a block, one block after another. Returns the file and its last
    step."""
    parts, offset, step = [], 0, first_step
    block_end = BLOCK

    def add(lines):
        nonlocal offset, step
        text = join_lines([mull_count(NORB, 20), mull_title(step, step * 0.5)] + lines)
        parts.append(text)
        offset += len(text)
        step += 1
        return text

    bulk_len = len(join_lines([mull_count(NORB, 20), mull_title(first_step + 99999, 0.0)] + BULK))
    for line, k in cuts:
        while block_end - offset > bulk_len + 400:
            add(BULK)
        # the frame: a bulk line, a filler sized to put line where it belongs, a short line
        # of 16 bytes (within the last 64 bytes of the block when k is small), line, bulk lines
        head = len(join_lines([mull_count(NORB, 20), mull_title(step, step * 0.5), BULK[0]]))
        short = b"    2  C   s 0.5"
        filler_len = block_end - k - (offset + head) - len(short) - 2
        filler = b"    2  C   " + b"d" * (filler_len - 16) + b" 0.25"
        assert len(filler) == filler_len > 100
        text = add([BULK[0], filler, short, line] + BULK[4:])
        start = offset - len(text) + text.index(b"\n" + line + b"\n") + 1
        assert block_end - start == k
        block_end = start + BLOCK
    for _ in range(3):
        add(BULK)
    return b"".join(parts), step - 1


def straddling_runs():
    runs, last_step_nos, step = [], [], 0
    for cuts in CUTS_BY_RUN:
        data, last = straddling_run(step, cuts)
        runs.append(data)
        last_step_nos.append(last)
        step = last + 1
    return runs, last_step_nos


@pytest.mark.skipif(SMALL_EDGES, reason="the sanitizer build's 7-byte read blocks cut every line")
def test_net_charges_across_block_ends(md, cwd):
    runs, last_step_nos = straddling_runs()
    for i, data in enumerate(runs):
        write_bytes(Path("r%d" % i) / FILE, data)
    merge(md, ["r%d" % i for i in range(len(runs))], last_step_nos, True)
    assert_same_lines(Path(OUT).read_bytes(), converted_by_model(runs, last_step_nos))


@pytest.mark.skipif(SMALL_EDGES, reason="the sanitizer build's 7-byte read blocks cut every line")
def test_line_number_after_block_ends(md, cwd):
    # a malformed line in the last frame of a file of two blocks and more
    data, last = straddling_run(0, CUTS_BY_RUN[0][:2])
    bad = BULK[:6] + [b"   17  O  s  12345678.1x"] + BULK[7:]
    text = join_lines([mull_count(NORB, 20), mull_title(last + 1, 0.0)] + bad)
    write_bytes(Path("r1") / FILE, data + text)
    with pytest.raises(ValueError) as excinfo:
        merge(md, ["r1"], [LAST], True)
    line_no = data.count(b"\n") + 2 + 7
    assert str(excinfo.value) == "r1/mull.dat:%d: orbital line: charge '12345678.1x' is not a number" % line_no
    assert_same_lines(Path(OUT).read_bytes(), converted_by_model([data], [LAST]))


# ---------------------------------------------------------------------------------------------
# Net atomic charges of many frames: batches converted by several workers, written in file order
# ---------------------------------------------------------------------------------------------
# Kept frames are converted in batches of about 1 MiB by a pool of workers (at most eight batches
# out at once, and the call converts one itself when that many are), and a frame above 4 MiB is
# converted as it is read. Errors must still come in file order, and the output must hold exactly
# the frames before the first. The sanitizer build cuts batches at 64 bytes and streams frames
# above 256 bytes.

FRAMES = 40 if SMALL_EDGES else 14000  # some 12 MiB: more batches than are out at once
PIPE_ORBS = [orbital_line(k // 3 + 1, b"OHH"[k % 3:k % 3 + 1], b"s", b"%.6f" % (0.01 * k - 0.3)) for k in range(33)]
BIG_ORBS = 20 if SMALL_EDGES else 170000  # above the size of frame kept in memory


def pipe_frame(step, orbs=PIPE_ORBS):
    return join_lines([mull_count(len(orbs), 11), mull_title(step, step * 0.5)] + orbs)


def pipe_run(first, n, bad=None):
    """n frames from step first on; bad maps a frame's offset to its replacement bytes."""
    bad = bad or {}
    return b"".join(bad.get(k, pipe_frame(first + k)) for k in range(n))


def bad_charge(step):
    return pipe_frame(step, PIPE_ORBS[:5] + [orbital_line(2, b"H", b"s", b"0.5q")] + PIPE_ORBS[6:])


def bad_title(step):
    return join_lines([mull_count(len(PIPE_ORBS), 11), b"  Mulliken charges at step %d" % step] + PIPE_ORBS)


def lines_before(data, k):
    """The 1-based number of the count line of frame k of data (made by pipe_run)."""
    return len(data[:len(pipe_run(0, k))].split(b"\n"))


@pytest.mark.parametrize("title_error", [False, True])
@pytest.mark.parametrize("where", ["first", "second-batch", "middle", "last"])
def test_pipelined_error_in_file_order(md, cwd, where, title_error):
    k = {"first": 0, "second-batch": FRAMES // 3 + 1, "middle": FRAMES // 2, "last": FRAMES - 1}[where]
    # with title_error, the frame after the bad one has a bad title, which the call reads before
    # the bad frame is converted: the bad charge comes first in the file, so it is the one
    # raised; without, the frames after it are converted too, and none of them is written
    bad = {k: bad_charge(k)}
    if title_error:
        bad[k + 1] = bad_title(k + 1)
    data = pipe_run(0, FRAMES, bad)
    write_bytes(Path("r1") / FILE, data)
    with pytest.raises(ValueError) as excinfo:
        merge(md, ["r1"], [LAST], True)
    assert str(excinfo.value) == "r1/mull.dat:%d: orbital line: charge '0.5q' is not a number" % (
        lines_before(data, k) + 2 + 5)
    assert_same_lines(Path(OUT).read_bytes(), converted_by_model([pipe_run(0, k)], [LAST]))


@pytest.mark.parametrize("k", [1, FRAMES // 2, FRAMES - 1])
def test_pipelined_frames_before_a_title_error(md, cwd, k):
    # every frame before the bad title is written, also those still being converted
    data = pipe_run(0, FRAMES, {k: bad_title(k)})
    write_bytes(Path("r1") / FILE, data)
    message = "^r1/mull.dat:%d: title line has no step number" % (lines_before(data, k) + 1)
    with pytest.raises(ValueError, match=message):
        merge(md, ["r1"], [LAST], True)
    assert_same_lines(Path(OUT).read_bytes(), converted_by_model([pipe_run(0, k)], [LAST]))


def test_pipelined_runs_and_cut_short_frame(md, cwd):
    # three overlapping runs, the last cut inside its last frame: the merge equals the model
    runs = [pipe_run(0, FRAMES), pipe_run(FRAMES // 2, FRAMES), pipe_run(FRAMES, FRAMES)[:-40]]
    for i, data in enumerate(runs):
        write_bytes(Path("r%d" % i) / FILE, data)
    last_step_nos = [FRAMES - 1, FRAMES * 3 // 2 - 1]
    merge(md, ["r0", "r1", "r2"], last_step_nos, True)
    assert_same_lines(Path(OUT).read_bytes(), converted_by_model(runs, last_step_nos))


def test_pipelined_bad_line_before_the_cut(md, cwd):
    # a frame cut short by the end of the file is not written, but its complete lines are
    # parsed: a bad one raises, after every frame before it is written
    data = pipe_run(0, FRAMES) + bad_charge(FRAMES)[:-30]
    write_bytes(Path("r1") / FILE, data)
    message = "^r1/mull.dat:%d: orbital line: charge '0.5q'" % (lines_before(data, FRAMES) + 2 + 5)
    with pytest.raises(ValueError, match=message):
        merge(md, ["r1"], [LAST], True)
    assert_same_lines(Path(OUT).read_bytes(), converted_by_model([pipe_run(0, FRAMES)], [LAST]))


def big_frame(step, bad_at=None):
    orbs = [orbital_line(k // 2 + 1, b"Fe" if k % 2 else b"C", b"p", b"%.6f" % (k % 7 - 3.25)) for k in range(BIG_ORBS)]
    if bad_at is not None:
        orbs[bad_at] = orbital_line(bad_at // 2 + 1, b"C", b"p", b"x9")
    return join_lines([mull_count(BIG_ORBS, BIG_ORBS // 2), mull_title(step, step * 0.5)] + orbs)


@pytest.mark.parametrize("case", ["whole", "bad-line-late", "cut-short"])
def test_frame_larger_than_memory_batch(md, cwd, case):
    # runs of small frames before and after a run of frames too large to hold (a file's first
    # count line holds for all its frames): those are converted as they are read
    before, after = pipe_run(0, 5), pipe_run(7, 5)
    big = {"whole": big_frame(5) + big_frame(6), "bad-line-late": big_frame(5) + big_frame(6, bad_at=BIG_ORBS - 3),
           "cut-short": big_frame(5) + big_frame(6)[:-100]}[case]
    runs = [before, big, after]
    for i, data in enumerate(runs):
        write_bytes(Path("r%d" % i) / FILE, data)
    folders, last_step_nos = ["r0", "r1", "r2"], [4, 6]
    if case == "bad-line-late":
        with pytest.raises(ValueError) as excinfo:
            merge(md, folders, last_step_nos, True)
        assert str(excinfo.value) == "r1/mull.dat:%d: orbital line: charge 'x9' is not a number" % (
            len(big_frame(5).split(b"\n")) + 2 + BIG_ORBS - 3)
        runs = [before, big_frame(5)]
    else:
        merge(md, folders, last_step_nos, True)
    assert_same_lines(Path(OUT).read_bytes(), converted_by_model(runs, last_step_nos))


# A frame that lies within one read block is held in it by its batch, not copied; one larger than a
# block (but below the size converted as read) is copied into the batch as before. Batches that mix
# the two, and the blocks the reader goes on in while earlier ones are held, must give the model's
# bytes and errors in file order.
WIDE_PAD = 2000 if SMALL_EDGES else 40 * 1024  # 33 such lines: a frame of 1.3 MiB, above a block
WIDE_FRAMES = 12 if SMALL_EDGES else 60
BAD_BASE = 6 if SMALL_EDGES else 26  # the first small frame after two wide ones


def wide_frame(step):
    return join_lines([mull_count(len(PIPE_ORBS), 11), mull_title(step, step * 0.5)] +
                      [o[:5] + b" " * WIDE_PAD + o[5:] for o in PIPE_ORBS])


@pytest.mark.parametrize("bad_after_wide", [None, 0, 2])
def test_frames_above_a_read_block_among_held_ones(md, cwd, bad_after_wide):
    bad = None if bad_after_wide is None else BAD_BASE + bad_after_wide
    frames = [bad_charge(k) if k == bad else wide_frame(k) if k % 20 in (4, 5, 19) else pipe_frame(k)
              for k in range(WIDE_FRAMES)]
    assert SMALL_EDGES or len(frames[4]) > BLOCK
    write_bytes(Path("r1") / FILE, b"".join(frames))
    if bad is None:
        merge(md, ["r1"], [LAST], True)
        assert_same_lines(Path(OUT).read_bytes(), converted_by_model([b"".join(frames)], [LAST]))
        return
    with pytest.raises(ValueError) as excinfo:
        merge(md, ["r1"], [LAST], True)
    assert str(excinfo.value) == "r1/mull.dat:%d: orbital line: charge '0.5q' is not a number" % (
        len(b"".join(frames[:bad]).split(b"\n")) + 2 + 5)
    assert_same_lines(Path(OUT).read_bytes(), converted_by_model([b"".join(frames[:bad])], [LAST]))
