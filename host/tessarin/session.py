"""A session with one device: the transport opened under the device's lock, every setting
followed by reading the error queue, replies put together (lines and definite-length blocks),
and reconnection by serial number after the device restarted."""
import contextlib
import re
import time
from typing import Callable, Iterator, List, Optional, Tuple, TypeVar

from . import addresses, discovery
from .errors import (DeviceError, DeviceRestarted, NoDeviceError, TessarinError,
                     UnreachableError, mask_secrets)
from .lock import DeviceLock, device_key
from .times import check_seconds
from .transport import Transport, open_transport

IDN_RE = re.compile(r'^"?TESSARIN-(\d{6}),([^"]*)"?$')
RESTARTING_RE = re.compile(r"^\s*:?SYST(EM)?:(REST(ART)?|FPR(ESET)?)\s*$", re.I)
#: A program message whose reply no query of a user can give, sent after a raw query so that a
#: query the device refused without a reply is told apart from one that replied.
FENCE = "*OPC?;*IDN?"
MAX_ERRORS = 12  # the queue holds at most 11

T = TypeVar("T")


class AddressRefused(NoDeviceError):
    """The address cannot be opened (connection refused, no such node): nothing answers
    there now."""

DEFAULT_TIMEOUT_S = 5.0
DEFAULT_RECONNECT_S = 30.0


def parse_error(reply: str) -> Tuple[int, str]:
    """(number, text) of a SYST:ERR? reply, which reads "<number>,"<text>"" in quotes."""
    text = reply.strip()
    if len(text) >= 2 and text[0] == text[-1] == '"':
        text = text[1:-1]
    number, _, rest = text.partition(",")
    try:
        return int(number), rest.strip('"')
    except ValueError:
        raise TessarinError("not an error queue entry: %r" % reply) from None


def is_query(message: str) -> bool:
    """Whether a program message asks for a reply (a '?' outside quoted strings)."""
    return "?" in re.sub(r'"[^"]*"|\'[^\']*\'', "", message)


