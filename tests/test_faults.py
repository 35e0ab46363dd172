"""Faults injected into every function: a full disk, an output folder that does not exist, a
folder where an input file should be, an input pipe whose writer stops in the middle of a
frame, and a file size limit that a regular output reaches. After each: the right exception
(or none), and the outputs hold exactly what was written before the fault.
"""
import contextlib
import errno
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import write_bytes
from fifos import fed_fifo
from fileformats import (
    START_LINE, atom_line, join_lines, mull_count, mull_title, orbital_line, potential_line,
    step_block, subsystems_line, traj_atom, traj_title)

needs_dev_full = pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
needs_fifo = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")

# ---------------------------------------------------------------------------------------------
# Two restarted runs: run 1 holds steps 0, 5, 10; run 2 restarts at 10 and goes on to 20.

RUN1_STEPS, RUN2_STEPS = (0, 5, 10), (10, 15, 20)


def chunk(s):
    """The text of step s in a main output: an energy line and the step block."""
    return [potential_line(-76.1 - s * 1e-4, 10 + s % 4)] + step_block(s, s * 0.5, 300.0 + s, 0.0123 + s * 1e-6, -76.08)


def main_blocks(run, steps):
    """A main output as its blocks: header (through the start line), one per step, the tail."""
    header = [b"  VARNOKEL  run %d" % run, b"  Input: md.inp", START_LINE]
    first = [subsystems_line(3)] + chunk(steps[0])
    return [header, first] + [chunk(s) for s in steps[1:]] + [[b"  MD finished in run %d" % run]]


def main_text(run, steps):
    return join_lines([line for block in main_blocks(run, steps) for line in block])


def merged_blocks():
    """The blocks of the merged main output of the two runs, stride 1, each with its empty line:
    run 1 whole; from run 2 its steps above 10 and its tail."""
    run1 = main_blocks(1, RUN1_STEPS)
    run2 = main_blocks(2, RUN2_STEPS)
    return [join_lines(b) + b"\n" for b in run1 + run2[2:]]


def table_rows():
    return [b"  %10.4f %7d %8d %14.4f %20.12f %20.12f %20.12f\n" % (
        s * 0.5, s, 3, 300.0 + s, -76.1 - s * 1e-4, 0.0123 + s * 1e-6, -76.08)
        for steps in (RUN1_STEPS, RUN2_STEPS) for s in steps]


def xyz_frame(s):
    return [b"2", traj_title(s, s * 0.5, -76.1 - s * 1e-4, 300.0 + s),
            traj_atom(b"O", s * 0.1, 0.0, 0.0), traj_atom(b"H", s * 0.1, 0.96, 0.0)]


MOLECULE = [(b"O", [b"s", b"px"]), (b"H", [b"s"])]


def charges(s):
    return [b"%.6f" % (-0.4 - s * 1e-3), b"%.6f" % (-0.3 + s * 1e-3), b"%.6f" % (0.7 + s * 2e-3)]


def mull_frame(s):
    lines = [mull_count(3, 2), mull_title(s, s * 0.5)]
    q = iter(charges(s))
    for a, (sym, orbs) in enumerate(MOLECULE):
        lines += [orbital_line(a + 1, sym, orb, next(q)) for orb in orbs]
    return lines


def nac_frame(s):
    q = [float(c) for c in charges(s)]
    return [b"2", mull_title(s, s * 0.5), atom_line(b"O", q[0] + q[1]), atom_line(b"H", q[2])]


def frames_text(frame, steps):
    return join_lines([line for s in steps for line in frame(s)])


# The per-step merges, each with the file of one run, its merged form and how to call it.
FRAME_MERGES = {
    "merge_datafile": ("traj.xyz", xyz_frame, xyz_frame,
                       lambda md, f, lsn, name, out: md.merge_datafile(f, False, lsn, name, out, 1, False)),
    "merge_mullfile": ("mulliken.dat", mull_frame, lambda s: [b"3"] + mull_frame(s)[1:],
                       lambda md, f, lsn, name, out: md.merge_mullfile(f, False, lsn, name, out, 1, False, False)),
    "merge_mullfile-nac": ("mulliken.dat", mull_frame, nac_frame,
                           lambda md, f, lsn, name, out: md.merge_mullfile(f, False, lsn, name, out, 1, True, False)),
}
MERGED_STEPS = (0, 5, 10, 15, 20)


