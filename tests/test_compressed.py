"""Compressed inputs: gzip, bzip2, xz and zstd data is recognised by its first bytes, whatever
the file's name, and every function reads it as the plain file it decompresses to. Several
members, streams or frames, streams cut short, damaged data (also where it decodes to text that
fails to parse), pipes, Ctrl-C, empty streams, texts that only start like a compressed header,
and data of a format the build does not read.
"""
import bz2
import gzip
import itertools
import lzma
import os
import shutil
import subprocess
import sys
import textwrap
import zlib
from pathlib import Path
from typing import Any, Callable, List, Tuple

import pytest

from conftest import build_reads, needs_format, write_bytes
from fifos import fed_fifo, interrupt_waiting, open_writer, reap, wait_drained
from fileformats import (
    START_LINE, MainRun, join_lines, mull_count, mull_title, orbital_line, potential_line, step_block,
    subsystems_line, traj_atom, traj_title, xyz_frames)

MODULE = "_varnokel_tools_cpp_extension_md"
needs_fifo = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")

# ---------------------------------------------------------------------------------------------
# Inputs: runs of a restarted simulation, with numbers that vary so that the compressed data is
# not tiny.


def chunk(s):
    return [potential_line(-76.1 - s * 1.37e-4, 10 + s % 4),
            b"  SCF cycle summary %d: %.9f" % (s, (s * 7919 % 1000) / 997.0)] + step_block(
        s, s * 0.5, 300.0 + (s * 37 % 101) / 7.0, 0.0123 + s * 1e-6, -76.08 - s * 3e-7)


def main_text(run, steps):
    lines = [b"  VARNOKEL  run %d" % run, b"  Input: md.inp", START_LINE, subsystems_line(3)]
    for s in steps:
        lines += chunk(s)
    return join_lines(lines + [b"  MD finished in run %d" % run])


def xyz_frame(s, nat=4):
    lines = [b"%d" % nat, traj_title(s, s * 0.5, -76.1 - s * 1e-4, 300.0 + s)]
    lines += [traj_atom(b"OH"[k % 2:k % 2 + 1], (s * 31 + k * 17) % 97 / 9.1, (s * 13 + k) % 89 / 7.3,
                        (s * k) % 83 / 5.7) for k in range(nat)]
    return lines


def xyz_text(steps, nat=4):
    return join_lines([line for s in steps for line in xyz_frame(s, nat)])


def mull_text(steps):
    lines = []
    for s in steps:
        lines += [mull_count(3, 2), mull_title(s, s * 0.5)]
        lines += [orbital_line(1, b"O", b"s", b"%.6f" % (1.8 + s * 1e-4)),
                  orbital_line(1, b"O", b"p", b"%.6f" % (4.9 - s * 1e-4)),
                  orbital_line(2, b"H", b"s", b"%.6f" % (0.65 + s * 2e-4))]
    return join_lines(lines)


RUN_STEPS = [range(0, 41), range(40, 81), range(80, 121)]


def write_simulation(root, compress):
    """Three runs under root; compress(data, run) gives each file's bytes."""
    folders = []
    for i, steps in enumerate(RUN_STEPS):
        folder = root / ("run%d" % (i + 1))
        write_bytes(folder / "varnokel.out", compress(main_text(i + 1, steps), i))
        write_bytes(folder / "traj.xyz", compress(xyz_text(steps[::2]), i))
        write_bytes(folder / "mulliken.dat", compress(mull_text(steps[::5]), i))
        folders.append(str(folder))
    return folders


def all_calls(md, folders, out):
    """Every function over the runs; their results and every output's bytes."""
    out.mkdir()
    o = {name: str(out / name) for name in ("merged.out", "table.dat", "traj.xyz", "mull.dat", "nac.dat", "stride.xyz")}
    last = md.merge_main_output(folders, False, "varnokel.out", False, 1, o["merged.out"], True, o["table.dat"], True)
    results = [last,
               md.merge_datafile(folders, False, last, "traj.xyz", o["traj.xyz"], 1, False),
               md.merge_mullfile(folders, False, last, "mulliken.dat", o["mull.dat"], 1, False, False),
               md.merge_mullfile(folders, False, last, "mulliken.dat", o["nac.dat"], 5, True, False),
               md.stride_xyz(folders[1] + "/traj.xyz", o["stride.xyz"], 3)]
    return results, {name: Path(path).read_bytes() for name, path in o.items()}


# ---------------------------------------------------------------------------------------------
# Compressors


