"""The package varnokel_md: its keyword forms against the extension, the report against what the
merge writes, merge's refusals, sort_runs, read_md_table, and its types under mypy --strict."""

import bz2
import gzip
import json
import lzma
import os
import pathlib
import shutil
import subprocess
import sys

import pytest
from conftest import needs_format
from mdruns import (
    RECORD,
    gap_set,
    lines_text,
    main_output,
    merged_steps_by_run,
    step_block,
    traj_frame,
    without_record,
    write_run,
)

import varnokel_md

ROOT = pathlib.Path(__file__).resolve().parent.parent


def outcome(call):
    """What a call gives: its result, or the type and text of its error."""
    try:
        return ("returned", call())
    except Exception as e:
        return (type(e), str(e))


@pytest.fixture
def runs(cwd):
    write_run(cwd / "r1", range(0, 21), every=2)
    write_run(cwd / "r2", range(20, 41), every=2)
    return ["r1", "r2"]


KEYWORD_CALLS = {
    "merge_main_output": (
        lambda md, a: md.merge_main_output(a["folders"], False, "varnokel.out", False, a["stride"], a["out"], True,
                                           a["table"], True),
        lambda a: varnokel_md.merge_main_output(folders=a["folders"], input_filename="varnokel.out",
                                                merged_filename=a["out"], merged_data_filename=a["table"],
                                                stride_size=a["stride"])),
    "merge_datafile": (
        lambda md, a: md.merge_datafile(a["folders"], False, a["last"], "traj.xyz", a["out"], a["stride"], False),
        lambda a: varnokel_md.merge_datafile(folders=a["folders"], last_step_nos=a["last"], filename="traj.xyz",
                                             merged_filename=a["out"], stride_size=a["stride"])),
    "merge_mullfile": (
        lambda md, a: md.merge_mullfile(a["folders"], False, a["last"], "mulliken.dat", a["out"], a["stride"],
                                        True, False),
        lambda a: varnokel_md.merge_mullfile(folders=a["folders"], last_step_nos=a["last"], filename="mulliken.dat",
                                             merged_filename=a["out"], stride_size=a["stride"],
                                             convert_to_nac=True)),
    "stride_xyz": (
        lambda md, a: md.stride_xyz(a["input"], a["out"], a["stride"]),
        lambda a: varnokel_md.stride_xyz(input=a["input"], output=a["out"], size=a["stride"])),
}

MERGES = {"merge_main_output", "merge_datafile", "merge_mullfile"}
INPUT_OF = {"merge_main_output": "r1/varnokel.out", "merge_datafile": "r1/traj.xyz",
            "merge_mullfile": "r1/mulliken.dat", "stride_xyz": "r1/traj.xyz"}

# Arguments of both forms: those that work, and those that the extension refuses, with the
# functions that refuse them.
KEYWORD_CASES = [
    ("works", {}, set()),
    ("stride 0", {"stride": 0}, set(KEYWORD_CALLS)),
    ("stride out of range", {"stride": 2 ** 31}, set(KEYWORD_CALLS)),
    ("too few last steps", {"folders": ["r1", "r2", "r1"], "last": [20]}, MERGES),  # and out of order
    ("a folder list that is a str", {"folders": "r1"}, MERGES),
    ("missing input", {"input": "missing.xyz"}, {"stride_xyz"}),
    ("output is an input", {"out": "INPUT"}, set(KEYWORD_CALLS)),
    ("bad line", {"folders": ["bad"], "input": "bad/traj.xyz"}, set(KEYWORD_CALLS)),
]


@pytest.mark.parametrize("name, case, change, refused", [
    (name, case, change, name in refused) for case, change, refused in KEYWORD_CASES for name in sorted(KEYWORD_CALLS)])
def test_keyword_forms_behave_as_the_extension(md, runs, cwd, name, case, change, refused):
    (cwd / "bad").mkdir()
    (cwd / "bad" / "varnokel.out").write_text(main_output("bad", [1]).replace("NO. =      1", "NO. = x"))
    (cwd / "bad" / "traj.xyz").write_text("x\n title\n O 0 0 0\n")
    (cwd / "bad" / "mulliken.dat").write_text("1 1\n title\n 1 O s 1.0\n")
    positional, keyword = KEYWORD_CALLS[name]
    results = []
    for call in (lambda a: positional(md, a), keyword):
        args = {"folders": runs, "stride": 3, "last": [20, 40], "input": "r1/traj.xyz", "out": "m.out",
                "table": "m.dat"}
        args.update(change)
        if args["out"] == "INPUT":
            args["out"] = INPUT_OF[name]
        got = outcome(lambda call=call, args=args: call(args))
        written = {p: pathlib.Path(p).read_bytes() for p in ("m.out", "m.dat") if os.path.exists(p)}
        for p in written:
            os.remove(p)
        results.append((got, written))
    assert results[0] == results[1]
    assert (results[0][0][0] != "returned") == refused, results[0][0]
    assert (cwd / "r1" / "traj.xyz").read_text().startswith("2\n")  # no input was written over


