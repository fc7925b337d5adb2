"""A session with one device: the transport opened under the device's lock, every setting
between two reads of the error queue, replies put together (lines and definite-length blocks),
a restart during a command told by its sign (restart.py), and reconnection by serial number
after the device restarted."""
import contextlib
import logging
import re
import time
from typing import Callable, Iterator, List, Optional, Tuple, TypeVar

from . import addresses, discovery, restart as restart_sign
from .errorqueue import READ_ALL, describe, parse_all, parse_error
from .errors import (DeviceError, DeviceRestarted, NoDeviceError, RestartUnknown,
                     TessarinError, UnreachableError, mask_secrets)
from .lock import DeviceLock, device_key
from .times import check_seconds
from .transport import Transport, open_transport

IDN_RE = re.compile(r'^"?TESSARIN-(\d{6}),([^"]*)"?$')
RESTARTING_RE = re.compile(r"^\s*:?SYST(EM)?:(REST(ART)?|FPR(ESET)?)\s*$", re.I)
#: A message that writes a transition filter, that of the restart sign maybe: the command
#: then takes the value given for the user's, and does without the sign.
WRITES_SIGN_RE = re.compile(r"NTR(ANSITION)?(?![A-Z?])", re.I)
#: Two program messages sent after a raw one, whose replies differ from each other. A program
#: message gives one reply line or none, so the lines that come are the fence's two, or one
#: line of the raw message's and then the fence's two: told apart whatever the raw message
#: replies, including what a fence message replies. Anything else means the replies are out
#: of step, and the connection is closed rather than read on.
FENCE = ("*OPC?", "*OPC?;*OPC?")
FENCE_REPLIES = ("1", "1,1")
MAX_ERRORS = 12  # the queue holds at most 11
#: After this long without the first reply the wait is reported (report()).
BUSY_NOTICE_S = 1.0
#: How long one attempt to reach a device that stopped answering waits for its reply.
RECONNECT_PROBE_S = 1.5

T = TypeVar("T")


class AddressRefused(NoDeviceError):
    """The address cannot be opened (connection refused, no such node): nothing answers
    there now."""

DEFAULT_TIMEOUT_S = 5.0
DEFAULT_RECONNECT_S = 30.0

_log = logging.getLogger("tessarin")


def is_query(message: str) -> bool:
    """Whether a program message asks for a reply (a '?' outside quoted strings)."""
    return "?" in re.sub(r'"[^"]*"|\'[^\']*\'', "", message)


