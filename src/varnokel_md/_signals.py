"""SIGTERM and SIGHUP end a merge as Ctrl-C does.

A batch system sends SIGTERM at a job's time limit (then SIGKILL after a grace period),
`timeout` and `kill` send it, and a closed terminal sends SIGHUP. Left to their default, they
end the process where it stands: a staging folder of partial outputs, an update's outputs cut
back under the old record. Here they raise `Terminated`, a KeyboardInterrupt, on the main
thread, so that every path that cleans up after Ctrl-C cleans up after them. A signal that is
ignored when the block begins (nohup) stays ignored; a second one while the first is being
handled is dropped, so that the clean-up runs to its end.

One that comes while a merge puts its files in place is held back until the merge is done
(`_outdir.held_to_end`), and is then acted on here as the block ends: the merge is done, and the
process ends as the signal asks."""
from __future__ import annotations

import os
import signal
import threading
from types import FrameType
from typing import Any, Callable, Union

from ._outdir import late_mark, take_late

ENDING = tuple(s for s in (getattr(signal, "SIGTERM", None), getattr(signal, "SIGHUP", None)) if s is not None)

_Handler = Union[Callable[[int, Any], Any], int, signal.Handlers, None]


class Terminated(KeyboardInterrupt):
    """The process got SIGTERM or SIGHUP (`signum`): the merge stops as after Ctrl-C."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class ending_signals:
    """For the length of the block (on the main thread only), SIGTERM and SIGHUP raise
    Terminated. With `only_default`, only a signal at its default action is taken over, and
    a Terminated that leaves the block then ends the process by its signal, as the default
    would have, once the merge has cleaned up (the keyword API); without, every signal not
    ignored is taken over and Terminated passes on (the command line, which exits with
    128 + the signal's number).

    A signal held back while the files were put in place and dropped then (`take_late`) is
    acted on as the block ends, once the merge is done: with `only_default`, sent again to the
    process, so that the default action ends it or the program's own handler gets it; without,
    Terminated raised, if the block ends without an exception (which already ends the command)."""

    def __init__(self, only_default: bool = False) -> None:
        self._only_default = only_default
        self._saved: dict[int, _Handler] = {}
        self._raised = False
        self._mark = 0
        self._main = False

    def _handler(self, signum: int, frame: FrameType | None) -> None:
        if self._raised:
            return
        self._raised = True
        raise Terminated(signum)

    def __enter__(self) -> ending_signals:
        self._main = threading.current_thread() is threading.main_thread()
        if not self._main:
            return self
        self._mark = late_mark()
        for s in ENDING:
            current = signal.getsignal(s)
            if current == signal.SIG_IGN or (self._only_default and current != signal.SIG_DFL):
                continue
            self._saved[s] = current
            signal.signal(s, self._handler)
        return self

    def __exit__(self, kind: object, value: object, tb: object) -> None:
        late = take_late(self._mark) if self._main else []
        for s, handler in self._saved.items():
            signal.signal(s, handler)
        if self._only_default:
            if isinstance(value, Terminated) and value.signum in self._saved:
                os.kill(os.getpid(), value.signum)  # the default action, now that the folder is as it was
            for s in late:
                if signal.getsignal(s) != signal.SIG_IGN:
                    os.kill(os.getpid(), s)  # the default action or the program's handler, the merge done
        elif late and value is None and not self._raised:
            self._raised = True
            raise Terminated(late[0])