def pieces(data, n):
    """data in n pieces cut at byte positions that fall inside lines."""
    cuts = [len(data) * k // n + 3 for k in range(1, n)]
    return [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]


def tool(*argv):
    def run(data):
        return subprocess.run(list(argv), input=data, stdout=subprocess.PIPE, check=True).stdout
    return run


def needs(name):
    return pytest.mark.skipif(shutil.which(name) is None, reason="needs the %s tool" % name)


def gz(data):
    return gzip.compress(data, 6, mtime=0)


def xz(data):
    return lzma.compress(data, format=lzma.FORMAT_XZ)


def zst(data, *args):
    return subprocess.run(["zstd", "-q", "-3", "-c"] + list(args), input=data, stdout=subprocess.PIPE,
                          check=True).stdout


def skippable(payload, nibble=0):
    """A skippable zstd frame: its magic 0x184D2A5?, the payload's size, the payload."""
    return (0x184D2A50 + nibble).to_bytes(4, "little") + len(payload).to_bytes(4, "little") + payload


def zst_frames(data):
    """Frames of the pieces of data with skippable frames and a frame of nothing between them."""
    a, b, c = pieces(data, 3)
    return skippable(b"run 1") + zst(a) + zst(b"") + zst(b, "--no-check") + skippable(b"", 15) + zst(c)


def gz_members(data):
    """Three members of the pieces of data, and one of nothing between them."""
    a, b, c = pieces(data, 3)
    return gz(a) + gz(b"") + gz(b) + gz(c)


# name: (format, compress, marks). The tools' outputs too: xz's in small blocks, so that its
# threaded decoder takes several blocks at once; zstd's in small blocks, so that a cut falls
# between them.
COMPRESSORS = {
    "gzip": ("gzip", gz, ()),
    "gzip-members": ("gzip", gz_members, ()),
    "gzip-tool": ("gzip", tool("gzip", "-6", "-c"), (needs("gzip"),)),
    "gzip-pigz": ("gzip", tool("pigz", "-6", "-p", "2", "-b", "32", "-c"), (needs("pigz"),)),
    "bzip2": ("bzip2", bz2.compress, ()),
    "bzip2-streams": ("bzip2", lambda d: b"".join(bz2.compress(p, 1) for p in pieces(d, 4)), ()),
    "bzip2-tool": ("bzip2", tool("bzip2", "-c"), (needs("bzip2"),)),
    "xz": ("xz", xz, ()),
    "xz-streams": ("xz", lambda d: b"".join(xz(p) for p in pieces(d, 3)), ()),
    "xz-blocks-tool": ("xz", tool("xz", "-1", "-T2", "--block-size=2KiB", "-c"), (needs("xz"),)),
    "zstd-tool": ("zstd", zst, (needs("zstd"),)),
    "zstd-frames": ("zstd", zst_frames, (needs("zstd"),)),
    "zstd-blocks-tool": ("zstd", lambda d: zst(d, "--zstd=wlog=10"), (needs("zstd"),)),
}


def compressor_params(names=None):
    return [pytest.param(name, marks=COMPRESSORS[name][2] + (needs_format(COMPRESSORS[name][0]),), id=name)
            for name in names or COMPRESSORS]


def decoded_prefix(fmt, data):
    """What Python's own decoders (for zstd the zstd tool) make of data, member after member,
    up to where they stop."""
    if fmt == "zstd":
        return subprocess.run(["zstd", "-q", "-dc"], input=data, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL).stdout
    out = []
    while data:
        d = (zlib.decompressobj(16 + zlib.MAX_WBITS) if fmt == "gzip" else
             bz2.BZ2Decompressor() if fmt == "bzip2" else lzma.LZMADecompressor(lzma.FORMAT_XZ))
        out.append(d.decompress(data))
        if not d.eof:
            break
        data = d.unused_data
    return b"".join(out)


# ---------------------------------------------------------------------------------------------
# Each format reads as its plain file, in every function


@pytest.mark.parametrize("name", compressor_params())
def test_every_function_reads_compressed_runs_as_plain(md, tmp_path, name):
    plain = all_calls(md, write_simulation(tmp_path / "plain", lambda d, i: d), tmp_path / "plain-out")
    compress = COMPRESSORS[name][1]
    assert all(len(v) > 100 for v in plain[1].values())
    assert all_calls(md, write_simulation(tmp_path / "z", lambda d, i: compress(d)), tmp_path / "z-out") == plain


@needs_format("gzip")
@needs_format("bzip2")
@needs_format("xz")
def test_files_of_different_formats_in_one_chain(md, tmp_path):
    # each file of the chain in the next format, plain ones among them
    formats: List[Callable[[bytes], bytes]] = [gz, lambda d: d, bz2.compress, xz]
    written = itertools.count()
    plain = all_calls(md, write_simulation(tmp_path / "plain", lambda d, i: d), tmp_path / "plain-out")
    mixed = write_simulation(tmp_path / "z", lambda d, i: formats[next(written) % len(formats)](d))
    assert next(written) == 9
    assert all_calls(md, mixed, tmp_path / "z-out") == plain


# ---------------------------------------------------------------------------------------------
# A stream cut short: the data ends where its decodable bytes end, and the complete frames and
# steps before are kept as for a plain file cut there.

CUT_STEP = 293  # compressed bytes between two cuts


def cut_points(data):
    return sorted(set(range(20, len(data), CUT_STEP)) | {len(data) - 1, len(data) - 5})


def outcome(call, outputs):
    """What call does: its result or its exception, and the bytes of its outputs."""
    result: Tuple[Any, ...]
    try:
        result = ("returned", call())
    except Exception as e:  # a cut inside the last line of a step block can fail, as in a plain file
        result = ("raised", type(e), str(e))
    return result, [p.read_bytes() if p.exists() else None for p in outputs]


def each_cut(fmt, data, path, call, outputs):
    """For every cut of data: what call does with the cut data at path, and with the plain file
    of its decoded bytes there, and those bytes."""
    for cut in cut_points(data):
        prefix = decoded_prefix(fmt, data[:cut])
        path.write_bytes(prefix)
        plain = outcome(call, outputs)
        path.write_bytes(data[:cut])
        yield cut, prefix, outcome(call, outputs), plain


@pytest.mark.parametrize("name", compressor_params(["gzip-members", "bzip2-streams", "xz-streams", "xz-blocks-tool",
                                                     "zstd-frames", "zstd-blocks-tool"]))
def test_stride_xyz_of_a_cut_stream_keeps_the_complete_frames(md, tmp_path, name):
    fmt, compress, _ = COMPRESSORS[name]
    src, out = tmp_path / "traj.xyz", tmp_path / "out.xyz"
    seen = set()
    for cut, prefix, got, plain in each_cut(fmt, compress(xyz_text(range(0, 400, 5), nat=6)), src,
                                            lambda: md.stride_xyz(str(src), str(out), 1), [out]):
        assert got == plain, cut
        frames = xyz_frames(prefix)
        assert got[1][0] == join_lines([line for f in frames for line in (f[0], f[1]) + tuple(f[2])]), cut
        seen.add(len(frames))
    assert len(seen) >= 4  # the cuts kept different numbers of frames, not none every time


@pytest.mark.parametrize("name", compressor_params(["gzip", "gzip-pigz", "bzip2-streams", "xz-blocks-tool",
                                                     "zstd-blocks-tool"]))
def test_merge_main_output_of_a_cut_stream_keeps_the_complete_steps(md, tmp_path, name):
    fmt, compress, _ = COMPRESSORS[name]
    run, merged, table = tmp_path / "run1", tmp_path / "merged.out", tmp_path / "table.dat"
    run.mkdir()
    seen = set()
    for cut, prefix, got, plain in each_cut(
            fmt, compress(main_text(1, range(0, 120))), run / "varnokel.out",
            lambda: md.merge_main_output([str(run)], False, "varnokel.out", False, 1, str(merged), True, str(table),
                                         True), [merged, table]):
        assert got == plain, cut
        if got[0][0] == "returned":
            model = MainRun(prefix)
            assert got[0][1] == [model.max_step], cut
            rows = got[1][1].splitlines()[1:]
            assert [int(r.split()[1]) for r in rows] == [s for _, s in model.blocks], cut
            seen.add(len(rows))
    assert len(seen) >= 4


# ---------------------------------------------------------------------------------------------
# Damaged data: OSError naming the file, the format and the damage; the outputs hold the
# complete frames and rows before it.


def flip(data, *positions):
    b = bytearray(data)
    for k in positions:
        b[k] ^= 0x5A
    return bytes(b)


def xz_check_at(stream):
    """Where the check value of the last block of a single xz stream starts: before the index,
    whose size the stream footer records."""
    backward = int.from_bytes(stream[-8:-4], "little")
    return len(stream) - 12 - (backward + 1) * 4 - 8


BZ2 = bz2.compress
# Damage is found where the decoder checks: a header at once, a check value at the end of its
# member or block. So the damage goes into the first of two members (or streams), the frames
# of the first at the start of the second; kept then are all the frames, those of the first
# member, or none.
# name: (format, damaged data made from the two members' texts, words of the message, kept)
DAMAGE = {
    "gzip-header": ("gzip", lambda a, b: flip(gz(a), 3) + gz(b), "unknown header flags set", "none"),
    "gzip-method": ("gzip", lambda a, b: flip(gz(a), 2) + gz(b), "unknown compression method", "none"),
    "gzip-block-type": ("gzip", lambda a, b: gz(a) + bytes([gz(b)[10] | 6]).join([gz(b)[:10], gz(b)[11:]]),
                        "invalid block type", "first"),
    "gzip-check": ("gzip", lambda a, b: flip(gz(a), len(gz(a)) - 8) + gz(b), "incorrect data check", "first"),
    "gzip-length": ("gzip", lambda a, b: flip(gz(a), len(gz(a)) - 3) + gz(b), "incorrect length check", "first"),
    "gzip-trailing": ("gzip", lambda a, b: gz(a) + gz(b) + b"more text",
                      "the data after member 2 is not a gzip member", "all"),
    # the block's start in the file, origPtr, far beyond the block
    "bzip2-block-header": ("bzip2", lambda a, b: BZ2(a) + BZ2(b)[:14] + b"\x7f\xff\xff" + BZ2(b)[17:], "a bad block",
                           "first"),
    "bzip2-block-check": ("bzip2", lambda a, b: flip(BZ2(a), 11) + BZ2(b), "a check value that does not match",
                          "first"),
    "bzip2-trailing": ("bzip2", lambda a, b: BZ2(a) + BZ2(b) + b"BZh9 and no more",
                       "the data after stream 2 is not a bzip2 stream", "all"),
    "xz-header": ("xz", lambda a, b: flip(xz(a), 7) + xz(b), "xz: damaged data", "none"),
    "xz-block-header": ("xz", lambda a, b: xz(a) + flip(xz(b), 14), "a bad block", "first"),
    "xz-check": ("xz", lambda a, b: flip(xz(a), xz_check_at(xz(a))) + xz(b), "a check value that does not match",
                 "first"),
    "xz-trailing": ("xz", lambda a, b: xz(a) + xz(b) + b"\0" * 4 + b"not an xz stream at all",
                    "the data after stream 2 is not an xz stream", "all"),
    # the frame header's reserved bit; the header of the first block (after the magic, the frame
    # header and the window size); the content checksum, the frame's last 4 bytes (libzstd tests
    # it before it gives out the frame's last block, here its only one, when it decodes straight
    # into the output; through its own buffer, into small output blocks, it gives out some of the
    # block first, and the complete frames in that are kept)
    "zstd-header": ("zstd", lambda a, b: flip(zst(a), 4) + zst(b), "zstd: damaged data", "none"),
    "zstd-block-header": ("zstd", lambda a, b: zst(a) + flip(zst(b), 6), "zstd: damaged data", "first"),
    "zstd-check": ("zstd", lambda a, b: flip(zst(a), len(zst(a)) - 2) + zst(b), "doesn't match checksum",
                   "frames of the first"),
    "zstd-trailing": ("zstd", lambda a, b: zst(a) + zst(b) + b"more text", "the data after frame 2 is not a zstd frame",
                      "all"),
}


def damage_params(names):
    return [pytest.param(name, marks=(needs_format(DAMAGE[name][0]),) + ((needs("zstd"),) if "zstd" in name else ()),
                         id=name) for name in names]


@pytest.mark.parametrize("damage", damage_params(sorted(DAMAGE)))
def test_stride_xyz_of_damaged_data(md, tmp_path, damage):
    fmt, make, words, kept = DAMAGE[damage]
    first, second = xyz_text(range(0, 150, 5), nat=6), xyz_text(range(150, 300, 5), nat=6)
    src = write_bytes(tmp_path / "traj.xyz", make(first, second))
    out = tmp_path / "out.xyz"
    with pytest.raises(OSError) as e:
        md.stride_xyz(src, str(out), 1)
    assert type(e.value) is OSError
    assert (e.value.errno, e.value.filename) == (None, src)
    assert str(e.value.strerror).startswith(fmt + ": damaged data") and words in str(e.value.strerror)
    # a header damaged at the start fails before the output is opened
    frames = [join_lines((f[0], f[1]) + tuple(f[2])) for f in xyz_frames(first)]
    kept_texts = {"none": [b""], "first": [first], "all": [first + second],
                  "frames of the first": [b"".join(frames[:k]) for k in range(len(frames) + 1)]}[kept]
    assert (out.read_bytes() if out.exists() else b"") in kept_texts


@pytest.mark.parametrize("damage", damage_params(["gzip-block-type", "gzip-check", "bzip2-block-header", "xz-check",
                                                   "xz-trailing", "zstd-block-header"]))
def test_merge_main_output_of_damaged_data(md, tmp_path, damage):
    fmt, make, words, kept = DAMAGE[damage]
    write_bytes(tmp_path / "run1" / "varnokel.out", main_text(1, range(0, 41)))
    text = main_text(2, range(40, 200))
    cut = text.index(b"    Final", text.index(b"MD STEP NO. =    120"))  # after the block of step 120
    bad = write_bytes(tmp_path / "run2" / "varnokel.out", make(text[:cut], text[cut:]))
    table = tmp_path / "table.dat"
    with pytest.raises(OSError) as e:
        md.merge_main_output([str(tmp_path / "run1"), str(tmp_path / "run2")], False, "varnokel.out", False, 1,
                             str(tmp_path / "merged.out"), True, str(table), True)
    assert e.value.filename == bad
    assert str(e.value.strerror).startswith(fmt + ": ") and words in str(e.value.strerror)
    # the rows of run 1, and of run 2 those of the complete steps read before the damage
    steps = [int(r.split()[1]) for r in table.read_bytes().splitlines()[1:]]
    assert steps == list(range(0, 41)) + list(range(40, 121 if kept == "first" else 200))


# ---------------------------------------------------------------------------------------------
# Damage that decodes to wrong text, which fails to parse before the check value that finds the
# damage is reached: the damage is named, not the parse error. Sound data whose text fails to
# parse keeps the parse error.


def decoded_before_error(fmt, data):
    """What Python's own decoders give out of data before they find it damaged, fed a little at
    a time; for bzip2 and zstd their tools (Python's bz2 drops the text of a block that fails its
    check)."""
    if fmt in ("bzip2", "zstd"):
        return subprocess.run([fmt, "-q", "-dc"], input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    d = zlib.decompressobj(16 + zlib.MAX_WBITS) if fmt == "gzip" else lzma.LZMADecompressor(lzma.FORMAT_XZ)
    out = []
    for k in range(0, len(data), 64):
        try:
            out.append(d.decompress(data[k:k + 64]))
        except (OSError, EOFError, zlib.error, lzma.LZMAError):
            break
    return b"".join(out)


def bits_find(data, pattern, nbits, start_bit):
    """The first bit offset from start_bit where the nbits of pattern stand (bzip2's blocks are
    not byte aligned)."""
    value = int.from_bytes(data, "big")
    total = len(data) * 8
    mask = (1 << nbits) - 1
    for bit in range(start_bit, total - nbits):
        if (value >> (total - bit - nbits)) & mask == pattern:
            return bit
    raise AssertionError("pattern not found")


def bz2_wrong_start(data):
    """data (bzip2 of several blocks) with the start pointer of its second block moved: the block
    decodes to the text rotated, which its check value finds wrong only at the block's end."""
    magic = bits_find(data, 0x314159265359, 48, 4 * 8 + 48)
    at = magic + 48 + 32 + 1  # after the magic, the block's check value and the randomised bit
    value = int.from_bytes(data, "big")
    total = len(data) * 8
    shift = total - at - 24
    old = (value >> shift) & 0xFFFFFF
    value ^= (old ^ (old // 2 + 17)) << shift
    return value.to_bytes(len(data), "big")


def fails_to_parse(md, path, text):
    write_bytes(path, text)
    try:
        md.stride_xyz(str(path), str(path) + ".out", 1)
    except (ValueError, IndexError):
        return True
    return False


def wrong_text_damage(md, scratch, fmt, text, fails=fails_to_parse):
    """text compressed, with 16 bytes damaged near the middle where the damage decodes to wrong
    text that fails to parse (fails(md, path, text)) before a check value finds it (bzip2: a
    block's start pointer)."""
    if fmt == "bzip2":
        return bz2_wrong_start(bz2.compress(text, 1))
    data = {"gzip": gz, "xz": xz, "zstd": lambda d: zst(d, "--no-compress-literals", "--zstd=wlog=14")}[fmt](text)
    for m in range(len(data) // 2, len(data) // 2 + 800, 7):
        damaged = flip(data, *range(m, m + 16))
        wrong = decoded_before_error(fmt, damaged)
        # zstd: libzstd finds the damage of these blocks itself before it gives out their text,
        # so wrong text from its tool is enough there
        if fails(md, scratch, wrong) if fmt != "zstd" else wrong != text[:len(wrong)]:
            return damaged
    raise AssertionError("no damage near the middle decodes to text that fails to parse")


FORMATS = [pytest.param(f, marks=(needs_format(f),) + ((needs(f),) if f in ("bzip2", "zstd") else ()), id=f)
           for f in ["gzip", "bzip2", "xz", "zstd"]]


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("call", ["stride_xyz", "merge_datafile"])
def test_damage_that_decodes_to_wrong_text_is_named_as_damage(md, tmp_path, fmt, call):
    text = xyz_text(range(0, 4000, 5), nat=6)
    data = wrong_text_damage(md, tmp_path / "wrong.xyz", fmt, text)
    if fmt != "zstd":  # the damage reaches the text, which fails to parse, before a check value finds it
        assert fails_to_parse(md, tmp_path / "wrong.xyz", decoded_before_error(fmt, data))
    src = write_bytes(tmp_path / "run1" / "traj.xyz", data)
    out = str(tmp_path / "out.xyz")
    with pytest.raises(OSError) as e:
        if call == "stride_xyz":
            md.stride_xyz(src, out, 1)
        else:
            md.merge_datafile([str(tmp_path / "run1")], False, [4000], "traj.xyz", out, 1, False)
    assert type(e.value) is OSError
    assert (e.value.errno, e.value.filename) == (None, src)
    assert str(e.value.strerror).startswith(fmt + ": damaged data")


def net_charges(md, folder, out):
    md.merge_mullfile([str(folder)], False, [10 ** 6], "mulliken.dat", str(out), 1, True, False)


def net_charges_fail_to_parse(md, path, text):
    write_bytes(path / "mulliken.dat", text)
    try:
        net_charges(md, path, path / "nac.dat")
    except (ValueError, IndexError):
        return True
    return False


@pytest.mark.parametrize("fmt", FORMATS)
def test_damage_that_decodes_to_wrong_text_is_named_as_damage_in_net_charges(md, tmp_path, fmt):
    # Batches of frames are converted on worker threads: the parse error of a batch that the
    # damage caused must still be named as the damage.
    text = mull_text(range(0, 20000, 5))
    data = wrong_text_damage(md, tmp_path / "scratch", fmt, text, net_charges_fail_to_parse)
    if fmt != "zstd":
        assert net_charges_fail_to_parse(md, tmp_path / "scratch", decoded_before_error(fmt, data))
    src = write_bytes(tmp_path / "run1" / "mulliken.dat", data)
    out, plain = tmp_path / "nac.dat", tmp_path / "plain.dat"
    with pytest.raises(OSError) as e:
        net_charges(md, tmp_path / "run1", out)
    assert type(e.value) is OSError
    assert (e.value.errno, e.value.filename) == (None, src)
    assert str(e.value.strerror).startswith(fmt + ": damaged data")
    with pytest.raises(OSError):
        md.merge_mullfile([str(tmp_path / "run1")], False, [10 ** 6], "mulliken.dat", str(plain), 1, False, False)
    # whole frames only (an atom count, a title, two atoms), and no more of them than the plain
    # merge kept: they are the conversion of its first frames
    nac_lines, plain_lines = out.read_bytes().splitlines(True), plain.read_bytes().splitlines(True)
    assert len(nac_lines) % 4 == 0 and len(plain_lines) % 5 == 0
    kept = len(nac_lines) // 4
    assert kept <= len(plain_lines) // 5
    # (the plain merge's count lines hold the orbitals alone)
    frames = [mull_count(3, 2) + b"\n" + b"".join(plain_lines[k + 1:k + 5]) for k in range(0, 5 * kept, 5)]
    write_bytes(tmp_path / "prefix" / "mulliken.dat", b"".join(frames))
    net_charges(md, tmp_path / "prefix", tmp_path / "prefix.dat")
    assert (tmp_path / "prefix.dat").read_bytes() == out.read_bytes()


def parse_failure(call, path, out):
    try:
        call(path, out)
    except (ValueError, IndexError) as e:
        return type(e), str(e)
    raise AssertionError("no parse failure")


# A count line that is no number (stoi) and one out of range (IndexError), a title line without
# a step number (a ValueError naming the file and line): frames and members follow it, so that
# the next check value is far on.
BAD_LINES = {"stoi": b"x6\n", "out-of-range": b"99999999999\n", "title": b"6\n  a short title\n"}


@pytest.mark.parametrize("bad", sorted(BAD_LINES))
@pytest.mark.parametrize("name", compressor_params(["gzip-members", "bzip2-streams", "xz-streams", "xz-blocks-tool",
                                                     "zstd-frames"]))
def test_sound_data_that_fails_to_parse_keeps_the_parse_error(md, tmp_path, name, bad):
    fmt, compress, _ = COMPRESSORS[name]
    text = xyz_text(range(0, 100, 5), nat=6) + BAD_LINES[bad] + xyz_text(range(100, 2000, 5), nat=6)
    runs = tmp_path / "run1"
    path = runs / "traj.xyz"
    out = str(tmp_path / "out.xyz")
    calls = [lambda p, o: md.stride_xyz(p, o, 1),
             lambda p, o: md.merge_datafile([str(runs)], False, [2000], "traj.xyz", o, 1, False)]
    write_bytes(path, text)
    plain = [parse_failure(c, str(path), out) for c in calls]
    write_bytes(path, compress(text))
    assert [parse_failure(c, str(path), out) for c in calls] == plain


# ---------------------------------------------------------------------------------------------
# A format the build does not read: OSError naming the format and what to install


@pytest.mark.parametrize("fmt, package", [("gzip", "zlib1g-dev"), ("bzip2", "libbz2-dev"), ("xz", "liblzma-dev"),
                                          ("zstd", "libzstd-dev")])
def test_data_of_a_format_the_build_lacks(md, tmp_path, fmt, package):
    if build_reads(fmt):
        pytest.skip("this build reads %s" % fmt)
    data = {"gzip": gz, "bzip2": bz2.compress, "xz": xz,
            "zstd": lambda d: skippable(b"") + b"\x28\xb5\x2f\xfd"}[fmt](xyz_text(range(0, 50, 5)))
    src = write_bytes(tmp_path / "traj.xyz", data)
    out = tmp_path / "out.xyz"
    with pytest.raises(OSError) as e:
        md.stride_xyz(src, str(out), 1)
    assert (type(e.value), e.value.errno, e.value.filename) == (OSError, None, src)
    assert str(e.value.strerror).startswith("%s data, but this build reads no %s: install " % (fmt, fmt))
    assert package in str(e.value.strerror) and "(Fedora/RHEL)" in str(e.value.strerror)
    assert not out.exists()  # found before the output is opened
    with pytest.raises(OSError) as e:
        md.merge_datafile([str(tmp_path)], False, [50], "traj.xyz", str(tmp_path / "merged.xyz"), 1, False)
    assert e.value.filename == src and "this build reads no " + fmt in str(e.value.strerror)


# ---------------------------------------------------------------------------------------------
# Texts that start like a compressed header, and empty streams

TEXT_HEADS = [
    b"BZh", b"BZh9", b"BZh91AY&S", b"BZh91AY&SZ, a run name", b"BZh01AY&SY", b"BZhA1AY&SY", b"BZh9\x17rE8P\x91",
    b"\x1f", b"\xfd7zXZ", b"\xfd7zXZ\x01", b"(\xb5/", b"(\xb5/\xfe", b"P*M", b"`*M\x18",
]


@pytest.mark.parametrize("head", TEXT_HEADS, ids=lambda h: repr(h)[2:-1])
@pytest.mark.parametrize("end", ["alone", "first-line"])
def test_text_starting_like_a_header_is_text(md, tmp_path, head, end):
    text = head if end == "alone" else head + b"\n" + main_text(1, range(0, 3))
    run = tmp_path / "run1"
    write_bytes(run / "varnokel.out", text)
    merged = tmp_path / "merged.out"
    last = md.merge_main_output([str(run)], False, "varnokel.out", False, 1, str(merged), True, "", False)
    assert last == [0 if end == "alone" else 2]
    assert merged.read_bytes().startswith(head + b"\n")


@pytest.mark.parametrize("name", compressor_params(["gzip", "gzip-tool", "bzip2", "bzip2-tool", "xz", "xz-blocks-tool",
                                                     "zstd-tool", "zstd-frames"]))
def test_empty_stream_reads_as_an_empty_file(md, tmp_path, name):
    fmt, compress, marks = COMPRESSORS[name]
    data = compress(b"")
    assert data
    runs = [tmp_path / "run1", tmp_path / "run2"]
    write_bytes(runs[0] / "traj.xyz", xyz_text(range(0, 20, 5)))
    write_bytes(runs[0] / "varnokel.out", main_text(1, range(0, 4)))
    for f in ("traj.xyz", "varnokel.out"):
        write_bytes(runs[1] / f, data)
    folders = [str(r) for r in runs]
    assert md.merge_main_output(folders, False, "varnokel.out", False, 1, "", False, "", False) == [3, 0]
    md.merge_datafile(folders, False, [15], "traj.xyz", str(tmp_path / "merged.xyz"), 1, False)
    assert (tmp_path / "merged.xyz").read_bytes() == xyz_text(range(0, 20, 5))
    md.stride_xyz(folders[1] + "/traj.xyz", str(tmp_path / "stride.xyz"), 1)
    assert (tmp_path / "stride.xyz").read_bytes() == b""


# ---------------------------------------------------------------------------------------------
# Pipes

# Another process writes the pieces with pauses between them, so that the call waits for input
# in the middle of the compressed data (and of its header).
@needs_fifo
@pytest.mark.parametrize("name", compressor_params(["gzip-members", "bzip2-streams", "xz-blocks-tool", "zstd-frames"]))
def test_stride_xyz_reads_compressed_data_from_a_pipe(md, tmp_path, name):
    text = xyz_text(range(0, 300, 5), nat=6)
    data = COMPRESSORS[name][1](text)
    out = tmp_path / "out.xyz"
    # a pause inside the header, then pieces of the data
    with fed_fifo(tmp_path / "traj.xyz", data, [1, 3, 7] + [len(data) * k // 4 for k in range(1, 4)],
                  pause=0.05) as fifo:
        md.stride_xyz(fifo, str(out), 2)
    assert out.read_bytes() == xyz_text(range(0, 300, 10), nat=6)


@needs_fifo
@pytest.mark.parametrize("head", [b"BZh91AY&SZ", b"\x1f\n"], ids=["BZh-text", "half-a-gzip-magic"])
def test_text_from_a_pipe_that_starts_like_a_header(md, tmp_path, head):
    text = head + b"\n" + main_text(1, range(0, 3))
    (tmp_path / "run1").mkdir()
    merged = tmp_path / "merged.out"
    with fed_fifo(tmp_path / "run1" / "varnokel.out", text, [1, 2, 4], pause=0.05):
        last = md.merge_main_output([str(tmp_path / "run1")], False, "varnokel.out", False, 1, str(merged), True,
                                    "", False)
    assert last == [2]
    assert merged.read_bytes().startswith(head + b"\n")


# ---------------------------------------------------------------------------------------------
# Ctrl-C while the call waits for compressed input that does not come

CHILD = textwrap.dedent("""
    import signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)
    md = __import__(sys.argv[1])
    try:
        md.stride_xyz(sys.argv[2], sys.argv[3], 1)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
        sys.exit(0)
    print("returned", flush=True)
    sys.exit(1)
""")


@needs_fifo
@pytest.mark.parametrize("fmt", [pytest.param(f, marks=(needs_format(f),) + ((needs("zstd"),) if f == "zstd" else ()),
                                              id=f) for f in ["gzip", "bzip2", "xz", "zstd"]])
def test_sigint_while_waiting_for_compressed_input(md, tmp_path, fmt):
    whole = xyz_text(range(0, 50, 5))
    extra = join_lines(xyz_frame(50)[:3])  # a frame cut short
    if fmt == "gzip":
        # a member that stops after its first frames: a full flush makes them decodable
        c = zlib.compressobj(6, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
        data = c.compress(whole + extra) + c.flush(zlib.Z_FULL_FLUSH)
    elif fmt == "bzip2":
        data = bz2.compress(whole) + bz2.compress(extra)[:20]
    elif fmt == "zstd":
        data = zst(whole) + zst(extra)[:12]
    else:
        data = xz(whole) + xz(extra)[:30]
    fifo, out = tmp_path / "traj.xyz", tmp_path / "out.xyz"
    os.mkfifo(str(fifo))
    child = subprocess.Popen([sys.executable, "-c", CHILD, MODULE, str(fifo), str(out)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    fd = None
    try:
        fd = open_writer(fifo, child)
        os.write(fd, data)
        # the writer stalls: once the child has read everything, it waits for the rest
        wait_drained(fd, child)
        stdout, stderr = interrupt_waiting(child)
    finally:
        reap(child, fd)
    assert (child.returncode, stdout) == (0, "KeyboardInterrupt\n"), stderr
    assert out.read_bytes() == whole
