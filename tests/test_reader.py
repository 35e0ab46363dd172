"""Line reading at the edges of the 1 MiB read block: lines longer than a block, files of an exact
multiple of the block, line ends on the block boundary; and the classic tiny inputs."""

import itertools

import pytest

from conftest import write_bytes

BLOCK = 1 << 20  # the module's read block
BIG = 1 << 30    # a last step number above every step of the fixtures


# Frames of the data-file layout: count line, title line whose token 9 is the step, body lines.
# Count lines carry no blanks, so stride_xyz (which trims them) and merge_datafile (which copies
# them) both reproduce the input byte for byte at stride 1.

def make_frames(n, nat=3, step_every=5):
    frames = []
    for k in range(n):
        step = k * step_every
        lines = [b"%d" % nat,
                 b"  MD frame  time(fs)= %.4f  Epot(H)= -76.5  T(K)= 300.00  step= %d" % (step * 0.5, step)]
        lines += [b"H %14.8f %14.8f %14.8f" % (k + a * 0.1, -a * 1.5, k * 0.25) for a in range(nat)]
        frames.append((step, lines))
    return frames


def serialize(frames, final_lf=True):
    data = b"".join(line + b"\n" for _, lines in frames for line in lines)
    return data if final_lf else data[:-1]


def padded(line, li, k):
    """line (index li in its frame) made k bytes longer without changing what it means."""
    if li == 0:
        return b"0" * k + line  # leading zeros keep the atom count
    if li == 1:
        return line + (b" " + b"x" * (k - 1) if k else b"")  # an eleventh token
    return line + b"x" * k


def frame_len(lines):
    return sum(len(line) + 1 for line in lines)


def line_end(frames, fi, li):
    """Offset of the line feed that ends line li of frame fi."""
    pos = sum(frame_len(lines) for _, lines in frames[:fi])
    return pos + frame_len(frames[fi][1][:li]) + len(frames[fi][1][li])


def pad_line(frames, fi, li, end):
    """Pads line li of frame fi so that it ends (its line feed, if any, is the byte) at end."""
    step, lines = frames[fi]
    lines = list(lines)
    lines[li] = padded(lines[li], li, end - line_end(frames, fi, li))
    frames[fi] = (step, lines)


