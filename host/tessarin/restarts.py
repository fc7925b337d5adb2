"""Restarts of a device told without changing anything on it, for readers that must leave the
device as they found it (watch, the exporter): no mark written (restart.py's sign is for
commands that change something), no error-queue read, no event register read (those clear
what they read, and other clients need them).

A simulator's board counts its starts by cause; a device on USB comes back from a restart with
a new device number on its bus (a re-enumeration), and its device condition bit 2, which
reading leaves, tells whether the watchdog caused the last one."""
import os
from typing import Callable, Dict, List, Optional

from .board import Board, simulator_of
from .discovery import Found, read_attr

#: The board's reset counts (`show`'s "resets") and the cause each counts.
BOARD_COUNTS = {"powerOns": "power", "software": "software", "bootloader": "bootloader",
                "watchdog": "watchdog", "pin": "pin"}
#: Bit 2 of STATus:DEVice:CONDition?: the last reset was by the watchdog.
WATCHDOG_BIT = 1 << 2
CONDITION_QUERY = "STAT:DEV:COND?"

Query = Callable[[str], str]


class RestartSource:
    """Restarts of one device since this source was made, by cause. `seen(query)` is called on
    every read of the device (inside its locked transaction, with the session's query for
    what may be asked), or with None when the device could not be read; it returns the
    causes of the restarts that happened since the call before."""

    def __init__(self) -> None:
        self.totals: Dict[str, int] = {}

    def seen(self, query: Optional[Query]) -> List[str]:
        return []

    def board(self) -> Optional[Board]:
        """The board control of the device, for a simulator's; None for any other."""
        return None

    def causes(self) -> List[str]:
        """The causes this source's restarts can have."""
        return sorted(self.totals)

    def _count(self, causes: List[str]) -> List[str]:
        for cause in causes:
            self.totals[cause] = self.totals.get(cause, 0) + 1
        return causes

    def close(self) -> None:
        pass


class BoardRestarts(RestartSource):
    """A simulator's restarts, from its board's reset counts. A simulator started anew (another
    process with the same serial number) begins its counts at zero: each of its starts is
    new. The board is followed to a new control port through the new info file."""

    def __init__(self, serial: str) -> None:
        super().__init__()
        self.serial = serial
        self._board: Optional[Board] = None
        self._pid: object = None
        self._last: Optional[Dict[str, int]] = None

    def board(self) -> Optional[Board]:
        """The board connection, opened (again) when needed; None when there is no board."""
        if self._board is None:
            info = simulator_of(self.serial)
            if info is None:
                return None
            try:
                self._board = Board(info)
            except OSError:
                return None
        return self._board

    def causes(self) -> List[str]:
        return list(BOARD_COUNTS.values())

    def _counts(self) -> Optional[Dict[str, int]]:
        board = self.board()
        if board is None:
            return None
        try:
            resets = board.show().get("resets") or {}
        except (OSError, EOFError, TimeoutError):
            self.close()
            return None
        if board.pid != self._pid:
            if self._pid is not None or self._last is not None:
                self._last = {}  # a new process: every start of it is a restart seen
            self._pid = board.pid
        return {cause: int(resets.get(key, 0)) for key, cause in BOARD_COUNTS.items()}

    def seen(self, query: Optional[Query]) -> List[str]:
        now = self._counts()
        if now is None:
            return []
        last, self._last = self._last, now
        if last is None:
            return []  # the first look: what happened before is not news
        return self._count([cause for cause in now for _ in range(now[cause] -
                                                                   last.get(cause, 0))])

    def close(self) -> None:
        if self._board is not None:
            self._board.close()
            self._board = None


class UsbRestarts(RestartSource):
    """A device on USB: a restart re-enumerates it, so its device number on the bus (sysfs
    `devnum`) changes; the cause is the watchdog when the condition bit says so, else
    unknown."""

    def __init__(self, found: Found) -> None:
        super().__init__()
        self.found = found
        self._devnum: Optional[str] = self._read()

    def _read(self) -> Optional[str]:
        return read_attr(os.path.join(self.found.source.partition(":")[2], "devnum")) or None

    def causes(self) -> List[str]:
        return ["watchdog", "unknown"]

    def seen(self, query: Optional[Query]) -> List[str]:
        if query is None:
            return []
        devnum = self._read()
        if devnum is None:
            return []
        last, self._devnum = self._devnum, devnum
        if last is None or last == devnum:
            return []
        try:
            watchdog = int(query(CONDITION_QUERY).strip()) & WATCHDOG_BIT
        except ValueError:
            watchdog = 0
        return self._count(["watchdog" if watchdog else "unknown"])


def source_for(serial: Optional[str], found: Optional[Found]) -> RestartSource:
    """The way restarts of this device are seen: its board when it is a simulator, its USB
    device number when it is a kernel device, else none (it is only seen gone and back)."""
    if serial and simulator_of(serial) is not None:
        return BoardRestarts(serial)
    if found is not None and found.source.startswith("sysfs:"):
        return UsbRestarts(found)
    return RestartSource()

