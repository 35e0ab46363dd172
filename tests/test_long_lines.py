"""Lines of any length in bounded memory: a zero-filled tail without a line feed (what a crashed
node leaves), a long line between step blocks, a long body line of a kept frame. Each is read in
pieces, so the output is what the same input with a short line gives, with the short line's
bytes replaced by the long one's, and the peak memory of the whole call (measured in a child
process) stays far below the line's length.

A kept frame that the restart check copies is held up to the check's bound (64 MiB) and given up
past it: a line longer than that costs the bound, not the line.

The sanitizer build runs the same cases with lines of a few MiB over its 7-byte read block, so
that every seam between pieces is crossed; memory is not measured there."""

import gzip
import hashlib
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import write_bytes
from mdruns import without_record

SANITIZE = os.environ.get("MD_SANITIZE") == "1"
MIB = 1 << 20
LONG = (3 if SANITIZE else 40) * MIB  # the long line
HOLD = MIB                            # the most of a line that the reader holds for a parse
# Growth of the peak resident memory allowed for a call: buffers of a few MiB per file, far
# below LONG (holding the line once would exceed it).
GROWTH_EXT = 12 * MIB
GROWTH_PKG = 24 * MIB
# A line longer than what the restart check holds of a frame (its bound, 64 MiB), and the growth
# allowed for a merge with it in a frame the check copies: the bound and the buffers, far below
# the line (holding it, or the bound twice over, would exceed it).
HELD_BOUND = 64 * MIB
LONG_KEPT = (3 if SANITIZE else 100) * MIB
GROWTH_HELD = HELD_BOUND + GROWTH_PKG

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, os.pardir, "examples", "runs")
RUNS = ("run1", "run2", "run3")
FILES = ("varnokel.out", "traj.xyz", "mulliken.dat")

# A filler that occurs nowhere else in the fixtures: the short form of each long line.
SHORT = 7
SHORT_NUL = b"\0" * SHORT


def long_of(short, length=LONG):
    """The long form of a short filler: the same byte, length times."""
    return short[:1] * length


def copy_runs(dst):
    shutil.copytree(EXAMPLES, str(dst))
    return [str(dst / r) for r in RUNS]


def edit(path, fn):
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(fn(data))


def insert_after(data, prefix, line, nth):
    lines = data.split(b"\n")
    hits = [i for i, ln in enumerate(lines) if ln.startswith(prefix)]
    lines.insert(hits[nth] + 1, line)
    return b"\n".join(lines)


def replace_in(data, prefix, fn, nth):
    lines = data.split(b"\n")
    hits = [i for i, ln in enumerate(lines) if ln.startswith(prefix)]
    lines[hits[nth]] = fn(lines[hits[nth]])
    return b"\n".join(lines)


# Each case: how it changes the runs, given the filler (short or long); the long line's filler.
def nul_tail(filler):
    """A crashed node's tail: a zero-filled tail without a line feed on run 3's three files (each of
    which ends inside a line)."""
    def change(runs):
        for name in FILES:
            edit(os.path.join(runs[2], name), lambda d: d + filler)
    return change


def nul_tail_after_line_feed(filler):
    """The tail after a complete last line: run 2's files, whose last line is whole."""
    def change(runs):
        for name in FILES:
            edit(os.path.join(runs[1], name), lambda d: d + filler)
    return change


def main_line_between_steps(filler):
    """One long line in run 2's main output between two step blocks, and one of NUL bytes in run
    3's, in the text a step block keeps."""
    def change(runs):
        edit(os.path.join(runs[1], "varnokel.out"),
             lambda d: insert_after(d, b"   Total MD Energy", filler.replace(b"\0", b"x"), 3))
        edit(os.path.join(runs[2], "varnokel.out"), lambda d: insert_after(d, b"   Total MD Energy", filler, 1))
    return change