def with_lf_at(offset, li, nat=3):
    """Frames reaching past offset, with line li of one frame padded so that its line feed is
    the byte at offset."""
    frames = make_frames(offset // frame_len(make_frames(1, nat)[0][1]) + 8, nat)
    pos = 0
    for k, (_, lines) in enumerate(frames):
        if pos + frame_len(lines[:li]) + len(lines[li]) > offset:
            break
        fi = k
        pos += frame_len(lines)
    pad_line(frames, fi, li, offset)
    assert serialize(frames)[offset:offset + 1] == b"\n"
    return frames


def with_size(size, final_lf, nat=3):
    """Frames whose file is exactly size bytes (the last line without its line feed if asked)."""
    frames = make_frames(size // frame_len(make_frames(1, nat)[0][1]), nat)
    ends = list(itertools.accumulate(frame_len(lines) for _, lines in frames))
    frames = frames[:next(k for k, end in enumerate(ends) if end > size - 300)]
    pad_line(frames, len(frames) - 1, nat + 1, size - (1 if final_lf else 0))
    assert len(serialize(frames, final_lf)) == size
    return frames


def stride_expected(frames, size):
    return serialize(frames[::size])


def merge_expected(frames, stride):
    return serialize([f for f in frames if f[0] % stride == 0])


def run_stride(md, tmp_path, data, size):
    src = write_bytes(tmp_path / "in.xyz", data)
    out = tmp_path / "out.xyz"
    md.stride_xyz(src, str(out), size)
    return out.read_bytes()


def run_merge(md, tmp_path, data, stride):
    write_bytes(tmp_path / "run1" / "traj.xyz", data)
    out = tmp_path / "merged.xyz"
    md.merge_datafile([str(tmp_path / "run1")], False, [BIG], "traj.xyz", str(out), stride, False)
    return out.read_bytes()


# Each call: (runner, its stride, the expected output of the frames). Stride 2 / 10 drops frames,
# which the reader skips without copying.
CALLS = [
    pytest.param(run_stride, 1, stride_expected, id="stride_xyz-1"),
    pytest.param(run_stride, 2, stride_expected, id="stride_xyz-2"),
    pytest.param(run_merge, 1, merge_expected, id="merge_datafile-1"),
    pytest.param(run_merge, 10, merge_expected, id="merge_datafile-10"),
]

LINE_KINDS = [pytest.param(0, id="count"), pytest.param(1, id="title"),
              pytest.param(2, id="first-body"), pytest.param(4, id="last-body")]


@pytest.mark.parametrize("call, stride, expected", CALLS)
@pytest.mark.parametrize("li", LINE_KINDS)
@pytest.mark.parametrize("offset", [pytest.param(BLOCK - 1, id="last-byte-of-block-1"),
                                    pytest.param(BLOCK, id="first-byte-of-block-2")])
def test_line_end_on_block_boundary(md, tmp_path, call, stride, expected, li, offset):
    frames = with_lf_at(offset, li)
    assert call(md, tmp_path, serialize(frames), stride) == expected(frames, stride)


@pytest.mark.parametrize("call, stride, expected", CALLS)
@pytest.mark.parametrize("li", LINE_KINDS)
@pytest.mark.parametrize("frame", [pytest.param(0, id="kept-frame"), pytest.param(1, id="dropped-frame")])
def test_line_longer_than_block(md, tmp_path, call, stride, expected, li, frame):
    # frame 1 (step 5) is dropped at stride 2 and 10, kept at stride 1
    frames = make_frames(4)
    step, lines = frames[frame]
    lines = list(lines)
    lines[li] = padded(lines[li], li, 3 * BLOCK)
    frames[frame] = (step, lines)
    assert call(md, tmp_path, serialize(frames), stride) == expected(frames, stride)


@pytest.mark.parametrize("call, stride, expected", CALLS)
def test_long_last_line_without_line_feed(md, tmp_path, call, stride, expected):
    # the last body line may lack its line feed; it is written with one
    frames = make_frames(3)
    step, lines = frames[-1]
    frames[-1] = (step, lines[:-1] + [lines[-1] + b"y" * (3 * BLOCK)])
    assert call(md, tmp_path, serialize(frames, final_lf=False), stride) == expected(frames, stride)


@pytest.mark.parametrize("call, stride, expected", CALLS)
@pytest.mark.parametrize("size, final_lf", [
    pytest.param(BLOCK, True, id="1-block"),
    pytest.param(2 * BLOCK, True, id="2-blocks"),
    pytest.param(BLOCK, False, id="1-block-no-final-lf"),
    pytest.param(3 * BLOCK, False, id="3-blocks-no-final-lf"),
])
def test_file_of_whole_blocks(md, tmp_path, call, stride, expected, size, final_lf):
    frames = with_size(size, final_lf)
    assert call(md, tmp_path, serialize(frames, final_lf), stride) == expected(frames, stride)


def test_frame_cut_at_block_boundary_is_dropped(md, tmp_path):
    # the file ends with the first block, inside a frame: that frame is not written
    frames = with_lf_at(BLOCK - 1, 3)
    data = serialize(frames)[:BLOCK]
    ends = itertools.accumulate(frame_len(lines) for _, lines in frames)
    whole = [f for f, end in zip(frames, ends) if end <= BLOCK]
    assert len(whole) < len(frames)
    assert run_stride(md, tmp_path, data, 1) == serialize(whole)
    assert run_merge(md, tmp_path, data, 1) == serialize(whole)


# Main output: the text before a step is held until its step is decided, so a long line there
# crosses both the read block and the output buffer.

START = b"  *** Start molecular dynamics ***"


def step_block(step):
    return [b" *** AT T= %9.4f fs, MD STEP NO. = %6d ***" % (step * 0.5, step),
            b"   Time step (fs) = 0.5", b"   Temperature = 301.2345 K",
            b"   Kinetic Energy = 0.012345678901 H", b"   Total MD Energy = -76.111111111111 H"]


def chunk(step, filler):
    return [b"    Final total energy = -76.123456789012 H after 14 iterations", filler] + step_block(step)


def block(lines):
    return b"".join(line + b"\n" for line in lines) + b"\n"


def lines_of(blocks):
    return b"".join(line + b"\n" for lines in blocks for line in lines)


def test_main_output_long_lines(md, tmp_path):
    long1 = b"a" * (3 * BLOCK)
    long2 = b"b" * (2 * BLOCK + 7)
    long3 = b"c" * (3 * BLOCK + 1)
    subsystems = b"  ***  Number of subsystems =   3"
    run1 = [[b"header", long1, START], [subsystems] + chunk(0, b"x"), chunk(5, long2), [b"tail of run 1"]]
    # run 2 repeats step 5 (dropped, with its long line) and goes on to step 10
    run2 = [[b"header 2", START], chunk(5, long3), chunk(10, b"y" * (BLOCK - 1)), [long1]]
    write_bytes(tmp_path / "r1" / "md.out", lines_of(run1))
    write_bytes(tmp_path / "r2" / "md.out", lines_of(run2))
    merged = tmp_path / "merged.out"
    table = tmp_path / "table.dat"
    result = md.merge_main_output([str(tmp_path / "r1"), str(tmp_path / "r2")], False, "md.out", False, 1,
                                  str(merged), True, str(table), True)
    assert result == [5, 10]
    assert merged.read_bytes() == b"".join(block(b) for b in run1) + block(run2[2]) + block(run2[3])
    assert len(table.read_bytes().splitlines()) == 1 + 4


# The classic tiny inputs, through each function that reads them.

TITLE = b"t 1 2 3 4 5 6 7 8 5"


def tiny_stride(md, tmp_path, data):
    return run_stride(md, tmp_path, data, 1)


def tiny_datafile(md, tmp_path, data):
    return run_merge(md, tmp_path, data, 1)


def tiny_mullfile(md, tmp_path, data):
    write_bytes(tmp_path / "run1" / "mull.dat", data)
    out = tmp_path / "merged.dat"
    md.merge_mullfile([str(tmp_path / "run1")], False, [BIG], "mull.dat", str(out), 1, False, False)
    return out.read_bytes()


def tiny_main(md, tmp_path, data):
    write_bytes(tmp_path / "run1" / "md.out", data)
    out = tmp_path / "merged.out"
    assert md.merge_main_output([str(tmp_path / "run1")], False, "md.out", False, 1,
                                str(out), True, str(tmp_path / "t.dat"), True) == [0]
    return out.read_bytes()


@pytest.mark.parametrize("call, data, expected", [
    (tiny_stride, b"", b""),
    (tiny_stride, b"\n", b""),
    (tiny_stride, b"\n\n", b""),
    (tiny_stride, b"a\nb", ValueError("stoi")),
    (tiny_stride, b"a\nb\n", ValueError("stoi")),
    (tiny_stride, b"1\nt\nb", b"1\nt\nb\n"),
    (tiny_stride, b"1\nt\nb\n", b"1\nt\nb\n"),
    (tiny_stride, b"0\nt", b"0\nt\n"),
    (tiny_stride, b"2\nt\nb", b""),
    (tiny_datafile, b"", b""),
    (tiny_datafile, b"\n", b""),
    (tiny_datafile, b"\n\n", b""),
    (tiny_datafile, b"a\nb", ValueError("stoi")),
    (tiny_datafile, b"a\nb\n", ValueError("stoi")),
    (tiny_datafile, b"1\n" + TITLE + b"\nb", b"1\n" + TITLE + b"\nb\n"),
    (tiny_datafile, b"1\n" + TITLE + b"\nb\n", b"1\n" + TITLE + b"\nb\n"),
    (tiny_datafile, b"0\n" + TITLE, b"0\n" + TITLE + b"\n"),
    (tiny_mullfile, b"", b""),
    (tiny_mullfile, b"\n", b""),
    (tiny_mullfile, b"\n\n", b""),
    (tiny_mullfile, b"1 1\n" + TITLE + b"\n    1  O   s     1.234567",
     b"1\n" + TITLE + b"\n    1  O   s     1.234567\n"),
    (tiny_main, b"", b"\n"),
    (tiny_main, b"\n", b"\n\n"),
    (tiny_main, b"\n\n", b"\n\n\n"),
    (tiny_main, b"a\nb", b"a\nb\n\n"),
    (tiny_main, b"a\nb\n", b"a\nb\n\n"),
])
def test_tiny_inputs(md, tmp_path, call, data, expected):
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as e:
            call(md, tmp_path, data)
        assert str(e.value) == str(expected)
    else:
        assert call(md, tmp_path, data) == expected