def first_run_missing(cwd):
    """r0 missing; r1 0-10, whose step 0 the merge leaves out, since after the first run it keeps only
    steps above 0; r2 10-20."""
    write_run(cwd / "r1", range(0, 11), every=2)
    write_run(cwd / "r2", range(10, 21), every=2)
    return ["r0", "r1", "r2"]


@pytest.mark.parametrize("make", [gap_set, first_run_missing])
@pytest.mark.parametrize("stride", [1, 3, -5, 100])
def test_the_report_says_what_the_merged_files_hold(cwd, make, stride):
    runs = make(cwd)
    before = varnokel_md.report(runs, data=["traj.xyz"], mulliken="mulliken.dat")
    got = varnokel_md.merge(runs, "out", data="traj.xyz", mulliken="mulliken.dat", nac=True, stride=stride)

    held = merged_steps_by_run((cwd / "out" / "varnokel.out").read_text())
    for r in got.runs:
        steps = held.get(r.name, [])
        kept = (r.kept.first, r.kept.last, r.kept.count) if r.kept else None
        assert kept == ((steps[0], steps[-1], len(steps)) if steps else None), r.name
    table_rows = (cwd / "out" / "md_table.dat").read_text().count("\n") - 1
    assert table_rows == sum(r.steps.count for r in got.runs if r.steps)
    # the same reading as report, with the stride applied and the files written
    assert got.outputs == tuple("out/" + n for n in ["varnokel.out", "md_table.dat", "traj.xyz", "mulliken.dat",
                                                      "mulliken_nac.dat"])
    assert (got.last_step_nos, got.gaps, got.overlaps) == (before.last_step_nos, before.gaps, before.overlaps)
    assert [r.steps for r in got.runs] == [r.steps for r in before.runs]
    assert json.loads(json.dumps(got.to_dict())) == got.to_dict()


def test_report_in_suffix_mode_names_the_suffixed_files(cwd):
    (cwd / "varnokel.out.a").write_text(main_output("a", range(0, 5)))
    (cwd / "traj.xyz.a").write_text("".join(traj_frame(s, "a") for s in range(5)))
    (cwd / "varnokel.out.b").write_text(main_output("b", range(4, 9)))
    got = varnokel_md.report(["a", "b"], data="traj.xyz", suffix=True)
    assert [r.files for r in got.runs] == [{"varnokel.out": "varnokel.out.a", "traj.xyz": "traj.xyz.a"},
                                           {"varnokel.out": "varnokel.out.b", "traj.xyz": None}]
    assert [(r.first_step, r.last_step, r.missing_files) for r in got.runs] == [(0, 4, ()), (4, 8, ("traj.xyz",))]


def test_an_order_error_that_only_the_merge_finds_names_the_runs(cwd):
    # r2's only step block is cut short at step 0: read alone, it shows no step, but the merge
    # compares that step line with r1's last step.
    write_run(cwd / "r1", range(0, 11))
    (cwd / "r2").mkdir()
    (cwd / "r2" / "varnokel.out").write_text(lines_text(step_block(0, "r2")[:4]))
    with pytest.raises(varnokel_md.RunOrderError) as e:
        varnokel_md.merge(["r1", "r2"], "out")
    assert isinstance(e.value, RuntimeError)
    assert (e.value.run, e.value.last_step, e.value.next_run, e.value.first_step) == ("r1", 10, "r2", 0)
    assert str(e.value) == "r1 comes too early: it ends at step 10, but r2, given after it, starts at step 0"


@pytest.mark.parametrize("kwargs, error, message", [
    ({"runs": "r1"}, TypeError, "runs must be a list of run folders (or suffixes), not a single str"),
    ({"nac": True}, ValueError, "nac: net atomic charges need the name of the Mulliken file"),
    ({"stride": 0}, ValueError, "stride must be a non-zero 32-bit integer, not 0"),
    ({"data": ["sub/varnokel.out"]}, ValueError,
     "two outputs would be written to out/varnokel.out: the main file and the data file"),
    ({"data": ["md_table.dat"]}, ValueError,
     "two outputs would be written to out/md_table.dat: the table file and the data file"),
    ({"mulliken": "q_nac.dat", "data": "q_nac_nac.dat", "nac": True}, ValueError,
     "two outputs would be written to out/q_nac_nac.dat: the data file and the nac file"),
])
def test_merge_refuses_before_reading_anything(cwd, kwargs, error, message):
    args = {"runs": ["r1", "r2"]}
    args.update(kwargs)
    with pytest.raises(error) as e:
        varnokel_md.merge(args.pop("runs"), "out", **args)
    assert str(e.value) == message
    assert not (cwd / "out").exists()


