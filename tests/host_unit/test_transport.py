"""Each way down reports a device that says nothing as TimeoutError, the sign the session
waits on for a restart; checked on a loopback socket and a pseudo-terminal that never
answer."""
import os
import socket

import pytest

from tessarin.transport import SerialTransport, SocketTransport, VisaTransport


@pytest.fixture(scope="module")
def silent_socket():
    """HOST:PORT of a listener that takes connections and never sends."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        sock.listen(4)
        yield "127.0.0.1:%d" % sock.getsockname()[1]


@pytest.fixture(scope="module")
def silent_pty():
    """The path of a pseudo-terminal whose other end never writes."""
    master, slave = os.openpty()
    try:
        yield os.ttyname(slave)
    finally:
        os.close(slave)
        os.close(master)


WAYS = [
    ("socket", lambda s, p: SocketTransport(s, 2.0)),
    ("serial", lambda s, p: SerialTransport(p, 2.0)),
    ("visa-socket", lambda s, p: VisaTransport("TCPIP::%s::%s::SOCKET" % tuple(
        s.rsplit(":", 1)), 2.0)),
    ("visa-asrl", lambda s, p: VisaTransport("ASRL%s::INSTR" % p, 2.0)),
]


@pytest.mark.parametrize("way,connect", WAYS, ids=[w for w, _ in WAYS])
def test_silence_is_a_time_out(silent_socket, silent_pty, way, connect):
    transport = connect(silent_socket, silent_pty)
    try:
        transport.write("*IDN?")
        with pytest.raises(TimeoutError):
            transport.read_some(0.2)
    finally:
        transport.close()
