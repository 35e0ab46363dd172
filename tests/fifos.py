"""Feeding a child process through a FIFO: open the writing end once the child reads, and wait
until it has read everything written, so that a signal reaches it while it waits for more."""

import array
import errno
import fcntl
import os
import termios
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
