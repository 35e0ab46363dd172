"""One merge of a folder at a time, and every way a merge ends. Real processes started at random
delays: two updates of one folder, an update and --force, two full merges into a folder that does
not exist, an update killed and another started at once, --wait; SIGTERM and SIGHUP at random
points of a full merge and of an update; SIGKILL and the next merge; overlapping campaigns. In
every case the folder ends byte for byte as a full merge (or as it was), with nothing hidden left,
a process that did not merge says why with its exit status, and a further update has nothing to
do."""

import errno
import fcntl
import json
import os
import pathlib
import random
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

import pytest
from fifos import open_writer, reap, wait_drained, wait_idle
from mdruns import RECORD, SETTLED, traj_frame, without_record, write_run

import varnokel_md
from varnokel_md import _lock

OUTPUTS = ["varnokel.out", "md_table.dat", "traj.xyz", "mulliken.dat", "mulliken_nac.dat"]
OPTIONS = {"data": "traj.xyz", "mulliken": "mulliken.dat", "nac": True}
FLAGS = ["--data", "traj.xyz", "--mulliken", "mulliken.dat", "--nac", "-q"]
BUSY_STATUS = 75
# Enough steps that a merge holds its folder for a while; less under the sanitizers.
STEPS = 3000 if os.environ.get("MD_SANITIZE") == "1" else 60000
TRIALS = range(2)
R3 = range(STEPS + 99, STEPS + 120)  # the steps of r3, which follows r2 as grown


def command():
    script = pathlib.Path(sys.executable).with_name("varnokel-md")
    return [str(script)] if script.exists() else [sys.executable, "-m", "varnokel_md"]


def run(args, **kwargs):
    """A command run to its end, which a lock that is not kept cannot make hang."""
    return subprocess.run(args, timeout=120, **kwargs)


def merge_args(out="out", runs=("r1", "r2"), *extra):
    return command() + ["merge", *runs, "-o", out, *FLAGS, *extra]


def busy_line(folder):
    return re.compile(r"varnokel-md: error: %s/ is being merged by another process \(pid (\d+), since "
                      r"\d\d:\d\d:\d\d\): --wait waits for it\Z" % re.escape(folder))


def contents(folder):
    """Every entry of the folder, hidden ones too, with its bytes and modification time."""
    folder = pathlib.Path(folder)
    return {p.name: (p.read_bytes() if p.is_file() else None, p.stat().st_mtime_ns) for p in folder.iterdir()}


def outputs(folder):
    return {n: (pathlib.Path(folder) / n).read_bytes() for n in OUTPUTS}


def reference(runs=("r1", "r2"), where="reference"):
    """The outputs of a full merge of the runs as they are now, into a fresh folder."""
    varnokel_md.merge(list(runs), where, force=True, **OPTIONS)
    return outputs(where)


def assert_only_merged(folder):
    """The folder holds the outputs and the record (its head and one file of settled runs), nothing else."""
    names = os.listdir(str(folder))
    assert without_record(names) == sorted(OUTPUTS) and RECORD in names, names
    assert sum(1 for n in names if SETTLED.match(n)) == 1, names


def assert_complete(folder, runs=("r1", "r2")):
    """The folder is a full merge of the runs, nothing else in it, and a further update finds
    nothing to do (it writes nothing)."""
    assert_only_merged(folder)
    assert outputs(folder) == reference(runs)
    before = contents(folder)
    done = run(merge_args(str(folder), runs, "--update"), capture_output=True)
    assert done.returncode == 0, done.stderr
    assert contents(folder) == before


def grow(cwd):
    """r1 and r2 merged into out, then r2 grown to STEPS steps, as a simulation still running."""
    write_run(cwd / "r1", range(0, 101))
    write_run(cwd / "r2", range(100, 151))
    varnokel_md.merge(["r1", "r2"], "out", **OPTIONS)
    write_run(cwd / "r2", range(100, 100 + STEPS))


@pytest.fixture
def grown(cwd):
    grow(cwd)
    return cwd


# --- two merges of one folder at once ---------------------------------------------------------

# (first, second, the folder merged before): the second starts 0 to 0.1 s after the first.
RACES = {
    "two updates": (["--update"], ["--update"], True),
    "an update and --force": (["--update"], ["--force"], True),
    "--force and an update": (["--force"], ["--update"], True),
    "two full merges into a new folder": ([], [], False),
    "an update and one that waits": (["--update"], ["--update", "--wait"], True),
}


