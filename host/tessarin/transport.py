"""The ways down to a device. A transport moves bytes: `write` sends one program message,
`read_some` returns what has arrived (at least one byte) or raises TimeoutError; EOFError or
OSError mean the connection is gone. Replies are put together by the session above."""
import fcntl
import os
import select
import socket
import struct
from typing import TYPE_CHECKING, Optional, cast

import serial  # pyserial

if TYPE_CHECKING:
    from pyvisa.resources import MessageBasedResource

# _IOW('[', 10, __u32) of <linux/usb/tmc.h>: the node's reply timeout in milliseconds.
USBTMC_IOCTL_SET_TIMEOUT = 0x40045B0A


class Transport:
    """One open connection to a device."""

    #: How the device is reached ("usbtmc", "serial", "visa", "socket").
    way = ""

    def __init__(self, address: str, timeout: float) -> None:
        self.address = address
        self.timeout = timeout

    def write(self, message: str) -> None:
        raise NotImplementedError

    def read_some(self, timeout: float) -> bytes:
        raise NotImplementedError

    def close(self) -> None:
        raise NotImplementedError


class SocketTransport(Transport):
    """The simulator's SCPI socket (raw-socket SCPI, one message per line)."""

    way = "socket"

    def __init__(self, address: str, timeout: float) -> None:
        super().__init__(address, timeout)
        host, _, port = address.rpartition(":")
        self.sock = socket.create_connection((host.strip("[]"), int(port)), timeout=timeout)
        # messages go out one after another without waiting for a reply (a setting behind the
        # restart sign, a raw query's fences): Nagle would hold each for the last one's ACK
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def write(self, message: str) -> None:
        self.sock.sendall(message.encode() + b"\n")

    def read_some(self, timeout: float) -> bytes:
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            raise TimeoutError("no reply within %.1f s" % timeout)
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("the device closed the connection")
        return data

    def close(self) -> None:
        self.sock.close()


class SerialTransport(Transport):
    """A serial port (the CDC function: /dev/ttyACMn, or the simulator's pseudo-terminal)."""

    way = "serial"

    def __init__(self, address: str, timeout: float) -> None:
        super().__init__(address, timeout)
        self.port = serial.Serial(address, 115200, timeout=timeout, exclusive=True)

    def write(self, message: str) -> None:
        self.port.write(message.encode() + b"\n")
        self.port.flush()

    def read_some(self, timeout: float) -> bytes:
        self.port.timeout = timeout
        first: bytes = self.port.read(1)
        if not first:
            raise TimeoutError("no reply within %.1f s" % timeout)
        rest: bytes = self.port.read(self.port.in_waiting)
        return first + rest

    def close(self) -> None:
        self.port.close()


class UsbtmcTransport(Transport):
    """A kernel usbtmc node: one write() is one message, one read() one reply transfer."""

    way = "usbtmc"

    def __init__(self, address: str, timeout: float) -> None:
        super().__init__(address, timeout)
        self.fd = os.open(address, os.O_RDWR)
        self._timeout_ms: Optional[int] = None

    def _set_timeout(self, timeout: float) -> None:
        ms = max(1, int(timeout * 1000))
        if ms != self._timeout_ms:
            fcntl.ioctl(self.fd, USBTMC_IOCTL_SET_TIMEOUT, struct.pack("I", ms))
            self._timeout_ms = ms

    def write(self, message: str) -> None:
        os.write(self.fd, message.encode() + b"\n")

    def read_some(self, timeout: float) -> bytes:
        self._set_timeout(timeout)
        data = os.read(self.fd, 65536)  # ETIMEDOUT (TimeoutError) when nothing came in time
        if not data:
            raise TimeoutError("empty reply transfer")
        return data

    def close(self) -> None:
        os.close(self.fd)


class VisaTransport(Transport):
    """Any VISA resource through pyvisa with pyvisa-py."""

    way = "visa"

    def __init__(self, address: str, timeout: float) -> None:
        super().__init__(address, timeout)
        import pyvisa  # only this way needs it; it takes a moment to load

        self._errors = pyvisa.errors
        self._timed_out = pyvisa.constants.StatusCode.error_timeout
        self.rm = pyvisa.ResourceManager("@py")
        try:
            # every way this class opens (ASRL, TCPIP SOCKET, USB INSTR) is message based
            self.res = cast("MessageBasedResource", self.rm.open_resource(
                address, read_termination="\n", write_termination="\n",
                timeout=int(timeout * 1000)))
        except (pyvisa.errors.VisaIOError, ValueError) as exc:
            self.rm.close()
            raise OSError("cannot open %s: %s" % (address, exc)) from exc

    def write(self, message: str) -> None:
        try:
            self.res.write(message)
        except self._errors.VisaIOError as exc:
            raise OSError(str(exc)) from exc

    def read_some(self, timeout: float) -> bytes:
        self.res.timeout = int(timeout * 1000)
        try:
            return self.res.read_raw()  # up to and including a line feed
        except self._errors.VisaIOError as exc:
            if exc.error_code == self._timed_out:
                raise TimeoutError("no reply within %.1f s" % timeout) from exc
            raise OSError(str(exc)) from exc

    def close(self) -> None:
        try:
            self.res.close()
        finally:
            self.rm.close()


WAYS = {cls.way: cls for cls in (SocketTransport, SerialTransport, UsbtmcTransport, VisaTransport)}


def open_transport(way: str, address: str, timeout: float) -> Transport:
    """Opens `address` the given way; OSError when it cannot be opened."""
    try:
        return WAYS[way](address, timeout)
    except serial.SerialException as exc:
        raise OSError(str(exc)) from exc
    except socket.timeout as exc:
        raise OSError("%s: connection timed out" % address) from exc