def traj_body_line(filler):
    """A long body line in run 2's third frame (step 48: kept by the merge, and by stride_xyz of
    size 1 and 2), one in its first (step 40, a repeat of run 1's: dropped by the merge, kept by
    stride_xyz) and one in run 1's second (step 4: kept by the merge, dropped by stride_xyz of
    size 2)."""
    def change(runs):
        for nth in (0, 12):  # six H lines a frame
            edit(os.path.join(runs[1], "traj.xyz"),
                 lambda d, nth=nth: replace_in(d, b"H ", lambda ln: ln + b" " + filler, nth))
        edit(os.path.join(runs[0], "traj.xyz"), lambda d: replace_in(d, b"O ", lambda ln: ln + filler, 3))
    return change


def long_title_and_count(filler):
    """A title with a long eleventh token, a count line padded with tabs and one with leading
    zeros (each kept), a Mulliken title with a long eleventh token."""
    def change(runs):
        blanks = filler.replace(b"\0", b"\t")
        edit(os.path.join(runs[1], "traj.xyz"),
             lambda d: replace_in(d, b"  MD frame", lambda ln: ln + b" " + filler.replace(b"\0", b"t"), 2))
        edit(os.path.join(runs[1], "traj.xyz"), lambda d: replace_in(d, b"9", lambda ln: blanks + ln + blanks, 4))
        zeros = filler.replace(b"\0", b"0")
        edit(os.path.join(runs[1], "traj.xyz"), lambda d: replace_in(d, b"9", lambda ln: zeros + ln, 5))
        edit(os.path.join(runs[1], "mulliken.dat"),
             lambda d: replace_in(d, b"  Mulliken", lambda ln: ln + b" " + filler.replace(b"\0", b"t"), 3))
    return change


# Each case with the bytes its fillers are made of (SHORT_NUL with its NUL bytes replaced), the
# outputs that hold its long lines (the frames they lie in kept) and how many each holds, and
# whether the package's merge runs with the restart check. A kept frame that a later run may
# repeat is copied by the check while the main output merge has not yet read that run: a copy of
# LONG bytes, within the check's bound, taken or not by timing. So the body lines are streamed
# here with the check off; test_long_body_line_of_a_kept_frame_with_the_check has the check's
# copy of a frame past its bound.
CASES = [
    pytest.param(nul_tail, b"\0", {}, True, id="nul-tail"),
    pytest.param(nul_tail_after_line_feed, b"\0", {}, True, id="nul-tail-after-line-feed"),
    pytest.param(main_line_between_steps, b"\0x", {}, True, id="main-line-between-steps"),
    pytest.param(traj_body_line, b"\0", {"traj": 2, "traj.xyz": 2, "stride1": 2}, False, id="traj-body-line"),
]


def expected_output(data, fills, length=LONG):
    """An output of the short-line runs with each filler (of the bytes fills) made long."""
    for b in fills:
        short = SHORT_NUL.replace(b"\0", bytes([b]))
        data = data.replace(short, long_of(short, length))
    return data


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            h.update(block)
    return h.hexdigest()


def digest_expected(path, fills, length=LONG):
    with open(path, "rb") as f:
        return hashlib.sha256(expected_output(f.read(), fills, length)).hexdigest()


CHILD = textwrap.dedent("""
    import json, resource, sys
    import _varnokel_tools_cpp_extension_md as md
    import varnokel_md
    args = json.loads(sys.argv[1])
    runs, o, stride = args["runs"], args["out"] + "/", args["stride"]
    errors = {}
    def call(name, f, *a, **kw):
        try:
            return f(*a, **kw)
        except ValueError as e:
            errors[name] = str(e)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    last = None
    compared = {}
    if args["call"] == "package":
        report = call("merge", varnokel_md.merge, runs, o, data=["traj.xyz"], mulliken="mulliken.dat", nac=True,
                      stride=stride, check=args["check"])
        if report is not None and args["check"]:
            # the repeated steps the check compared in each file, by overlap
            compared = {ov.run: {f: c.compared for f, c in ov.check.files.items()} for ov in report.overlaps
                        if ov.check is not None}
    else:
        last = call("main", md.merge_main_output, runs, False, "varnokel.out", False, stride, o + "main", True,
                    o + "table", True)
        call("traj", md.merge_datafile, runs, False, last, "traj.xyz", o + "traj", stride, False)
        call("mull", md.merge_mullfile, runs, False, last, "mulliken.dat", o + "mull", stride, False, False)
        call("nac", md.merge_mullfile, runs, False, last, "mulliken.dat", o + "nac", stride, True, False)
        for k, run in enumerate(runs):
            call("stride%d" % k, md.stride_xyz, run + "/traj.xyz", o + "stride%d" % k, stride)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"growth_kib": after - before, "last": last, "errors": errors, "compared": compared}))
""")


