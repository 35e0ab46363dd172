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
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

import pytest
from mdruns import traj_frame, write_run

import varnokel_md
from varnokel_md import _lock

RECORD = "varnokel_md_record.json"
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


def assert_complete(folder, runs=("r1", "r2")):
    """The folder is a full merge of the runs, nothing else in it, and a further update finds
    nothing to do (it writes nothing)."""
    assert sorted(os.listdir(str(folder))) == sorted(OUTPUTS + [RECORD])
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
    ended = [(p.wait(60), p.stderr.read().decode()) for p in (a, b)]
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


def held_by(folder, pid, timeout=30):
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
        time.sleep(0.3)
        assert waiting.poll() is None
        # nothing of the refused merges reached the folder: the holder's journal and lock only
        assert set(contents("out")) == set(before) | {".varnokel-md-update", _lock.LOCK_FILE}
        feed()
        fd = None
        assert holder.wait(60) == 0, holder.stderr.read()
        # the one that waited then takes up the holder's record: r3 taken out again
        assert waiting.wait(60) == 0, waiting.stderr.read()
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
        t.join(60)
    finally:
        if fd is not None:
            os.close(fd)
            t.join(60)
    assert "error" not in box, box.get("error")
    unfifo(grown)
    assert_complete(grown / "out", ("r1", "r2", "r3"))


# --- SIGTERM, SIGHUP and SIGKILL ------------------------------------------------------------------

@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
@pytest.mark.parametrize("mode", ["into a new folder", "--force", "--update"])
@pytest.mark.parametrize("seed", TRIALS)
def test_an_ending_signal_leaves_the_folder_as_it_was(grown, sig, mode, seed):
    if mode == "into a new folder":
        os.rename("out", "earlier")
    before = contents("out") if mode != "into a new folder" else None
    child = subprocess.Popen(merge_args("out", ("r1", "r2"), *([] if mode.startswith("into") else [mode])),
                             stderr=subprocess.PIPE)
    time.sleep(random.Random(seed).uniform(0.15, 0.5))
    child.send_signal(sig)
    _, err = child.communicate(timeout=60)
    last = err.decode().splitlines()[-1:]
    # 128 + the signal's number; or killed by it before the handlers were set up, or once the
    # command was done (the default action then ends it); or 0, the signal too late
    assert child.returncode in (0, 128 + sig, -sig), err
    name = signal.Signals(sig).name
    if child.returncode == 0 or last == ["varnokel-md: interrupted by %s after out was merged" % name]:
        assert_complete(grown / "out")
        return
    if child.returncode == 128 + sig:
        assert last == ["varnokel-md: interrupted by %s: nothing in out was changed" % name]
    elif os.path.isfile("out/" + RECORD) and outputs("out") == reference():
        assert_complete(grown / "out")  # killed once the command was done
        return
    if before is None:
        assert not os.path.lexists("out")
    else:
        assert contents("out") == before
        done = run(merge_args("out", ("r1", "r2"), "--update"), capture_output=True)
        assert done.returncode == 0, done.stderr
        assert_complete(grown / "out")


@pytest.mark.parametrize("seed", TRIALS)
def test_sigterm_in_a_script_cleans_up_then_ends_the_process(grown, seed):
    # merge() takes SIGTERM over only while it runs, and then ends the process by it, as the
    # default action would have, once the folder is as it was
    before = contents("out")
    script = "import varnokel_md; varnokel_md.merge(['r1', 'r2'], 'out', update=True, **%r)" % (OPTIONS,)
    child = subprocess.Popen([sys.executable, "-c", script])
    time.sleep(random.Random(seed).uniform(0.2, 0.5))
    child.send_signal(signal.SIGTERM)
    assert child.wait(60) in (0, -signal.SIGTERM)
    if child.returncode == 0:
        assert_complete(grown / "out")
    elif os.path.isfile("out/" + RECORD) and outputs("out") == reference():
        assert_complete(grown / "out")  # the merge was done: the default action then ended it
    else:
        assert contents("out") == before


def catches_sigterm(pid, timeout=30):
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
        time.sleep(0.3)
        waiting.send_signal(signal.SIGTERM)
        _, err = waiting.communicate(timeout=30)
        assert waiting.returncode == 128 + signal.SIGTERM
        assert err.decode().splitlines()[-1] == "varnokel-md: interrupted by SIGTERM: nothing in out was changed"
        feed()
        fd = None
        assert holder.wait(60) == 0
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
        assert sorted(os.listdir("merged/" + sim)) == sorted(OUTPUTS + [RECORD])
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


@pytest.mark.parametrize("seed", TRIALS)
def test_sigterm_ends_every_merge_of_a_campaign(cwd, seed):
    study(cwd, STEPS)
    child = subprocess.Popen(campaign_args("-q"), stderr=subprocess.PIPE)
    time.sleep(random.Random(seed).uniform(0.2, 0.5))
    child.send_signal(signal.SIGTERM)
    _, err = child.communicate(timeout=60)
    if child.returncode == 0:
        assert_study_complete(cwd)
        return
    assert child.returncode in (128 + signal.SIGTERM, -signal.SIGTERM), err
    if child.returncode > 0:
        assert err.decode().splitlines()[-1] == ("varnokel-md: interrupted by SIGTERM: each simulation's folder "
                                                 "in merged is complete or as it was")
    for sim in ("T1", "T2"):
        folder = cwd / "merged" / sim
        if folder.exists():  # that simulation was done before the signal came
            assert sorted(os.listdir(str(folder))) == sorted(OUTPUTS + [RECORD])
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