@pytest.mark.parametrize("case", sorted(RACES))
@pytest.mark.parametrize("seed", TRIALS)
def test_two_merges_of_one_folder(cwd, case, seed):
    first, second, merged_before = RACES[case]
    grow(cwd)
    if not merged_before:
        os.rename("out", "earlier")
    a = subprocess.Popen(merge_args("out", ("r1", "r2"), *first), stderr=subprocess.PIPE)
    time.sleep(random.Random(seed).uniform(0, 0.1))
    b = subprocess.Popen(merge_args("out", ("r1", "r2"), *second), stderr=subprocess.PIPE)
    ended = [(p.wait(120), p.stderr.read().decode()) for p in (a, b)]
    for p in (a, b):
        p.stderr.close()
    merged = [status == 0 for status, _ in ended]
    assert any(merged), ended
    for (status, err), flags in zip(ended, (first, second)):
        if status == 0:
            continue
        assert "--wait" not in flags, err  # one that waits merges
        last = err.splitlines()[-1]
        if status == BUSY_STATUS:
            m = busy_line("out").match(last)
            assert m, last
            assert int(m.group(1)) in (a.pid, b.pid)
        else:  # a full merge that began after the other was done: the folder holds its merge
            assert (status, flags) == (1, []), err
            assert last.startswith("varnokel-md: error: out/varnokel.out: exists already, with the record"), last
    assert_complete(cwd / "out")


@pytest.mark.parametrize("killed, then", [("--update", "--update"), ("--update", "--force"),
                                          ("--force", "--update"), ("into a new folder", "--update")])
@pytest.mark.parametrize("seed", TRIALS)
def test_a_merge_killed_and_another_started_at_once(grown, killed, then, seed):
    # The kill releases the lock with the process; the next merge rolls the journal back, or
    # removes the staging folder of partial outputs, however large, and merges.
    if killed == "into a new folder":
        os.rename("out", "earlier")
    a = subprocess.Popen(merge_args("out", ("r1", "r2"), *([] if killed.startswith("into") else [killed])))
    time.sleep(random.Random(seed).uniform(0.1, 0.4))
    a.kill()
    b = run(merge_args("out", ("r1", "r2"), then, "--wait", "30"), capture_output=True)
    a.wait()
    assert b.returncode == 0, b.stderr
    assert_complete(grown / "out")


# A merge killed (SIGKILL, which no merge can hold back) as it puts its files in place: a full
# merge after some of its renames (of seven: the five outputs, then the record's settled runs and
# its head), an update after its record is written, before its journal is removed.
KILLED_IN_COMMIT = """
import os, signal, sys
import varnokel_md
from varnokel_md import _outdir, _record, _update
mode, after = sys.argv[1], int(sys.argv[2])
real_point, real_replace = _outdir.commit_point, os.replace
done = []

def commit_point():
    real_point()
    done.append(0)

def replace(*args, **kwargs):
    real_replace(*args, **kwargs)
    if done:
        done.append(1)
        if len(done) - 1 == after:
            os.kill(os.getpid(), signal.SIGKILL)

def end(out):
    os.kill(os.getpid(), signal.SIGKILL)

_outdir.commit_point = _update.commit_point = commit_point
os.replace = replace
if mode == "--update":
    _record.end = end
varnokel_md.merge(["r1", "r2", "r3"], "out", **({} if mode == "into a new folder" else {mode[2:]: True}), **%r)
""" % (OPTIONS,)


@pytest.mark.parametrize("mode, after", [("into a new folder", 1), ("--force", 1), ("--force", 5),
                                         ("--update", 0)],
                         ids=["new folder, one output in place", "--force, one output in place",
                              "--force, all but the record", "--update, its journal left"])
def test_a_merge_killed_as_it_puts_its_files_in_place_is_carried_through_by_the_next(cwd, mode, after):
    small(cwd, 51)
    write_run(cwd / "r3", range(150, 171))
    if mode == "into a new folder":
        shutil.rmtree("out")
    child = run([sys.executable, "-c", KILLED_IN_COMMIT, mode, str(after)], capture_output=True)
    assert child.returncode == -signal.SIGKILL, child.stderr
    if mode != "--update":  # the folder as the kill left it: part of the new outputs in place
        assert any(n.startswith(".varnokel-md-") for n in os.listdir("out"))
    done = run(merge_args("out", ("r1", "r2", "r3"), "--update"), capture_output=True)
    assert done.returncode == 0, done.stderr
    assert_complete(cwd / "out", ("r1", "r2", "r3"))


