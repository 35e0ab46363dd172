"""merge_datafile: frame selection, exact merged bytes and progress text, errors.

The argument and file checks that merge_datafile shares with merge_mullfile (unopenable or full
output, a folder in place of a run file, same file, stride 0, a short last_step_nos, the order
of these checks) are tested here for both functions, through the KINDS table.
"""
import errno
import os
from pathlib import Path

import pytest

from conftest import write_bytes

FILE = "traj.xyz"
OUT = "merged.xyz"
INT_MIN = -2147483648


def title(step, tail=""):
    # token 9 is the step number
    return "  MD frame  time(fs)= %.4f  Epot(H)= -76.123456789  T(K)= 301.23  step= %d%s" % (
        step * 0.5, step, tail)


def frame(step, nat=2, tail=""):
    """A frame whose body lines name its step; tail tells a restart's copy of a step apart."""
    lines = ["%d" % nat, title(step, tail)]
    lines += ["H   %d.000000   %d.000000   0.119748" % (step, k) for k in range(nat)]
    return "".join(line + "\n" for line in lines)


def frames(*steps):
    return "".join(frame(s) for s in steps)


F = frame
DIR = object()  # marks a folder where a file is expected


def make_files(files):
    for rel, data in files.items():
        if data is DIR:
            Path(rel).mkdir(parents=True)
        else:
            write_bytes(Path(rel), data)


def input_path(folder, suffix, name=FILE):
    return "%s.%s" % (name, folder) if suffix else "%s/%s" % (folder, name)


def progress(folders, suffix=False, name=FILE, out=OUT):
    return "Combining */%s to %s\n" % (name, out) + "".join(
        "  Loading %s\n" % input_path(f, suffix, name) for f in folders)


def read(path=OUT):
    return Path(path).read_bytes().decode()


# ---------------------------------------------------------------------------------------------
# Frame selection and copying
# ---------------------------------------------------------------------------------------------

