"""Progress and warnings on a text stream while the engine merges.

On a terminal (or in a notebook) one tqdm bar counts the input bytes read out of the total, with
the rate, the time left and the files in work; elsewhere every file gets a plain line per run."""
from __future__ import annotations

import os
import shutil
import stat
from dataclasses import dataclass, field
from typing import Any, Sequence, TextIO

from . import _engine


@dataclass
class Task:
    """One file kind in work: its engine counter, and the paths it reads, run by run."""

    action: str  # "merging"
    name: str  # the file name asked for, varnokel.out say
    paths: Sequence[str]  # the path shown for each run
    counter: _engine.Counter = field(default_factory=_engine.Counter)
    first: int = 0  # runs before it are not read (an update)
    done: bool = False
    shown_runs: int = 0  # runs announced by a plain line

    def mark_done(self, _: object = None) -> None:
        self.done = True


def input_bytes(paths: Sequence[str]) -> int | None:
    """The bytes to read from paths: None when one of them is not a regular file (a pipe, say),
    whose size cannot be known; a missing file reads as empty."""
    total = 0
    for p in paths:
        try:
            st = os.stat(p)
        except OSError:
            continue
        if not stat.S_ISREG(st.st_mode):
            return None
        total += st.st_size
    return total


def bar_width(stream: TextIO) -> dict[str, Any]:
    """tqdm's width arguments for a bar on stream."""
    # A terminal that tells no width (a pty nobody sized) would get a bar of no width.
    try:
        cols = os.get_terminal_size(stream.fileno()).columns
    except (AttributeError, OSError, ValueError):
        cols = 0
    if cols > 0:
        return {"dynamic_ncols": True}
    fallback = shutil.get_terminal_size()
    return {"ncols": fallback.columns, "nrows": fallback.lines}


def is_terminal(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


class Progress:
    """Writes progress and warnings to `stream`. `bar` None: a bar when the stream is a
    terminal, plain lines otherwise."""

    def __init__(self, stream: TextIO, prog: str, bar: bool | None = None) -> None:
        self._stream = stream
        self._prog = prog
        self._use_bar = is_terminal(stream) if bar is None else bar
        self._bar: Any = None  # the tqdm bar while tasks run
        self._tasks: list[Task] = []
        self._reported = 0

    def start(self, tasks: Sequence[Task], total: int | None) -> None:
        self._tasks = list(tasks)
        self._reported = 0
        if self._use_bar:
            from tqdm.auto import tqdm

            self._bar = tqdm(total=total, unit="B", unit_scale=True, unit_divisor=1024, file=self._stream,
                             leave=True, desc="merging", mininterval=0.2, **bar_width(self._stream))

    def update(self) -> None:
        """Shows what the tasks have done so far; called every tenth of a second or so."""
        if self._bar is not None:
            done = sum(t.counter.value for t in self._tasks)
            if done > self._reported:
                self._bar.update(done - self._reported)
                self._reported = done
            working = [t.name for t in self._tasks if not t.done and t.counter.runs > 0]
            desc = ", ".join(dict.fromkeys(working)) or "merging"
            if desc != self._bar.desc:
                self._bar.set_description_str(desc, refresh=False)
            return
        for t in self._tasks:
            while t.shown_runs < min(t.counter.runs, len(t.paths) - t.first):
                t.shown_runs += 1
                i = t.first + t.shown_runs
                self._line(f"{t.action} {t.name}: run {i} of {len(t.paths)} ({t.paths[i - 1]})")

    def finish(self) -> None:
        self.update()
        self.end_line()

    def _line(self, text: str) -> None:
        self._stream.write(text + "\n")
        self._stream.flush()

    def end_line(self) -> None:
        """Closes the bar (before an error, after Ctrl-C, at the end)."""
        if self._bar is not None:
            self._bar.close()
            self._bar = None

    def warn(self, message: str) -> None:
        if self._bar is not None:
            self._bar.write(f"{self._prog}: warning: {message}", file=self._stream)
            return
        self._line(f"{self._prog}: warning: {message}")
