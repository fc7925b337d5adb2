"""The device model: a TESSARIN's ports, port pattern, host multiplexer and status, over a
session. Every call is one locked transaction; `with dev.locked():` makes several one."""
import contextlib
from dataclasses import asdict, dataclass
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Union

from .session import DEFAULT_RECONNECT_S, DEFAULT_TIMEOUT_S, Session

NUM_PORTS = 6


def _split(reply: str) -> List[str]:
    """The parts of a compound reply, joined by commas (quoted strings hold none)."""
    parts, quoted, current = [], False, ""
    for ch in reply:
        if ch == '"':
            quoted = not quoted
        if ch == "," and not quoted:
            parts.append(current)
            current = ""
        else:
            current += ch
    return parts + [current]


def _unquote(text: str) -> str:
    return text[1:-1] if len(text) >= 2 and text[0] == text[-1] == '"' else text


@dataclass
class PortState:
    """One port as the device reports it."""

    port: int
    power: bool
    data: bool
    name: str
    overcurrent: bool


@dataclass
class Status:
    """Everything `Device.status()` reads, in one transaction."""

    serial: str
    identity: str
    firmware: str
    address: str
    way: str
    ports: List[PortState]
    host: int
    switching_behavior: str
    switching_controller: str

    def as_dict(self) -> Dict[str, Any]:
        return asdict(self)


class Port:
    """Port `index` (1 to 6) of a device. The index goes to the device as it is, which refuses
    one out of range (DeviceError -114)."""

    def __init__(self, device: "Device", index: int) -> None:
        self._dev = device
        self.index = index

    def _s(self) -> Session:
        return self._dev.session

    @property
    def header(self) -> str:
        return "PORT%d" % self.index

    @property
    def power(self) -> bool:
        """Whether the port's supply (VBUS) is on."""
        return self._s().query(self.header + "?") == "1"

    @power.setter
    def power(self, on: bool) -> None:
        self._s().setting("%s %s" % (self.header, "ON" if on else "OFF"),
                          verify=lambda: self.power == on)

    def on(self) -> None:
        """Switches the port's supply on (under the device's switching behaviour)."""
        self.power = True

    def off(self) -> None:
        """Switches the port's supply off."""
        self.power = False

    def toggle(self) -> None:
        """Switches the port over."""
        self._s().setting(self.header + ":TOGG")

    def cycle(self, off_time: float = 2.0) -> None:
        """Off, `off_time` seconds, on again, all under the lock."""
        with self._dev.locked():
            self.off()
            self._s().pause(off_time)
            self.on()

    @property
    def data(self) -> bool:
        """The port's data lines (switched apart from its power; a power switching sets them
        back to the power state)."""
        return self._s().query(self.header + ":DATA?") == "1"

    @data.setter
    def data(self, on: bool) -> None:
        self._s().setting("%s:DATA %s" % (self.header, "ON" if on else "OFF"),
                          verify=lambda: self.data == on)

    @property
    def name(self) -> str:
        """The port's name (letters, digits, '-', '_', '$', blanks); "-" by default."""
        return _unquote(self._s().query(self.header + ":NAME?"))

    @name.setter
    def name(self, text: str) -> None:
        self._s().setting('%s:NAME "%s"' % (self.header, text),
                          verify=lambda: self.name == text)

    @property
    def overcurrent(self) -> bool:
        """The latched overcurrent flag. It latches only: the port is not switched off."""
        return self._s().query(self.header + ":OCUR?") == "1"

    def clear_overcurrent(self) -> None:
        """Clears the latched flag and re-arms the port's overcurrent input."""
        self._s().setting(self.header + ":OCUR:CLR", verify=lambda: not self.overcurrent)

    def state(self) -> PortState:
        """Power, data lines, name and overcurrent flag in one query."""
        h = self.header
        reply = self._s().query("%s?;:%s:DATA?;:%s:NAME?;:%s:OCUR?" % (h, h, h, h))
        power, data, name, ocur = _split(reply)
        return PortState(self.index, power == "1", data == "1", _unquote(name), ocur == "1")