MERGE_CASES = [
    pytest.param({}, [], [], 1, False, "", id="no-run-folders"),
    pytest.param({"r1/traj.xyz": F(0) + F(5) + F(10) + F(15)}, ["r1"], [10], 1, False,
                 F(0) + F(5) + F(10), id="single-run-up-to-and-with-its-entry"),
    pytest.param({"r1/traj.xyz": F(15) + F(0)}, ["r1"], [10], 1, False, "",
                 id="first-frame-above-entry"),
    # the frame after the stop has an unreadable step: it is not even converted
    pytest.param({"r1/traj.xyz": F(0) + F(15) + F(5) + "2\nno step here\nH\nH\n"}, ["r1"], [10], 1,
                 False, F(0), id="first-run-stops-at-first-frame-above-entry"),
    pytest.param({"r1/traj.xyz": frames(0, 5, 10), "r2/traj.xyz": F(10, tail=" b") + frames(15, 20)},
                 ["r1", "r2"], [10, 20], 1, False, frames(0, 5, 10, 15, 20),
                 id="boundary-step-from-earlier-run"),
    pytest.param({"r1/traj.xyz": frames(0, 5, 10), "r2/traj.xyz": F(10, tail=" b") + frames(15, 20)},
                 ["r1", "r2"], [10], 1, False, frames(0, 5, 10, 15, 20),
                 id="n-1-entries-for-n-runs"),
    pytest.param({"r1/traj.xyz": frames(0, 5, 10), "r2/traj.xyz": F(10, tail=" b") + frames(15, 20)},
                 ["r1", "r2"], [10, -7, 3], 1, False, frames(0, 5, 10, 15, 20),
                 id="last-run-entry-and-extra-entries-unread"),
    pytest.param({"r1/traj.xyz": frames(0, 5), "r3/traj.xyz": F(5, tail=" c") + frames(10, 15)},
                 ["r1", "r2", "r3"], [5, 10, 15], 1, False, frames(0, 5, 15),
                 id="missing-run-file-keeps-its-entry"),
    pytest.param({"r1/traj.xyz": frames(0, 5), "r2": "a file, not a folder\n",
                  "r3/traj.xyz": F(5, tail=" c") + frames(10)},
                 ["r1", "r2", "r3"], [5, 5], 1, False, frames(0, 5, 10),
                 id="run-folder-is-a-file"),
    pytest.param({"r1/traj.xyz": frames(0, 5), "r2/traj.xyz": F(5, tail=" b") + frames(10, 15),
                  "r3/traj.xyz": frames(20)},
                 ["r1", "r2", "r3"], [5, 10], 1, False, frames(0, 5, 10, 15, 20),
                 id="middle-run-frames-beyond-its-entry"),
    pytest.param({"r1/traj.xyz": frames(0, 5, 10, 15, 20, 25)}, ["r1"], [25], 10, False,
                 frames(0, 10, 20), id="stride-10-by-step-number"),
    pytest.param({"r1/traj.xyz": frames(0, 5, 10, 15, 20, 25)}, ["r1"], [25], -10, False,
                 frames(0, 10, 20), id="stride-minus-10"),
    pytest.param({"r1/traj.xyz": frames(0, 5, 10), "r2/traj.xyz": F(10, tail=" b") + frames(15, 20)},
                 ["r1", "r2"], [10], 10, False, frames(0, 10, 20), id="stride-after-overlap-cut"),
    pytest.param({"r1/traj.xyz": frames(-15, -10, -5, 0, 5)}, ["r1"], [5], 10, False,
                 frames(-10, 0), id="negative-steps-on-stride"),
    pytest.param({"r1/traj.xyz": F(0, nat=0) + F(5, nat=0) + F(10, nat=0)}, ["r1"], [5], 1, False,
                 F(0, nat=0) + F(5, nat=0), id="zero-atoms-two-line-frames"),
    pytest.param({"r1/traj.xyz": "-3\n" + title(0) + "\n-3\n" + title(5) + "\n"}, ["r1"], [5], 1, False,
                 "-3\n" + title(0) + "\n-3\n" + title(5) + "\n", id="negative-count-two-line-frames"),
    # the count of the first frame rules: "5" is copied, but 2 body lines are read
    pytest.param({"r1/traj.xyz": F(0) + "5\n" + title(5) + "\nA\nB\n" + F(10)}, ["r1"], [10], 1, False,
                 F(0) + "5\n" + title(5) + "\nA\nB\n" + F(10), id="later-count-line-copied-not-parsed"),
    pytest.param({"r1/traj.xyz": "  2 atoms \n" + title(0) + "\nA\nB\n"}, ["r1"], [0], 1, False,
                 "  2 atoms \n" + title(0) + "\nA\nB\n", id="count-line-with-text-copied-as-read"),
    pytest.param({"r1/traj.xyz": "1\n   MD  frame   time(fs)=  2.5  Epot(H)=  -1  T(K)=  3  step=   5   \nA\n"},
                 ["r1"], [5], 5, False,
                 "1\n   MD  frame   time(fs)=  2.5  Epot(H)=  -1  T(K)=  3  step=   5   \nA\n",
                 id="title-with-runs-of-blanks"),
    # "step=\t99" is one token, so token 9 is 5; split at the tab it would be 99 > entry
    pytest.param({"r1/traj.xyz": "1\nMD frame time(fs)= 2.5 Epot(H)= -1 T(K)= 3 step=\t99 5\nA\n"},
                 ["r1"], [10], 1, False,
                 "1\nMD frame time(fs)= 2.5 Epot(H)= -1 T(K)= 3 step=\t99 5\nA\n", id="tab-does-not-separate"),
    pytest.param({"r1/traj.xyz": "1\nMD frame a b c d e f step= 5abc\nA\n1\nMD frame a b c d e f step= 20x\nB\n"},
                 ["r1"], [10], 5, False, "1\nMD frame a b c d e f step= 5abc\nA\n",
                 id="step-token-digits-then-letters"),
    pytest.param({"r1/traj.xyz": "2\r\n" + title(0) + "\r\nA 1\r\nB 2\r\n2\r\n" + title(5) + "\r\nA 3\r\nB 4"},
                 ["r1"], [5], 1, False,
                 "2\r\n" + title(0) + "\r\nA 1\r\nB 2\r\n2\r\n" + title(5) + "\r\nA 3\r\nB 4\n",
                 id="carriage-returns-kept-last-line-feed-added"),
    pytest.param({"traj.xyz.r1": frames(0, 5), "traj.xyz.r2": F(5, tail=" b") + frames(10)},
                 ["r1", "r2"], [5], 1, True, frames(0, 5, 10), id="suffix-mode"),
    pytest.param({"r1/traj.xyz": frames(0, 5) + "\n   \n\t\n"}, ["r1"], [5], 1, False, frames(0, 5),
                 id="trailing-blank-lines-end-quietly"),
    pytest.param({"r1/traj.xyz": "\n \n\n", "r2/traj.xyz": frames(5)}, ["r1", "r2"], [0], 1, False,
                 frames(5), id="file-of-blank-lines-is-empty"),
    # a blank count line of a later frame is copied like any later count line
    pytest.param({"r1/traj.xyz": F(0) + "\n" + title(5) + "\nA\nB\n"}, ["r1"], [5], 1, False,
                 F(0) + "\n" + title(5) + "\nA\nB\n", id="blank-later-count-line-then-title"),
]