def fifo_traj(cwd):
    """r3, whose trajectory is a named pipe: a merge of r1 r2 r3 holds its folder until the
    pipe is fed and closed (by `feed`, which returns the bytes written)."""
    write_run(cwd / "r3", R3)
    data = (cwd / "r3" / "traj.xyz").read_bytes()
    (cwd / "r3" / "traj.xyz").unlink()
    os.mkfifo(str(cwd / "r3" / "traj.xyz"))
    fd = os.open(str(cwd / "r3" / "traj.xyz"), os.O_RDWR)  # a writer that has not finished

    def feed():
        os.write(fd, data)
        # Closed only once the reader has taken every byte: a pipe's bytes are dropped when its
        # last writer closes before a reader has opened it, and the merge would wait for a writer.
        end = time.monotonic() + 60
        while time.monotonic() < end:
            pending = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]
            if pending == 0:
                break
            time.sleep(0.01)
        os.close(fd)
    return feed, fd


def unfifo(cwd):
    """r3's trajectory a regular file again, and the folder updated to it."""
    os.unlink(str(cwd / "r3" / "traj.xyz"))
    write_run(cwd / "r3", R3)
    varnokel_md.merge(["r1", "r2", "r3"], "out", update=True, **OPTIONS)


def held_by(folder, pid, timeout=60):
    """Waits until process pid holds the folder's lock. This process only looks for the lock
    file: closing a file that it opened would drop every fcntl lock it holds on it."""
    lock = pathlib.Path(folder) / _lock.LOCK_FILE
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            if lock.exists() if pid == os.getpid() else ('"pid": %d,' % pid) in lock.read_text():
                return
        except OSError:
            pass
        time.sleep(0.02)
    raise AssertionError("pid %d never took the lock of %s" % (pid, folder))


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_refused_at_once_naming_the_holder_or_waited_for(grown):
    feed, fd = fifo_traj(grown)
    before = contents("out")
    holder = subprocess.Popen(merge_args("out", ("r1", "r2", "r3"), "--update"), stderr=subprocess.PIPE)
    try:
        held_by("out", holder.pid)
        refused = run(merge_args("out", ("r1", "r2", "r3"), "--update"), capture_output=True)
        assert refused.returncode == BUSY_STATUS
        lines = refused.stderr.decode().splitlines()
        assert len(lines) == 1 and int(busy_line("out").match(lines[0]).group(1)) == holder.pid
        forced = run(merge_args("out/", ("r1",), "--force"), capture_output=True)
        assert forced.returncode == BUSY_STATUS and busy_line("out").match(forced.stderr.decode().strip())
        timed = run(merge_args("out", ("r1", "r2", "r3"), "--update", "--wait", "0.3"),
                               capture_output=True)
        assert timed.returncode == BUSY_STATUS
        assert re.fullmatch(r"varnokel-md: error: out/ is being merged by another process \(pid %d, since "
                            r"\S+\), still after waiting 0.3 s\n" % holder.pid, timed.stderr.decode())
        # (without r3, whose pipe it would wait on once the holder has fed it)
        waiting = subprocess.Popen(merge_args("out", ("r1", "r2"), "--update", "--wait"), stderr=subprocess.PIPE)
        wait_idle(waiting)  # in its wait for the lock
        # nothing of the refused merges reached the folder: the holder's journal and lock only
        # (the holder begins its journal on its own time, once it holds the lock)
        soon(lambda: os.path.isdir(os.path.join("out", ".varnokel-md-update")))
        assert set(contents("out")) == set(before) | {".varnokel-md-update", _lock.LOCK_FILE}
        feed()
        fd = None
        assert holder.wait(120) == 0, holder.stderr.read()
        # the one that waited then takes up the holder's record: r3 taken out again
        assert waiting.wait(120) == 0, waiting.stderr.read()
    finally:
        if fd is not None:
            os.close(fd)
        for p in [holder] + ([waiting] if "waiting" in locals() else []):
            if p.poll() is None:
                p.kill()
            p.wait()
            p.stderr.close()
    assert_complete(grown / "out", ("r1", "r2"))


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_two_merges_of_one_folder_in_one_process(grown):
    # Locks of fcntl belong to the process: a second merge of the folder on another thread is
    # refused all the same, and does not drop the first one's lock by closing the lock file.
    feed, fd = fifo_traj(grown)
    box = {}

    def first():
        try:
            box["report"] = varnokel_md.merge(["r1", "r2", "r3"], "out", update=True, **OPTIONS)
        except BaseException as e:  # noqa: B036
            box["error"] = e
    t = threading.Thread(target=first)
    t.start()
    try:
        held_by("out", os.getpid())
        for wait in (False, 0.2):
            with pytest.raises(varnokel_md.FolderLockedError) as e:
                varnokel_md.merge(["r1", "r2", "r3"], "out", update=True, wait=wait, **OPTIONS)
            assert e.value.pid == os.getpid() and e.value.folder == "out"
            assert str(e.value).startswith("out/ is being merged by another merge of this process (pid %d, since "
                                           % os.getpid())
        # the first merge still holds the folder against another process
        other = run(merge_args("out", ("r1", "r2", "r3"), "--update"), capture_output=True)
        assert other.returncode == BUSY_STATUS, other.stderr
        feed()
        fd = None
        t.join(120)
    finally:
        if fd is not None:
            os.close(fd)
            t.join(120)
    assert not t.is_alive(), "the first merge did not end once its pipe was fed"
    assert "error" not in box, box.get("error")
    unfifo(grown)
    assert_complete(grown / "out", ("r1", "r2", "r3"))


