"""Compressed outputs: the engine's merges and stride_xyz, `varnokel-md merge` and `stride` with
--compress, and --update onto compressed outputs. Each output, decompressed by the system's own
gzip, xz or zstd, is byte for byte the plain output; each run's part ends at a cut point where the
file decodes on its own. Formats the build does not write, and levels out of range, are refused
before anything is written; read_md_table reads a compressed table; --version lists the formats."""

import gzip
import os
import pathlib
import shutil
import subprocess

import pytest
from conftest import build_reads
from mdruns import RECORD, record_json, traj_frame, without_record, write_run

import varnokel_md
from varnokel_md import _engine, cli

INFO = _engine.build_info()
# format, its tool, its suffix
FORMATS = [("zstd", "zstd", ".zst"), ("gzip", "gzip", ".gz"), ("xz", "xz", ".xz")]
OPTIONS = {"data": "traj.xyz", "mulliken": "mulliken.dat", "nac": True}
OUTPUTS = ["varnokel.out", "md_table.dat", "traj.xyz", "mulliken.dat", "mulliken_nac.dat"]


def writable(fmt, tool):
    return pytest.param(fmt, marks=pytest.mark.skipif(
        fmt not in INFO["writes"] or shutil.which(tool) is None,
        reason="this build writes no %s, or the %s tool is missing" % (fmt, tool)))


FMT = [writable(f, t) for f, t, _ in FORMATS]
TOOL = {f: t for f, t, _ in FORMATS}
SUFFIX = {f: s for f, _, s in FORMATS}


def decoded(path, fmt):
    """The text of a compressed file as the system's tool decodes it."""
    return subprocess.run([TOOL[fmt], "-dc", str(path)], stdout=subprocess.PIPE, check=True).stdout


def chain(root, spans=((0, 30), (30, 60), (60, 90))):
    runs = []
    for i, (first, last) in enumerate(spans):
        write_run(root / ("r%d" % (i + 1)), range(first, last + 1), every=2)
        runs.append("r%d" % (i + 1))
    return runs


def engine_merge(root, runs, out, **packing):
    """Every output of a chain through the engine's calls; the figures of main and Mulliken merges."""
    out.mkdir(exist_ok=True)
    ext = SUFFIX.get(packing.get("compress"), "")
    paths = {n: str(out / (n + ext)) for n in OUTPUTS}
    mains = _engine.merge_main([str(root / r / "varnokel.out") for r in runs], merged=paths["varnokel.out"],
                               table=paths["md_table.dat"], **packing)
    steps = [m.last_step_no for m in mains]
    traj = _engine.merge_frames([str(root / r / "traj.xyz") for r in runs], last_step_nos=steps,
                                output=paths["traj.xyz"], **packing)
    mull = _engine.merge_frames([str(root / r / "mulliken.dat") for r in runs], last_step_nos=steps,
                                output=paths["mulliken.dat"], nac_output=paths["mulliken_nac.dat"], mulliken=True,
                                **packing)
    ends = {"varnokel.out": [m.merged_end for m in mains], "md_table.dat": [m.table_end for m in mains],
            "traj.xyz": [f.out_end for f in traj], "mulliken.dat": [f.out_end for f in mull],
            "mulliken_nac.dat": [f.nac_end for f in mull]}
    return paths, ends


# --- the engine ---------------------------------------------------------------------------------

@pytest.mark.parametrize("fmt", FMT)
@pytest.mark.parametrize("level, stride", [(None, 1), (1, 3)])
def test_engine_merges_decode_to_the_plain_outputs_cut_at_every_run(tmp_path, fmt, level, stride):
    runs = chain(tmp_path)
    plain, plain_ends = engine_merge(tmp_path, runs, tmp_path / "plain", stride=stride)
    packed, ends = engine_merge(tmp_path, runs, tmp_path / "packed", stride=stride, compress=fmt, level=level)
    for name in OUTPUTS:
        text = pathlib.Path(plain[name]).read_bytes()
        data = pathlib.Path(packed[name]).read_bytes()
        assert packed[name].endswith(name + SUFFIX[fmt])
        assert decoded(packed[name], fmt) == text, name
        assert ends[name][-1] == len(data)
        # each run's part ends at a cut point: the file up to it decodes to the plain text up to it
        for end, plain_end in zip(ends[name], plain_ends[name]):
            cut = tmp_path / "cut"
            cut.write_bytes(data[:end])
            assert decoded(cut, fmt) == text[:plain_end], (name, end)


@pytest.mark.parametrize("fmt", FMT)
def test_engine_resume_appends_the_later_runs_onto_a_compressed_output(tmp_path, fmt):
    runs = chain(tmp_path)
    plain, _ = engine_merge(tmp_path, runs, tmp_path / "plain")
    out = tmp_path / "packed.xyz"
    inputs = [str(tmp_path / r / "traj.xyz") for r in runs]
    steps = [30, 60, 90]
    first = _engine.merge_frames(inputs[:1], last_step_nos=steps[:1], output=str(out), compress=fmt)
    head = out.read_bytes()
    out.write_bytes(head + b"bytes of a merge that was stopped")
    _engine.merge_frames(inputs, last_step_nos=steps, output=str(out), compress=fmt, first_run=1,
                         highest=first[0].highest, output_offset=first[0].out_end)
    assert out.read_bytes().startswith(head)
    assert decoded(out, fmt) == pathlib.Path(plain["traj.xyz"]).read_bytes()


