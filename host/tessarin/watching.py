"""Watching a device: its state read one locked transaction at a time, and every difference
from the read before given as a Change (a port's power, data lines, name or overcurrent latch,
the host, a switching setting, a restart with its cause, the device gone and back). Nothing
on the device is changed or cleared (restarts.py tells restarts without that), so the
panel, tessarinctl and other watchers keep working beside it."""
import datetime
import time
from dataclasses import asdict, dataclass
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, Optional

from . import settings
from .errors import LockTimeout, TessarinError
from .polling import POLL_S
from .restarts import source_for

if TYPE_CHECKING:
    from .device import Device, Status

#: The switching settings of Status that a watch follows, and their names in a change.
SETTINGS = tuple(settings.BY_ATTRIBUTE)
PORT_FIELDS = ("power", "data", "name", "overcurrent")


@dataclass
class Change:
    """One thing that changed on a device. `kind` is "seen" (the first read), "port",
    "host", "setting", "restart", "gone" or "back"; `field` names what changed ("power",
    "data", "name", "overcurrent" of `port`; "host"; a switching setting), with `old` and
    `new` its values; `cause` is a restart's cause (power, software, bootloader, watchdog,
    pin, unknown); `text` says it all in words. `time` is seconds since the epoch."""

    time: float
    serial: str
    kind: str
    text: str
    field: Optional[str] = None
    port: Optional[int] = None
    old: Any = None
    new: Any = None
    cause: Optional[str] = None

    @property
    def stamp(self) -> str:
        """The time in ISO 8601, UTC, to the millisecond."""
        moment = datetime.datetime.fromtimestamp(self.time, datetime.timezone.utc)
        return moment.isoformat(timespec="milliseconds").replace("+00:00", "Z")

    def as_dict(self) -> Dict[str, Any]:
        """The JSON fields: those of the class, `time` as its ISO 8601 stamp."""
        return dict(asdict(self), time=self.stamp)

    def line(self) -> str:
        return "%s %s %s" % (self.stamp, self.serial, self.text)


def _word(field: str, value: Any) -> str:
    if field == "name":
        return '"%s"' % value
    if field == "overcurrent":
        return "latched" if value else "clear"
    if isinstance(value, bool):
        return "on" if value else "off"
    return str(value)


def differences(serial: str, old: "Status", new: "Status", now: float) -> List[Change]:
    """What differs between two reads of a device."""
    out = []
    for before, after in zip(old.ports, new.ports):
        for field in PORT_FIELDS:
            a, b = getattr(before, field), getattr(after, field)
            if a != b:
                out.append(Change(now, serial, "port", "port %d %s %s (was %s)" % (
                    after.port, field, _word(field, b), _word(field, a)), field, after.port, a, b))
    if old.host != new.host:
        out.append(Change(now, serial, "host", "host %d (was %d)" % (new.host, old.host),
                          "host", None, old.host, new.host))
    for field in SETTINGS:
        a, b = getattr(old, field), getattr(new, field)
        if a != b:
            out.append(Change(now, serial, "setting", "%s %s (was %s)" % (field, b, a),
                              field, None, a, b))
    return out


class Watcher:
    """Reads one device every `interval` seconds (a simulator's board events wake it at once)
    and tells what changed. A read waits for the device's lock up to the interval and is
    skipped when another process holds it longer (a cycle): the next read tells."""

    def __init__(self, device: "Device", interval: Optional[float] = None) -> None:
        self.device = device
        self.interval = POLL_S if interval is None else interval
        self.serial = device.session.serial or device.address
        self.restarts = source_for(device.session.serial, device.session.found)
        self._last: Optional["Status"] = None
        self._gone = False

    def poll(self) -> List[Change]:
        """One read; the changes since the read before."""
        session = self.device.session
        try:
            with self.device.locked():
                status = self.device.status()
                causes = self.restarts.seen(session.query)
        except LockTimeout:
            return []
        except TessarinError as exc:
            self.restarts.seen(None)
            if self._gone:
                return []
            self._gone = True
            return [Change(time.time(), self.serial, "gone",
                           "gone: %s (looked for again by serial number)" % exc)]
        now = time.time()
        self.serial = self.device.serial or self.serial
        out = []
        if self._gone:
            self._gone = False
            out.append(Change(now, self.serial, "back", "back at %s" % self.device.address))
        if self._last is None:
            out.append(Change(now, self.serial, "seen", "watching %s at %s" % (
                status.identity, status.address)))
        out += [Change(now, self.serial, "restart", "restart (cause: %s)" % cause,
                       cause=cause) for cause in causes]
        if self._last is not None:
            out += differences(self.serial, self._last, status, now)
        self._last = status
        return out

    def wait(self) -> None:
        """Until the next read is due: the interval, or a board event before it."""
        board = self.restarts.board()
        if board is None:
            time.sleep(self.interval)
            return
        try:
            if board.wait_event(self.interval):
                time.sleep(0.05)  # a switching's events come together: read once after them
            board.events.clear()
        except (OSError, EOFError):
            self.restarts.close()  # the board went; it is looked for again on the next read

    def changes(self) -> Iterator[Change]:
        """Every change, for ever (until the caller stops iterating)."""
        try:
            while True:
                yield from self.poll()
                self.wait()
        finally:
            self.restarts.close()
