"""Progress and warnings on a text stream, and the capture of the extension's progress text."""
from __future__ import annotations

import contextlib
import io
import re
import shutil
import sys
from typing import Callable, Iterator, TextIO


class Progress:
    """Writes progress lines and warnings to `stream`.

    On a terminal each file has one line that is rewritten in place as the runs go by and is
    left standing once the file is done; elsewhere every run gets a plain line of its own."""

    def __init__(self, stream: TextIO, prog: str) -> None:
        self._stream = stream
        self._prog = prog
        try:
            self._tty = stream.isatty()
        except (AttributeError, ValueError):
            self._tty = False
        self._open = False  # a line being rewritten in place stands unfinished

    def run(self, action: str, name: str, index: int, total: int, path: str) -> None:
        text = f"{action} {name}: run {index} of {total} ({path})"
        if self._tty:
            # A line wider than the terminal wraps, and the carriage return would then rewrite
            # only its last part.
            width = shutil.get_terminal_size().columns - 1
            self._stream.write("\r" + text[:width] + "\x1b[K")
            self._open = True
        else:
            self._stream.write(text + "\n")
        self._stream.flush()

    def done(self, text: str) -> None:
        """Ends the line of a file on a terminal; a plain log has said it all already."""
        if self._tty:
            self._stream.write("\r" + text + "\x1b[K\n")
            self._stream.flush()
            self._open = False

    def end_line(self) -> None:
        """Ends a line left unfinished (before an error or after Ctrl-C)."""
        if self._open:
            self._stream.write("\n")
            self._stream.flush()
            self._open = False

    def warn(self, message: str) -> None:
        self.end_line()
        self._stream.write(f"{self._prog}: warning: {message}\n")
        self._stream.flush()


_STEP_RANGE = re.compile(r"-?[0-9]+, -?[0-9]+\n\Z")


class _Capture(io.StringIO):
    """Stands in for sys.stdout or sys.stderr during an extension call: each `  Loading <path>`
    that the call writes before it opens a run's file is handed to `on_run`."""

    def __init__(self, on_run: Callable[[int, str], None], other: TextIO | None) -> None:
        super().__init__()
        self._on_run = on_run
        self._other = other
        self._runs = 0
        self.step_range: tuple[int, int] | None = None  # of the run merge_main_output read last

    def write(self, s: str) -> int:
        # merge_main_output writes "  Loading <path>: " and, once the run is read, its first and
        # last step; the per-step merges write "  Loading <path>\n". Each piece comes in one
        # write.
        if s.startswith("  Loading "):
            path = s[len("  Loading "):]
            path = path[:-2] if path.endswith(": ") else path.rstrip("\n")
            self._runs += 1
            self._on_run(self._runs, path)
        elif _STEP_RANGE.match(s):
            first, last = s.split(", ")
            self.step_range = (int(first), int(last))
        elif not s.startswith("Combining */") and self._other is not None:
            # Text of another thread, say, that the call happens to overlap.
            self._other.write(s)
        return len(s)

    @property
    def runs(self) -> int:
        """How many runs the call has begun to read."""
        return self._runs


@contextlib.contextmanager
def captured(stream_name: str, on_run: Callable[[int, str], None]) -> Iterator[_Capture]:
    """Replaces sys.<stream_name> with a capture for the length of an extension call."""
    old: TextIO | None = getattr(sys, stream_name)
    capture = _Capture(on_run, old)
    setattr(sys, stream_name, capture)
    try:
        yield capture
    finally:
        setattr(sys, stream_name, old)
