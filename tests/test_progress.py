"""Progress text of the four functions, written through Python's sys.stdout / sys.stderr."""

import contextlib
import io
import os
import pathlib
import sys

import pytest

from conftest import write_bytes

START = "  *** Start molecular dynamics ***\n"


def step_block(step):
    return (
        " *** AT T=   %.4f fs, MD STEP NO. =     %d ***\n" % (step / 2.0, step)
        + "   Time step (fs) = 0.5\n"
        + "   Temperature = 301.2345 K\n"
        + "   Kinetic Energy = 0.012345678901 H\n"
        + "   Total MD Energy = -76.111111111111 H\n"
    )


def main_output(steps):
    return " header\n" + START + "".join(step_block(s) for s in steps) + " end of run\n"


def data_frame(step):
    return (
        "1\n  MD frame  time(fs)= %.4f  Epot(H)= -76.123456789  T(K)= 301.23  step= %d\n"
        "  O   0.0   0.0   0.0\n" % (step / 2.0, step)
    )


def mull_frame(step):
    return (
        "2 1\n  Mulliken charges (e) at time(fs)= %.4f , MD step= %d\n"
        "    1  O   s     1.234567\n"
        "    1  O   p    -0.234567\n" % (step / 2.0, step)
    )


# Two runs that overlap at step 40; merge_main_output returns [40, 60] for them.
RUN_STEPS = [(20, 40), (40, 60)]
LAST_STEP_NOS = [40, 60]


def frames(frame):
    return lambda steps: "".join(frame(s) for s in steps)


def run_paths(tmp_path, name, folder_names=("r0", "r1"), suffix=False):
    """Returns (folders, input paths) of two runs, in folder or suffix mode."""
    if suffix:
        folders = list(folder_names)
        return folders, ["%s.%s" % (tmp_path / name, f) for f in folders]
    folders = [str(tmp_path / f) for f in folder_names]
    return folders, [os.path.join(f, name) for f in folders]


def make_runs(tmp_path, name, content_of, folder_names=("r0", "r1"), suffix=False):
    """Writes content_of(steps) for each run of RUN_STEPS; returns (folders, input paths)."""
    folders, paths = run_paths(tmp_path, name, folder_names, suffix)
    for p, steps in zip(paths, RUN_STEPS):
        write_bytes(pathlib.Path(p), content_of(steps))
    return folders, paths


@contextlib.contextmanager
def redirected():
    out, err = io.StringIO(), io.StringIO()
    got = {}
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        yield got
    got["out"], got["err"] = out.getvalue(), err.getvalue()


def run_captured(how, capsys, call):
    """Runs call() and returns (stdout text, stderr text), captured the way `how` names."""
    if how == "redirect":
        capsys.readouterr()
        with redirected() as got:
            result = call()
        # Nothing may leak past the redirection to the real streams.
        assert capsys.readouterr() == ("", "")
        return result, got["out"], got["err"]
    capsys.readouterr()
    result = call()
    out, err = capsys.readouterr()
    return result, out, err


CAPTURE = ["redirect", "capsys"]


@pytest.mark.parametrize("how", CAPTURE)
@pytest.mark.parametrize("folder_names", [("r0", "r1"), ("lauf-ä", "lauf-ö")])
def test_merge_main_output_writes_loading_and_step_range_to_stderr(md, tmp_path, capsys, how, folder_names):
    folders, paths = make_runs(tmp_path, "varnokel.out", main_output, folder_names)
    merged, table = str(tmp_path / "merged.out"), str(tmp_path / "md.dat")

    result, out, err = run_captured(
        how, capsys,
        lambda: md.merge_main_output(folders, False, "varnokel.out", True, 1, merged, True, table, True))

    assert result == LAST_STEP_NOS
    assert out == ""
    assert err == "  Loading %s: 20, 40\n  Loading %s: 40, 60\n" % tuple(paths)


@pytest.mark.parametrize("how", CAPTURE)
@pytest.mark.parametrize("suffix", [False, True], ids=["folders", "suffix"])
def test_merge_datafile_writes_combining_and_loading_to_stdout(md, tmp_path, capsys, how, suffix):
    folders, paths = make_runs(tmp_path, "traj.xyz", frames(data_frame), suffix=suffix)
    merged = str(tmp_path / "merged.xyz")
    # In suffix mode the file name carries the directory: <tmp>/traj.xyz.r0
    name = str(tmp_path / "traj.xyz") if suffix else "traj.xyz"

    result, out, err = run_captured(
        how, capsys, lambda: md.merge_datafile(folders, suffix, LAST_STEP_NOS, name, merged, 1, True))

    assert result is None
    assert err == ""
    assert out == "Combining */%s to %s\n  Loading %s\n  Loading %s\n" % ((name, merged) + tuple(paths))