def write_runs(tmp_path, name, texts):
    folders = []
    for i, text in enumerate(texts):
        folder = tmp_path / ("run%d" % (i + 1))
        folder.mkdir()
        if text is not None:
            write_bytes(folder / name, text)
        folders.append(str(folder))
    return folders


def merge_main(md, folders, merged, table, write_merged=True, write_table=True, verbose=False):
    return md.merge_main_output(folders, False, "varnokel.out", verbose, 1, str(merged), write_merged,
                                str(table), write_table)


def is_block_prefix(data, blocks):
    """data is the first j blocks for some j."""
    done = b""
    for block in [b""] + blocks:
        done += block
        if data == done:
            return True
    return False


# ---------------------------------------------------------------------------------------------
# A full disk
# ---------------------------------------------------------------------------------------------

@needs_dev_full
@pytest.mark.parametrize("full", ["merged", "table"])
def test_merge_main_output_on_a_full_disk(md, tmp_path, full):
    folders = write_runs(tmp_path, "varnokel.out", [main_text(1, RUN1_STEPS), main_text(2, RUN2_STEPS)])
    paths = {"merged": tmp_path / "merged.out", "table": tmp_path / "md_data.dat"}
    paths[full] = "/dev/full"
    with pytest.raises(OSError) as exc:
        merge_main(md, folders, paths["merged"], paths["table"])
    assert (exc.value.errno, exc.value.filename) == (errno.ENOSPC, "/dev/full")
    # The other output holds whole blocks (rows) up to wherever the full disk stopped the call.
    if full == "merged":
        table = paths["table"].read_bytes()
        assert table.startswith(b"# ") and is_block_prefix(table[table.index(b"\n") + 1:], table_rows())
    else:
        assert is_block_prefix(paths["merged"].read_bytes(), merged_blocks())


@needs_dev_full
@pytest.mark.parametrize("function", sorted(FRAME_MERGES))
def test_frame_merges_on_a_full_disk(md, tmp_path, function):
    name, frame, _, merge = FRAME_MERGES[function]
    texts = [frames_text(frame, RUN1_STEPS), frames_text(frame, RUN2_STEPS)]
    folders = write_runs(tmp_path, name, texts)
    with pytest.raises(OSError) as exc:
        merge(md, folders, [10], name, "/dev/full")
    assert (exc.value.errno, exc.value.filename) == (errno.ENOSPC, "/dev/full")
    assert [open(os.path.join(f, name), "rb").read() for f in folders] == texts


@needs_dev_full
def test_stride_xyz_on_a_full_disk(md, tmp_path):
    src = write_bytes(tmp_path / "traj.xyz", frames_text(xyz_frame, MERGED_STEPS))
    with pytest.raises(OSError) as exc:
        md.stride_xyz(src, "/dev/full", 2)
    assert (exc.value.errno, exc.value.filename) == (errno.ENOSPC, "/dev/full")


# ---------------------------------------------------------------------------------------------
# An output folder that does not exist
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("missing", ["merged", "table"])
@pytest.mark.parametrize("other_exists", [False, True])
def test_merge_main_output_into_a_missing_folder(md, tmp_path, missing, other_exists):
    folders = write_runs(tmp_path, "varnokel.out", [main_text(1, RUN1_STEPS)])
    paths = {"merged": tmp_path / "merged.out", "table": tmp_path / "md_data.dat"}
    paths[missing] = tmp_path / "no such folder" / "out"
    other = paths["table" if missing == "merged" else "merged"]
    if other_exists:
        other.write_bytes(b"kept\n")
    with pytest.raises(FileNotFoundError) as exc:
        merge_main(md, folders, paths["merged"], paths["table"])
    assert (exc.value.errno, exc.value.filename) == (errno.ENOENT, str(paths[missing]))
    # The other output was neither truncated nor left behind.
    if other_exists:
        assert other.read_bytes() == b"kept\n"
    else:
        assert not other.exists()


