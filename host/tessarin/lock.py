"""The advisory lock of one device: a lock file in the user's runtime folder taken with
flock(2), so that one process's command and its error-queue read are never interleaved with
another's. It is released when the holder ends, however it ends.

A device is locked by its serial number whatever way it is addressed (discovery finds the
serial before the lock is taken); only a device discovery cannot name is locked by the place
its address reaches (`addresses.place`), and that lock file is removed by its holder, so that
addresses used once do not leave a file each."""
import fcntl
import os
import re
import sys
import zlib
import time
from typing import Optional

from .addresses import place
from .discovery import SERIAL_RE
from .errors import LockTimeout, mask_secrets
from .runtime import UnsafeFileError, open_own, runtime_dir

POLL_S = 0.05


def device_key(serial: Optional[str], address: str) -> str:
    """What one device is locked by: its serial number whenever it is known (two devices
    that share one, folded from the chip's unique ID, then share a lock too: they wait for
    each other rather than ever two ways into one device running together); the place its
    address reaches only when nothing names it."""
    return serial if serial else place(address)


def lock_path(key: str) -> str:
    """The lock file of a device key: lock-<serial>, else lock-<the key in letters, digits,
    '.', '_' and '-'>, a long one cut short with a checksum of the whole."""
    name = re.sub(r"[^A-Za-z0-9._-]", "_", key)
    if len(name) > 80:
        name = "%s-%08x" % (name[-60:], zlib.crc32(key.encode()))
    return os.path.join(runtime_dir(), "lock-" + name)


def _still_there(fd: int, path: str) -> bool:
    """Whether the locked file is still the one at `path` (a holder that removed it before
    it let go leaves the waiters with a file nobody else opens)."""
    try:
        st = os.stat(path, follow_symlinks=False)
    except FileNotFoundError:
        return False
    mine = os.fstat(fd)
    return (st.st_dev, st.st_ino) == (mine.st_dev, mine.st_ino)


class DeviceLock:
    """A re-entrant exclusive lock per device key; `wait` seconds at most to get it."""

    def __init__(self, key: str, wait: float) -> None:
        self.key = key
        self.wait = wait
        self.path = lock_path(key)
        # a serial's file stays (one per device, and older versions share it); any other goes
        self.removed_on_release = not SERIAL_RE.match(key)
        self._fd: Optional[int] = None
        self._depth = 0

    def acquire(self) -> None:
        if self._depth:
            self._depth += 1
            return
        deadline = time.monotonic() + self.wait
        while True:
            fd = self._take(deadline)
            # Removed meanwhile (by a holder letting go, or by hand): a lock on a file that is no
            # longer at the path is no lock, since the next process opens the path.
            if _still_there(fd, self.path):
                break
            os.close(fd)  # its holder removed it meanwhile: take the file at the path now
        os.ftruncate(fd, 0)
        # each argument masked by itself: one is one program message of `tessarinctl scpi`
        os.pwrite(fd, ("pid %d: %s\n" % (os.getpid(), " ".join(
            os.path.basename(a) if i == 0 else mask_secrets(a)
            for i, a in enumerate(sys.argv)))).encode(), 0)
        self._fd = fd
        self._depth = 1

    def _take(self, deadline: float) -> int:
        """The lock file opened and flock'ed; LockTimeout after the deadline."""
        try:
            fd = open_own(self.path, os.O_RDWR | os.O_CREAT)  # never through a planted link
        except OSError as exc:
            raise UnsafeFileError("lock file %s: %s" % (self.path, exc.strerror or exc)) from exc
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return fd
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    holder = os.pread(fd, 200, 0).decode(errors="replace").strip()
                    os.close(fd)
                    raise LockTimeout(
                        "device %s is in use by another process (%s); gave up after %g s "
                        "(--wait-lock SECONDS waits longer)" % (
                            self.key, holder or "unknown", self.wait))
                time.sleep(POLL_S)  # flock has no time-out of its own

    def release(self) -> None:
        if not self._depth:
            return
        self._depth -= 1
        if self._depth == 0 and self._fd is not None:
            if self.removed_on_release:
                try:
                    os.unlink(self.path)  # still held: a waiter sees it gone and opens anew
                except FileNotFoundError:
                    pass
            os.ftruncate(self._fd, 0)
            fcntl.flock(self._fd, fcntl.LOCK_UN)
            os.close(self._fd)
            self._fd = None

    @property
    def depth(self) -> int:
        """How many nested holders there are in this process (0: not held)."""
        return self._depth
