"""A folder whose files change all at once or not at all.

The outputs are written under temporary names in a hidden folder inside OUT_DIR and renamed
into place only when every one is complete, so an error or Ctrl-C leaves OUT_DIR as it was: the
hidden folder goes, an OUT_DIR made for the merge goes again, and the files of an earlier merge
stay. A rename within one file system is atomic, and Ctrl-C is held back while the renames run."""
from __future__ import annotations

import os
import shutil
import signal
import threading
from typing import Sequence

STAGING_PREFIX = ".varnokel-md-"


def _made_dirs(path: str) -> list[str]:
    """The folders that os.makedirs(path) would make, innermost first."""
    made = []
    while path and not os.path.lexists(path):
        made.append(path)
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    return made


class Staging:
    """The temporary paths of `finals` (paths in one folder), and their renaming into place."""

    def __init__(self, out_dir: str, finals: Sequence[str]) -> None:
        self.out_dir = out_dir
        self._made = _made_dirs(os.path.abspath(out_dir))
        os.makedirs(out_dir, exist_ok=True)
        try:
            self.folder = _new_folder(out_dir)
        except BaseException:
            self._remove_made()
            raise
        self.paths = {final: os.path.join(self.folder, os.path.basename(final)) for final in finals}

    def commit(self) -> None:
        """Renames every output into place, with Ctrl-C held back until all are there."""
        with _sigint_held():
            for final, temp in self.paths.items():
                os.replace(temp, final)
            os.rmdir(self.folder)
            _fsync_dir(self.out_dir)

    def abort(self) -> None:
        shutil.rmtree(self.folder, ignore_errors=True)
        self._remove_made()

    def _remove_made(self) -> None:
        for d in self._made:
            try:
                os.rmdir(d)
            except OSError:
                break


def _new_folder(parent: str) -> str:
    """A new hidden folder in parent, readable by its owner only while it is filled."""
    for _ in range(100):
        path = os.path.join(parent, "%s%d-%s" % (STAGING_PREFIX, os.getpid(), os.urandom(4).hex()))
        try:
            os.mkdir(path, 0o700)
            return path
        except FileExistsError:
            continue
    raise FileExistsError(f"no new folder could be made in {parent}")


def _fsync_dir(path: str) -> None:
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


class _sigint_held:
    """Blocks SIGINT on the main thread for the length of the block; one that came meanwhile is
    delivered after it."""

    def __enter__(self) -> None:
        self._held = threading.current_thread() is threading.main_thread()
        if self._held:
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})

    def __exit__(self, *exc: object) -> None:
        if self._held:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})

