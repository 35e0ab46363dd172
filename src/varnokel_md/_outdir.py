"""A folder whose files change all at once or not at all.

The outputs are written under temporary names in a hidden folder inside OUT_DIR and renamed
into place only when every one is complete, so an error or Ctrl-C leaves OUT_DIR as it was: the
hidden folder goes, an OUT_DIR made for the merge goes again, and the files of an earlier merge
stay. A rename within one file system is atomic, and Ctrl-C (SIGTERM, SIGHUP) is held back
while the renames run: once they have begun, the merge completes (and a SIGTERM or SIGHUP held
back then is acted on once it is done, `ending_signals`). A staging folder left by a
merge that was killed is removed by the next merge of the folder, which holds its lock; one
killed during its renames (SIGKILL) marked its folder complete first, and the next merge carries
the renames through before it removes the folder."""
from __future__ import annotations

import errno
import os
import re
import shutil
import signal
import stat
import threading
from typing import Any, Sequence

STAGING_PREFIX = ".varnokel-md-"
COMPLETE = ".complete"  # in a staging folder: its files are complete, and their renames have begun
_STAGING_NAME = re.compile(re.escape(STAGING_PREFIX) + r"[0-9]+-[0-9a-f]{8}\Z")
# Held back while a block that must finish runs: Ctrl-C and the signals that end a merge as it does.
_HELD = {signal.SIGINT} | {s for s in (getattr(signal, "SIGTERM", None), getattr(signal, "SIGHUP", None)) if s}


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
    """The temporary paths of `finals` (paths in one folder), and their renaming into place, in
    the order given (a record that describes the others last)."""

    def __init__(self, out_dir: str, finals: Sequence[str]) -> None:
        self.out_dir = out_dir
        self._made = _made_dirs(os.path.abspath(out_dir))
        self._fd = -1
        try:
            os.makedirs(out_dir, exist_ok=True)
            self.folder, self._fd, self._ident = _new_folder(out_dir)
            # Whoever may write OUT_DIR may rename the folder away and put another (or a link)
            # under its name: every file is made and renamed through the folder itself.
            self.base = _through_fd(self._fd, self.folder)
        except BaseException:  # SIGTERM right after a slow call returned lands here too
            if self._fd >= 0:
                self._remove_folder()
            self._remove_made()
            raise
        self.paths = {final: os.path.join(self.base, os.path.basename(final)) for final in finals}

    def commit(self) -> None:
        """Renames every output into place, with Ctrl-C held back until all are there (and,
        inside `held_to_end`, until the merge ends)."""
        with sigint_held():
            commit_point()
            # Once every file is complete, the folder says so, with the order of the renames: a
            # merge killed during them (SIGKILL is not held back) is then carried through by the
            # next (remove_stale), not left half in place.
            fd = os.open(COMPLETE, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600, dir_fd=self._fd)
            try:
                os.write(fd, "".join(os.path.basename(f) + "\n" for f in self.paths).encode("utf-8", "surrogateescape"))
            finally:
                os.close(fd)
            for final, temp in self.paths.items():
                os.replace(temp, final)
            os.unlink(COMPLETE, dir_fd=self._fd)
            self._remove_folder()
            fsync_dir(self.out_dir)

    def as_named(self, e: BaseException) -> None:
        """An OSError about a staged file names it as the user named the output (`m/traj.xyz`),
        not by its hidden name, which is gone by the time the user looks."""
        if not isinstance(e, OSError):
            return
        finals = {os.path.basename(temp): final for final, temp in self.paths.items()}
        for attr in ("filename", "filename2"):
            name = getattr(e, attr)
            if not isinstance(name, (str, bytes)):
                continue
            text = os.fsdecode(name)
            if os.path.dirname(text) not in (self.folder, self.base):
                continue
            base = os.path.basename(text)
            final = finals.get(base) or finals.get(base[:-len(".tmp")] if base.endswith(".tmp") else base)
            if final is not None:
                setattr(e, attr, final if isinstance(name, str) else os.fsencode(final))

    def abort(self) -> None:
        with sigint_held():
            try:  # only files this merge made, through the folder itself
                for name in os.listdir(self._fd):
                    try:
                        os.unlink(name, dir_fd=self._fd)
                    except OSError:
                        pass
            except OSError:
                pass
            self._remove_folder()
            self._remove_made()

    def _remove_folder(self) -> None:
        """The folder removed by its name only while that name is still the folder made here,
        then its descriptor closed."""
        try:
            st = os.stat(self.folder, follow_symlinks=False)
            if (st.st_dev, st.st_ino) == self._ident:
                os.rmdir(self.folder)
        except OSError:
            pass  # renamed away or not empty: a folder of this merge's name is no longer its own
        finally:
            if self._fd >= 0:
                os.close(self._fd)
                self._fd = -1

    def _remove_made(self) -> None:
        for d in self._made:
            try:
                os.rmdir(d)
            except OSError:
                break


