"""The advisory lock of one device: a lock file in the user's runtime folder taken with
flock(2), so that one process's command and its error-queue read are never interleaved with
another's. It is released when the holder ends, however it ends."""
import fcntl
import os
import re
import sys
import time
from typing import Optional

from .errors import LockTimeout, mask_secrets
from .runtime import UnsafeFileError, open_own, runtime_dir

POLL_S = 0.05


def lock_path(key: str) -> str:
    """The lock file of a device key (its serial number, or its address when the serial is
    not known or not unique)."""
    return os.path.join(runtime_dir(), "lock-" + re.sub(r"[^A-Za-z0-9._-]", "_", key))


class DeviceLock:
    """A re-entrant exclusive lock per device key; `wait` seconds at most to get it."""

    def __init__(self, key: str, wait: float) -> None:
        self.key = key
        self.wait = wait
        self.path = lock_path(key)
        self._fd: Optional[int] = None
        self._depth = 0

    def acquire(self) -> None:
        if self._depth:
            self._depth += 1
            return
        try:
            fd = open_own(self.path, os.O_RDWR | os.O_CREAT)  # never through a planted link
        except OSError as exc:
            raise UnsafeFileError("lock file %s: %s" % (self.path, exc.strerror or exc)) from exc
        deadline = time.monotonic() + self.wait
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    holder = os.pread(fd, 200, 0).decode(errors="replace").strip()
                    os.close(fd)
                    raise LockTimeout(
                        "device %s is in use by another process (%s); gave up after %g s "
                        "(--wait-lock SECONDS waits longer)" % (
                            self.key, holder or "unknown", self.wait))
                time.sleep(POLL_S)  # flock has no time-out of its own
        os.ftruncate(fd, 0)
        # each argument masked by itself: one is one program message of `tessarinctl scpi`
        os.pwrite(fd, ("pid %d: %s\n" % (os.getpid(), " ".join(
            os.path.basename(a) if i == 0 else mask_secrets(a)
            for i, a in enumerate(sys.argv)))).encode(), 0)
        self._fd = fd
        self._depth = 1

    def release(self) -> None:
        if not self._depth:
            return
        self._depth -= 1
        if self._depth == 0 and self._fd is not None:
            os.ftruncate(self._fd, 0)
            fcntl.flock(self._fd, fcntl.LOCK_UN)
            os.close(self._fd)
            self._fd = None

    @property
    def depth(self) -> int:
        """How many nested holders there are in this process (0: not held)."""
        return self._depth