class Session:
    """Talks to one device. Everything that talks runs inside `transaction()`, which holds
    the lock and an open transport; nested transactions share them."""

    def __init__(self, device: Optional[str] = None, *, timeout: float = DEFAULT_TIMEOUT_S,
                 wait_lock: float = 30.0, reconnect_timeout: float = DEFAULT_RECONNECT_S,
                 keep_open: bool = False) -> None:
        self.device = device
        self.timeout = check_seconds(timeout, "timeout", zero=False)
        self.reconnect_timeout = check_seconds(reconnect_timeout, "reconnect_timeout")
        wait_lock = check_seconds(wait_lock, "wait_lock")
        self.keep_open = keep_open
        every = discovery.devices()  # once: the way in and the lock key both come from it
        self.way, self.found = discovery.resolve(device, every)
        self.serial: Optional[str] = (self.found.serial if self.found else None) or \
            addresses.serial_in(self.way.address)
        self.lock = DeviceLock(device_key(self.serial, self.found, self.way.address, every),
                               wait_lock)
        self._transport: Optional[Transport] = None
        self._buffer = b""
        self.identity: Optional[str] = None

    @property
    def address(self) -> str:
        return self.way.address

    # -- connection --------------------------------------------------------------------------

    def _open(self) -> None:
        try:
            self._transport = open_transport(self.way.way, self.way.address, self.timeout)
        except OSError as exc:
            raise AddressRefused("cannot reach %s: %s" % (self.way.address, exc)) from exc
        self._buffer = b""
        try:
            idn = self._query_raw("*IDN?")
        except (TimeoutError, EOFError, OSError) as exc:
            self._close()
            raise UnreachableError("%s does not answer: %s" % (self.way.address, exc)) from exc
        m = IDN_RE.match(idn)
        if not m:
            self._close()
            raise NoDeviceError("%s is not a TESSARIN (it answers %r)" % (self.way.address, idn))
        if self.serial and m.group(1) != self.serial:
            self._close()
            raise NoDeviceError("%s is device %s, not %s" % (
                self.way.address, m.group(1), self.serial))
        self.serial = m.group(1)
        self.identity = idn.strip('"')

    def _close(self) -> None:
        if self._transport is not None:
            try:
                self._transport.close()
            except OSError:
                pass
            self._transport = None

    def close(self) -> None:
        """Closes the connection (a later call opens it again)."""
        self._close()

    @contextlib.contextmanager
    def transaction(self) -> Iterator["Session"]:
        """The device's lock and an open connection for the duration of the block."""
        self.lock.acquire()
        try:
            if self._transport is None:
                try:
                    self._open_following()
                except UnreachableError:
                    # it may be restarting: a reply lost in a reset is not an absent device
                    self.reconnect(time.monotonic() + self.reconnect_timeout)
            yield self
        finally:
            if self.lock.depth == 1 and not self.keep_open:
                self._close()
            self.lock.release()

    def _open_following(self) -> None:
        """Opens the connection; when the address refuses, the device is looked up again by
        serial number first (a simulator started anew has other ports, a kernel node may get
        another number), so a long-lived session finds a device that came back elsewhere."""
        try:
            self._open()
        except AddressRefused:
            if not self._rediscover():
                raise
            self._open()

    def _rediscover(self) -> bool:
        """After a reset the device may come back at another address (a kernel node is made
        anew): look it up again by serial number. Whether the way in changed. An address
        discovery did not know is kept (it is all there is to go by)."""
        if not self.serial or (self.found is None and self.device):
            return False
        try:
            way, self.found = discovery.resolve(self.serial)
        except NoDeviceError:
            return False
        changed, self.way = way != self.way, way
        return changed

    def reconnect(self, deadline: float) -> None:
        """Opens the connection again until the device answers with its serial number."""
        self._close()
        last: Exception = UnreachableError("not tried")
        timeout, self.timeout = self.timeout, min(self.timeout, 1.5)  # a lost probe is retried
        try:
            while time.monotonic() < deadline:
                self._rediscover()
                try:
                    self._open()
                    return
                except (NoDeviceError, UnreachableError) as exc:
                    last = exc
                time.sleep(0.2)  # the device is starting; the deadline above is the limit
        finally:
            self.timeout = timeout
        raise UnreachableError("device %s did not answer again within %.0f s: %s" % (
            self.serial or self.way.address, self.reconnect_timeout, last))

    # -- replies -----------------------------------------------------------------------------

    def _fill(self, size: int, deadline: float) -> None:
        assert self._transport is not None
        while len(self._buffer) < size:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("reply incomplete within %.1f s" % self.timeout)
            self._buffer += self._transport.read_some(left)

    def _read_line(self, deadline: float) -> bytes:
        assert self._transport is not None
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no reply within %.1f s" % self.timeout)
            self._buffer += self._transport.read_some(left)
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line.rstrip(b"\r")

    def _read_reply(self) -> str:
        """One reply: a line, or a definite-length block (#<n><length><bytes>) and its line
        feed, whose bytes may hold line feeds of their own."""
        deadline = time.monotonic() + self.timeout
        self._fill(1, deadline)
        if self._buffer[:1] == b"#":
            self._fill(2, deadline)
            digits = int(self._buffer[1:2])
            if digits:
                self._fill(2 + digits, deadline)
                length = int(self._buffer[2:2 + digits])
                self._fill(2 + digits + length, deadline)
                block = self._buffer[:2 + digits + length]
                self._buffer = self._buffer[2 + digits + length:]
                rest = self._read_line(deadline)  # the line feed that ends the reply
                return (block + rest).decode(errors="replace")
        return self._read_line(deadline).decode(errors="replace")

    def _query_raw(self, message: str) -> str:
        assert self._transport is not None
        self._transport.write(message)
        return self._read_reply()

    # -- what the device model uses ----------------------------------------------------------

    def _guarded(self, message: str, action: Callable[[], T]) -> T:
        """Runs action() in a transaction; a connection that fails or stops answering
        meanwhile is made anew by serial number and reported as DeviceRestarted."""
        with self.transaction():
            try:
                return action()
            except (TimeoutError, EOFError, OSError) as exc:
                cause = exc
            self.reconnect(time.monotonic() + self.reconnect_timeout)
            raise DeviceRestarted(
                "device %s stopped answering during %s (%s) and answers again (it restarted or "
                "was power cycled); the command may not have taken effect" % (self.serial, mask_secrets(message), cause))

    def errors(self, during: str = "SYST:ERR?") -> List[Tuple[int, str]]:
        """Reads the error queue until it is empty; the entries, oldest first. `during` names
        the command whose errors these are, for the report of a restart meanwhile."""
        def read() -> List[Tuple[int, str]]:
            seen = []
            for _ in range(MAX_ERRORS):
                number, text = parse_error(self._query_raw("SYST:ERR?"))
                if number == 0:
                    break
                seen.append((number, text))
            return seen
        return self._guarded(during, read)

    def _check(self, message: str) -> None:
        seen = self.errors(during=message)
        if seen:
            raise DeviceError(seen[0][0], seen[0][1], message, seen)

    def setting(self, message: str) -> None:
        """Sends a setting and reads the error queue; DeviceError when the device refused it."""
        with self.transaction():
            self._guarded(message, lambda: self._transport.write(message))  # type: ignore
            self._check(message)

    def query(self, message: str) -> str:
        """A query the device answers with one reply; DeviceError when it refused it (its
        reply is then empty and the queue tells why)."""
        with self.transaction():
            reply = self._guarded(message, lambda: self._query_raw(message))
            if reply == "":
                self._check(message)
            return reply

    def raw(self, message: str) -> List[str]:
        """Any program message: its replies (none for a setting), then the error queue read;
        DeviceError when it holds anything. SYSTem:RESTart and :FPReset wait until the
        device answers again."""
        with self.transaction():
            if RESTARTING_RE.match(message):
                self.restart(message)
                return []
            if not is_query(message):
                self.setting(message)
                return []

            def exchange() -> List[str]:
                assert self._transport is not None
                self._transport.write(message)
                self._transport.write(FENCE)
                fence_reply = "1,%s" % ('"%s"' % self.identity)
                replies = []
                while True:
                    reply = self._read_reply()
                    if reply == fence_reply:
                        return replies
                    replies.append(reply)
            replies = self._guarded(message, exchange)
            self._check(message)
            return replies

    def restart(self, message: str = "SYST:REST") -> None:
        """Restarts the device and waits until it answers again."""
        with self.transaction():
            assert self._transport is not None
            try:
                self._transport.write(message)
            except OSError:
                pass  # a node going away under the write: the reset has begun
            time.sleep(0.3)  # the reset takes the device off the bus first
            self.reconnect(time.monotonic() + self.reconnect_timeout)
