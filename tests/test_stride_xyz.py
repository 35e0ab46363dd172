"""stride_xyz: frames kept by position, exact output bytes, errors, input and output checks."""
import errno
import os
from pathlib import Path

import pytest

from conftest import write_bytes

INT_MIN = -2147483648


def title(step):
    return "  MD frame  time(fs)= %.4f  Epot(H)= -76.123456789  T(K)= 301.23  step= %d" % (step * 0.5, step)


def frame(step, nat=2, count=None):
    """A frame whose body lines name its step."""
    lines = ["%d" % nat if count is None else count, title(step)]
    lines += ["O   %d.000000   %d.000000   0.119748" % (step, k) for k in range(nat)]
    return "".join(line + "\n" for line in lines)


def frames(*steps):
    return "".join(frame(s) for s in steps)


FIVE = frames(0, 1, 2, 3, 4)


def run(md, content, size, out="out.xyz"):
    write_bytes(Path("in.xyz"), content)
    assert md.stride_xyz("in.xyz", out, size) is None
    return Path(out).read_bytes().decode()


CASES = [
    pytest.param("", 1, "", id="empty-input"),
    pytest.param(FIVE, 1, FIVE, id="size-1-copies"),
    pytest.param(FIVE, -1, FIVE, id="size-minus-1-copies"),
    pytest.param(FIVE, 2, frames(0, 2, 4), id="size-2"),
    pytest.param(FIVE, -2, frames(0, 2, 4), id="size-minus-2"),
    pytest.param(FIVE, 3, frames(0, 3), id="size-3"),
    pytest.param(FIVE, 5, frames(0), id="size-equals-frame-count"),
    pytest.param(FIVE, 10, frames(0), id="size-10"),
    pytest.param(FIVE, 2147483647, frames(0), id="size-int-max"),
    pytest.param(FIVE, INT_MIN, frames(0), id="size-int-min"),
    # by position, not by the step in the title
    pytest.param(frames(7, 3, 9, 4), 2, frames(7, 9), id="position-not-step"),
    pytest.param(frame(0, count=" \t2 \r") + frame(1, count="\t2\t") + frame(2, count="2   "), 1,
                 frames(0, 1, 2), id="count-lines-trimmed"),
    pytest.param("2 atoms here \n" + title(0) + "\nA\nB\n", 1, "2 atoms here\n" + title(0) + "\nA\nB\n",
                 id="count-with-text-written-trimmed"),
    pytest.param("1\r\n" + title(0) + "\r\nA \r\n1\r\n" + title(1) + "\r\nB\r", 1,
                 "1\n" + title(0) + "\r\nA \r\n1\n" + title(1) + "\r\nB\r\n",
                 id="carriage-returns-in-title-and-body-kept"),
    pytest.param(frames(0, 1)[:-1], 1, frames(0, 1), id="last-line-feed-added"),
    pytest.param(frame(0, nat=0) + "-2\n" + title(1) + "\n" + frame(2, nat=0), 1,
                 frame(0, nat=0) + "-2\n" + title(1) + "\n" + frame(2, nat=0), id="zero-and-negative-counts"),
    pytest.param("0\n" + title(0), 1, "0\n" + title(0) + "\n", id="title-ends-zero-atom-frame"),
    pytest.param(frame(0, nat=3) + frame(1, nat=1) + frame(2, nat=0) + frame(3, nat=2), 1,
                 frame(0, nat=3) + frame(1, nat=1) + frame(2, nat=0) + frame(3, nat=2),
                 id="own-count-per-frame"),
    pytest.param(frame(0, nat=3) + frame(1, nat=1) + frame(2, nat=4), 2, frame(0, nat=3) + frame(2, nat=4),
                 id="own-count-per-skipped-frame"),
    # blank lines reaching the end end the file quietly, at a kept or a skipped index
    pytest.param(frames(0, 1) + "\n", 2, frames(0), id="trailing-line-feed-at-kept-index"),
    pytest.param(frames(0, 1) + "\n", 1, frames(0, 1), id="trailing-line-feed"),
    pytest.param(frames(0) + "\n  \n\t\r\n", 1, frames(0), id="trailing-blank-lines"),
    pytest.param(" \n", 1, "", id="only-a-blank-line"),
]