@pytest.mark.parametrize("how", CAPTURE)
@pytest.mark.parametrize("convert_to_nac", [False, True], ids=["orbitals", "nac"])
def test_merge_mullfile_writes_combining_and_loading_to_stdout(md, tmp_path, capsys, how, convert_to_nac):
    folders, paths = make_runs(tmp_path, "mulliken.dat", frames(mull_frame))
    merged = str(tmp_path / "merged.mull")

    result, out, err = run_captured(
        how, capsys,
        lambda: md.merge_mullfile(
            folders, False, LAST_STEP_NOS, "mulliken.dat", merged, 1, convert_to_nac, True))

    assert result is None
    assert err == ""
    assert out == "Combining */mulliken.dat to %s\n  Loading %s\n  Loading %s\n" % ((merged,) + tuple(paths))


def test_merge_datafile_with_no_folders_writes_only_the_combining_line(md, tmp_path, capsys):
    merged = str(tmp_path / "merged.xyz")
    md.merge_datafile([], False, [], "traj.xyz", merged, 1, True)
    assert capsys.readouterr() == ("Combining */traj.xyz to %s\n" % merged, "")


@pytest.mark.parametrize("how", CAPTURE)
def test_stride_xyz_writes_nothing(md, tmp_path, capsys, how):
    src = write_bytes(tmp_path / "in.xyz", data_frame(0) + data_frame(1) + data_frame(2))
    dst = str(tmp_path / "out.xyz")

    result, out, err = run_captured(how, capsys, lambda: md.stride_xyz(src, dst, 2))

    assert result is None
    assert (out, err) == ("", "")
    with open(dst) as f:
        assert f.read() == data_frame(0) + data_frame(2)


def quiet_calls(md, tmp_path):
    """Each function called with verbose false on runs that it reads; returns name -> call."""
    main_folders, _ = make_runs(tmp_path / "main", "varnokel.out", main_output)
    data_folders, _ = make_runs(tmp_path / "data", "traj.xyz", frames(data_frame))
    mull_folders, _ = make_runs(tmp_path / "mull", "mulliken.dat", frames(mull_frame))
    out = str(tmp_path / "merged")
    return {
        "merge_main_output": lambda: md.merge_main_output(
            main_folders, False, "varnokel.out", False, 1, out, True, out + ".dat", True),
        "merge_datafile": lambda: md.merge_datafile(
            data_folders, False, LAST_STEP_NOS, "traj.xyz", out, 1, False),
        "merge_mullfile": lambda: md.merge_mullfile(
            mull_folders, False, LAST_STEP_NOS, "mulliken.dat", out, 1, True, False),
    }


@pytest.mark.parametrize("func", ["merge_main_output", "merge_datafile", "merge_mullfile"])
def test_verbose_false_writes_nothing(md, tmp_path, capsys, func):
    call = quiet_calls(md, tmp_path)[func]
    capsys.readouterr()
    result = call()
    assert capsys.readouterr() == ("", "")
    with redirected() as got:
        assert call() == result
    assert (got["out"], got["err"]) == ("", "")
    # The call did its work: something was merged.
    assert os.path.getsize(str(tmp_path / "merged")) > 0


class RecordingStream:
    """A text stream that records where each flush falls in the text written so far.

    on_flush(text) is called at each flush with everything written until then."""

    def __init__(self, on_flush=None):
        self.text = ""
        self.flushed_at = []
        self.writes = 0
        self.on_flush = on_flush

    def write(self, s):
        assert isinstance(s, str)
        self.text += s
        self.writes += 1
        return len(s)

    def flush(self):
        self.flushed_at.append(len(self.text))
        if self.on_flush is not None:
            self.on_flush(self.text)


def boundaries(pieces):
    """Offsets at which each piece of text ends, in the concatenation of pieces."""
    ends, pos = [], 0
    for p in pieces:
        pos += len(p)
        ends.append(pos)
    return ends


class CreateOnProgress:
    """Creates each run file only once its progress text has been flushed.

    A call that opened a run file before flushing its progress text would find it missing."""

    def __init__(self, files, marker):
        self.files = dict(files)  # path -> content, still to be created
        self.marker = marker      # path -> the progress text that announces it

    def __call__(self, text):
        for path in list(self.files):
            if text.endswith(self.marker(path)):
                write_bytes(pathlib.Path(path), self.files.pop(path))


def test_merge_main_output_flushes_before_opening_each_run_and_after_each_line(md, tmp_path, monkeypatch):
    folders, paths = run_paths(tmp_path, "varnokel.out")
    creator = CreateOnProgress({p: main_output(s) for p, s in zip(paths, RUN_STEPS)},
                               lambda p: "  Loading %s: " % p)
    err, out = RecordingStream(creator), RecordingStream()
    monkeypatch.setattr(sys, "stderr", err)
    monkeypatch.setattr(sys, "stdout", out)

    result = md.merge_main_output(folders, False, "varnokel.out", True, 1, str(tmp_path / "m.out"), True,
                                  str(tmp_path / "md.dat"), True)
    monkeypatch.undo()

    # Both runs were read in full, so each file was opened only after its "  Loading" text was flushed.
    assert result == LAST_STEP_NOS
    assert creator.files == {}
    pieces = ["  Loading %s: " % paths[0], "20, 40\n", "  Loading %s: " % paths[1], "40, 60\n"]
    assert err.text == "".join(pieces)
    assert set(boundaries(pieces)) <= set(err.flushed_at)
    assert (out.text, out.writes) == ("", 0)