def trajectory(frames, run="t"):
    return "".join(traj_frame(s, run) for s in range(frames)).encode()


@pytest.mark.parametrize("fmt", FMT)
@pytest.mark.parametrize("content, size", [
    (trajectory(40000), 1),  # several MiB: many gzip members, several blocks of every encoder
    (trajectory(300), 7),
    (trajectory(50) + b"2\n  MD frame  step= 50\nO 0 0", 1),  # a last frame cut short is not written
    (b"", 1),
], ids=["large", "stride 7", "cut short", "empty"])
def test_engine_stride_xyz_decodes_to_the_extensions_plain_output(md, cwd, fmt, content, size):
    pathlib.Path("in.xyz").write_bytes(content)
    md.stride_xyz("in.xyz", "plain.xyz", size)
    counter = _engine.Counter()
    assert _engine.stride_xyz(b"in.xyz", b"out.zz", size, compress=fmt, counter=counter) is None
    assert decoded("out.zz", fmt) == pathlib.Path("plain.xyz").read_bytes()
    assert counter.value == len(content)


@pytest.mark.parametrize("fmt", FMT)
def test_engine_stride_xyz_from_a_compressed_input(md, cwd, fmt):
    content = trajectory(2000)
    pathlib.Path("in.xyz.gz").write_bytes(gzip.compress(content))
    _engine.stride_xyz("in.xyz.gz", "out", 3, compress=fmt, level=2)
    pathlib.Path("plain.xyz").write_bytes(content)
    md.stride_xyz("plain.xyz", "want.xyz", 3)
    assert decoded("out", fmt) == pathlib.Path("want.xyz").read_bytes()


# --- refusals -----------------------------------------------------------------------------------

LACKING = [f for f, _, _ in FORMATS if f not in INFO["writes"]]


@pytest.mark.parametrize("compress, level, message", [
    ("lz4", None, "compress must be one of zstd, gzip, xz, not 'lz4'"),
    (None, 3, "level needs compress"),
] + [(f, level, message) for f, level, message in [
    ("gzip", 10, "level 10 is out of gzip's range 1..9"),
    ("xz", -1, "level -1 is out of xz's range 0..9"),
    ("zstd", 0, "level 0 is out of zstd's range 1.."),
] if f not in LACKING] + [
    (f, None, "cannot write %s output: this build writes no %s: install" % (f, f)) for f in LACKING])
def test_refused_before_anything_is_written(cwd, compress, level, message):
    chain(cwd)
    pathlib.Path("in.xyz").write_bytes(trajectory(10))
    for call in (lambda: varnokel_md.merge(["r1", "r2"], "out", compress=compress, level=level, **OPTIONS),
                 lambda: varnokel_md.stride("in.xyz", "out.xyz", 1, compress=compress, level=level),
                 lambda: _engine.stride_xyz("in.xyz", "out.xyz", 1, compress=compress, level=level),
                 lambda: _engine.merge_main(["r1/varnokel.out"], merged="out.xyz", compress=compress, level=level)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value).startswith(message)
        assert not os.path.exists("out") and not [p for p in os.listdir(".") if p.startswith("out.xyz")]


# --- the package and the command line -----------------------------------------------------------

@pytest.mark.parametrize("fmt", FMT)
def test_cli_merge_writes_every_output_compressed(cwd, capsys, fmt):
    runs = chain(cwd)
    varnokel_md.merge(runs, "plain", **OPTIONS)
    args = ["merge"] + runs + ["-o", "out", "--data", "traj.xyz", "--mulliken", "mulliken.dat", "--nac",
                               "--compress", fmt, "--level", "2", "-q"]
    assert cli.main(args) == 0
    names = [p.name for p in (cwd / "out").iterdir()]
    assert without_record(names) == sorted(n + SUFFIX[fmt] for n in OUTPUTS) and RECORD in names
    for n in OUTPUTS:
        assert decoded(cwd / "out" / (n + SUFFIX[fmt]), fmt) == (cwd / "plain" / n).read_bytes(), n


@pytest.mark.parametrize("fmt", FMT)
@pytest.mark.parametrize("output, written", [("out.xyz", "out.xyz{}"), ("out.xyz{}", "out.xyz{}")],
                         ids=["suffix added", "suffix kept"])
def test_cli_stride_writes_the_output_compressed(md, cwd, fmt, output, written):
    pathlib.Path("in.xyz").write_bytes(trajectory(500))
    md.stride_xyz("in.xyz", "plain.xyz", 4)
    output, written = output.format(SUFFIX[fmt]), written.format(SUFFIX[fmt])
    assert cli.main(["stride", "in.xyz", output, "4", "--compress", fmt, "--level", "3"]) == 0
    assert sorted(os.listdir(".")) == sorted(["in.xyz", "plain.xyz", written])
    assert decoded(written, fmt) == pathlib.Path("plain.xyz").read_bytes()
    # the name written is the one that exists already
    assert cli.main(["stride", "in.xyz", output, "4", "--compress", fmt]) == 1