@pytest.mark.parametrize("files, folders, last_step_nos, stride, suffix, expected", MERGE_CASES)
def test_merge(md, cwd, capsys, files, folders, last_step_nos, stride, suffix, expected):
    make_files(files)
    write_bytes(Path(OUT), "left over from an earlier merge\n")
    assert md.merge_datafile(folders, suffix, last_step_nos, FILE, OUT, stride, True) is None
    assert read() == expected
    out, err = capsys.readouterr()
    assert out == progress(folders, suffix)
    assert err == ""


def test_quiet_without_verbose(md, cwd, capsys):
    make_files({"r1/traj.xyz": frames(0, 5)})
    md.merge_datafile(["r1"], False, [5], FILE, OUT, 1, False)
    assert read() == frames(0, 5)
    assert capsys.readouterr() == ("", "")


def test_output_path_from_bytes_and_creates_file(md, cwd):
    make_files({"r1/traj.xyz": frames(0)})
    md.merge_datafile([b"r1"], False, [0], FILE.encode(), b"new.xyz", 1, False)
    assert read("new.xyz") == frames(0)


# ---------------------------------------------------------------------------------------------
# Each step once, from the earliest run that reports it
# ---------------------------------------------------------------------------------------------

ONCE_CASES = [
    # run 2's main output was lost (entry 0) but its trajectory reached step 20
    pytest.param({"r1/traj.xyz": frames(0, 5, 10), "r2/traj.xyz": F(10, tail=" b") + frames(15, 20),
                  "r3/traj.xyz": F(20, tail=" c") + frames(25)},
                 [10, 0], frames(0, 5, 10, 15, 20, 25), id="after-run-with-entry-0"),
    pytest.param({"r1/traj.xyz": frames(0, 5, 10), "r3/traj.xyz": F(10, tail=" c") + frames(15)},
                 [10, 0], frames(0, 5, 10, 15), id="after-missing-run-with-entry-0"),
    # run 2 was killed after writing frame 15 but before finishing step 15 in its main output
    pytest.param({"r1/traj.xyz": frames(0, 5), "r2/traj.xyz": F(5, tail=" b") + frames(10, 15),
                  "r3/traj.xyz": F(10, tail=" c") + F(15, tail=" c") + frames(20)},
                 [5, 10], frames(0, 5, 10, 15, 20), id="after-middle-run-beyond-its-entry"),
    # a frame cut short does not count as reached: run 3's copy of step 15 fills the gap
    pytest.param({"r1/traj.xyz": frames(0, 5),
                  "r2/traj.xyz": F(5, tail=" b") + F(10) + "2\n" + title(15) + "\nH   15.0",
                  "r3/traj.xyz": F(10, tail=" c") + frames(15, 20)},
                 [5, 10], frames(0, 5, 10, 15, 20), id="frame-cut-short-does-not-count"),
]


@pytest.mark.parametrize("files, last_step_nos, expected", ONCE_CASES)
def test_each_step_once_from_earliest_run(md, cwd, files, last_step_nos, expected):
    make_files(files)
    md.merge_datafile(["r1", "r2", "r3"], False, last_step_nos, FILE, OUT, 1, False)
    assert read() == expected


# ---------------------------------------------------------------------------------------------
# Frames cut short, partial last lines
# ---------------------------------------------------------------------------------------------

FULL = F(10)  # "2\n<title>\nH ...\nH ...\n"
L1, L2, L3, L4 = FULL.splitlines(True)