def remove_stale(out_dir: str, files: Sequence[str] = ()) -> None:
    """Removes the staging folders of merges that died (killed, or on a machine that went down),
    however large, and the named files they may have left half written (a record's temporary
    name): called with the folder's lock held, so no other merge is filling one. A folder whose
    merge was killed during its renames is carried through first (_finish_renames). A link
    goes, never what it points to."""
    try:
        names = sorted(os.listdir(out_dir))
    except OSError:
        return
    for name in names:
        path = os.path.join(out_dir, name)
        if _STAGING_NAME.match(name):
            if os.path.isdir(path) and not os.path.islink(path):
                _finish_renames(out_dir, path)
                shutil.rmtree(path, ignore_errors=True)
        elif name in files and (os.path.islink(path) or not os.path.isdir(path)):
            try:
                os.unlink(path)
            except OSError:
                pass


def _finish_renames(out_dir: str, folder: str) -> None:
    """Renames into OUT_DIR what a staging folder marked complete still holds, in the order its
    mark names, as the killed merge's commit would have. Only a folder this user made for a
    merge (its own and closed to others, so that nothing in it is anyone else's) is followed,
    through its descriptor; each file must be this user's regular file under a plain name."""
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return
    try:
        st = os.fstat(fd)
        if st.st_uid != os.geteuid() or stat.S_IMODE(st.st_mode) & 0o077:
            return
        try:
            mark = os.open(COMPLETE, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=fd)
        except FileNotFoundError:
            return  # its merge never reached its renames: the folder goes, whole
        try:
            if not stat.S_ISREG(os.fstat(mark).st_mode):
                return
            text = os.read(mark, _MARK_MAX)
        finally:
            os.close(mark)
        names = text.decode("utf-8", "surrogateescape").split("\n")
        if len(text) >= _MARK_MAX or names[-1] != "" or not all(plain_name(n) and n != COMPLETE for n in names[:-1]):
            return
        left = []
        for name in names[:-1]:
            try:
                est = os.stat(name, dir_fd=fd, follow_symlinks=False)
            except FileNotFoundError:
                continue  # renamed before the merge was killed
            if not stat.S_ISREG(est.st_mode) or est.st_uid != os.geteuid() or est.st_nlink != 1:
                return  # not what a merge writes: nothing of it is followed
            left.append(name)
        for name in left:
            os.replace(name, os.path.join(out_dir, name), src_dir_fd=fd)
        fsync_dir(out_dir)
    except OSError:
        return
    finally:
        os.close(fd)


_MARK_MAX = 1 << 16  # a mark names a few outputs


def plain_name(name: object) -> bool:
    """Whether name is a file name directly in a folder: no separator, not "." or ".."."""
    return isinstance(name, str) and name not in ("", ".", "..") and "/" not in name and "\0" not in name


def _new_folder(parent: str) -> tuple[str, int, tuple[int, int]]:
    """A new hidden folder in parent, readable by its owner only while it is filled, with a
    descriptor of it and its device and inode; refused when what the name opens is not the
    folder this user just made."""
    for _ in range(100):
        path = os.path.join(parent, "%s%d-%s" % (STAGING_PREFIX, os.getpid(), os.urandom(4).hex()))
        fd = -1
        try:
            os.mkdir(path, 0o700)
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
            st = os.fstat(fd)
            if st.st_uid != os.geteuid() or stat.S_IMODE(st.st_mode) & 0o077:
                raise PermissionError(errno.EPERM, "was replaced by another user's folder as soon as it was made",
                                      path)
            return path, fd, (st.st_dev, st.st_ino)
        except FileExistsError:
            continue
        except BaseException:
            # An interrupt handled just after mkdir returned, or a refused folder: the name
            # is this merge's own (random), so an empty folder under it goes again.
            if fd >= 0:
                os.close(fd)
            try:
                os.rmdir(path)
            except OSError:
                pass
            raise
    raise FileExistsError(f"no new folder could be made in {parent}")