# --- SIGTERM, SIGHUP and SIGKILL ------------------------------------------------------------------

def small(cwd, steps=2000, merged=False):
    """r1 and r2 merged into out, then r2 grown to `steps` steps: a merge of little data, which
    the tests below hold partway on a named pipe. With `merged`, the runs only written again."""
    write_run(cwd / "r1", range(0, 101))
    if not merged:
        write_run(cwd / "r2", range(100, 151))
        varnokel_md.merge(["r1", "r2"], "out", **OPTIONS)
    write_run(cwd / "r2", range(100, 100 + steps))


def staged(folder):
    """The sizes of the files in the staging folder of a full merge into folder (None: none)."""
    found = [n for n in os.listdir(str(folder)) if n.startswith(".varnokel-md-") and n[13:14].isdigit()]
    if not found:
        return None
    where = pathlib.Path(folder) / found[0]
    return {p.name: p.stat().st_size for p in where.iterdir()}


def staged_text(folder, name):
    found = [n for n in os.listdir(str(folder)) if n.startswith(".varnokel-md-") and n[13:14].isdigit()]
    return (pathlib.Path(folder) / found[0] / name).read_bytes()


class Held:
    """An input of a run made a named pipe that the test feeds: a merge started on it is held,
    once it has read `part` of the input's bytes, waiting for more."""

    def __init__(self, path, part):
        self.path = pathlib.Path(path)
        data = self.path.read_bytes()
        self.part = data[:int(len(data) * part)]
        self.path.unlink()
        os.mkfifo(str(self.path))
        self.fd = None

    def hold(self, child):
        """Once the child reads the pipe, feeds it the part and waits until the child has read
        all of it: the child is then waiting for the rest, mid-way."""
        self.fd = open_writer(self.path, child)
        os.set_blocking(self.fd, True)
        if self.part:
            os.write(self.fd, self.part)
        wait_drained(self.fd, child)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        os.unlink(str(self.path))


# Points of a merge at which the signal comes, each held there by a pipe: (run file made the
# pipe, the part of it read first). The main output is merged first, and the per-step files wait
# for it: a pipe as the first main output holds a full merge before any output is written, and
# an update before its journal (as it reads where the run starts); a trajectory fed half-way
# holds a merge mid-way through its outputs (an update's written in place).
POINTS = {
    "before the first output is written": ("varnokel.out", 0.0),
    "mid-way through the outputs": ("traj.xyz", 0.5),
}
# (mode, point): a full merge into a new folder or over an earlier one (--force) before its
# first output and mid-way; an update before and during its in-place writes.
SIGNAL_CASES = [("into a new folder", p) for p in POINTS] + [("--force", p) for p in POINTS] + [
    ("--update", "before the first output is written"), ("--update", "mid-way through the outputs")]


def held_merge(cwd, mode, point):
    """A merge in mode started and held at point; (child, Held, what the folder held before)."""
    name, part = POINTS[point]
    small(cwd)
    if mode == "into a new folder":
        os.rename("out", "earlier")
    # the update keeps r1 and reads r2 again: r2 is the one held; a full merge reads r1 first
    held = Held(cwd / ("r2" if mode == "--update" or name != "varnokel.out" else "r1") / name, part)
    before = contents("out") if mode != "into a new folder" else None
    child = subprocess.Popen(merge_args("out", ("r1", "r2"), *([] if mode.startswith("into") else [mode])),
                             stderr=subprocess.PIPE)
    held.hold(child)
    return child, held, before


