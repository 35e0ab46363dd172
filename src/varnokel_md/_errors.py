"""A failure of the work as the one line the command line prints for it."""
from __future__ import annotations

import errno
import os

from ._results import RunOrderError


def one_line(e: BaseException) -> str:
    """The message of `varnokel-md: error: <message>` for e."""
    if isinstance(e, FileExistsError) and e.filename is not None and e.strerror == os.strerror(errno.EEXIST):
        return f"{os.fsdecode(e.filename)} exists already (--force overwrites it)"
    if isinstance(e, OSError) and e.strerror and e.filename is not None:
        names = [os.fsdecode(n) for n in (e.filename, e.filename2) if n is not None]
        return "{}: {}".format(" -> ".join(names), e.strerror)
    if isinstance(e, RunOrderError):
        return f"{e}; --sort orders the runs by their first step"
    return str(e) or type(e).__name__