@pytest.mark.parametrize("content, size, expected", CASES)
def test_stride(md, cwd, capsys, content, size, expected):
    write_bytes(Path("out.xyz"), "an older, longer output that must go\n" * 3)
    assert run(md, content, size) == expected
    # no progress text
    assert capsys.readouterr() == ("", "")


def test_bytes_paths(md, cwd):
    write_bytes(Path("in.xyz"), FIVE)
    md.stride_xyz(b"in.xyz", b"new.xyz", 4)
    assert Path("new.xyz").read_bytes().decode() == frames(0, 4)


# A frame cut short by the end of the input is not written: no empty or repeated lines.
LAST = frame(4).splitlines(True)  # count, title, 2 body lines


@pytest.mark.parametrize("size", [1, 2, 4], ids=["kept", "kept-2", "kept-4"])
@pytest.mark.parametrize("tail", [
    pytest.param(LAST[0], id="after-count-line"),
    pytest.param(LAST[0][:-1], id="partial-count-line"),
    pytest.param("x", id="partial-count-line-not-parsed"),
    pytest.param(LAST[0] + LAST[1], id="after-title"),
    pytest.param(LAST[0] + LAST[1][:-1], id="partial-title"),
    pytest.param("".join(LAST[:3]), id="after-first-body-line"),
    pytest.param("".join(LAST[:2]) + LAST[2][:-1], id="partial-first-body-line"),
])
def test_kept_frame_cut_short_is_not_written(md, cwd, size, tail):
    # frame 4 is kept at every size here
    assert run(md, frames(0, 1, 2, 3) + tail, size) == frames(*range(0, 4, size))


@pytest.mark.parametrize("tail", [LAST[0], "".join(LAST[:3])], ids=["after-count-line", "mid-body"])
def test_skipped_frame_cut_short_adds_nothing(md, cwd, tail):
    assert run(md, frames(0, 1, 2, 3) + tail, 3) == frames(0, 3)


ERROR_CASES = [
    # the failing count line is not written, trimmed or not
    pytest.param(frames(0, 1) + frame(2, count=" abc "), 1, ValueError, frames(0, 1), id="count-not-a-number"),
    pytest.param(frames(0, 1) + frame(2, count="abc"), 2, ValueError, frames(0), id="count-not-a-number-skipped"),
    pytest.param(frames(0) + frame(1, count="2147483648"), 1, IndexError, frames(0), id="count-out-of-range"),
    pytest.param(frames(0) + frame(1, count="-2147483649"), 1, IndexError, frames(0), id="count-below-range"),
    # a blank count line followed by more content
    pytest.param(frames(0) + "\n" + frames(1), 1, ValueError, frames(0), id="blank-line-between-frames"),
    pytest.param("  \n" + frames(0), 1, ValueError, "", id="blank-first-line"),
    # a count too small shifts the frame boundaries onto a body line
    pytest.param(frames(0) + frame(1, count="1") + frames(2), 1, ValueError,
                 frames(0) + "1\n" + title(1) + "\nO   1.000000   0.000000   0.119748\n",
                 id="count-too-small"),
]


@pytest.mark.parametrize("content, size, exc_type, expected", ERROR_CASES)
def test_error(md, cwd, content, size, exc_type, expected):
    write_bytes(Path("in.xyz"), content)
    write_bytes(Path("out.xyz"), "older output\n")
    with pytest.raises(exc_type) as excinfo:
        md.stride_xyz("in.xyz", "out.xyz", size)
    assert str(excinfo.value) == "stoi"
    # exactly the frames before the failing one
    assert Path("out.xyz").read_bytes().decode() == expected


# ---------------------------------------------------------------------------------------------
# Input and output checks
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("make_input, exc_type, err", [
    pytest.param(lambda: None, FileNotFoundError, errno.ENOENT, id="missing"),
    pytest.param(lambda: Path("in.xyz").mkdir(), IsADirectoryError, errno.EISDIR, id="folder"),
])
@pytest.mark.parametrize("output_exists", [True, False], ids=["output-exists", "no-output"])
def test_bad_input_leaves_output_untouched(md, cwd, make_input, exc_type, err, output_exists):
    make_input()
    if output_exists:
        write_bytes(Path("out.xyz"), FIVE)
    with pytest.raises(exc_type) as excinfo:
        md.stride_xyz("in.xyz", "out.xyz", 2)
    assert excinfo.value.errno == err
    assert excinfo.value.filename == "in.xyz"
    if output_exists:
        assert Path("out.xyz").read_bytes().decode() == FIVE
    else:
        assert not os.path.exists("out.xyz")