def soon(done, timeout=60.0):
    """Waits until done() holds, at most timeout seconds: what a merge's threads that are not
    held write on their own time (the assertion that follows says what was missing)."""
    end = time.monotonic() + timeout
    while not done() and time.monotonic() < end:
        time.sleep(0.01)


def assert_at(folder, mode, point, before):
    """The merge is held at the point named. A full merge has made its staging folder, and
    written no output yet, or the main output and the table (the one held still being read).
    An update is held before its journal (reading where the run's main output starts) with the
    folder as it was, or has begun its journal and its in-place writes."""
    first = point == "before the first output is written"
    if mode == "--update":
        def changed():
            return [n for n in OUTPUTS if os.path.getsize(os.path.join(folder, n)) != len(before[n][0])]
        if not first:
            soon(changed)  # the main output's merge, not held, writes on beside the held one
        journal = os.path.isdir(os.path.join(folder, ".varnokel-md-update"))
        assert (journal, bool(changed())) == (not first, not first), changed()
        if first:
            assert contents(folder).keys() == before.keys() | {_lock.LOCK_FILE}
        return

    def written_now():
        sizes = staged(folder)
        assert sizes is not None
        return {n for n, size in sizes.items() if size}, sizes
    if not first:
        soon(lambda: {"varnokel.out", "md_table.dat"} <= written_now()[0])
    written, sizes = written_now()
    if first:
        # no step merged yet: the table may hold its header line, or part of it, which a build
        # with small output buffers (the sanitizers') writes out as soon as the table is opened
        assert written <= {"md_table.dat"}, sizes
        if written:
            header = staged_text(folder, "md_table.dat")
            assert header.startswith(b"#") and b"\n" not in header[:-1], header
    else:
        assert {"varnokel.out", "md_table.dat"} <= written, sizes


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
@pytest.mark.parametrize("mode, point", SIGNAL_CASES)
def test_an_ending_signal_leaves_the_folder_as_it_was(cwd, sig, mode, point):
    child, held, before = held_merge(cwd, mode, point)
    try:
        assert_at("out", mode, point, before)
        child.send_signal(sig)
        _, err = child.communicate(timeout=60)
    finally:
        reap(child, held.fd)
        held.fd = None
        held.close()
    assert child.returncode == 128 + sig, err
    name = signal.Signals(sig).name
    assert err.decode().splitlines()[-1] == "varnokel-md: interrupted by %s: nothing in out was changed" % name
    if before is None:
        assert not os.path.lexists("out")
        return
    assert contents("out") == before
    small(cwd, merged=True)  # the pipe a file again, and the folder merged on from it
    done = run(merge_args("out", ("r1", "r2"), "--update"), capture_output=True)
    assert done.returncode == 0, done.stderr
    assert_complete(cwd / "out")