@pytest.mark.parametrize("func", ["merge_datafile", "merge_mullfile"])
def test_frame_merges_flush_each_line_before_opening_its_file(md, tmp_path, monkeypatch, func):
    folders, paths = run_paths(tmp_path, "per_step.dat")
    if func == "merge_datafile":
        frame = merged_frame = data_frame
    else:
        # A merged Mulliken frame starts with the number of orbitals alone.
        frame, merged_frame = mull_frame, lambda s: mull_frame(s).replace("2 1\n", "2\n", 1)
    contents = [frames(frame)(steps) for steps in RUN_STEPS]
    merged = str(tmp_path / "merged.dat")
    merged_existed = []

    def on_flush(text):
        if text == "Combining */per_step.dat to %s\n" % merged:
            merged_existed.append(os.path.exists(merged))
        creator(text)

    creator = CreateOnProgress(dict(zip(paths, contents)), lambda p: "  Loading %s\n" % p)
    out, err = RecordingStream(on_flush), RecordingStream()
    monkeypatch.setattr(sys, "stdout", out)
    monkeypatch.setattr(sys, "stderr", err)

    if func == "merge_datafile":
        md.merge_datafile(folders, False, LAST_STEP_NOS, "per_step.dat", merged, 1, True)
    else:
        md.merge_mullfile(folders, False, LAST_STEP_NOS, "per_step.dat", merged, 1, False, True)
    monkeypatch.undo()

    # The "Combining" line is flushed before the merged file is opened.
    assert merged_existed == [False]
    # Each run's frames were merged, so its file was opened after its "Loading" line was flushed.
    assert creator.files == {}
    with open(merged) as f:
        assert f.read() == merged_frame(20) + merged_frame(40) + merged_frame(60)
    pieces = ["Combining */per_step.dat to %s\n" % merged] + ["  Loading %s\n" % p for p in paths]
    assert out.text == "".join(pieces)
    assert set(boundaries(pieces)) <= set(out.flushed_at)
    assert (err.text, err.writes) == ("", 0)


def test_merge_main_output_order_error_leaves_the_loading_text_without_line_end(md, tmp_path, capsys):
    folders, paths = run_paths(tmp_path, "varnokel.out")
    write_bytes(pathlib.Path(paths[0]), main_output([20, 40]))
    write_bytes(pathlib.Path(paths[1]), main_output([30, 50]))
    capsys.readouterr()

    with pytest.raises(RuntimeError, match="^The order of folder to merge is wrong.$"):
        md.merge_main_output(folders, False, "varnokel.out", True, 1, str(tmp_path / "m.out"), True,
                             str(tmp_path / "md.dat"), True)

    assert capsys.readouterr() == ("", "  Loading %s: 20, 40\n  Loading %s: " % tuple(paths))


class BrokenStream:
    def write(self, s):
        raise OSError(5, "progress stream is gone")

    def flush(self):
        pass


@pytest.mark.parametrize("stream", ["stdout", "stderr"])
def test_a_progress_stream_that_fails_stops_the_call_with_its_error(md, tmp_path, monkeypatch, stream):
    folders, _ = make_runs(tmp_path, "traj.xyz", frames(data_frame))
    make_runs(tmp_path, "varnokel.out", main_output)
    merged = str(tmp_path / "merged")
    monkeypatch.setattr(sys, stream, BrokenStream())
    with pytest.raises(OSError, match="progress stream is gone"):
        if stream == "stderr":
            md.merge_main_output(folders, False, "varnokel.out", True, 1, merged, True, merged + ".dat", True)
        else:
            md.merge_datafile(folders, False, LAST_STEP_NOS, "traj.xyz", merged, 1, True)


def test_progress_is_dropped_when_the_streams_are_none(md, tmp_path, monkeypatch):
    # As under pythonw, where sys.stdout and sys.stderr are None: print() drops the text,
    # and so does the module.
    folders, _ = make_runs(tmp_path, "traj.xyz", frames(data_frame))
    make_runs(tmp_path, "varnokel.out", main_output)
    merged = str(tmp_path / "merged")
    monkeypatch.setattr(sys, "stdout", None)
    monkeypatch.setattr(sys, "stderr", None)
    assert md.merge_main_output(folders, False, "varnokel.out", True, 1, merged, True, merged + ".dat", True) \
        == LAST_STEP_NOS
    md.merge_datafile(folders, False, LAST_STEP_NOS, "traj.xyz", merged, 1, True)
    monkeypatch.undo()
    with open(merged) as f:
        assert f.read() == data_frame(20) + data_frame(40) + data_frame(60)
