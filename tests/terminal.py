"""A command run with its stderr on a terminal (a pty), for the progress bars."""

import os
import pty
import select
import subprocess


def run_on_terminal(argv, cwd, columns=120):
    """Runs argv with stderr on a fresh pty of `columns` columns; returns (returncode, stdout
    bytes, what the terminal received)."""
    master, slave = pty.openpty()
    child = subprocess.Popen(argv, cwd=str(cwd), stdout=subprocess.PIPE, stderr=slave,
                             env=dict(os.environ, COLUMNS=str(columns)))
    os.close(slave)
    seen = b""
    while True:
        ready, _, _ = select.select([master], [], [], 60)
        assert ready, "no progress"
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the child closed the terminal
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    out, _ = child.communicate(timeout=60)
    return child.returncode, out, seen
