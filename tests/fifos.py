"""Feeding a child process through a FIFO: a writer process that fills one in pieces; or the
test itself, which opens the writing end once the child reads, waits until it has read
everything written, and interrupts it while it waits for more."""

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


def open_writer(fifo, child, deadline=30.0):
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


def wait_drained(fd, child, deadline=20.0):
    """Waits until the child has read everything written to the FIFO."""
    end = time.monotonic() + deadline
    n = array.array("i", [0])
    while True:
        fcntl.ioctl(fd, termios.FIONREAD, n)
        if n[0] == 0:
            return
        assert child.poll() is None and time.monotonic() < end, "the child stopped reading"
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
                writer.wait(timeout=30)
            finally:
                os.close(fd)
        assert writer.wait(timeout=30) == 0


def interrupt_waiting(child, timeout):
    """Once the child has had time to block on its input, sends it SIGINT; its (stdout, stderr)."""
    time.sleep(0.3)
    assert child.poll() is None
    child.send_signal(signal.SIGINT)
    return child.communicate(timeout=timeout)


def reap(child, fd):
    """Kills the child if it still runs, and closes the writing end fd (None: not opened)."""
    if child.poll() is None:
        child.kill()
        child.wait()
    if fd is not None:
        os.close(fd)
