"""merge and report on the package's engine, held to the extension: for every kind of chain and
stride, the files of `merge` are byte for byte those of the four extension calls, and the Report
has the figures that the extension gives when it reads each run alone. Each input is read once,
so main outputs, trajectories and Mulliken files may be named pipes."""

import bz2
import gzip
import lzma
import os
import pathlib
import shutil
import threading

import pytest
from fifos import wait_drained
from mdruns import RECORD, gap_set, lines_text, main_output, mull_frame, traj_frame, without_record, write_run

import varnokel_md
from varnokel_md import Gap, Overlap, Report, RunReport, Steps

ROOT = pathlib.Path(__file__).resolve().parent.parent
NAMES = ["varnokel.out", "md_table.dat", "traj.xyz", "mulliken.dat", "mulliken_nac.dat"]


def bundled(root):
    shutil.copytree(str(ROOT / "examples" / "runs"), str(root / "runs"))
    return ["runs/run1", "runs/run2", "runs/run3"]


def cut_short(root):
    # every file of the last two runs ends inside a step block or a frame, some in mid-line
    write_run(root / "a", range(0, 13), every=3)
    write_run(root / "b", range(12, 25), killed_at=25, every=3)
    with open(str(root / "b" / "traj.xyz"), "a") as f:
        f.write(traj_frame(27, "b")[:-9])
    write_run(root / "c", range(24, 40), every=2)
    with open(str(root / "c" / "mulliken.dat"), "a") as f:
        f.write("".join(mull_frame(40, "c").splitlines(True)[:3]))
    (root / "c" / "varnokel.out").write_text(main_output("c", range(24, 40)) + lines_text([
        " *** AT T=    20.0000 fs, MD STEP NO. =     40 ***", "   Time step (fs) = 0.5"]))
    return ["a", "b", "c"]


def restarts_below_the_highest(root):
    # c follows b, which reached only step 8 after a reached 20: c's steps up to 20 are cut
    write_run(root / "a", range(0, 21), every=2)
    write_run(root / "b", range(0, 0))
    (root / "b" / "varnokel.out").write_text(main_output("b", []))
    write_run(root / "c", range(14, 31), every=2)
    return ["a", "b", "c"]


def last_lines_without_line_feed(root):
    # runs still being written: each file's last line lacks its line feed, in the main output
    # the MD energy that would complete a step block, in the per-step files a frame's last line
    write_run(root / "a", range(0, 11), every=2)
    write_run(root / "b", range(10, 21), every=2)
    for name in ("varnokel.out", "traj.xyz", "mulliken.dat"):
        path = root / "b" / name
        text = path.read_text()
        if name == "varnokel.out":
            text = text[:-len("  Normal termination\n")]
        path.write_text(text[:-1])
    return ["a", "b"]


def compressed_and_mixed(root):
    runs = gap_set(root)
    for run, name, opener in [("r1", "traj.xyz", gzip.open), ("r2", "varnokel.out", bz2.open),
                              ("r4", "mulliken.dat", lzma.open), ("r5", "varnokel.out", gzip.open)]:
        path = root / run / name
        suffix = {gzip.open: ".gz", bz2.open: ".bz2", lzma.open: ".xz"}[opener]
        with opener(str(path) + suffix, "wb") as f:
            f.write(path.read_bytes())
        path.unlink()
    return runs


def suffix_mode(root):
    runs = gap_set(root / "tmp")
    for run in runs:
        folder = root / "tmp" / run
        if folder.is_dir():
            for f in folder.iterdir():
                f.rename(root / ("%s.%s" % (f.name, run)))
    shutil.rmtree(str(root / "tmp"))
    return runs


CHAINS = {
    "bundled runs": (bundled, False),
    "gaps, overlaps, a missing run and missing files": (gap_set, False),
    "runs cut short in mid-block and mid-line": (cut_short, False),
    "a restart below the highest step": (restarts_below_the_highest, False),
    "last lines without their line feed": (last_lines_without_line_feed, False),
    "compressed and mixed names": (compressed_and_mixed, False),
    "suffix mode": (suffix_mode, True),
}


def plain_twin(root, runs, suffix):
    """The same runs as the extension is to read them: every compressed file decompressed under
    its plain name (the extension forms one plain name for every run), and a last line without
    its line feed taken off, as merge takes it for a line still being written."""
    twin = root.parent / (root.name + "-plain")
    shutil.copytree(str(root), str(twin))
    for p in list(twin.rglob("*")):
        for ext, opener in ((".gz", gzip.open), (".bz2", bz2.open), (".xz", lzma.open)):
            if p.name.endswith(ext):
                with opener(str(p)) as f:
                    p.with_name(p.name[:-len(ext)]).write_bytes(f.read())
                p.unlink()
    for p in twin.rglob("*"):
        if p.is_file():
            data = p.read_bytes()
            p.write_bytes(data[:data.rfind(b"\n") + 1])
    return twin