def test_merge_names_the_output_that_exists_and_writes_nothing(runs, cwd):
    (cwd / "out").mkdir()
    (cwd / "out" / "traj.xyz").write_text("keep me\n")
    with pytest.raises(FileExistsError) as e:
        varnokel_md.merge(runs, "out", data=["traj.xyz"])
    assert e.value.filename == "out/traj.xyz"
    assert os.listdir("out") == ["traj.xyz"] and (cwd / "out" / "traj.xyz").read_text() == "keep me\n"
    varnokel_md.merge(runs, "out", data=["traj.xyz"], force=True)
    assert without_record(os.listdir("out")) == ["md_table.dat", "traj.xyz", "varnokel.out"]
    assert RECORD in os.listdir("out")


@pytest.mark.parametrize("names, with_steps, expected", [
    (["run10", "run2", "run1"], {"run1": 0, "run2": 40, "run10": 80}, ["run1", "run2", "run10"]),
    # by step, not by name
    (["b", "a"], {"a": 40, "b": 0}, ["b", "a"]),
    # a run without steps follows the run before it by name; one before all such runs leads
    (["run10", "run3", "run2", "run0"], {"run2": 0, "run10": 40}, ["run0", "run2", "run3", "run10"]),
    (["x9", "x10", "x11"], {"x11": 0, "x9": 10}, ["x11", "x9", "x10"]),
])
def test_sort_runs(cwd, names, with_steps, expected):
    for name in names:
        if name in with_steps:
            write_run(cwd / name, range(with_steps[name], with_steps[name] + 41, 10))
    assert varnokel_md.sort_runs(names) == expected


def test_read_md_table(cwd):
    pytest.importorskip("numpy")
    write_run(cwd / "r1", range(0, 3))
    write_run(cwd / "r2", range(2, 5))
    varnokel_md.merge(["r1", "r2"], "out")
    rows = varnokel_md.read_md_table("out/md_table.dat")
    assert rows.dtype.names == ("time", "step", "subsystems", "temperature", "potential", "kinetic", "md_energy")
    text_rows = [line.split() for line in (cwd / "out" / "md_table.dat").read_text().splitlines()[1:]]
    assert [tuple(r) for r in rows.tolist()] == [
        (float(t), int(s), int(n), float(temp), float(p), float(k), float(e)) for t, s, n, temp, p, k, e in text_rows]
    assert rows["step"].tolist() == [0, 1, 2, 2, 3, 4]

    (cwd / "header.dat").write_text((cwd / "out" / "md_table.dat").read_text().splitlines(True)[0])
    assert varnokel_md.read_md_table(cwd / "header.dat").shape == (0,)
    (cwd / "bad.dat").write_text("  1.0 2 3 4.0 5.0 6.0\n")
    with pytest.raises(ValueError, match="^bad.dat: "):
        varnokel_md.read_md_table("bad.dat")


def test_read_md_table_without_numpy_names_the_extra(tmp_path):
    code = "import sys; sys.modules['numpy'] = None; import varnokel_md; varnokel_md.read_md_table('t.dat')"
    proc = subprocess.run([sys.executable, "-c", code], cwd=str(tmp_path), capture_output=True,
                          text=True)
    assert proc.returncode == 1
    assert proc.stderr.splitlines()[-1] == (
        "ImportError: read_md_table needs NumPy (the 'table' extra: pip install numpy, or "
        'pip install ".[table]" in the source folder)')


def test_mypy_strict_accepts_the_package(tmp_path):
    pytest.importorskip("mypy")
    py = "%d.%d" % sys.version_info[:2]
    proc = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--config-file", str(ROOT / "mypy.ini"),
                           "--python-version", py, "--cache-dir", str(tmp_path / "cache"), "--no-error-summary",
                           str(ROOT / "src" / "varnokel_md")], cwd=str(ROOT), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    assert (proc.returncode, proc.stdout) == (0, "")


def _zstd(data):
    return subprocess.run(["zstd", "-q", "-c"], input=data, stdout=subprocess.PIPE, check=True).stdout