CUT_CASES = [
    pytest.param(L1, id="after-count-line"),
    pytest.param(L1[:-1], id="partial-count-line"),
    pytest.param(L1 + L2, id="after-title"),
    pytest.param(L1 + L2[:-1], id="partial-title"),
    pytest.param(L1 + "  MD frame  time(fs)= 5", id="partial-short-title-not-parsed"),
    pytest.param(L1 + L2 + L3, id="after-first-body-line"),
    pytest.param(L1 + L2 + L3[:-1], id="partial-first-body-line"),
]


@pytest.mark.parametrize("tail", CUT_CASES)
def test_frame_cut_short_is_not_written(md, cwd, tail):
    make_files({"r1/traj.xyz": frames(0, 5) + tail})
    md.merge_datafile(["r1"], False, [100], FILE, OUT, 1, False)
    assert read() == frames(0, 5)


def test_partial_first_count_line_is_not_parsed(md, cwd):
    make_files({"r1/traj.xyz": "ab"})
    md.merge_datafile(["r1"], False, [100], FILE, OUT, 1, False)
    assert read() == ""


@pytest.mark.parametrize("content, expected", [
    pytest.param(frames(0, 5)[:-1], frames(0, 5), id="last-body-line"),
    pytest.param("0\n" + title(0) + "\n0\n" + title(5), "0\n" + title(0) + "\n0\n" + title(5) + "\n",
                 id="title-of-zero-atom-frame"),
])
def test_last_line_of_frame_may_lack_line_feed(md, cwd, content, expected):
    make_files({"r1/traj.xyz": content})
    md.merge_datafile(["r1"], False, [100], FILE, OUT, 1, False)
    assert read() == expected


# ---------------------------------------------------------------------------------------------
# Errors in the run files
# ---------------------------------------------------------------------------------------------

SHORT_TITLE = "  MD frame step= 5"

ERROR_CASES = [
    pytest.param({"r1/traj.xyz": frames(0, 5) + "2\n" + "a b c d e f g h step= x10\nA\nB\n" + F(15)},
                 ValueError, "stoi", frames(0, 5), id="step-not-a-number"),
    pytest.param({"r1/traj.xyz": frames(0) + "2\n" + "a b c d e f g h step= 2147483648\nA\nB\n"},
                 IndexError, "stoi", frames(0), id="step-out-of-range"),
    pytest.param({"r1/traj.xyz": "two\n" + title(0) + "\nA\nB\n"}, ValueError, "stoi", "",
                 id="first-count-not-a-number"),
    pytest.param({"r1/traj.xyz": "99999999999\n" + title(0) + "\nA\nB\n"}, IndexError, "stoi", "",
                 id="first-count-out-of-range"),
    pytest.param({"r1/traj.xyz": frames(0) + "2\n" + SHORT_TITLE + "\nA\nB\n" + F(10)}, ValueError,
                 "r1/traj.xyz:6: title line has no step number "
                 "(expected at least 10 blank-separated tokens, found 4)",
                 frames(0), id="short-title"),
    # a complete malformed line is parsed even though the end of the file cuts its frame short
    pytest.param({"r1/traj.xyz": frames(0) + "2\n" + SHORT_TITLE + "\n"}, ValueError,
                 "r1/traj.xyz:6: title line has no step number "
                 "(expected at least 10 blank-separated tokens, found 4)",
                 frames(0), id="short-title-in-frame-cut-short"),
    pytest.param({"r1/traj.xyz": "2\n\n"}, ValueError,
                 "r1/traj.xyz:2: title line has no step number "
                 "(expected at least 10 blank-separated tokens, found 0)", "", id="empty-title"),
    pytest.param({"r1/traj.xyz": "  \n" + title(0) + "\nA\nB\n"}, ValueError,
                 "r1/traj.xyz:1: count line has no number of atoms", "", id="blank-first-count-line"),
    # a blank line between frames: the next count line is taken as the title
    pytest.param({"r1/traj.xyz": frames(0) + "\n" + frames(5)}, ValueError,
                 "r1/traj.xyz:6: title line has no step number "
                 "(expected at least 10 blank-separated tokens, found 1)", frames(0),
                 id="blank-line-between-frames"),
    pytest.param({"r1/traj.xyz": frames(0) + "\n\n" + frames(5)}, ValueError,
                 "r1/traj.xyz:6: title line has no step number "
                 "(expected at least 10 blank-separated tokens, found 0)", frames(0),
                 id="two-blank-lines-between-frames"),
    # the step of a frame that the overlap cut would skip is still converted
    pytest.param({"r1/traj.xyz": frames(0, 5), "r2/traj.xyz": "2\na b c d e f g h step= five\nA\nB\n"},
                 ValueError, "stoi", frames(0, 5), id="bad-step-in-skipped-frame"),
]