@pytest.mark.parametrize("function", sorted(FRAME_MERGES) + ["stride_xyz"])
def test_output_into_a_missing_folder(md, tmp_path, function):
    out = tmp_path / "no such folder" / "out"
    if function == "stride_xyz":
        src = write_bytes(tmp_path / "traj.xyz", frames_text(xyz_frame, MERGED_STEPS))
        with pytest.raises(FileNotFoundError) as exc:
            md.stride_xyz(src, str(out), 1)
    else:
        name, frame, _, merge = FRAME_MERGES[function]
        folders = write_runs(tmp_path, name, [frames_text(frame, RUN1_STEPS)])
        with pytest.raises(FileNotFoundError) as exc:
            merge(md, folders, [10], name, str(out))
    assert (exc.value.errno, exc.value.filename) == (errno.ENOENT, str(out))


# ---------------------------------------------------------------------------------------------
# A folder where an input file should be
# ---------------------------------------------------------------------------------------------

def test_merge_main_output_with_a_folder_for_an_input(md, tmp_path, capsys):
    folders = write_runs(tmp_path, "varnokel.out", [main_text(1, RUN1_STEPS), None, main_text(2, RUN2_STEPS)])
    blocked = os.path.join(folders[1], "varnokel.out")
    os.mkdir(blocked)
    merged, table = tmp_path / "merged.out", tmp_path / "md_data.dat"
    with pytest.raises(IsADirectoryError) as exc:
        merge_main(md, folders, merged, table, verbose=True)
    assert (exc.value.errno, exc.value.filename) == (errno.EISDIR, blocked)
    # Run 1 was merged whole, its tail included; nothing of the runs after it.
    run1 = main_blocks(1, RUN1_STEPS)
    assert merged.read_bytes() == b"".join(join_lines(b) + b"\n" for b in run1)
    assert table.read_bytes().split(b"\n", 1)[1] == b"".join(table_rows()[:3])
    assert capsys.readouterr().err == "  Loading %s/varnokel.out: 0, 10\n  Loading %s: " % (folders[0], blocked)


@pytest.mark.parametrize("function", sorted(FRAME_MERGES))
def test_frame_merges_with_a_folder_for_an_input(md, tmp_path, function):
    name, frame, merged_frame, merge = FRAME_MERGES[function]
    folders = write_runs(tmp_path, name, [frames_text(frame, RUN1_STEPS), None, frames_text(frame, RUN2_STEPS)])
    blocked = os.path.join(folders[1], name)
    os.mkdir(blocked)
    out = tmp_path / "merged"
    with pytest.raises(IsADirectoryError) as exc:
        merge(md, folders, [10, 10], name, str(out))
    assert (exc.value.errno, exc.value.filename) == (errno.EISDIR, blocked)
    assert out.read_bytes() == frames_text(merged_frame, RUN1_STEPS)


@pytest.mark.parametrize("output_exists", [False, True])
def test_stride_xyz_with_a_folder_for_its_input(md, tmp_path, output_exists):
    src = tmp_path / "traj.xyz"
    src.mkdir()
    out = tmp_path / "strided.xyz"
    if output_exists:
        out.write_bytes(b"kept\n")
    with pytest.raises(IsADirectoryError) as exc:
        md.stride_xyz(str(src), str(out), 1)
    assert (exc.value.errno, exc.value.filename) == (errno.EISDIR, str(src))
    if output_exists:
        assert out.read_bytes() == b"kept\n"
    else:
        assert not out.exists()


# ---------------------------------------------------------------------------------------------
# An input pipe whose writer stops in the middle of a frame
# ---------------------------------------------------------------------------------------------

@contextlib.contextmanager
def returns_within(seconds=60):
    """Ends a call that hangs with TimeoutError instead of hanging the suite: the calls run
    Python's signal handlers while they wait on a pipe."""
    def expired(signum, frame):
        raise TimeoutError("the call did not return")

    previous = signal.signal(signal.SIGALRM, expired)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def cut_after(lines, k):
    """The text of lines with the writer stopped k lines and a few bytes into the last of them."""
    return join_lines(lines[:k]) + lines[k][:5]