def extension_chain(md, runs, suffix, stride, out):
    os.makedirs(out)
    last = md.merge_main_output(runs, suffix, "varnokel.out", False, stride, out + "/varnokel.out", True,
                                out + "/md_table.dat", True)
    md.merge_datafile(runs, suffix, last, "traj.xyz", out + "/traj.xyz", stride, False)
    md.merge_mullfile(runs, suffix, last, "mulliken.dat", out + "/mulliken.dat", stride, False, False)
    md.merge_mullfile(runs, suffix, last, "mulliken.dat", out + "/mulliken_nac.dat", stride, True, False)
    return last


def reference_report(md, runs, suffix, stride, tmp, twin):
    """The Report as the extension gives it: each run's main output (in the plain twin) merged
    alone, its complete steps read back from its table, and the overlap cut and the stride
    applied to them."""
    entries = []
    for i, run in enumerate(runs):
        table = os.path.join(tmp, "table%d" % i)
        path = varnokel_md.find_run_file(run, "varnokel.out", suffix)
        if path is None:
            entries.append((run, None, [], 0))
            continue
        plain = os.path.join(str(twin), varnokel_md.run_file(run, "varnokel.out", suffix))
        folder, name = os.path.split(plain)
        last = md.merge_main_output([folder], False, name, False, 1, "", False, table, True)
        with open(table) as f:
            steps = [int(row.split()[1]) for row in f.readlines()[1:]]
        entries.append((run, path, steps, last[0]))
    rows, gaps, overlaps = [], [], []
    floor, reached = 0, None
    for i, (run, path, steps, last) in enumerate(entries):
        kept = [s for s in steps if (i == 0 or s > floor) and s % stride == 0]
        cut = [s for s in steps if i > 0 and s <= floor]
        if steps and i > 0 and reached is not None and steps[0] > floor:
            gaps.append(Gap(run, steps[0], reached, floor))
        if cut:
            overlaps.append(Overlap(run, Steps(cut[0], cut[-1], len(cut)), floor, reached))
        files = {name: varnokel_md.find_run_file(run, name, suffix) for name in ("varnokel.out", "traj.xyz",
                                                                                 "mulliken.dat")}
        rows.append(RunReport(run, path is None, Steps(steps[0], steps[-1], len(steps)) if steps else None,
                              Steps(kept[0], kept[-1], len(kept)) if kept else None, files,
                              tuple(n for n in ("traj.xyz", "mulliken.dat") if files[n] is None)))
        if steps and (reached is None or last > floor):
            reached = run
        floor = max(floor, last)
    return Report(tuple(rows), tuple(e[3] for e in entries), tuple(gaps), tuple(overlaps), stride)


def unchecked(report, reference=False):
    """The report as a dict without the restart check, which every overlap of a merge has (and
    the reference, built without it, has not)."""
    d = report.to_dict()
    for o in d["overlaps"]:
        check = o.pop("check")
        assert (check is None) if reference else (check is not None and check["compared"] <= o["steps"]["count"])
    return d


def read(folder, names=NAMES):
    return {n: (pathlib.Path(folder) / n).read_bytes() for n in names}


@pytest.mark.parametrize("stride", [1, 3, -5, 100])
@pytest.mark.parametrize("chain", list(CHAINS))
def test_merge_is_the_extension_chain_and_its_report(md, tmp_path, monkeypatch, chain, stride):
    make, suffix = CHAINS[chain]
    root = tmp_path / "sim"
    root.mkdir()
    runs = make(root)
    twin = plain_twin(root, runs, suffix)

    monkeypatch.chdir(twin)
    last = extension_chain(md, runs, suffix, stride, "direct")
    monkeypatch.chdir(root)
    expected = reference_report(md, runs, suffix, stride, str(tmp_path), twin)
    got = varnokel_md.merge(runs, "out", data="traj.xyz", mulliken="mulliken.dat", nac=True, stride=stride,
                            suffix=suffix)
    assert read(root / "out") == read(twin / "direct")
    assert without_record(os.listdir("out")) == sorted(NAMES) and RECORD in os.listdir("out")  # no staging left
    assert got.last_step_nos == tuple(last)
    assert unchecked(got) == dict(unchecked(expected, True), outputs=["out/" + n for n in NAMES])
    # report reads the same and writes nothing, and checks the same restarts as the merge
    reported = varnokel_md.report(runs, data="traj.xyz", mulliken="mulliken.dat", suffix=suffix)
    assert unchecked(reported) == unchecked(reference_report(md, runs, suffix, 1, str(tmp_path), twin), True)
    assert [o.check for o in reported.overlaps] == [o.check for o in got.overlaps]


