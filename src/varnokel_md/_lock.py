"""One merge of a folder at a time: an advisory lock per OUT_DIR.

The lock is an fcntl (POSIX) lock on `OUT_DIR/.varnokel-md.lock`, which works on local file
systems and NFSv4 and is released by the kernel when its process dies, however it dies. The
holder writes its pid, host and start time into the file, so that a merge refused names it.
The file exists only while a merge holds it: the holder unlinks it before it lets go, and a
process that gets the lock then checks that the file it locked is still the one at that path,
or starts again; so the folder ends with the merge's files alone, and a folder made for the
merge can be removed again.

A folder that does not exist yet is made here, one mkdir per level, so that of two merges
racing to make it exactly one has made it. The one that made it leaves the marker
`.varnokel-md.made`: the folder was made for a merge that has not completed. Whichever merge
then holds the lock removes the folder on failure while the marker is there, and removes the
marker once its outputs are in place; the maker that did not get the lock leaves the folder
to the holder.

POSIX locks belong to the process, not to the open file, and closing any descriptor of the
file drops them; so merges within one process are kept apart by a table of the folders held
here, consulted before the file is opened."""
from __future__ import annotations

import errno
import fcntl
import json
import os
import socket
import threading
import time
from typing import Any

from ._outdir import sigint_held

LOCK_FILE = ".varnokel-md.lock"
MADE_MARKER = ".varnokel-md.made"
POLL = 0.1  # seconds between two tries while waiting

# errno values with which a file system refuses locks altogether.
_REFUSED = {errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOTSUP, errno.EINVAL, errno.ENOSYS}

_table_lock = threading.Lock()
_held_here: dict[str, tuple[float, str]] = {}  # real path of a folder held in this process -> (since, shown)


def shown_folder(out_dir: str) -> str:
    """The folder as the user named it, with one trailing slash: `merged/`."""
    return out_dir.rstrip(os.sep) + os.sep if out_dir.rstrip(os.sep) else out_dir


class FolderLockedError(OSError):
    """OUT_DIR is being merged by another process (or another merge of this one): `folder` as
    given, the holder's `pid`, `host` and `since` (seconds since the epoch; None where the
    holder had not yet written them), and `waited`, the seconds waited for it (None: not
    waited)."""

    def __init__(self, folder: str, pid: int | None, host: str | None, since: float | None,
                 waited: float | None = None, here: bool = False) -> None:
        self.folder = folder
        self.pid = pid
        self.host = host
        self.since = since
        self.waited = waited
        who = "another merge of this process" if here else "another process"
        details = []
        if pid is not None:
            details.append(f"pid {pid}" + (f" on {host}" if host and host != socket.gethostname() else ""))
        if since is not None:
            details.append("since " + _clock(since))
        held = f"{shown_folder(folder)} is being merged by {who}" + (f" ({', '.join(details)})" if details else "")
        if waited is None:
            text = f"{held}: --wait waits for it"
        else:
            text = f"{held}, still after waiting {waited:g} s"
        super().__init__(errno.EAGAIN, text)
        self.strerror = text

    def __str__(self) -> str:
        return str(self.strerror)

    def __reduce__(self) -> Any:  # across a Dask cluster
        return (FolderLockedError, (self.folder, self.pid, self.host, self.since, self.waited))


class LocksRefusedError(OSError):
    """The file system of OUT_DIR refuses locks; `lock=False` (`--no-lock`) merges without."""

    def __init__(self, folder: str, cause: OSError) -> None:
        text = (f"{shown_folder(folder)}: the file system refuses locks ({cause.strerror}): --no-lock merges "
                "without one, if nothing else merges into this folder")
        super().__init__(cause.errno, text)
        self.folder = folder
        self.strerror = text

    def __str__(self) -> str:
        return str(self.strerror)


def _clock(since: float) -> str:
    local = time.localtime(since)
    if time.strftime("%Y-%m-%d", local) == time.strftime("%Y-%m-%d"):
        return time.strftime("%H:%M:%S", local)
    return time.strftime("%Y-%m-%d %H:%M:%S", local)


def _make_folder(path: str) -> list[str]:
    """Makes path and its missing parents, one mkdir each; returns the folders that this call
    made (not another process racing it), innermost first."""
    missing = []
    p = os.path.abspath(path)
    while not os.path.isdir(p):
        missing.append(p)
        parent = os.path.dirname(p)
        if parent == p:
            break
        p = parent
    made = []
    for d in reversed(missing):
        try:
            os.mkdir(d)
            made.append(d)
        except FileExistsError:
            if not os.path.isdir(d):
                raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), d) from None
    return made[::-1]