@needs_fifo
def test_merge_main_output_from_a_pipe_cut_inside_a_step(md, tmp_path):
    # Run 2 stops two lines into the block of step 20: that step is dropped, its energy line
    # before the step line is run 2's tail.
    run2 = main_blocks(2, RUN2_STEPS)
    lines = [line for block in run2[:-2] for line in block] + chunk(20)
    folders = write_runs(tmp_path, "varnokel.out", [main_text(1, RUN1_STEPS), None])
    merged, table = tmp_path / "merged.out", tmp_path / "md_data.dat"
    with fed_fifo(os.path.join(folders[1], "varnokel.out"), cut_after(lines, len(lines) - 3)):
        with returns_within():
            result = merge_main(md, folders, merged, table)
    assert result == [10, 15]
    blocks = merged_blocks()
    assert merged.read_bytes() == b"".join(blocks[:6]) + join_lines(chunk(20)[:1]) + b"\n"
    assert table.read_bytes().split(b"\n", 1)[1] == b"".join(table_rows()[:5])


@needs_fifo
@pytest.mark.parametrize("function", sorted(FRAME_MERGES))
@pytest.mark.parametrize("cut", [1, 2])  # in the title line, in the first body line
def test_frame_merges_from_a_pipe_cut_inside_a_frame(md, tmp_path, function, cut):
    name, frame, merged_frame, merge = FRAME_MERGES[function]
    folders = write_runs(tmp_path, name, [frames_text(frame, RUN1_STEPS), None])
    lines = [line for s in RUN2_STEPS[:2] for line in frame(s)] + frame(20)
    out = tmp_path / "merged"
    with fed_fifo(os.path.join(folders[1], name), cut_after(lines, len(lines) - len(frame(20)) + cut)):
        with returns_within():
            merge(md, folders, [10], name, str(out))
    assert out.read_bytes() == frames_text(merged_frame, (0, 5, 10, 15))


@needs_fifo
@pytest.mark.parametrize("size", [1, 2])
def test_stride_xyz_from_a_pipe_cut_inside_a_frame(md, tmp_path, size):
    lines = [line for s in MERGED_STEPS[:4] for line in xyz_frame(s)] + xyz_frame(20)
    out = tmp_path / "strided.xyz"
    with fed_fifo(tmp_path / "traj.xyz", cut_after(lines, len(lines) - 2)):
        with returns_within():
            md.stride_xyz(str(tmp_path / "traj.xyz"), str(out), size)
    assert out.read_bytes() == frames_text(xyz_frame, MERGED_STEPS[:4:size])


# A pipe as the output cannot be cut back: a frame that the input then cuts short, or that
# fails, must never reach it.

@contextlib.contextmanager
def drained_fifo(path):
    """A named pipe at path whose content another process collects; yields a function that
    returns what came through once the call has closed the pipe."""
    os.mkfifo(path)
    sink = str(path) + ".sink"
    copy = "import shutil, sys; shutil.copyfileobj(open(sys.argv[1], 'rb'), open(sys.argv[2], 'wb'))"
    reader = subprocess.Popen([sys.executable, "-c", copy, str(path), sink])

    def received():
        assert reader.wait(timeout=60) == 0
        with open(sink, "rb") as f:
            return f.read()

    try:
        yield str(path), received
    finally:
        if reader.poll() is None:
            # The call never opened the pipe: let the reader's open return.
            with contextlib.suppress(OSError):
                os.close(os.open(str(path), os.O_WRONLY | os.O_NONBLOCK))
            reader.wait(timeout=60)


@needs_fifo
@pytest.mark.parametrize("ending", ["cut short", "bad count line"])
def test_stride_xyz_into_a_pipe(md, tmp_path, ending):
    text = frames_text(xyz_frame, MERGED_STEPS[:3])
    text += join_lines(xyz_frame(15)[:3]) if ending == "cut short" else b"x\n" + join_lines(xyz_frame(15)[1:])
    src = write_bytes(tmp_path / "traj.xyz", text)
    with drained_fifo(tmp_path / "out.xyz") as (out, received):
        with returns_within():
            if ending == "cut short":
                md.stride_xyz(src, out, 1)
            else:
                with pytest.raises(ValueError, match="^stoi$"):
                    md.stride_xyz(src, out, 1)
        assert received() == frames_text(xyz_frame, MERGED_STEPS[:3])