class Session:
    """Talks to one device. Everything that talks runs inside `transaction()`, which holds
    the lock and an open transport; nested transactions share them.

    `budget`, when set, bounds all of a transaction's waiting for the device (connecting, a
    device that does not answer yet, replies, reconnecting) to that many seconds from the
    moment the lock is held; `pause()` and a restart's return come on top. `report` takes the
    notes a caller should see without their being errors (foreign errors in the queue, a
    device that does not answer yet); by default they go to the "tessarin" logger."""

    def __init__(self, device: Optional[str] = None, *, timeout: float = DEFAULT_TIMEOUT_S,
                 wait_lock: float = 30.0, reconnect_timeout: float = DEFAULT_RECONNECT_S,
                 keep_open: bool = False) -> None:
        self.device = device
        self.timeout = check_seconds(timeout, "timeout", zero=False)
        self.reconnect_timeout = check_seconds(reconnect_timeout, "reconnect_timeout")
        wait_lock = check_seconds(wait_lock, "wait_lock")
        self.keep_open = keep_open
        self.budget: Optional[float] = None
        self.report: Callable[[str], None] = _log.warning
        self.way, self.found = discovery.resolve(device)
        self.serial: Optional[str] = (self.found.serial if self.found else None) or \
            addresses.serial_in(self.way.address)
        self.lock = DeviceLock(device_key(self.serial, self.way.address), wait_lock)
        self._transport: Optional[Transport] = None
        self._buffer = b""
        self._deadline: Optional[float] = None
        self._changes: List[str] = []  # what this transaction sent since the restart sign
        self._mark = 0  # the restart sign's mark this transaction wrote
        self.identity: Optional[str] = None

    @property
    def address(self) -> str:
        return self.way.address

    # -- time --------------------------------------------------------------------------------

    def _until(self, seconds: float) -> float:
        """The moment a wait of `seconds` from now ends, within the transaction's budget."""
        end = time.monotonic() + seconds
        return end if self._deadline is None else min(end, self._deadline)

    def _reply_until(self) -> float:
        """When the wait for a reply ends: after `timeout`, or early enough within the budget
        that a reconnection can still tell a device that restarted from one that is gone."""
        end = time.monotonic() + self.timeout
        if self._deadline is None:
            return end
        reserve = min(RECONNECT_PROBE_S, (self.budget or 0) / 3)
        if self._deadline - reserve > time.monotonic():
            return min(end, self._deadline - reserve)
        return min(end, self._deadline)

    def pause(self, seconds: float) -> None:
        """Waits `seconds` (a deliberate wait, as a cycle's off time), which the budget does
        not count, also when Ctrl-C cuts it short."""
        started = time.monotonic()
        try:
            time.sleep(seconds)
        finally:
            if self._deadline is not None:
                self._deadline += time.monotonic() - started

    def start_over(self) -> None:
        """Closes the connection (a reply Ctrl-C cut short leaves it out of step) and gives
        the transaction a fresh budget: putting the ports back after Ctrl-C waits for the
        device as long as a command of its own would."""
        self._close()
        if self._deadline is not None and self.budget is not None:
            self._deadline = time.monotonic() + self.budget

    # -- connection --------------------------------------------------------------------------

    def _open(self) -> None:
        left = self._until(self.timeout) - time.monotonic()
        if left <= 0:
            raise UnreachableError("%s: the command's time ran out" % self.way.address)
        try:
            self._transport = open_transport(self.way.way, self.way.address, left)
        except OSError as exc:
            raise AddressRefused("cannot reach %s: %s" % (self.way.address, exc)) from exc
        self._buffer = b""
        self._changes = []
        try:
            idn = self._first_reply("*IDN?")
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

    def _first_reply(self, message: str) -> str:
        """The reply to a connection's first query. A device that has not answered after
        BUSY_NOTICE_S is reported, since the wait may be long: a simulator's SCPI socket
        serves one client at a time and takes the next only when the one before leaves."""
        assert self._transport is not None
        self._transport.write(message)
        end = self._reply_until()
        if end - time.monotonic() > BUSY_NOTICE_S:
            try:
                return self._read_reply(time.monotonic() + BUSY_NOTICE_S)
            except TimeoutError:
                self.report("waiting for %s, which does not answer yet (a simulator's SCPI "
                            "socket serves one client at a time: another one may hold it)"
                            % self.way.address)
        return self._read_reply(end)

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
        """The device's lock and an open connection for the duration of the block. A block
        that changed something and meets a device that restarted meanwhile ends in
        DeviceRestarted."""
        self.lock.acquire()
        outermost = self.lock.depth == 1
        try:
            if outermost:
                self._deadline = None if self.budget is None else \
                    time.monotonic() + self.budget
                self._changes = []
                self._mark = 0
            if self._transport is None:
                try:
                    self._open_following()
                except UnreachableError:
                    # it may be restarting: a reply lost in a reset is not an absent device
                    self.reconnect(self._until(self.reconnect_timeout))
            try:
                yield self
            except DeviceError:
                if outermost:
                    self.check_restart()  # a restart explains a refusal better than itself
                raise
            if outermost:
                self.check_restart()
        finally:
            if outermost:
                self._deadline = None
                if not self.keep_open:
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
        started = time.monotonic()
        last: Exception = UnreachableError("no time left to try")
        # a lost probe is retried
        timeout, self.timeout = self.timeout, min(self.timeout, RECONNECT_PROBE_S)
        saved, self._deadline = self._deadline, deadline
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
            self._deadline = saved
        if saved is not None and self.budget is not None and deadline >= saved:
            raise UnreachableError("device %s did not answer within the %g s the command may "
                                   "wait: %s" % (self.serial or self.way.address, self.budget,
                                                 last))
        raise UnreachableError("device %s did not answer again within %.0f s: %s" % (
            self.serial or self.way.address, max(0.0, time.monotonic() - started), last))

    # -- the restart sign --------------------------------------------------------------------

    def _arm(self, message: str) -> List[str]:
        """The messages to send before `message`, which changes something: the restart sign
        first, if this transaction has not set it yet."""
        if WRITES_SIGN_RE.search(message):
            self._mark = -1  # no sign for the rest of this transaction
        first = not self._changes
        self._changes.append(mask_secrets(message))
        if not first or self._mark < 0:
            return []
        self._mark = restart_sign.new_mark()
        return [restart_sign.arm(self._mark)]

    def check_restart(self) -> None:
        """DeviceRestarted when the device restarted since this transaction's first change
        (RestartUnknown when the sign cannot tell)."""
        if not self._changes or self._transport is None or self._mark < 0:
            return
        reply = self._guarded(restart_sign.QUERY, lambda: self._query_raw(restart_sign.QUERY))
        changes, self._changes = self._changes, []
        self._judge(restart_sign.reading(reply, self._mark), changes)

    def _judge(self, reading: str, changes: List[str]) -> None:
        """Raises what the restart sign read back says, unless it kept the mark."""
        if reading == restart_sign.RESTARTED:
            raise DeviceRestarted(
                "device %s restarted during the command (after %s): its ports and settings "
                "are as it recalled them at its start, not as the command left them" % (
                    self.serial, ", ".join(changes)))
        if reading == restart_sign.UNKNOWN:
            raise RestartUnknown(
                "device %s may have restarted during the command (after %s), or another "
                "client changed STAT:OPER:NTR, which holds this command's restart mark: "
                "whether the command's changes still hold cannot be told" % (
                    self.serial, ", ".join(changes)))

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

    def _read_reply(self, deadline: Optional[float] = None) -> str:
        """One reply: a line, or a definite-length block (#<n><length><bytes>) and its line
        feed, whose bytes may hold line feeds of their own."""
        if deadline is None:
            deadline = self._reply_until()
        started = time.monotonic()
        try:
            return self._read_reply_until(deadline)
        except TimeoutError:
            raise TimeoutError("no reply within %.1f s" % (time.monotonic() - started)) from None

    def _read_reply_until(self, deadline: float) -> str:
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
        meanwhile is made anew by serial number. After a change the restart sign then tells
        what happened: a restart (DeviceRestarted), none (UnreachableError: a reply that did
        not come in time is no restart) or cannot tell (RestartUnknown); before any change
        it is reported as DeviceRestarted."""
        with self.transaction():
            try:
                return action()
            except (TimeoutError, EOFError, OSError) as exc:
                cause = exc
            changes, self._changes = self._changes, []  # the restart is reported here
            self.reconnect(self._until(self.reconnect_timeout))
            if changes and self._mark > 0:
                try:
                    reply = self._query_raw(restart_sign.QUERY)
                except (TimeoutError, EOFError, OSError):
                    reply = ""
                self._judge(restart_sign.reading(reply, self._mark), changes)
                raise UnreachableError(
                    "device %s gave no reply to %s in time (%s); the device did not restart, "
                    "and the command may not have taken effect" % (
                        self.serial, mask_secrets(message), cause))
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

    def _report_foreign(self, entries: List[Tuple[int, str]]) -> None:
        if entries:
            self.report("the device's error queue held errors from before this command (another "
                        "client's; reading them took them from it): " + describe(entries))

    def _read_before(self, message: str) -> None:
        """Sends the restart sign (if `message` is this transaction's first change) and reads
        the error queue before `message`, reporting what it held as another client's. The
        message goes only once the device answered this, so that one lost in a restart is
        never sent at all."""
        def exchange() -> str:
            assert self._transport is not None
            for m in self._arm(message) + [READ_ALL]:
                self._transport.write(m)
            return self._read_reply()
        self._report_foreign(parse_all(self._guarded(message, exchange)))

    @staticmethod
    def _verified(verify: Callable[[], bool]) -> bool:
        try:
            return verify()
        except DeviceError:
            return False  # the read-back refused too (a port out of range)

    def setting(self, message: str, verify: Optional[Callable[[], bool]] = None) -> None:
        """Sends a setting between two reads of the error queue. What the queue held before is
        reported as another client's (report()); what it holds after is the setting's refusal
        (DeviceError), unless `verify()` (a read-back) says the device did what was asked: the
        errors are then another client's too, and reported."""
        with self.transaction():
            def exchange(messages: List[str]) -> str:
                assert self._transport is not None
                for m in messages:
                    self._transport.write(m)
                return self._read_reply()
            self._read_before(message)
            after = self._guarded(message, lambda: exchange([message, READ_ALL]))
            seen = parse_all(after)
            if not seen:
                return
            if verify is not None and self._verified(verify):
                self.report("%s was done, as the device reads back, though the error queue "
                            "held errors after it: taken as another client's: %s" % (
                                mask_secrets(message), describe(seen)))
                return
            raise DeviceError(seen[0][0], seen[0][1], message, seen)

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
        device answers again. A message holds no line feed (it would be two messages)."""
        if "\n" in message.rstrip("\n"):
            raise TessarinError("one program message at a time: %r holds a line feed"
                                % mask_secrets(message))
        message = message.rstrip("\n")
        with self.transaction():
            if RESTARTING_RE.match(message):
                self.restart(message)
                return []
            if not is_query(message):
                self.setting(message)
                return []

            self._read_before(message)

            def exchange() -> List[str]:
                assert self._transport is not None
                for m in [message] + list(FENCE):
                    self._transport.write(m)
                first = self._read_reply()
                if first == FENCE_REPLIES[0]:
                    second = self._read_reply()
                    if second == FENCE_REPLIES[1]:
                        return []  # no reply: the message was refused (the queue says why)
                    replies, end = [first], [second, self._read_reply()]
                else:
                    replies, end = [first], [self._read_reply(), self._read_reply()]
                if tuple(end) != FENCE_REPLIES:
                    self._close()
                    raise TessarinError(
                        "the replies to %s are out of step (%r after %r); the connection is "
                        "closed so that no later reply is taken for another's" % (
                            mask_secrets(message), end, replies))
                return replies
            replies = self._guarded(message, exchange)
            self._check(message)
            return replies

    def _send_reset(self, message: str) -> None:
        """Sends a message that resets the device (inside a transaction): nothing is read
        after it, and nothing it changed is checked."""
        assert self._transport is not None
        try:
            self._transport.write(message)
        except OSError:
            pass  # a node going away under the write: the reset has begun
        self._changes = []  # a reset asked for is no news

    def restart(self, message: str = "SYST:REST") -> None:
        """Restarts the device and waits until it answers again (the wait is not counted in
        the budget)."""
        with self.transaction():
            self._send_reset(message)
            if self._deadline is not None:
                self._deadline += self.reconnect_timeout
            time.sleep(0.3)  # the reset takes the device off the bus first
            self.reconnect(self._until(self.reconnect_timeout))

    def request_bootloader(self, message: str = "SYST:BOOT") -> None:
        """Sends the bootloader request and closes the connection: the device leaves the bus
        as itself, and the caller watches where and as what it comes back (update.py)."""
        with self.transaction():
            self._send_reset(message)
        self._close()