def run_child(call, runs, out, stride, check=True):
    os.makedirs(out, exist_ok=True)
    args = json.dumps({"call": call, "runs": runs, "out": str(out), "stride": stride, "check": check})
    p = subprocess.run([sys.executable, "-c", CHILD, args], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr[-2000:]
    return json.loads(p.stdout)


def outputs(out):
    return without_record(os.listdir(out))


@pytest.mark.parametrize("stride", [1, 2])
@pytest.mark.parametrize("call, growth", [pytest.param("extension", GROWTH_EXT, id="extension"),
                                          pytest.param("package", GROWTH_PKG, id="package")])
@pytest.mark.parametrize("case, fills, kept, check", CASES)
def test_long_line_as_short_one_in_bounded_memory(tmp_path, case, fills, kept, check, call, growth, stride):
    short_runs = copy_runs(tmp_path / "short")
    case(SHORT_NUL)(short_runs)
    long_runs = copy_runs(tmp_path / "long")
    case(long_of(SHORT_NUL))(long_runs)
    short = run_child(call, short_runs, tmp_path / "out-short", stride, check)
    long = run_child(call, long_runs, tmp_path / "out-long", stride, check)
    assert long["last"] == short["last"] and long["errors"] == short["errors"] == {}
    names = outputs(tmp_path / "out-short")
    assert outputs(tmp_path / "out-long") == names and len(names) >= 5
    for name in names:
        assert digest(tmp_path / "out-long" / name) == digest_expected(tmp_path / "out-short" / name, fills), name
        if name in kept:
            assert (tmp_path / "out-short" / name).read_bytes().count(SHORT_NUL) == kept[name], name
    assert any(name in kept for name in names) == bool(kept)
    if not SANITIZE:
        assert long["growth_kib"] * 1024 < growth, long


def last_frame_body_line(filler):
    """A long body line in run 2's last frame (step 80), which the merge keeps and run 3 repeats:
    the restart check copies it whatever the timing."""
    def change(runs):
        edit(os.path.join(runs[1], "traj.xyz"), lambda d: replace_in(d, b"H ", lambda ln: ln + b" " + filler, -2))
    return change


def test_long_body_line_of_a_kept_frame_with_the_check(tmp_path):
    # The check's copy of the frame is given up once it passes the bound: the merge costs the
    # bound and its buffers, not the line, and the repeat of step 80 is not compared in the
    # trajectory (the other files still are). Its outputs are those of the short line.
    short_runs = copy_runs(tmp_path / "short")
    last_frame_body_line(SHORT_NUL)(short_runs)
    long_runs = copy_runs(tmp_path / "long")
    last_frame_body_line(b"\0" * LONG_KEPT)(long_runs)
    short = run_child("package", short_runs, tmp_path / "out-short", 1)
    long = run_child("package", long_runs, tmp_path / "out-long", 1)
    assert long["errors"] == short["errors"] == {}
    names = outputs(tmp_path / "out-short")
    assert outputs(tmp_path / "out-long") == names and "traj.xyz" in names
    assert (tmp_path / "out-short" / "traj.xyz").read_bytes().count(SHORT_NUL) == 1  # its frame is kept
    for name in names:
        assert digest(tmp_path / "out-long" / name) == digest_expected(tmp_path / "out-short" / name, b"\0",
                                                                       LONG_KEPT), name

    def by_run(compared):
        return {os.path.basename(r): files for r, files in compared.items()}

    want = by_run(short["compared"])
    assert want["run3"]["traj.xyz"] == 1
    want["run3"]["traj.xyz"] = int(LONG_KEPT < HELD_BOUND)
    assert by_run(long["compared"]) == want
    if not SANITIZE:
        assert long["growth_kib"] * 1024 < GROWTH_HELD, long


@pytest.mark.parametrize("compress", [None, "gzip"])
@pytest.mark.parametrize("line", [HOLD // 2, HOLD - 1024, HOLD, 3 * HOLD])
def test_kept_frame_held_up_to_the_check_bound(tmp_path, line, compress):
    # A check bound of HOLD: run 2's last frame (step 80) with a body line of `line` bytes is held
    # whole while it fits, across the output's buffers (the copy is the frame as written), and
    # given up once it passes the bound: its repeat in run 3 is then not compared. The output
    # is that of the merge without the check either way.
    from varnokel_md import _engine

    runs = copy_runs(tmp_path / "runs")
    last_frame_body_line(b"\0" * line)(runs)
    cut = _engine.CutPoints()
    _engine.merge_main([os.path.join(r, "varnokel.out") for r in runs], cut_points=cut, whole_lines=True)
    paths = [os.path.join(r, "traj.xyz") for r in runs]
    suffix = ".gz" if compress else ""

    def merge(name, check):
        out = str(tmp_path / (name + suffix))
        got = _engine.merge_frames(paths, cut_points=cut, output=out, check=check, check_bound=HOLD,
                                   whole_lines=True, compress=compress)
        with open(out, "rb") as f:
            data = f.read()
        return got, gzip.decompress(data) if compress else data

    got, text = merge("with", True)
    assert text == merge("without", False)[1]
    # step 80's title and body lines, as kept
    (frame,) = [b"  MD frame" + f for f in text.split(b"9\n  MD frame") if b"step= 80\n" in f]
    assert frame.count(b"\0") == line
    held = [f for f in got[1].held if f[0] == 80]
    if len(frame) + 64 <= HOLD:  # what a held frame costs
        assert [f[3] for f in held] == [frame]
        assert 80 not in got[2].unmatched
    else:
        assert held == [] and 80 in got[2].unmatched


def test_nul_tail_is_no_step_of_its_run(md, tmp_path):
    # A crashed node's tail: it continues a cut line, so every output is that of the runs
    # without it; the package's record and report say the same.
    import varnokel_md

    plain_runs = copy_runs(tmp_path / "plain")
    tail_runs = copy_runs(tmp_path / "tail")
    nul_tail(long_of(SHORT_NUL))(tail_runs)
    kw = {"data": ["traj.xyz"], "mulliken": "mulliken.dat", "nac": True}
    a = varnokel_md.merge(plain_runs, str(tmp_path / "a"), **kw)
    b = varnokel_md.merge(tail_runs, str(tmp_path / "b"), **kw)
    assert [r.steps for r in b.runs] == [r.steps for r in a.runs]
    assert b.last_step_nos == a.last_step_nos == (40, 80, 94)
    for name in outputs(tmp_path / "a"):
        assert digest(tmp_path / "b" / name) == digest(tmp_path / "a" / name), name
    last = md.merge_main_output(tail_runs, False, "varnokel.out", False, 1, str(tmp_path / "m"), True,
                                str(tmp_path / "t"), True)
    assert last == [40, 80, 94]


def test_long_titles_and_count_lines(tmp_path):
    # Lines parsed and copied: their first bytes parsed, all of them copied.
    short_runs = copy_runs(tmp_path / "short")
    long_title_and_count(SHORT_NUL)(short_runs)
    long_runs = copy_runs(tmp_path / "long")
    long_title_and_count(long_of(SHORT_NUL))(long_runs)
    for stride in (1, 2):
        short = run_child("extension", short_runs, tmp_path / ("s%d" % stride), stride)
        long = run_child("extension", long_runs, tmp_path / ("ln%d" % stride), stride)
        assert short["errors"] == {}
        # the net atomic charges of a kept frame need its title whole: too long for them
        path = os.path.join(long_runs[1], "mulliken.dat")
        assert long["errors"] == {"nac": "%s:62: title line is longer than %d bytes" % (path, HOLD)}
        for name in ("main", "traj", "mull", "stride0", "stride1", "stride2"):
            fills = b"" if name == "main" else b"t\t0"
            assert digest(tmp_path / ("ln%d" % stride) / name) == digest_expected(tmp_path / ("s%d" % stride) / name,
                                                                                   fills), name


def step_line_runs(tmp_path, change):
    runs = copy_runs(tmp_path / "runs")
    edit(os.path.join(runs[1], "varnokel.out"), lambda d: replace_in(d, b" *** AT T=", change, 2))
    return runs


@pytest.mark.parametrize("change, what", [
    pytest.param(lambda ln: ln[:10] + b" " * HOLD + ln[10:], "step number", id="blanks-before-tokens"),
    pytest.param(lambda ln: ln[:10] + b"9" * HOLD + ln[10:], "step number", id="long-token"),
])
def test_step_line_too_long_for_its_tokens(md, tmp_path, change, what):
    runs = step_line_runs(tmp_path, change)
    lines = open(os.path.join(runs[1], "varnokel.out"), "rb").read().split(b"\n")
    line_no = 1 + next(i for i, ln in enumerate(lines) if len(ln) > HOLD)
    with pytest.raises(ValueError) as e:
        md.merge_main_output(runs, False, "varnokel.out", False, 1, str(tmp_path / "m"), True, str(tmp_path / "t"),
                             True)
    assert str(e.value) == "%s:%d: step line is longer than %d bytes and its %s is not within them" % (
        os.path.join(runs[1], "varnokel.out"), line_no, HOLD, what)


def test_potential_energy_line_found_beyond_the_held_bytes(md, tmp_path):
    # "iterations" far into a long line still makes it a potential energy line, also across the
    # seam of the held bytes
    def table(runs, name):
        md.merge_main_output(runs, False, "varnokel.out", False, 1, str(tmp_path / (name + ".m")), True,
                             str(tmp_path / (name + ".t")), True)
        return (tmp_path / (name + ".t")).read_bytes()

    plain = copy_runs(tmp_path / "plain")
    want = table(plain, "plain")
    for pad in (5 * HOLD // 2, HOLD - 70):
        runs = copy_runs(tmp_path / ("p%d" % pad))
        def far(ln, pad=pad):
            return ln.replace(b"iterations", b"z" * pad + b" iterations")

        for k in (1, 3):
            edit(os.path.join(runs[1], "varnokel.out"), lambda d, k=k: replace_in(d, b"    Final", far, k))
        assert table(runs, "p%d" % pad) == want


def test_unfinished_long_last_line_of_compressed_input(tmp_path):
    # A compressed input cannot be read ahead: the unfinished last line is copied and cut back.
    import gzip

    import varnokel_md

    plain_runs = copy_runs(tmp_path / "plain")
    gz_runs = copy_runs(tmp_path / "gz")
    nul_tail(long_of(SHORT_NUL))(gz_runs)
    for run in gz_runs:
        for name in FILES:
            edit(os.path.join(run, name), lambda d: gzip.compress(d, 1))
            os.rename(os.path.join(run, name), os.path.join(run, name + ".gz"))
    kw = {"data": ["traj.xyz"], "mulliken": "mulliken.dat", "nac": True}
    varnokel_md.merge(plain_runs, str(tmp_path / "a"), **kw)
    varnokel_md.merge(gz_runs, str(tmp_path / "b"), **kw)
    for name in outputs(tmp_path / "a"):
        assert (tmp_path / "b" / name).read_bytes() == (tmp_path / "a" / name).read_bytes(), name


def test_long_line_through_decompress(tmp_path):
    # the engine's decompress copies every line, a long one in pieces
    from varnokel_md import _engine

    data = b"a\n" + b"\0" * LONG + b"\nb\n" + b"y" * LONG
    src = write_bytes(tmp_path / "in", data)
    _engine.decompress(src, str(tmp_path / "out"))
    assert (tmp_path / "out").read_bytes() == data + b"\n"


@pytest.mark.parametrize("length, error", [
    pytest.param(HOLD // 2, None, id="held-whole"),
    pytest.param(HOLD + 1, "orbital line is longer than %d bytes" % HOLD, id="too-long"),
])
def test_long_orbital_line(md, tmp_path, length, error):
    # An orbital line with trailing tabs: as read it is copied whole; the net atomic charges
    # parse it when it is held whole, and name it when it is too long for that.
    def runs_with(pad):
        runs = copy_runs(tmp_path / ("p%d" % pad))
        edit(os.path.join(runs[1], "mulliken.dat"),
             lambda d: replace_in(d, b"    5  H   s", lambda ln: ln + b"\t" * pad, 2))
        return runs

    def merge(runs, nac):
        out = str(tmp_path / ("%s-%d" % (os.path.basename(os.path.dirname(runs[0])), nac)))
        md.merge_mullfile(runs, False, [40, 80], "mulliken.dat", out, 1, nac, False)
        with open(out, "rb") as f:
            return f.read()

    short, long = runs_with(SHORT_NUL.count(b"\0")), runs_with(length)
    assert merge(long, False) == merge(short, False).replace(b"\t" * 7, b"\t" * length)
    if error is None:
        assert merge(long, True) == merge(short, True)
    else:
        lines = open(os.path.join(long[1], "mulliken.dat"), "rb").read().split(b"\n")
        line_no = 1 + next(i for i, ln in enumerate(lines) if len(ln) > HOLD)
        with pytest.raises(ValueError) as e:
            merge(long, True)
        assert str(e.value) == "%s:%d: %s" % (os.path.join(long[1], "mulliken.dat"), line_no, error)


COUNT = 3 * MIB  # longer than the held bytes and than a read block


@pytest.mark.parametrize("count_line, fill", [
    pytest.param(lambda f: b"\t" * f + b"3", b"\t", id="leading-blanks"),
    pytest.param(lambda f: b"+" + b"0" * f + b"3", b"0", id="sign-and-leading-zeros"),
    pytest.param(lambda f: b"3" + b" " * f, b" ", id="trailing-blanks"),
    pytest.param(lambda f: b" 3 " + b"x" * f + b" \t ", b"x", id="junk-after-the-count"),
    pytest.param(lambda f: b"1" * 10 + b"9" * f, b"9", id="out-of-range"),
    pytest.param(lambda f: b"-" + b" " * f + b"3", b" ", id="sign-then-blanks"),
])
@pytest.mark.parametrize("size", [1, 2])
def test_stride_long_count_line(md, tmp_path, count_line, fill, size):
    # The count line is parsed over its whole length and written trimmed: as its short form.
    def frames(f):
        out = b""
        for k in range(4):
            count = count_line(f) if k in (0, 2) else b"3"
            out += count + b"\n  MD frame  step= %d\nH 1 2 3\nH 4 5 6\nO 7 8 9\n" % k
        return out

    def stride(f):
        src = write_bytes(tmp_path / ("in%d" % f), frames(f))
        out = tmp_path / ("out%d" % f)
        try:
            md.stride_xyz(src, str(out), size)
        except (ValueError, IndexError) as e:  # stoi's invalid_argument and out_of_range
            return "%s: %s" % (type(e).__name__, e)
        return out.read_bytes()

    short = stride(SHORT)
    long = stride(COUNT)
    if isinstance(short, str):
        assert long == short
    else:
        assert long == short.replace(fill * SHORT, fill * COUNT)


def test_long_last_orbital_line_of_a_run_is_whole(tmp_path):
    # The last line of run 2's Mulliken file, with its line feed, longer than the held bytes: a
    # whole line (not an unfinished one) of a kept frame, too long for the net atomic charges.
    import varnokel_md

    runs = copy_runs(tmp_path / "runs")
    path = os.path.join(runs[1], "mulliken.dat")
    edit(path, lambda d: d[:-1] + b"\t" * (HOLD + 1) + b"\n")
    line_no = open(path, "rb").read().count(b"\n")
    with pytest.raises(ValueError) as e:
        varnokel_md.merge(runs, str(tmp_path / "out"), mulliken="mulliken.dat", nac=True)
    assert str(e.value) == "%s:%d: orbital line is longer than %d bytes" % (path, line_no, HOLD)