@needs_fifo
@pytest.mark.parametrize("function", sorted(FRAME_MERGES))
def test_frame_merges_into_a_pipe(md, tmp_path, function):
    # Run 2's last frame is cut short: the pipe receives the frames before it only.
    name, frame, merged_frame, merge = FRAME_MERGES[function]
    run2 = join_lines([line for s in RUN2_STEPS[:2] for line in frame(s)] + frame(20)[:3])
    folders = write_runs(tmp_path, name, [frames_text(frame, RUN1_STEPS), run2])
    with drained_fifo(tmp_path / "merged") as (out, received):
        with returns_within():
            merge(md, folders, [10], name, out)
        assert received() == frames_text(merged_frame, (0, 5, 10, 15))


# ---------------------------------------------------------------------------------------------
# A file size limit that a regular output reaches
# ---------------------------------------------------------------------------------------------
# Under RLIMIT_FSIZE the write that would pass the limit writes up to it, and the next one fails
# with EFBIG. Each limited call runs in a child process, so that the limit binds it alone;
# CPython ignores SIGXFSZ from its start, so the failing write returns EFBIG instead of killing
# the child. An output past its first 1 MiB buffer is written by the call's writer thread; a
# smaller one is written at the end of the call, by the calling thread.

# The sanitizer build's 5-byte output buffer sends every output to the writer thread, where a
# hand-over per 5 bytes makes megabytes slow: there the sizes are scaled down 64 times.
MIB = (1 << 14) if os.environ.get("MD_SANITIZE") == "1" else (1 << 20)
LARGE_LIMIT = 5 * MIB + 4321       # inside an output of 8 to 10 MIB
SMALL_LIMIT = MIB // 10 + 321      # inside an output of some 0.2 to 0.3 MIB

needs_fsize_limit = pytest.mark.skipif(not hasattr(signal, "SIGXFSZ"), reason="needs RLIMIT_FSIZE")

LIMITED_CALL = textwrap.dedent("""
    import importlib, json, resource, sys
    limit, name, args = json.loads(sys.argv[1])
    md = importlib.import_module("_varnokel_tools_cpp_extension_md")
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    try:
        getattr(md, name)(*args)
        outcome = {"type": None}
    except Exception as e:
        outcome = {"type": type(e).__name__, "errno": getattr(e, "errno", None),
                   "filename": getattr(e, "filename", None), "message": str(e)}
    print(json.dumps(outcome))
""")


def call_with_size_limit(limit, name, args):
    """The outcome of md.<name>(*args) in a child process whose files cannot grow past limit."""
    child = subprocess.run([sys.executable, "-B", "-c", LIMITED_CALL, json.dumps([limit, name, args])],
                           capture_output=True, timeout=120)
    # killed by SIGXFSZ, the child would return -SIGXFSZ here
    assert child.returncode == 0, child.stderr.decode(errors="replace")
    return json.loads(child.stdout.decode())


def assert_prefix(data, full, what):
    """data is the first len(data) bytes of full; the message names the first differing byte
    instead of printing megabytes."""
    if full[:len(data)] != data:
        at = next((k for k, (a, b) in enumerate(zip(data, full)) if a != b), len(full))
        pytest.fail("%s is not a prefix of the output without the limit: it differs at byte %d "
                    "(%d bytes, %d without the limit): %r" % (what, at, len(data), len(full), data[at:at + 60]))


def read_all(path):
    with open(path, "rb") as f:
        return f.read()