def _compress(path, fmt):
    opener = {"gz": gzip.compress, "bz2": bz2.compress, "xz": lzma.compress, "zst": _zstd}[fmt]
    packed = path.with_name(path.name + "." + fmt)
    packed.write_bytes(opener(path.read_bytes()))
    path.unlink()
    return packed


# Which files of which run are kept only compressed: folder mode with one suffix for every run
# (passed to the extension as a name), mixed suffixes and plain files (each run's path passed
# whole), and suffix mode.
FORMAT_OF = {"gz": "gzip", "bz2": "bzip2", "xz": "xz", "zst": "zstd"}


def _packed(suffix, packed, name):
    marks = [needs_format(FORMAT_OF[f]) for f in sorted(set(packed.values()))]
    if "zst" in packed.values():
        marks.append(pytest.mark.skipif(shutil.which("zstd") is None, reason="needs the zstd tool"))
    return pytest.param(suffix, packed, id=name, marks=marks)


@pytest.mark.parametrize("suffix, packed", [
    _packed(False, {("r1", "varnokel.out"): "gz", ("r2", "varnokel.out"): "gz", ("r3", "varnokel.out"): "gz"},
            "every main output gzip"),
    _packed(False, {("r1", "traj.xyz"): "gz", ("r2", "traj.xyz"): "bz2", ("r3", "mulliken.dat"): "xz",
                    ("r2", "varnokel.out"): "xz"}, "mixed formats and plain files"),
    _packed(False, {("r1", "traj.xyz"): "zst", ("r2", "traj.xyz"): "zst", ("r3", "traj.xyz"): "zst",
                    ("r3", "varnokel.out"): "zst"}, "every trajectory zstd"),
    _packed(True, {("r1", "traj.xyz"): "bz2", ("r2", "varnokel.out"): "gz"}, "suffix mode"),
])
def test_merge_reads_run_files_kept_compressed(cwd, suffix, packed):
    def build(root):
        for run, steps in [("r1", range(0, 11)), ("r2", range(10, 21)), ("r3", range(20, 31))]:
            write_run(root / run, steps, every=2)
            if suffix:
                for f in list((root / run).iterdir()):
                    f.rename(root / (f.name + "." + run))
                (root / run).rmdir()
        return root

    plain, packed_root = build(cwd / "plain"), build(cwd / "packed")
    for (run, name), fmt in packed.items():
        _compress(packed_root / (name + "." + run if suffix else run + "/" + name), fmt)

    results = []
    for root in (plain, packed_root):
        os.chdir(str(root))
        results.append(varnokel_md.merge(["r1", "r2", "r3"], "out", data="traj.xyz", mulliken="mulliken.dat",
                                         nac=True, suffix=suffix))
    os.chdir(str(cwd))
    names = ["varnokel.out", "md_table.dat", "traj.xyz", "mulliken.dat", "mulliken_nac.dat"]
    for name in names:
        assert (packed_root / "out" / name).read_bytes() == (plain / "out" / name).read_bytes(), name
    got = results[1]
    assert got.last_step_nos == results[0].last_step_nos == (10, 20, 30)
    for r in got.runs:
        for name, path in r.files.items():
            fmt = packed.get((r.name, name))
            base = name + "." + r.name if suffix else r.name + "/" + name
            assert path == (base + "." + fmt if fmt else base)
    text = str(got)
    for (run, name), fmt in packed.items():
        base = name + "." + run if suffix else run + "/" + name
        assert "read %s.%s for %s" % (base, fmt, name) in text


def test_the_plain_file_is_read_before_a_compressed_one(cwd):
    write_run(cwd / "r1", range(0, 5))
    (cwd / "r1" / "varnokel.out.gz").write_bytes(gzip.compress(main_output("r1", range(0, 50)).encode()))
    got = varnokel_md.report(["r1"])
    assert got.runs[0].files == {"varnokel.out": "r1/varnokel.out"}
    assert got.runs[0].steps.last == 4


def test_merge_refuses_an_output_that_is_an_input(runs, cwd):
    # the renaming into place would replace r1's own main output
    before = (cwd / "r1" / "varnokel.out").read_bytes()
    with pytest.raises(ValueError) as e:
        varnokel_md.merge(runs, "r1", force=True)
    assert str(e.value) == "the output r1/varnokel.out is the input r1/varnokel.out"
    assert (cwd / "r1" / "varnokel.out").read_bytes() == before
    assert sorted(os.listdir("r1")) == ["mulliken.dat", "traj.xyz", "varnokel.out"]