def _holder(fd: int) -> dict[str, Any]:
    """What the holder wrote into the lock file; a holder that has only just taken it gets a
    moment to write."""
    for _ in range(5):
        try:
            data = json.loads(os.pread(fd, 4096, 0).decode("utf-8"))
            if isinstance(data, dict):
                return data
        except (OSError, ValueError):
            pass
        time.sleep(0.02)
    return {}


class FolderLock:
    """The lock of one OUT_DIR while a merge holds it (`fd` None under lock=False)."""

    def __init__(self, out_dir: str, real: str, fd: int | None, made: list[str]) -> None:
        self.out_dir = out_dir
        self._real = real
        self._fd = fd
        self._made = made  # the folders this process made for the merge, innermost first

    def release(self, complete: bool) -> None:
        """Lets go of the folder. A merge that completed removes the marker of a folder made
        for it; one that did not removes such a folder again (empty but for what is ours),
        with the parents this process made for it."""
        folder = self.out_dir
        with _table_lock:
            made_for_merge = False
            try:
                made_for_merge = os.path.lexists(os.path.join(folder, MADE_MARKER))
                if made_for_merge:
                    os.unlink(os.path.join(folder, MADE_MARKER))
                if self._fd is not None:
                    os.unlink(os.path.join(folder, LOCK_FILE))
            except OSError:
                pass
            finally:
                # Closed before the folder goes: NFS keeps an unlinked file that is still open
                # as a hidden file in its folder. Once the lock is let go, another merge may
                # put its lock file in; then the folder is not empty and stays, as its.
                if self._fd is not None:
                    os.close(self._fd)
                    self._fd = None
                _held_here.pop(self._real, None)
            if made_for_merge and not complete:
                for d in [folder] + self._made[1:]:
                    try:
                        os.rmdir(d)
                    except OSError:
                        break


def acquire(out_dir: str, *, wait: bool | float = False, enabled: bool = True,
            cancel: threading.Event | None = None, into: list[FolderLock] | None = None) -> FolderLock:
    """Makes out_dir if missing and takes its lock: at once, or raises FolderLockedError
    naming the holder; with `wait` True until it is free, with a number at most that many
    seconds. `enabled` False (lock=False) takes none and keeps no other merge out. Raises
    LocksRefusedError where the file system refuses locks, KeyboardInterrupt when `cancel`
    is set while waiting.

    Each try runs with Ctrl-C, SIGTERM and SIGHUP held back, so that a signal cannot leave a
    lock taken and its file behind; one that came meanwhile is raised once the lock is in
    `into`, whose caller then lets it go (without `into`, this call does)."""
    if isinstance(wait, bool):
        limit = None if wait else 0.0
    elif isinstance(wait, (int, float)) and wait >= 0:
        limit = float(wait)
    else:
        raise ValueError(f"wait must be True, False or a number of seconds of at least 0, not {wait!r}")
    box: list[FolderLock] = [] if into is None else into
    started = time.monotonic()
    try:
        while True:
            with sigint_held(deliver=True):
                got = _try(out_dir, enabled, box)
            if isinstance(got, FolderLock):
                return got
            waited = time.monotonic() - started
            if limit is not None and waited >= limit:
                pid, host, since, here = got
                raise FolderLockedError(out_dir, pid, host, since, None if limit == 0 and wait is False else limit,
                                        here)
            if cancel is not None and cancel.is_set():
                raise KeyboardInterrupt
            time.sleep(POLL if limit is None else max(0.0, min(POLL, limit - waited)))
    except BaseException:
        if into is None and box:
            with sigint_held():
                box.pop().release(False)
        raise


def _try(out_dir: str, enabled: bool, into: list[FolderLock]
         ) -> FolderLock | tuple[int | None, str | None, float | None, bool]:
    """One try: the lock (also put in `into` as soon as it is taken), or who holds it (pid,
    host, since, held in this process)."""
    with _table_lock:
        for _ in range(100):  # each round: the folder or its lock file went away meanwhile
            made = _make_folder(out_dir)
            had = len(into)
            try:
                got = _try_made(out_dir, enabled, made, into)
            except BaseException:
                if len(into) == had:  # a lock taken is let go by whoever holds `into`
                    _unmake(out_dir, made)
                raise
            if got is not None:
                return got
        raise OSError(errno.EAGAIN, "the folder kept changing while its lock was taken", out_dir)


def _unmake(out_dir: str, made: list[str]) -> None:
    """Removes again the folders made by a try that failed."""
    if not made:
        return
    try:
        os.unlink(os.path.join(out_dir, MADE_MARKER))
    except OSError:
        pass
    for d in made:
        try:
            os.rmdir(d)
        except OSError:
            break