@pytest.mark.parametrize("files, exc_type, message, expected", ERROR_CASES)
def test_error(md, cwd, capsys, files, exc_type, message, expected):
    make_files(files)
    folders = ["r1", "r2"]
    with pytest.raises(exc_type) as excinfo:
        md.merge_datafile(folders, False, [5], FILE, OUT, 1, True)
    assert str(excinfo.value) == message
    # exactly the frames before the failing one
    assert read() == expected
    out = capsys.readouterr().out
    failing = "r2" if "r2/traj.xyz" in files else "r1"
    assert out == progress(folders[:folders.index(failing) + 1])


# ---------------------------------------------------------------------------------------------
# Checks shared with merge_mullfile
# ---------------------------------------------------------------------------------------------

def mull_frame(step):
    return ("    2    2\n  Mulliken charges (e) at time(fs)= %.4f , MD step= %d\n"
            "    1  O   s    -0.500000\n    2  H   s     0.500000\n" % (step * 0.5, step))


KINDS = {
    "datafile": (FILE, F,
                 lambda md, fo, sx, L, name, out, st, vb: md.merge_datafile(fo, sx, L, name, out, st, vb)),
    "mullfile": ("mull.dat", mull_frame,
                 lambda md, fo, sx, L, name, out, st, vb: md.merge_mullfile(fo, sx, L, name, out, st, False, vb)),
    "mullfile-nac": ("mull.dat", mull_frame,
                     lambda md, fo, sx, L, name, out, st, vb: md.merge_mullfile(fo, sx, L, name, out, st, True, vb)),
}


@pytest.fixture(params=sorted(KINDS))
def kind(request):
    return KINDS[request.param]


@pytest.mark.parametrize("make_out, exc_type, err", [
    pytest.param(lambda: "no/such/folder/merged.out", FileNotFoundError, errno.ENOENT, id="missing-folder"),
    pytest.param(lambda: Path("outdir").mkdir() or "outdir", IsADirectoryError, errno.EISDIR, id="folder"),
])
def test_unopenable_output_raises_before_reading_runs(md, cwd, capsys, kind, make_out, exc_type, err):
    name, build, call = kind
    # reading this run would raise IsADirectoryError for the run's path
    make_files({"r1/" + name: DIR})
    out_path = make_out()
    with pytest.raises(exc_type) as excinfo:
        call(md, ["r1"], False, [10], name, out_path, 1, True)
    assert excinfo.value.errno == err
    assert excinfo.value.filename == out_path
    assert capsys.readouterr().out == "Combining */%s to %s\n" % (name, out_path)


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write anywhere")
def test_output_without_permission(md, cwd, kind):
    name, build, call = kind
    make_files({"r1/" + name: build(0)})
    Path("ro").mkdir()
    os.chmod("ro", 0o555)
    with pytest.raises(PermissionError) as excinfo:
        call(md, ["r1"], False, [10], name, "ro/merged.out", 1, False)
    assert excinfo.value.filename == "ro/merged.out"


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
def test_failed_write_raises_enospc(md, cwd, kind):
    name, build, call = kind
    make_files({"r1/" + name: build(0) + build(5)})
    with pytest.raises(OSError) as excinfo:
        call(md, ["r1"], False, [10], name, "/dev/full", 1, False)
    assert excinfo.value.errno == errno.ENOSPC
    assert excinfo.value.filename == "/dev/full"


def test_folder_in_place_of_run_file(md, cwd, kind):
    name, build, call = kind
    make_files({"r1/" + name: build(0) + build(5), "r2/" + name: DIR})
    with pytest.raises(IsADirectoryError) as excinfo:
        call(md, ["r1", "r2", "r3"], False, [5, 10], name, OUT, 1, False)
    assert excinfo.value.errno == errno.EISDIR
    assert excinfo.value.filename == "r2/" + name
    # everything merged before the failure is in the file
    expected = Path(OUT).read_bytes()
    call(md, ["r1"], False, [5], name, "r1-only.out", 1, False)
    assert expected == Path("r1-only.out").read_bytes() != b""


