"""The user's runtime folder, where simulators leave their info files and the lock files live,
and the files in it. The folder decides which devices a user sees and where the user's lock
files are written, so it is used only when it is the user's own: the rule is the simulator's
(Simulator/desk/InfoFiles.cpp), so that both refuse the same folder.

Rule: $XDG_RUNTIME_DIR/tessarin when XDG_RUNTIME_DIR is an absolute path, else
/tmp/tessarin-<euid>; created with mode 0700 when absent (its parent is not made); then it must
be a real directory (not a symbolic link) owned by the effective user with no access for group
or others."""
import os
import stat
from typing import Optional

from .errors import TessarinError


class UnsafeFileError(TessarinError):
    """The runtime folder or a file in it is not the user's own (tessarinctl: exit status 3)."""


def runtime_folder() -> str:
    """Where the folder is, without looking at it."""
    base = os.environ.get("XDG_RUNTIME_DIR") or ""
    if base.startswith("/"):
        return os.path.join(base, "tessarin")
    return "/tmp/tessarin-%d" % os.geteuid()


def folder_problem(folder: str, st: os.stat_result) -> Optional[str]:
    """Why a folder's lstat() makes it unfit to be the runtime folder; None when it is fit."""
    if not stat.S_ISDIR(st.st_mode):
        return "not a directory"  # a symbolic link included, as lstat() sees it
    if st.st_uid != os.geteuid():
        return "owned by user %d, not by this user" % st.st_uid
    if st.st_mode & 0o077:
        return "mode %03o, open to group or others (0700 expected)" % (st.st_mode & 0o777)
    return None


def runtime_dir() -> str:
    """The checked runtime folder (made when absent); UnsafeFileError when it is not the
    user's own."""
    folder = runtime_folder()
    try:
        os.mkdir(folder, 0o700)
    except FileExistsError:
        pass
    except OSError as exc:
        raise UnsafeFileError("runtime folder %s: %s" % (folder, exc.strerror)) from exc
    try:
        st = os.lstat(folder)
    except OSError as exc:
        raise UnsafeFileError("runtime folder %s: %s" % (folder, exc.strerror)) from exc
    problem = folder_problem(folder, st)
    if problem:
        raise UnsafeFileError("runtime folder %s refused: %s" % (folder, problem))
    return folder


def file_problem(st: os.stat_result) -> Optional[str]:
    """Why an open file's fstat() makes it unfit to be trusted in the runtime folder."""
    if not stat.S_ISREG(st.st_mode):
        return "not a regular file"
    if st.st_uid != os.geteuid():
        return "owned by user %d, not by this user" % st.st_uid
    if st.st_mode & 0o002:
        return "writable by others (mode %03o)" % (st.st_mode & 0o777)
    # 0 names: removed since it was opened (a lock's holder removes a place's lock file as it
    # lets go); the caller sees that for itself. More than one: a hard link someone made.
    if st.st_nlink > 1:
        return "has %d names (hard links)" % st.st_nlink
    return None


def open_own(path: str, flags: int, mode: int = 0o600) -> int:
    """A file descriptor of `path` in the runtime folder, opened without following a symbolic
    link and checked with fstat(): UnsafeFileError when it is a link or not the user's own
    regular file; OSError for the other failures of open()."""
    try:
        fd = os.open(path, flags | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NOCTTY, mode)
    except OSError as exc:
        if os.path.islink(path):
            raise UnsafeFileError("%s refused: a symbolic link" % path) from exc
        raise
    try:
        problem = file_problem(os.fstat(fd))
    except OSError:
        os.close(fd)
        raise
    if problem:
        os.close(fd)
        raise UnsafeFileError("%s refused: %s" % (path, problem))
    return fd
