"""The device model: a TESSARIN's ports, port pattern, host multiplexer and status, over a
session. Every call is one locked transaction; `with dev.locked():` makes several one."""
import contextlib
from dataclasses import asdict, dataclass
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Union

from . import settings
from .cycling import check_times, run_cycle
from .errors import DeviceError, TessarinError
from .names import NUM_PORTS, BadArgument, check_name, pattern_words
from .portlist import describe
from .session import DEFAULT_RECONNECT_S, DEFAULT_TIMEOUT_S, Session
from .times import check_seconds

if TYPE_CHECKING:
    from .watching import Change

#: A service command that the device refuses (-203) while the service commands are locked: one
#: byte of the internal flash.
SERVICE_PROBE = "SERV:MEM:READ? 134217728,1"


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
    input_logic: str
    input_action: str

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

    def cycle(self, off_time: float = 2.0, on_time: float = 2.0, repeat: int = 1) -> None:
        """Off, `off_time` seconds, on again, all under the lock; with `repeat` more than 1
        that many rounds, `on_time` seconds on between them. Ctrl-C puts the port back as it
        was before (CycleInterrupted, a KeyboardInterrupt)."""
        check_times(off_time, on_time, repeat)
        with self._dev.locked():
            before = self.power

            def restore() -> str:
                self._s().start_over()
                self.power = before
                return "port %d back %s as before" % (self.index, "on" if before else "off")
            run_cycle(lambda on: setattr(self, "power", on), restore, off_time, on_time, repeat,
                      sleep=self._s().pause)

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
        """BadArgument, with nothing sent, for a name the device would refuse."""
        self._s().setting('%s:NAME "%s"' % (self.header, check_name(text)),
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
        """One entry per port from port 1: True/1/"ON", False/0/"OFF", "X" keep, "T" toggle;
        BadArgument, with nothing sent, for more entries than ports or any other entry."""
        self._set_pattern(entries)

    def _set_pattern(self, entries: Sequence[Union[bool, int, str]]) -> None:
        # the setter's work, for the calls within: a type checker takes a property's value
        # type from its getter, and these entries are words
        words = pattern_words(entries).split(",")
        fixed = [w in ("1", "ON") for w in words if w in ("0", "1", "ON", "OFF")]
        verify: Optional[Callable[[], bool]] = None
        if len(fixed) == len(words):  # X and T leave nothing to compare the read-back with
            def verify() -> bool:
                return self.pattern[:len(fixed)] == fixed
        self.session.setting("PPAT " + ",".join(words), verify=verify)

    @staticmethod
    def _check_ports(ports: Sequence[int]) -> None:
        """BadArgument, before anything is sent, unless `ports` names ports 1 to NUM_PORTS
        (one at least): a pattern of keep entries alone would pass for done."""
        if not ports or any(isinstance(i, bool) or not isinstance(i, int)
                            or not 1 <= i <= NUM_PORTS for i in ports):
            raise BadArgument("ports: 1 to %d, one at least, not %r" % (NUM_PORTS, list(ports)))

    def _named(self, ports: Sequence[int], entry: Callable[[int], str]) -> List[str]:
        """A pattern with entry(port) for the named ports and keep ("X") for the others."""
        self._check_ports(ports)
        return [entry(i) if i in ports else "X" for i in range(1, NUM_PORTS + 1)]

    def switch(self, ports: Sequence[int], on: bool) -> None:
        """Switches the named ports' supply in one pattern; the other ports and their data
        lines are left alone (keep entries). Under exclusive switching the device takes at most
        one port on and switches every other port off."""
        self._set_pattern(self._named(ports, lambda _: "1" if on else "0"))

    def toggle(self, ports: Sequence[int]) -> None:
        """Switches the named ports over in one pattern."""
        self._set_pattern(self._named(ports, lambda _: "T"))

    def cycle(self, ports: Sequence[int], off_time: float = 2.0, on_time: float = 2.0,
              repeat: int = 1) -> None:
        """Port.cycle for several ports at once, each switching one pattern. Ctrl-C puts the
        ports back as they were before (CycleInterrupted). Under exclusive switching several
        ports cannot be on, so that is refused before anything is switched."""
        check_times(off_time, on_time, repeat)
        self._check_ports(ports)
        with self.locked():
            *powers, behavior = _split(self.session.query("PPAT?;:SWIT:BEH?"))
            if len(ports) > 1 and behavior.strip().upper() == "EXCL":
                raise DeviceError(-108, "Parameter not allowed;only one ON state allowed for "
                                  "exclusive switching (nothing was switched)",
                                  "PPAT " + ",".join(self._named(ports, lambda _: "1")))
            before = {i: powers[i - 1] == "1" for i in ports}

            def restore() -> str:
                self.session.start_over()
                self._set_pattern(self._named(ports, lambda i: "1" if before[i] else "0"))
                return "%s back as before (%s)" % (describe(ports), ", ".join(
                    "%d %s" % (i, "on" if before[i] else "off") for i in ports))
            run_cycle(lambda on: self.switch(ports, on), restore, off_time, on_time, repeat,
                      sleep=self.session.pause)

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

    def lock_service(self) -> None:
        """Locks the service commands again: SERVice:UNLock with a code that is not the unlock
        code (the device locks on any other), checked by a service memory read the device
        refuses while locked (-203)."""
        with self.locked():
            for code in (0, 1):  # one of the two is not the unlock code
                self.session.setting("SERV:UNL %d" % code)
                try:
                    self.session.raw(SERVICE_PROBE)
                except DeviceError as exc:
                    if exc.number == -203:
                        return
                    raise
        raise TessarinError("the service commands stay unlocked")

    def errors(self) -> List[Tuple[int, str]]:
        """Empties the error queue; its entries as (number, text)."""
        return self.session.errors()

    def status(self) -> Status:
        """Identity, every port, the host and the switching settings in one transaction, in
        four queries (a program message holds at most 100 characters): a long-lived reader
        such as the panel adds a few lines only to the device's trace per read."""
        every = range(1, NUM_PORTS + 1)

        def per_port(suffix: str) -> List[str]:
            return _split(self.session.query(";:".join("PORT%d%s?" % (i, suffix) for i in every)))
        with self.locked():
            *powers, behavior, controller, logic, action, host = _split(self.session.query(
                "PPAT?;:SWIT:BEH?;:SWIT:CONT?;:SWIT:EXT:LOG?;:SWIT:EXT:ACT?;:USB:HOST:CONN?"))
            ports = [PortState(i, power == "1", data == "1", _unquote(name), ocur == "1")
                     for i, power, data, name, ocur in zip(
                         every, powers, per_port(":DATA"), per_port(":NAME"), per_port(":OCUR"))]
            return Status(self.serial, self.identity, self.identity.split(",")[-1],
                          self.address, self.way, ports,
                          int(host.upper().replace("HST", "")), behavior, controller,
                          logic, action)

    def watch(self, interval: Optional[float] = None) -> Iterator["Change"]:
        """Every change of the device, for ever: `for change in dev.watch(): print(change.line())`.
        The device is read every `interval` seconds (default polling.POLL_S), each read one
        locked transaction, and at once on a simulator's board event; nothing on the device
        is changed or cleared. A device that cannot be reached gives one "gone" change and is
        looked for again by serial number ("back" when found). See watching.Change."""
        from .watching import Watcher
        return Watcher(self, interval).changes()

    switching_behavior = settings.SWITCHING_BEHAVIOR
    switching_controller = settings.SWITCHING_CONTROLLER
    input_logic = settings.INPUT_LOGIC
    input_action = settings.INPUT_ACTION


def open(device: Optional[str] = None, **options: Any) -> Device:  # noqa: A001
    """Opens a device (see Device)."""
    return Device(device, **options)
