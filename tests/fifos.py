"""Feeding a child process through a FIFO: a writer process that fills one in pieces; or the
test itself, which opens the writing end once the child reads, waits until it has read
everything written and has done with it, and interrupts it while it waits for more.

Every wait here has a deadline long enough for a machine so loaded that a process may stand
still for seconds, and fails saying what did not come."""

import array
import contextlib
import errno
import fcntl
import os
import signal
import subprocess
import sys
import termios
import textwrap
import time


def open_writer(fifo, child, deadline=60.0):
    """Opens the FIFO for writing once the child has opened it for reading."""
    end = time.monotonic() + deadline
    while True:
        try:
            return os.open(str(fifo), os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO:  # no reader yet
                raise
        assert child.poll() is None, "the child ended before opening its input"
        assert time.monotonic() < end, "the child did not open its input"
        time.sleep(0.01)


def pending(fd):
    """How many bytes written to the FIFO (its end fd) have not been read yet."""
    n = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, n)
    return n[0]


def wait_drained(fd, child, deadline=60.0):
    """Waits until the child (a process, or a thread of this one) has read everything written
    to the FIFO. That is all it says: the thread that read the bytes, or others of the child,
    may still be at work on them (`wait_idle`)."""
    end = time.monotonic() + deadline
    while True:
        if pending(fd) == 0:
            return
        alive = child.is_alive() if hasattr(child, "is_alive") else child.poll() is None
        assert alive and time.monotonic() < end, "the child stopped reading"
        time.sleep(0.01)


# The writer is another process, so that it goes on whatever the call does with the interpreter
# lock; it writes its data in pieces, pausing after each, and closes.
WRITER = textwrap.dedent("""
    import os, sys, time
    fifo, src, pause = sys.argv[1], sys.argv[2], float(sys.argv[3])
    cuts = [int(c) for c in sys.argv[4].split(",") if c]
    data = open(src, "rb").read()
    fd = os.open(fifo, os.O_WRONLY)
    for a, b in zip([0] + cuts, cuts + [len(data)]):
        os.write(fd, data[a:b])
        time.sleep(pause)
    os.close(fd)
""")


@contextlib.contextmanager
def fed_fifo(path, data, cuts=None, pause=0.02):
    """A named pipe at path that another process fills with data, cut at the offsets `cuts`
    (default: at every fifth), and then closes."""
    if cuts is None:
        cuts = sorted({len(data) * k // 5 for k in range(1, 5)})
    os.mkfifo(str(path))
    src = str(path) + ".src"
    with open(src, "wb") as f:
        f.write(data)
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(path), src, str(pause), ",".join(map(str, cuts))])
    try:
        yield str(path)
    finally:
        if writer.poll() is None:
            # The call never opened the pipe (or stopped reading): let the writer's open return.
            fd = os.open(str(path), os.O_RDONLY | os.O_NONBLOCK)
            try:
                writer.wait(timeout=60)
            finally:
                os.close(fd)
        assert writer.wait(timeout=60) == 0


def _threads_asleep(pid):
    """Whether every thread of process pid sleeps (state S in /proc/PID/task/TID/stat): none
    runs or waits for a core. None where /proc does not show it."""
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return None
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue  # a thread that just ended
        if state != "S":
            return False
    return True


def wait_idle(child, deadline=60.0, samples=10):
    """Waits until the child has done with everything it has been given: each of its threads
    asleep, waiting for input (or for another thread that waits for input), at `samples`
    looks in a row 20 ms apart. A thread with work to do runs or waits for a core, however
    long the machine makes it wait. Where /proc is missing, waits a fixed 0.3 s instead."""
    end = time.monotonic() + deadline
    asleep = 0
    while asleep < samples:
        assert child.poll() is None, "the child ended instead of waiting for its input"
        now = _threads_asleep(child.pid)
        if now is None:
            time.sleep(0.3)
            return
        asleep = asleep + 1 if now else 0
        assert time.monotonic() < end, "the child never came to wait for its input"
        time.sleep(0.02)


def interrupt_waiting(child, timeout=60):
    """Once the child has done with its input so far and waits for more, sends it SIGINT; its
    (stdout, stderr), once it has ended."""
    wait_idle(child)
    child.send_signal(signal.SIGINT)
    return child.communicate(timeout=timeout)


def reap(child, fd):
    """Kills the child if it still runs, and closes the writing end fd (None: not opened)."""
    if child.poll() is None:
        child.kill()
        child.wait()
    if fd is not None:
        os.close(fd)