SCRIPT = """
import sys
import varnokel_md
varnokel_md.merge(["r1", "r2"], "out", update=True, **%r)
print("the script went on")
""" % (OPTIONS,)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
@pytest.mark.parametrize("point", ["before the first output is written", "mid-way through the outputs"])
def test_sigterm_in_a_script_cleans_up_then_ends_the_process(cwd, point):
    # merge() takes SIGTERM over only while it runs, and then ends the process by it, as the
    # default action would have, once the folder is as it was
    child, held, before = None, None, None
    small(cwd)
    held = Held(cwd / "r2" / POINTS[point][0], POINTS[point][1])
    before = contents("out")
    child = subprocess.Popen([sys.executable, "-c", SCRIPT], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        held.hold(child)
        assert_at("out", "--update", point, before)
        child.send_signal(signal.SIGTERM)
        out, err = child.communicate(timeout=60)
    finally:
        reap(child, held.fd)
        held.fd = None
        held.close()
    assert child.returncode == -signal.SIGTERM, err
    assert out == b""
    assert contents("out") == before


# The signal comes as the files are renamed into place: held back there, it is acted on once the
# merge is done. (signal, how merge is called, mode): what the process then does.
LATE = """
import os, signal, sys
import varnokel_md
from varnokel_md import _outdir, _update, cli
sig, how, mode = getattr(signal, sys.argv[1]), sys.argv[2], sys.argv[3]
real = _outdir.commit_point

def commit_point():
    real()
    os.kill(os.getpid(), sig)

_outdir.commit_point = _update.commit_point = commit_point
if how == "command line":
    status = cli.main(["merge", "r1", "r2", "r3", "-o", "out", *%r, mode])
    print("status", status)
    sys.exit(status)
got = []
if how == "own handler":
    signal.signal(sig, lambda signum, frame: got.append(signum))
varnokel_md.merge(["r1", "r2", "r3"], "out", **{mode[2:]: True}, **%r)
print("the script went on", got)
""" % (FLAGS, OPTIONS)


@pytest.mark.parametrize("sig, how, mode, status, said", [
    # the API: the default action ends the process, the merge done; Ctrl-C comes too late
    (signal.SIGTERM, "merge()", "--update", -signal.SIGTERM, ""),
    (signal.SIGHUP, "merge()", "--force", -signal.SIGHUP, ""),
    (signal.SIGINT, "merge()", "--update", 0, "the script went on []\n"),
    # a program's own handler gets the signal once the merge is done
    (signal.SIGTERM, "own handler", "--force", 0, "the script went on [%d]\n" % signal.SIGTERM),
    # the command line: ended by the signal, saying that the folder was merged; Ctrl-C too late
    (signal.SIGTERM, "command line", "--update", 128 + signal.SIGTERM, "status 143\n"),
    (signal.SIGHUP, "command line", "--force", 128 + signal.SIGHUP, "status 129\n"),
    (signal.SIGINT, "command line", "--force", 0, "status 0\n"),
], ids=["SIGTERM merge()", "SIGHUP merge()", "SIGINT merge()", "SIGTERM own handler", "SIGTERM command line",
        "SIGHUP command line", "SIGINT command line"])
def test_a_signal_while_the_files_are_put_in_place(cwd, sig, how, mode, status, said):
    small(cwd, 51)
    write_run(cwd / "r3", range(150, 171))
    child = run([sys.executable, "-c", LATE, signal.Signals(sig).name, how, mode], capture_output=True)
    assert child.returncode == status, child.stderr
    assert child.stdout.decode() == said
    if how == "command line" and status:
        assert child.stderr.decode().splitlines()[-1] == (
            "varnokel-md: interrupted by %s after out was merged" % signal.Signals(sig).name)
    assert_complete(cwd / "out", ("r1", "r2", "r3"))


# Between the lock taken and the merge holding it, Ctrl-C (or SIGTERM, SIGHUP) raised: just after
# fcntl takes the lock, as the holder writes its name into the lock file, as the lock is handed
# to the merge.
def _after(module, name, n=1):
    real = getattr(module, name)
    calls = []

    def patched(*args, **kwargs):
        got = real(*args, **kwargs)
        calls.append(1)
        if len(calls) == n:
            raise KeyboardInterrupt
        return got
    return real, patched


LOCK_POINTS = {
    "lock taken": lambda: (_lock.fcntl, "lockf"),
    "holder written": lambda: (_lock.os, "pwrite"),
    "lock handed over": lambda: (_lock, "acquire"),
}


def lock_files_open():
    """The lock files that this process has open."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            found.append(os.readlink("/proc/self/fd/" + fd))
        except OSError:
            pass
    return [f for f in found if f.endswith(_lock.LOCK_FILE)]


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
@pytest.mark.parametrize("point", sorted(LOCK_POINTS))
@pytest.mark.parametrize("folder", ["out", "new/folder"], ids=["a folder that exists", "a folder the merge makes"])
def test_an_interruption_as_the_lock_is_taken_lets_it_go(cwd, monkeypatch, point, folder):
    small(cwd, 51)
    write_run(cwd / "r3", range(150, 171))
    before = contents("out")
    module, name = LOCK_POINTS[point]()
    with monkeypatch.context() as patched:
        patched.setattr(module, name, _after(module, name)[1])
        with pytest.raises(KeyboardInterrupt):
            varnokel_md.merge(["r1", "r2", "r3"], folder, update=folder == "out", **OPTIONS)
    assert lock_files_open() == []
    if folder == "out":
        assert contents("out") == before
    else:
        assert not os.path.lexists("new")
    # neither this process nor another is kept out
    done = run(merge_args(folder, ("r1", "r2", "r3"), *(["--update"] if folder == "out" else [])),
               capture_output=True)
    assert done.returncode == 0, done.stderr
    assert_complete(cwd / folder, ("r1", "r2", "r3"))
    varnokel_md.merge(["r1", "r2", "r3"], folder, update=True, **OPTIONS)


def catches_sigterm(pid, timeout=60):
    """Waits until process pid has its handler of SIGTERM (the mask of caught signals in
    /proc/PID/status)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with open("/proc/%d/status" % pid) as f:
            caught = [int(line.split()[1], 16) for line in f if line.startswith("SigCgt:")]
        if caught and caught[0] >> (signal.SIGTERM - 1) & 1:
            return
        time.sleep(0.02)
    raise AssertionError("pid %d never caught SIGTERM" % pid)


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_an_ending_signal_while_waiting_for_the_lock(grown):
    feed, fd = fifo_traj(grown)
    holder = subprocess.Popen(merge_args("out", ("r1", "r2", "r3"), "--update"))
    try:
        held_by("out", holder.pid)
        waiting = subprocess.Popen(merge_args("out", ("r1", "r2", "r3"), "--update", "--wait"),
                                   stderr=subprocess.PIPE)
        catches_sigterm(waiting.pid)
        wait_idle(waiting)  # in its wait for the lock
        waiting.send_signal(signal.SIGTERM)
        _, err = waiting.communicate(timeout=60)
        assert waiting.returncode == 128 + signal.SIGTERM
        assert err.decode().splitlines()[-1] == "varnokel-md: interrupted by SIGTERM: nothing in out was changed"
        feed()
        fd = None
        assert holder.wait(120) == 0
    finally:
        if fd is not None:
            os.close(fd)
        if holder.poll() is None:
            holder.kill()
        holder.wait()


# --- the campaign ---------------------------------------------------------------------------------

def study(cwd, steps):
    for sim in ("T1", "T2"):
        write_run(cwd / "study" / sim / "run1", range(0, 101))
        write_run(cwd / "study" / sim / "run2", range(100, 100 + steps))


def assert_study_complete(cwd):
    for sim in ("T1", "T2"):
        runs = ["study/%s/run1" % sim, "study/%s/run2" % sim]
        assert_only_merged("merged/" + sim)
        assert outputs("merged/" + sim) == reference(runs)


def campaign_args(*extra):
    return command() + ["campaign", "study/T1", "study/T2", "-o", "merged", *FLAGS[:-1], "--jobs", "2", *extra]


@pytest.mark.parametrize("seed", TRIALS)
def test_two_campaign_updates_at_once(cwd, seed):
    study(cwd, 151)
    assert run(campaign_args("-q"), capture_output=True).returncode == 0
    study(cwd, STEPS)
    a = subprocess.Popen(campaign_args("--update", "--json"), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(random.Random(seed).uniform(0, 0.1))
    b = subprocess.Popen(campaign_args("--update", "--json"), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    for p in (a, b):
        out, err = p.communicate(timeout=120)
        result = json.loads(out)
        failed = [s for s in result["simulations"] if "error" in s]
        assert p.returncode == (BUSY_STATUS if failed else 0), err
        for s in failed:
            assert s["busy"] is True
            assert busy_line("merged/" + s["name"]).match("varnokel-md: error: " + s["error"]), s["error"]
    assert_study_complete(cwd)
    done = run(campaign_args("--update", "--json"), capture_output=True)
    assert done.returncode == 0


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
@pytest.mark.parametrize("held_sims", [("T2",), ("T1", "T2")], ids=["one done, one mid-way", "both mid-way"])
def test_sigterm_ends_every_merge_of_a_campaign(cwd, held_sims):
    study(cwd, 2000)
    helds = [Held(cwd / "study" / sim / "run2" / "traj.xyz", 0.5) for sim in held_sims]
    child = subprocess.Popen(campaign_args(), stderr=subprocess.PIPE)  # a line per simulation merged
    try:
        for h in helds:
            h.hold(child)
        if held_sims == ("T2",):
            while True:
                line = child.stderr.readline().decode()
                assert line, "the campaign ended early"
                if line.startswith("merged "):
                    assert line == "merged T1 (1 of 2)\n"
                    break
        for sim in held_sims:
            def main_output_begun(where="merged/" + sim):
                sizes = staged(where)
                return sizes is not None and sizes.get("varnokel.out", 0) > 0
            soon(main_output_begun)  # the main output's merge, not held, writes on its own time
            assert main_output_begun(), staged("merged/" + sim)
        child.send_signal(signal.SIGTERM)
        _, err = child.communicate(timeout=60)
    finally:
        for h in helds:
            reap(child, h.fd)
            h.fd = None
            h.close()
    assert child.returncode == 128 + signal.SIGTERM, err
    assert err.decode().splitlines()[-1] == ("varnokel-md: interrupted by SIGTERM: each simulation's folder "
                                             "in merged is complete or as it was")
    for sim in ("T1", "T2"):
        folder = cwd / "merged" / sim
        if sim in held_sims:
            assert not os.path.lexists(str(folder))
        else:  # that simulation was done before the signal came
            assert_only_merged(folder)
            assert outputs(folder) == reference(["study/%s/run1" % sim, "study/%s/run2" % sim])


# --- names in errors, file systems without locks --------------------------------------------------

def _file_size_limit(limit):
    def set_limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return set_limit


@pytest.mark.skipif(not hasattr(resource, "RLIMIT_FSIZE"), reason="needs a file size limit")
@pytest.mark.parametrize("earlier", [False, True], ids=["new folder", "over an earlier merge"])
def test_a_write_that_fails_names_the_output_as_the_user_named_it(grown, earlier):
    # a file size limit fails the write as a full disk does, at a size the trajectory reaches
    # (the sanitizer build's runs are smaller)
    os.rename("out", "m" if earlier else "earlier")
    before = contents("m") if earlier else None
    done = run(merge_args("m", ("r1", "r2"), "--force"), capture_output=True,
                          preexec_fn=_file_size_limit((1 << 14) if os.environ.get("MD_SANITIZE") == "1" else (1 << 20)))
    err = done.stderr.decode()
    assert done.returncode == 1, err
    assert re.fullmatch(r"varnokel-md: error: m/(%s): File too large\n" % "|".join(map(re.escape, OUTPUTS)), err)
    if earlier:
        assert contents("m") == before
    else:
        assert not os.path.lexists("m")


def test_a_file_system_that_refuses_locks(grown, monkeypatch):
    def refuse(fd, how):
        raise OSError(errno.ENOLCK, os.strerror(errno.ENOLCK))
    write_run(grown / "r3", R3)
    before = contents("out")
    with monkeypatch.context() as patched:
        patched.setattr(_lock.fcntl, "lockf", refuse)
        with pytest.raises(varnokel_md.LocksRefusedError, match=r"\Aout/: the file system refuses locks \(No "
                           r"locks available\): --no-lock merges without one, if nothing else merges into this "
                           r"folder\Z"):
            varnokel_md.merge(["r1", "r2", "r3"], "out", update=True, **OPTIONS)
        assert contents("out") == before
        with pytest.raises(varnokel_md.LocksRefusedError):
            varnokel_md.merge(["r1"], "new/folder", **OPTIONS)
        assert not os.path.lexists("new")
        varnokel_md.merge(["r1", "r2", "r3"], "out", update=True, lock=False, **OPTIONS)
    assert_complete(grown / "out", ("r1", "r2", "r3"))


@pytest.mark.parametrize("wait", [-1, "10", float("nan")])
def test_wait_takes_seconds(cwd, wait):
    write_run(cwd / "r1", range(0, 11))
    with pytest.raises(ValueError, match="wait must be True, False or a number of seconds"):
        varnokel_md.merge(["r1"], "out", wait=wait)
    assert not os.path.lexists("out")


def test_wait_on_the_command_line_takes_seconds(cwd):
    done = run(command() + ["merge", "r1", "-o", "out", "--wait", "soon"], capture_output=True)
    assert done.returncode == 2
    assert "--wait takes a number of seconds, not 'soon'" in done.stderr.decode()


@pytest.mark.parametrize("then", ["--update", "--force"])
def test_what_a_killed_merge_left_does_not_hold_the_folder(grown, then):
    # a stale lock file, staging folder and half-written record of a merge killed long ago do
    # not hold the folder, and none of them is left in it
    (grown / "out" / _lock.LOCK_FILE).write_text('{"pid": 1, "host": "x", "since": 0}\n')
    stale = grown / "out" / ".varnokel-md-99999-0123abcd"
    stale.mkdir()
    (stale / "traj.xyz").write_text(traj_frame(1, "r9") * 1000)
    (grown / "out" / (RECORD + ".tmp")).write_text('{"version": "0.1", "runs": [')
    done = run(merge_args("out", ("r1", "r2"), then), capture_output=True)
    assert done.returncode == 0, done.stderr
    assert_complete(grown / "out")