@pytest.mark.skipif(os.geteuid() == 0, reason="root may read anything")
def test_unreadable_run_file(md, cwd, kind):
    name, build, call = kind
    make_files({"r1/" + name: build(0)})
    os.chmod("r1/" + name, 0)
    with pytest.raises(PermissionError) as excinfo:
        call(md, ["r1"], False, [5], name, OUT, 1, False)
    assert excinfo.value.filename == "r1/" + name


@pytest.mark.parametrize("link", ["same-path", "hard-link", "symlink", "other-spelling"])
def test_output_is_a_run_file(md, cwd, capsys, kind, link):
    name, build, call = kind
    content = build(0) + build(5)
    make_files({"r1/" + name: build(0), "r2/" + name: content})
    target = "r2/" + name
    out = {"same-path": target, "hard-link": "merged.out", "symlink": "merged.out",
           "other-spelling": "./r2/../r2/" + name}[link]
    if link == "hard-link":
        os.link(target, out)
    elif link == "symlink":
        os.symlink(target, out)
    with pytest.raises(ValueError) as excinfo:
        call(md, ["r1", "r2"], False, [0], name, out, 1, True)
    assert out in str(excinfo.value)
    assert read(target) == content
    assert capsys.readouterr().out == ""


def test_stride_zero(md, cwd, capsys, kind):
    name, build, call = kind
    make_files({"r1/" + name: build(0)})
    write_bytes(Path("kept.out"), "keep me\n")
    for out in ("kept.out", "new.out"):
        with pytest.raises(ValueError) as excinfo:
            call(md, ["r1"], False, [5], name, out, 0, True)
        assert str(excinfo.value) == "stride_size must not be 0"
    assert read("kept.out") == "keep me\n"
    assert not os.path.exists("new.out")
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("stride, kept", [
    (1, [INT_MIN, INT_MIN + 1, -1, 0, 2147483647]),
    (-1, [INT_MIN, INT_MIN + 1, -1, 0, 2147483647]),
    (2, [INT_MIN, 0]),
    (INT_MIN, [INT_MIN, 0]),
    (2147483647, [INT_MIN + 1, 0, 2147483647]),
])
def test_stride_extremes(md, cwd, kind, stride, kept):
    name, build, call = kind
    steps = [INT_MIN, INT_MIN + 1, -1, 0, 2147483647]
    make_files({"r1/" + name: "".join(build(s) for s in steps)})
    call(md, ["r1"], False, [2147483647], name, OUT, stride, False)
    if build is F:
        assert read() == "".join(F(s) for s in kept)
    else:
        assert [line.split()[-1] for line in read().splitlines() if "step=" in line] == [str(s) for s in kept]


@pytest.mark.parametrize("n, last_step_nos, need", [(1, [], 1), (2, [], 1), (3, [7], 2), (5, [1, 2, 3], 4)])
def test_last_step_nos_too_short(md, cwd, capsys, kind, n, last_step_nos, need):
    name, build, call = kind
    folders = ["r%d" % i for i in range(n)]
    make_files({"r0/" + name: build(0)})
    with pytest.raises(ValueError) as excinfo:
        call(md, folders, False, last_step_nos, name, OUT, 1, True)
    assert str(excinfo.value) == "last_step_nos has %d entries, but %d run folders need %d" % (
        len(last_step_nos), n, need)
    assert not os.path.exists(OUT)
    assert capsys.readouterr() == ("", "")


def test_order_of_checks(md, cwd, capsys, kind):
    name, build, call = kind
    make_files({"r1/" + name: build(0), "r2/" + name: build(5)})
    same = "r1/" + name
    # the binding's conversions come first
    with pytest.raises(TypeError):
        call(md, "r1", False, [], name, same, 0, True)
    # then stride 0, then the length of last_step_nos, then the same-file check
    with pytest.raises(ValueError, match="^stride_size must not be 0$"):
        call(md, ["r1", "r2", "r3"], False, [], name, same, 0, True)
    with pytest.raises(ValueError, match="^last_step_nos has 0 entries"):
        call(md, ["r1", "r2", "r3"], False, [], name, same, 1, True)
    with pytest.raises(ValueError, match="is the input"):
        call(md, ["r1", "r2", "r3"], False, [0, 0], name, same, 1, True)
    # none of them wrote progress text or touched a file
    assert capsys.readouterr() == ("", "")
    assert read(same) == build(0)