def test_missing_input_reported_before_output_folder(md, cwd):
    with pytest.raises(FileNotFoundError) as excinfo:
        md.stride_xyz("in.xyz", "no/such/dir/out.xyz", 1)
    assert excinfo.value.filename == "in.xyz"


@pytest.mark.skipif(os.geteuid() == 0, reason="root may read anything")
def test_unreadable_input(md, cwd):
    write_bytes(Path("in.xyz"), FIVE)
    write_bytes(Path("out.xyz"), "keep\n")
    os.chmod("in.xyz", 0)
    with pytest.raises(PermissionError) as excinfo:
        md.stride_xyz("in.xyz", "out.xyz", 1)
    assert excinfo.value.filename == "in.xyz"
    assert Path("out.xyz").read_bytes() == b"keep\n"


@pytest.mark.parametrize("make_out, exc_type, err", [
    pytest.param(lambda: "no/such/dir/out.xyz", FileNotFoundError, errno.ENOENT, id="missing-folder"),
    pytest.param(lambda: Path("outdir").mkdir() or "outdir", IsADirectoryError, errno.EISDIR, id="folder"),
])
def test_unopenable_output(md, cwd, make_out, exc_type, err):
    write_bytes(Path("in.xyz"), FIVE)
    out = make_out()
    with pytest.raises(exc_type) as excinfo:
        md.stride_xyz("in.xyz", out, 1)
    assert excinfo.value.errno == err
    assert excinfo.value.filename == out


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
def test_failed_write_raises_enospc(md, cwd):
    write_bytes(Path("in.xyz"), FIVE)
    with pytest.raises(OSError) as excinfo:
        md.stride_xyz("in.xyz", "/dev/full", 1)
    assert excinfo.value.errno == errno.ENOSPC
    assert excinfo.value.filename == "/dev/full"


@pytest.mark.parametrize("link", ["same-path", "hard-link", "symlink", "other-spelling"])
def test_output_is_the_input(md, cwd, link):
    write_bytes(Path("in.xyz"), FIVE)
    out = {"same-path": "in.xyz", "hard-link": "out.xyz", "symlink": "out.xyz", "other-spelling": "./in.xyz"}[link]
    if link == "hard-link":
        os.link("in.xyz", out)
    elif link == "symlink":
        os.symlink("in.xyz", out)
    with pytest.raises(ValueError) as excinfo:
        md.stride_xyz("in.xyz", out, 2)
    assert out in str(excinfo.value)
    assert Path("in.xyz").read_bytes().decode() == FIVE


def test_size_zero(md, cwd):
    write_bytes(Path("in.xyz"), FIVE)
    write_bytes(Path("out.xyz"), "keep\n")
    for args in (("in.xyz", "out.xyz"), ("missing.xyz", "new.xyz"), ("in.xyz", "in.xyz")):
        with pytest.raises(ValueError) as excinfo:
            md.stride_xyz(args[0], args[1], 0)
        assert str(excinfo.value) == "size must not be 0"
    assert Path("out.xyz").read_bytes() == b"keep\n"
    assert not os.path.exists("new.xyz")
    assert Path("in.xyz").read_bytes().decode() == FIVE


def test_order_of_checks(md, cwd):
    write_bytes(Path("in.xyz"), FIVE)
    # the binding's conversions first, then size 0, then the same-file check, then the input
    with pytest.raises(TypeError):
        md.stride_xyz("missing.xyz", "in.xyz", 0.0)
    with pytest.raises(ValueError, match="^size must not be 0$"):
        md.stride_xyz("in.xyz", "in.xyz", 0)
    with pytest.raises(ValueError, match="in.xyz"):
        md.stride_xyz("in.xyz", "in.xyz", 1)
    with pytest.raises(FileNotFoundError):
        md.stride_xyz("missing.xyz", "in.xyz", 1)
    assert Path("in.xyz").read_bytes().decode() == FIVE