class LimitedCall:
    """A call whose outputs are given by args_of(paths); outputs[failing] reaches the limit.
    message: the ValueError that a malformed input line makes the call raise (None: none)."""

    def __init__(self, name, args_of, outputs=1, failing=0, message=None):
        self.name, self.args_of, self.outputs, self.failing, self.message = name, args_of, outputs, failing, message

    def run(self, md, tmp_path, limit):
        """Runs the call without the limit here and with it in a child; returns the outputs of
        both, as lists of bytes, after checking the child's error."""
        reference = [str(tmp_path / ("reference%d" % k)) for k in range(self.outputs)]
        limited = [str(tmp_path / ("limited%d" % k)) for k in range(self.outputs)]
        if self.message is None:
            getattr(md, self.name)(*self.args_of(reference))
        else:
            with pytest.raises(ValueError) as exc:
                getattr(md, self.name)(*self.args_of(reference))
            assert str(exc.value) == self.message
        outcome = call_with_size_limit(limit, self.name, self.args_of(limited))
        assert (outcome["type"], outcome["errno"], outcome["filename"]) == (
            "OSError", errno.EFBIG, limited[self.failing]), outcome
        return [read_all(p) for p in reference], [read_all(p) for p in limited]


XYZ_ATOMS = join_lines([traj_atom(b"OH"[k % 2:k % 2 + 1], 0.1 * k, -0.2 * k, 0.5) for k in range(60)])


def xyz_text(n, bad=None, what="count"):
    """n frames of 60 atoms, some 3 KB each; frame bad has the count line "abc" (what="count")
    or a title of 4 tokens (what="title")."""
    frames = []
    for s in range(n):
        count = b"abc" if s == bad and what == "count" else b"60"
        title = b"  MD frame  step= %d" % s if s == bad and what == "title" else traj_title(s, s * 0.5, -76.1, 300.0)
        frames.append(count + b"\n" + title + b"\n" + XYZ_ATOMS)
    return b"".join(frames)


XYZ_FRAME = len(xyz_text(1))