def _through_fd(fd: int, folder: str) -> str:
    """A path that names the folder of descriptor fd whatever is later put under its name (the
    descriptor's own entry in /proc); the folder's name where the system has no such entry."""
    path = "/proc/self/fd/%d" % fd
    try:
        st, own = os.stat(path), os.fstat(fd)
    except OSError:
        return folder
    return path if (st.st_dev, st.st_ino) == (own.st_dev, own.st_ino) else folder


def fsync_dir(path: str) -> None:
    """The folder's names made durable, as far as its file system allows (some refuse a
    folder's fsync: nothing more can be done there)."""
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


_thread = threading.local()
# The ending signals (SIGTERM, SIGHUP) that a held block dropped on the main thread, in order:
# `ending_signals` sends them again once the merge is done (`take_late`).
_late: list[int] = []


class held_to_end:
    """A merge's block: from its commit (`commit_point`) to the end of the block Ctrl-C,
    SIGTERM and SIGHUP stay held back, so that once the files are in place a signal cannot end
    the merge with an error, as if nothing had been done. Ctrl-C that came meanwhile is then
    dropped; SIGTERM and SIGHUP are noted (`take_late`), for `ending_signals` to act on them
    once the merge is done."""

    def __enter__(self) -> None:
        self._outer = getattr(_thread, "frame", None)
        _thread.frame = self
        self.keep = False
        self.kept: sigint_held | None = None

    def __exit__(self, *exc: object) -> None:
        _thread.frame = self._outer
        if self.kept is not None:
            self.kept.__exit__()


def commit_point() -> None:
    """Called inside a `sigint_held` block that puts a merge's files in place: the signals it
    holds stay held to the end of the enclosing `held_to_end`."""
    frame = getattr(_thread, "frame", None)
    if frame is not None:
        frame.keep = True


def late_mark() -> int:
    """Where the notes of `take_late` stand now."""
    return len(_late)


def take_late(mark: int) -> list[int]:
    """The ending signals dropped by held blocks since `late_mark` gave mark, taken off the notes."""
    got = _late[mark:]
    del _late[mark:]
    return got


class sigint_held:
    """Holds SIGINT, SIGTERM and SIGHUP back on the main thread for the length of the block,
    which must finish once begun (the renames of a commit, the putting back of an update, the
    taking of the lock). They are blocked on this thread, and their Python handlers replaced
    by one that only notes them: another thread of the process may take the signal from the
    kernel, and its handler would still run here. A signal that came meanwhile came too late,
    and is dropped: Ctrl-C for good, SIGTERM and SIGHUP noted for `ending_signals`
    (`take_late`). With `deliver`, it is handled instead as the block ends, its exception
    (KeyboardInterrupt, Terminated) raised there."""

    def __init__(self, deliver: bool = False) -> None:
        self._deliver = deliver

    def __enter__(self) -> None:
        self._held = threading.current_thread() is threading.main_thread()
        if not self._held:
            return
        self._came: list[int] = []
        self._handlers: dict[int, Any] = {}
        self._new: set[int] = set()
        try:
            self._before = signal.pthread_sigmask(signal.SIG_BLOCK, _HELD)
            self._new = set(_HELD - set(self._before))  # a block inside a block leaves them to the outer one
            for s in sorted(self._new):
                handler = signal.getsignal(s)
                if callable(handler):
                    self._handlers[s] = handler
                    signal.signal(s, self._note)
        except BaseException:
            self._finish()
            raise

    def _note(self, signum: int, frame: object) -> None:
        self._came.append(signum)

    def __exit__(self, *exc: object) -> None:
        if not self._held:
            return
        frame = getattr(_thread, "frame", None)
        if frame is not None and frame.keep:
            if frame.kept is None:
                frame.kept = self  # let through when the merge's block ends
            return
        self._finish()

    def _finish(self) -> None:
        pending = signal.sigpending() & self._new
        # one at its default action is ignored while it is let through, unless delivered
        plain = {} if self._deliver else {s: signal.signal(s, signal.SIG_IGN) for s in pending
                                          if s not in self._handlers}
        try:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, self._new)  # the pending ones noted, or ignored
        finally:
            for s, handler in {**self._handlers, **plain}.items():
                signal.signal(s, handler)
        came = list(dict.fromkeys(self._came + sorted(s for s, h in plain.items() if h != signal.SIG_IGN)))
        if self._deliver:
            for s in came:
                self._handlers[s](s, None)
            return
        _late.extend(s for s in came if s != signal.SIGINT)