def test_cli_level_needs_compress(cwd, capsys):
    with pytest.raises(SystemExit) as e:
        cli.main(["stride", "in.xyz", "out.xyz", "4", "--level", "3"])
    assert e.value.code == 2 and "--level needs --compress" in capsys.readouterr().err


def grow(root, run, first, last):
    """A run rewritten longer, as a run still going writes on."""
    shutil.rmtree(str(root / run))
    write_run(root / run, range(first, last + 1), every=2)


@pytest.mark.parametrize("fmt", FMT)
def test_update_of_compressed_outputs_is_the_full_plain_merge(cwd, fmt):
    runs = chain(cwd, spans=((0, 30), (30, 50)))
    varnokel_md.merge(runs, "out", compress=fmt, level=1, **OPTIONS)
    first_part = {n: (cwd / "out" / (n + SUFFIX[fmt])).read_bytes() for n in OUTPUTS}
    inodes = {n: (cwd / "out" / (n + SUFFIX[fmt])).stat().st_ino for n in OUTPUTS}
    record = record_json(cwd / "out")
    grow(cwd, "r2", 30, 70)
    write_run(cwd / "r3", range(70, 95), every=2)
    runs.append("r3")
    report = varnokel_md.merge(runs, "out", update=True, compress=fmt, level=1, **OPTIONS)
    varnokel_md.merge(runs, "plain", **OPTIONS)
    assert report.last_step_nos == (30, 70, 94)
    r1_ends = record["runs"][0]["ends"]
    keys = {"varnokel.out": "main", "md_table.dat": "table", "traj.xyz": "data:traj.xyz",
            "mulliken.dat": "mulliken", "mulliken_nac.dat": "nac"}
    for n in OUTPUTS:
        path = cwd / "out" / (n + SUFFIX[fmt])
        assert decoded(path, fmt) == (cwd / "plain" / n).read_bytes(), n
        # the file was cut back after r1's part, which stayed as it was, and appended to
        assert path.stat().st_ino == inodes[n]
        assert path.read_bytes()[:r1_ends[keys[n]]] == first_part[n][:r1_ends[keys[n]]]


@pytest.mark.parametrize("first, then, message", [
    ({"compress": "FMT"}, {}, "out was merged with --compress FMT, this merge has --compress none"),
    ({}, {"compress": "FMT"}, "out was merged with --compress none, this merge has --compress FMT"),
    ({"compress": "FMT", "level": 1}, {"compress": "FMT", "level": 2},
     "out was merged with --level 1, this merge has --level 2"),
])
@pytest.mark.parametrize("fmt", FMT)
def test_update_refuses_other_compress_and_level(cwd, fmt, first, then, message):
    def named(options):
        return {k: fmt if v == "FMT" else v for k, v in options.items()}

    runs = chain(cwd)
    varnokel_md.merge(runs[:2], "out", **named(first), **OPTIONS)
    before = {p.name: p.read_bytes() for p in (cwd / "out").iterdir()}
    with pytest.raises(ValueError) as e:
        varnokel_md.merge(runs, "out", update=True, **named(then), **OPTIONS)
    assert str(e.value).startswith(message.replace("FMT", fmt))
    assert {p.name: p.read_bytes() for p in (cwd / "out").iterdir()} == before


@pytest.mark.parametrize("fmt", FMT)
def test_read_md_table_reads_a_compressed_table(cwd, fmt):
    pytest.importorskip("numpy")
    runs = chain(cwd)
    varnokel_md.merge(runs, "plain")
    varnokel_md.merge(runs, "out", compress=fmt)
    want = varnokel_md.read_md_table("plain/md_table.dat")
    got = varnokel_md.read_md_table("out/md_table.dat" + SUFFIX[fmt])
    assert len(got) > 0 and got.tolist() == want.tolist()


def test_version_lists_the_formats_read_and_written(cwd, capsys):
    with pytest.raises(SystemExit) as e:
        cli.main(["--version"])
    assert e.value.code == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "varnokel-md " + varnokel_md.__version__
    # told by reading and writing each format, not by asking the build what it has
    reads = [f for f in ("gzip", "bzip2", "xz", "zstd") if build_reads(f)]
    pathlib.Path("in.xyz").write_bytes(trajectory(3))
    writes = []
    for f, _, _ in FORMATS:
        try:
            _engine.stride_xyz("in.xyz", "out", 1, compress=f)
        except ValueError:
            continue
        writes.append("gzip (%s)" % INFO["gzip"] if f == "gzip" else f)
    assert lines[1] == "reads: " + ", ".join(["plain"] + reads)
    assert sorted(lines[2][len("writes: "):].split(", ")) == sorted(["plain"] + writes)