def stride_xyz_call(tmp_path, size, bad_at):
    bad = None if bad_at is None else bad_at // XYZ_FRAME + 1
    src = write_bytes(tmp_path / "traj.xyz", xyz_text(size // XYZ_FRAME + 1, bad, "count"))
    return LimitedCall("stride_xyz", lambda outs: [src, outs[0], 1], message=None if bad is None else "stoi")


def merge_datafile_call(tmp_path, size, bad_at):
    bad = None if bad_at is None else bad_at // XYZ_FRAME + 1
    folder = str(tmp_path / "run1")
    path = write_bytes(tmp_path / "run1" / "traj.xyz", xyz_text(size // XYZ_FRAME + 1, bad, "title"))
    message = None if bad is None else (
        "%s:%d: title line has no step number (expected at least 10 blank-separated tokens, found 4)"
        % (path, 62 * bad + 2))
    return LimitedCall("merge_datafile", lambda outs: [[folder], False, [10 ** 9], "traj.xyz", outs[0], 1, False],
                       message=message)


MULL_BODY = [orbital_line(k + 1, b"OH"[k % 2:k % 2 + 1], b"s", b"%.6f" % (0.004 * k - 0.4)) for k in range(200)]


def mull_text(n, bad=None):
    """n frames of 200 atoms of one orbital each; frame bad has the charge 'x' on orbital line 100."""
    body = join_lines(MULL_BODY)
    bad_body = join_lines(MULL_BODY[:99] + [orbital_line(100, b"H", b"s", b"x")] + MULL_BODY[100:])
    return b"".join(join_lines([mull_count(200, 200), mull_title(s, s * 0.5)]) + (bad_body if s == bad else body)
                    for s in range(n))


def merge_mullfile_call(convert):
    def build(tmp_path, size, bad_at):
        # a frame's output: as read, the frame; converted, the title and 200 lines of 20 bytes
        unit = len(mull_text(1)) if not convert else 4 + len(mull_title(0, 0.0)) + 1 + 200 * 20
        bad = None if bad_at is None else bad_at // unit + 1
        folder = str(tmp_path / "run1")
        path = write_bytes(tmp_path / "run1" / "mulliken.dat", mull_text(size // unit + 1, bad))
        message = None if bad is None else "%s:%d: orbital line: charge 'x' is not a number" % (path, 202 * bad + 102)
        return LimitedCall("merge_mullfile", lambda outs: [[folder], False, [10 ** 9], "mulliken.dat", outs[0], 1,
                                                           convert, False], message=message)
    return build


SHORT_STEP_LINE = b" *** AT T=   5.0 fs"  # 5 tokens


def merge_main_output_call(limited):
    def build(tmp_path, size, bad_at):
        if limited == "merged":
            unit, stride = len(join_lines(chunk(1))) + 1, 1  # a step chunk and its empty line
        else:
            unit, stride = len(table_rows()[0]), 10 ** 6  # a row; the merged file keeps step 0 only
        lines = [line for block in main_blocks(1, range(size // unit + 1)) for line in block]
        folder = tmp_path / "run1"
        message = None
        if bad_at is not None:
            i = lines.index(chunk(bad_at // unit + 1)[1])
            lines[i] = SHORT_STEP_LINE
            message = ("%s/varnokel.out:%d: step line has no step number (expected at least 10 "
                       "blank-separated tokens, found 5)" % (folder, i + 1))
        write_bytes(folder / "varnokel.out", join_lines(lines))
        return LimitedCall("merge_main_output", lambda outs: [[str(folder)], False, "varnokel.out", False, stride,
                                                              outs[0], True, outs[1], True],
                           outputs=2, failing=0 if limited == "merged" else 1, message=message)
    return build


# Each call and the size of the output that reaches the limit, large and small. The main output
# merge holds both outputs under SMALL_LIMIT but one, so that the one that fails is known.
SIZE_LIMIT_CASES = {
    "stride_xyz": (stride_xyz_call, 10 * MIB, MIB * 3 // 10),
    "merge_datafile": (merge_datafile_call, 10 * MIB, MIB * 3 // 10),
    "merge_mullfile": (merge_mullfile_call(False), 10 * MIB, MIB * 3 // 10),
    "merge_mullfile-nac": (merge_mullfile_call(True), 10 * MIB, MIB * 3 // 10),
    "merge_main_output-merged": (merge_main_output_call("merged"), 9 * MIB, MIB * 17 // 100),
    "merge_main_output-table": (merge_main_output_call("table"), 8 * MIB, MIB * 3 // 10),
}


@needs_fsize_limit
@pytest.mark.parametrize("size", ["large", "small"])
@pytest.mark.parametrize("case", sorted(SIZE_LIMIT_CASES))
def test_output_reaches_a_file_size_limit(md, tmp_path, case, size):
    build, large, small = SIZE_LIMIT_CASES[case]
    limit = LARGE_LIMIT if size == "large" else SMALL_LIMIT
    call = build(tmp_path, large if size == "large" else small, None)
    reference, limited = call.run(md, tmp_path, limit)
    full = reference[call.failing]
    # the fixture: a large output goes well past the limit, a small one stays in the first buffer
    assert len(full) >= 8 * MIB if size == "large" else limit < len(full) < MIB
    # the failing output stops at the limit: cut neither back nor short
    assert len(limited[call.failing]) == limit
    for k in range(call.outputs):
        assert_prefix(limited[k], reference[k], "output %d" % k)
        if k != call.failing:
            assert len(reference[k]) < limit


@needs_fsize_limit
@pytest.mark.parametrize("where", ["near", "far"])
@pytest.mark.parametrize("case", ["stride_xyz", "merge_datafile", "merge_mullfile-nac", "merge_main_output-merged"])
def test_failed_write_outranks_a_later_error(md, tmp_path, case, where):
    # The output reaches LARGE_LIMIT early; a malformed line comes later. "near": just after the
    # buffer that holds the limit went to the writer thread, so the failure is often found only
    # while the call ends with the ValueError; "far": megabytes later.
    build, size, _ = SIZE_LIMIT_CASES[case]
    bad_at = 6 * MIB + MIB // 8 if where == "near" else size - MIB // 4
    call = build(tmp_path, size, bad_at)
    reference, limited = call.run(md, tmp_path, LARGE_LIMIT)
    full = reference[call.failing]  # the frames or steps before the malformed line
    assert 6 * MIB + MIB // 16 <= len(full) <= bad_at + max(MIB // 16, 8192)  # up to a frame after
    assert len(limited[call.failing]) == LARGE_LIMIT
    for k in range(call.outputs):
        assert_prefix(limited[k], reference[k], "output %d" % k)