class Device:
    """An open TESSARIN. `device` is a serial number, a VISA resource string, a path
    (/dev/usbtmcN, /dev/ttyACMn, any serial port) or HOST:PORT; None means the only device
    reachable. With `connect=False` the device is first reached by the first call (or
    `locked()`) instead of at once. `keep_open` keeps the connection between calls, which
    keeps other processes from a simulator's socket (it serves one client at a time).
    Errors: NoDeviceError, SeveralDevicesError, DeviceError, DeviceRestarted,
    UnreachableError, LockTimeout (all TessarinError)."""

    def __init__(self, device: Optional[str] = None, *, timeout: float = DEFAULT_TIMEOUT_S,
                 wait_lock: float = 30.0, reconnect_timeout: float = DEFAULT_RECONNECT_S,
                 keep_open: bool = False, connect: bool = True) -> None:
        self.session = Session(device, timeout=timeout, wait_lock=wait_lock,
                               reconnect_timeout=reconnect_timeout, keep_open=keep_open)
        if connect:
            with self.session.transaction():
                pass  # reaches the device once: its serial number and identity are known after

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        self.session.close()

    @contextlib.contextmanager
    def locked(self) -> Iterator["Device"]:
        """Holds the device's lock and connection over several calls."""
        with self.session.transaction():
            yield self

    @property
    def serial(self) -> str:
        return self.session.serial or ""

    @property
    def identity(self) -> str:
        """The *IDN? reply without its quotes: TESSARIN-<serial>,<firmware version>."""
        return self.session.identity or ""

    @property
    def address(self) -> str:
        return self.session.address

    @property
    def way(self) -> str:
        return self.session.way.way

    def port(self, index: int) -> Port:
        return Port(self, index)

    @property
    def ports(self) -> List[Port]:
        return [Port(self, i) for i in range(1, NUM_PORTS + 1)]

    @property
    def pattern(self) -> List[bool]:
        """Every port's power, port 1 first."""
        return [p == "1" for p in _split(self.session.query("PPAT?"))]

    @pattern.setter
    def pattern(self, entries: Sequence[Union[bool, int, str]]) -> None:
        """One entry per port from port 1: True/1/"ON", False/0/"OFF", "X" keep, "T" toggle."""
        words = []
        for e in entries:
            if isinstance(e, bool) or isinstance(e, int):
                words.append("1" if e else "0")
            else:
                words.append(str(e).strip())
        fixed = [w.upper() in ("1", "ON") for w in words if w.upper() in ("0", "1", "ON", "OFF")]
        verify: Optional[Callable[[], bool]] = None
        if len(fixed) == len(words):  # X and T leave nothing to compare the read-back with
            def verify() -> bool:
                return self.pattern[:len(fixed)] == fixed
        self.session.setting("PPAT " + ",".join(words), verify=verify)

    @property
    def host(self) -> int:
        """The selected upstream host, 1 or 2. Selecting one that is not plugged is refused
        (DeviceError -200 "Host2 not connected") and the selection stays."""
        return int(self.session.query("USB:HOST:CONN?").strip().upper().replace("HST", ""))

    @host.setter
    def host(self, number: int) -> None:
        self.session.setting("USB:HOST:CONN HST%d" % int(number),
                             verify=lambda: self.host == int(number))

    def save(self, slot: Optional[int] = None) -> None:
        """*SAV: the settings to the EEPROM."""
        self.session.setting("*SAV" if slot is None else "*SAV %d" % slot)

    def recall(self, slot: Optional[int] = None) -> None:
        """*RCL: the settings from the EEPROM."""
        self.session.setting("*RCL" if slot is None else "*RCL %d" % slot)

    def reset(self) -> None:
        """*RST: resettable settings to their defaults (all ports off); names stay."""
        self.session.setting("*RST")

    def restart(self) -> None:
        """SYSTem:RESTart, then waits until the device answers again."""
        self.session.restart()

    def scpi(self, text: str) -> List[str]:
        """Any program message; its replies (empty for a setting). DeviceError when the error
        queue holds anything afterwards."""
        return self.session.raw(text)

    def errors(self) -> List[tuple]:
        """Empties the error queue; its entries as (number, text)."""
        return self.session.errors()

    def status(self) -> Status:
        """Identity, every port, the host and the switching settings in one transaction."""
        with self.locked():
            ports = [p.state() for p in self.ports]
            behavior, controller, host = _split(self.session.query(
                "SWIT:BEH?;:SWIT:CONT?;:USB:HOST:CONN?"))
            return Status(self.serial, self.identity, self.identity.split(",")[-1],
                          self.address, self.way, ports,
                          int(host.upper().replace("HST", "")), behavior, controller)


def open(device: Optional[str] = None, **options: Any) -> Device:  # noqa: A001
    """Opens a device (see Device)."""
    return Device(device, **options)