def feed(fifo, data, errors):
    """Writes data into a FIFO from a thread: the reader's one open meets this one writer. A
    reader that stops early (at the first step) closes the pipe on the rest."""
    def run():
        try:
            with open(str(fifo), "wb") as f:
                f.write(data)
        except BrokenPipeError:
            pass
        except Exception as e:  # pragma: no cover - shown by the test's assertion
            errors.append(e)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def as_fifos(root, runs, names):
    """Replaces each run's files `names` by FIFOs fed with their bytes once; a second open for
    reading would find no writer and wait for ever."""
    errors, writers = [], []
    for run in runs:
        for name in names:
            path = root / run / name
            if not path.exists():
                continue
            data = path.read_bytes()
            path.unlink()
            os.mkfifo(str(path))
            writers.append(feed(path, data, errors))
    return writers, errors


def run_with_deadline(call, seconds=60):
    box = {}

    def target():
        try:
            box["result"] = call()
        except BaseException as e:
            box["error"] = e
    t = threading.Thread(target=target, daemon=True)
    t.start()
    t.join(seconds)
    assert not t.is_alive(), "the call waits: an input was opened twice"
    if "error" in box:
        raise box["error"]
    return box["result"]


@pytest.mark.parametrize("names", [
    ("varnokel.out", "mulliken.dat"),
    ("varnokel.out", "traj.xyz", "mulliken.dat"),
], ids=["main outputs and Mulliken files", "every input"])
def test_merge_reads_each_input_once_so_pipes_do(tmp_path, monkeypatch, names):
    plain, piped = tmp_path / "plain", tmp_path / "piped"
    for root in (plain, piped):
        gap_set(root)
    monkeypatch.chdir(plain)
    runs = ["r1", "r2", "r3", "r4", "r5"]
    expected = varnokel_md.merge(runs, "out", data="traj.xyz", mulliken="mulliken.dat", nac=True, stride=2)
    monkeypatch.chdir(piped)
    writers, errors = as_fifos(piped, runs, names)
    got = run_with_deadline(lambda: varnokel_md.merge(runs, "out", data="traj.xyz", mulliken="mulliken.dat",
                                                      nac=True, stride=2))
    for w in writers:
        w.join(60)
    assert not errors
    assert read(piped / "out") == read(plain / "out")
    assert got.last_step_nos == expected.last_step_nos and got.gaps == expected.gaps


def test_report_and_sort_read_each_main_output_once(tmp_path, monkeypatch):
    plain, piped = tmp_path / "plain", tmp_path / "piped"
    for root in (plain, piped):
        gap_set(root)
    runs = ["r5", "r4", "r3", "r2", "r1"]  # r3 is missing
    monkeypatch.chdir(plain)
    expected = varnokel_md.report(runs, sort=True)
    monkeypatch.chdir(piped)
    # sort reads up to the first complete step, report the whole file: each opens it once
    writers, errors = as_fifos(piped, runs, ["varnokel.out"])
    assert run_with_deadline(lambda: varnokel_md.sort_runs(runs)) == ["r1", "r2", "r3", "r4", "r5"]
    for w in writers:
        w.join(60)
    errors2 = []
    writers = [feed(piped / run / "varnokel.out", (plain / run / "varnokel.out").read_bytes(), errors2)
               for run in runs if run != "r3"]
    got = run_with_deadline(lambda: varnokel_md.report(["r1", "r2", "r3", "r4", "r5"]))
    for w in writers:
        w.join(60)
    assert not errors and not errors2
    assert got == expected



def test_cancel_from_another_thread_stops_every_file_and_leaves_no_trace(cwd):
    # run r2's trajectory is a FIFO whose writer never finishes: the merge of traj.xyz waits on
    # it while the other files are done
    write_run(cwd / "r1", range(0, 21), every=2)
    write_run(cwd / "r2", range(20, 41), files=("varnokel.out", "mulliken.dat"), every=2)
    os.mkfifo("r2/traj.xyz")
    writer = os.open("r2/traj.xyz", os.O_RDWR)  # holds the pipe open without a reader
    try:
        os.write(writer, traj_frame(22, "r2").encode())
        cancel = threading.Event()
        box = {}

        def merge():
            try:
                varnokel_md.merge(["r1", "r2"], "out", data="traj.xyz", mulliken="mulliken.dat", nac=True,
                                  cancel=cancel)
            except BaseException as e:
                box["error"] = e
        t = threading.Thread(target=merge)
        t.start()
        wait_drained(writer, t)  # the merge of traj.xyz has read the frame and waits for more
        assert t.is_alive()
        cancel.set()
        t.join(60)
        assert not t.is_alive(), "the merge did not stop once cancelled"
    finally:
        os.close(writer)
    assert isinstance(box.get("error"), KeyboardInterrupt)
    assert not os.path.exists("out")