def _try_made(out_dir: str, enabled: bool, made: list[str], into: list[FolderLock]
              ) -> FolderLock | tuple[int | None, str | None, float | None, bool] | None:
    """`_try` once out_dir exists (`made`: the folders made for it); None: try again."""
    if made and made[0] == os.path.abspath(out_dir):
        try:
            os.close(os.open(os.path.join(out_dir, MADE_MARKER), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
        except FileExistsError:
            pass
    real = os.path.realpath(out_dir)
    if real in _held_here:
        since, _ = _held_here[real]
        return (os.getpid(), socket.gethostname(), since, True)
    if not enabled:
        unlocked = FolderLock(out_dir, real, None, made)
        into.append(unlocked)
        _held_here[real] = (time.time(), out_dir)
        return unlocked
    path = os.path.join(out_dir, LOCK_FILE)
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    except FileNotFoundError:
        return None  # the folder was removed by the merge that made it
    except OSError as e:
        if e.errno in (errno.EACCES, errno.EPERM, errno.EROFS):
            raise OSError(e.errno, f"{e.strerror} (the lock file of the merge cannot be made in it; --no-lock "
                          "merges without one)", shown_folder(out_dir)) from None
        raise
    lock: FolderLock | None = None
    closed = False  # fd closed by a refusal, which passes on as it is
    try:
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            closed = True
            if e.errno in (errno.EAGAIN, errno.EACCES):
                holder = _holder(fd)
                os.close(fd)
                pid, host, when = holder.get("pid"), holder.get("host"), holder.get("since")
                return (pid if isinstance(pid, int) else None, host if isinstance(host, str) else None,
                        when if isinstance(when, (int, float)) else None, False)
            os.close(fd)
            if e.errno in _REFUSED:
                try:
                    os.unlink(path)  # no merge can hold it there
                except OSError:
                    pass
                raise LocksRefusedError(out_dir, e) from None
            raise
        if not _same_file(fd, path):
            closed = True
            os.close(fd)  # unlinked by the holder before us, who let go: try the new one
            return None
        lock = FolderLock(out_dir, real, fd, made)
        into.append(lock)  # from here on, its holder lets it go
        since = time.time()
        _held_here[real] = (since, out_dir)
        os.ftruncate(fd, 0)
        os.pwrite(fd, (json.dumps({"pid": os.getpid(), "host": socket.gethostname(),
                                   "since": since}) + "\n").encode("utf-8"), 0)
        return lock
    except BaseException:
        # A signal (or a failed write) between the lock taken and its hand-over: the lock file
        # goes with the descriptor, so that neither holds the folder.
        if not closed and (lock is None or not into or into[-1] is not lock):
            _let_go(fd, path)
        raise


def _same_file(fd: int, path: str) -> bool:
    """Whether path is still the file open as fd."""
    try:
        linked = os.stat(path, follow_symlinks=False)
    except FileNotFoundError:
        return False
    mine = os.fstat(fd)
    return (linked.st_dev, linked.st_ino) == (mine.st_dev, mine.st_ino)


def _let_go(fd: int, path: str) -> None:
    """Closes fd of the lock file after an exception while its lock was being taken; the file
    goes first where it is still at path and this process holds its lock (taken again here:
    the exception may have come before the lock was, or just after)."""
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if _same_file(fd, path):
            os.unlink(path)
    except OSError:
        pass  # held by another process, which keeps its file
    finally:
        os.close(fd)


class held:
    """`with held(out_dir, ...) as lock:` the lock for the block; `lock.complete()` marks the
    merge done (before the block ends), so that a folder made for it stays."""

    def __init__(self, out_dir: str, *, wait: bool | float = False, enabled: bool = True,
                 cancel: threading.Event | None = None) -> None:
        self._args = (out_dir, wait, enabled, cancel)
        self._done = False
        self._lock: FolderLock | None = None

    def complete(self) -> None:
        self._done = True

    def __enter__(self) -> held:
        out_dir, wait, enabled, cancel = self._args
        taken: list[FolderLock] = []
        try:
            self._lock = acquire(out_dir, wait=wait, enabled=enabled, cancel=cancel, into=taken)
            return self
        except BaseException:
            # Ctrl-C, SIGTERM or SIGHUP held back while the lock was taken, raised now: the
            # block never began, and the lock, its file and a folder made for it go again.
            self._lock = None
            if taken:
                with sigint_held():
                    taken.pop().release(False)
            raise

    def __exit__(self, kind: object, value: object, tb: object) -> None:
        assert self._lock is not None
        with sigint_held():
            self._lock.release(self._done and kind is None)
