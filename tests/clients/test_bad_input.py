"""Bad input on every way in: it gets a clear error or is dropped, and afterwards the device
still answers on every way in."""
import os
import random
import select
import socket
import struct
import time

import pytest

from simulator import (CMD_SUBMIT, CMD_UNLINK, OP_REQ_DEVLIST, OP_REQ_IMPORT, RET_UNLINK,
                       USBIP_VERSION, Pty)

TIMEOUT_S = 10.0
FLASH_BASE = 134217728


def junk(size, seed, without=b"?"):
    rnd = random.Random(seed)
    return bytes(b for b in (rnd.randrange(256) for _ in range(size * 2)) if b not in without)[:size]


def healthy(sim, idn):
    """Every way in answers: SCPI socket, pseudo-terminal, control socket, USB/IP list."""
    assert sim.alive(), sim.log_tail()
    with sim.scpi() as scpi:
        scpi.drain_errors()
        m = idn.match(scpi.query("*IDN?"))
        assert m and m.group(1) == sim.serial
    with Pty(sim.pty) as pty:
        m = idn.match(pty.query_until_idn())
        assert m and m.group(1) == sim.serial
    with sim.control() as ctl:
        assert ctl.request("show")["ok"] is True
    with sim.usbip() as client:
        client.devlist()
    with sim.usbip_import() as client:
        assert client.serial_number() == sim.serial


def reset_close(sock):
    """Closes with a TCP reset, as a client that dies does."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def closed_or_answered(sock, timeout=TIMEOUT_S):
    """Reads until the peer closes or some bytes arrive; a server that neither answers nor
    drops the connection fails here."""
    sock.settimeout(timeout)
    try:
        return sock.recv(65536)
    except ConnectionResetError:
        return b""
    except socket.timeout:
        raise AssertionError("server neither answered nor closed within %.0f s" % timeout)


# ---------------------------------------------------------------- SCPI socket

def test_scpi_socket_binary_junk_and_overlong_lines(sim, idn):
    with sim.scpi() as scpi:
        for seed in range(4):
            scpi.send(junk(3000, seed) + b"\n")
        scpi.send(b"PORT1:NAME '" + b"A" * 100000 + b"'\n")
        scpi.send(b"B" * 300000 + b"\n")
        try:
            scpi.send(b"*CLS\n")
            m = idn.match(scpi.query("*IDN?", timeout=30))
            assert m, "the connection that sent junk answers out of step"
        except (EOFError, ConnectionError):
            pass  # a connection that sent junk may be dropped
    healthy(sim, idn)


def test_scpi_socket_silent_client_and_partial_line(sim, idn):
    silent = socket.create_connection(("127.0.0.1", sim.scpi_port))
    try:
        with Pty(sim.pty) as pty:
            assert idn.match(pty.query_until_idn())
        with sim.control() as ctl:
            assert ctl.request("show")["ok"] is True
    finally:
        silent.close()
    # A client that leaves half a line behind: the next client's command stands on its own.
    with sim.scpi() as scpi:
        scpi.send(b"PORT3")
    with sim.scpi() as scpi:
        assert idn.match(scpi.query("*IDN?"))
        assert scpi.query("PORT3?") == "0"
    healthy(sim, idn)


@pytest.mark.parametrize("query", ["SYST:HELP:HEAD?", "SERV:MEM:READ? %d,450" % FLASH_BASE,
                                   "*IDN?;*IDN?;*IDN?"])
@pytest.mark.parametrize("leave", ["reset", "reset-after-7-bytes", "close"])
def test_scpi_socket_client_gone_mid_reply(sim, unlock_code, query, leave, idn):
    with sim.scpi() as scpi:
        scpi.write("SERV:UNL %s" % unlock_code)
        assert scpi.query("*OPC?") == "1"
    for _ in range(5):
        conn = socket.create_connection(("127.0.0.1", sim.scpi_port), timeout=TIMEOUT_S)
        conn.sendall(query.encode() + b"\n")
        if leave == "reset-after-7-bytes":
            assert len(conn.recv(7)) > 0
        if leave == "close":
            conn.close()
        else:
            reset_close(conn)
        # The next client at once: nothing of the abandoned reply reaches it.
        with sim.scpi() as scpi:
            assert idn.match(scpi.query("*IDN?"))
            assert scpi.query("NPOR?") == "6"
    healthy(sim, idn)


def test_scpi_socket_leftovers_of_a_departed_client_are_dropped(sim, idn):
    """A client that sends many queries the device does not answer (each holds the next line
    for 0.5 s) and leaves: the rest of what it sent is dropped and the next client is served
    within the bridge's bound (about 1 s), far from the 20 s carrying them all out would take."""
    with sim.scpi() as scpi:
        assert scpi.query("PORT5?") == "0"
    conn = socket.create_connection(("127.0.0.1", sim.scpi_port), timeout=TIMEOUT_S)
    conn.sendall(b"NOSUCH:QUERY?\n" * 40 + b"PORT5 ON\n")
    conn.close()
    with sim.scpi() as scpi:
        assert idn.match(scpi.query("*IDN?", timeout=8.0))
        assert scpi.query("PORT5?") == "0", "a line the departed client left was carried out"
    healthy(sim, idn)


def test_silent_clients_on_the_other_ways_in(sim, idn):
    """Connections that say nothing on the control socket and the USB/IP export hold up no one;
    the device then answers everywhere."""
    silent = [socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S)
              for port in (sim.control_port, sim.usbip_port, sim.control_port, sim.usbip_port)]
    try:
        with sim.control() as ctl:
            assert ctl.request("show")["ok"] is True
        with sim.usbip() as client:
            assert [d["busid"] for d in client.devlist()] == [sim.busid]
        with sim.usbip_import() as client:
            assert client.serial_number() == sim.serial
        with Pty(sim.pty) as pty:
            assert idn.match(pty.query_until_idn())
    finally:
        for conn in silent:
            conn.close()
    healthy(sim, idn)


def test_scpi_socket_clients_one_after_another(sim, idn):
    for n in range(20):
        with sim.scpi() as scpi:
            assert scpi.query("NPOR?") == "6", "client %d" % n
    healthy(sim, idn)


# ---------------------------------------------------------------- pseudo-terminal

def test_pty_binary_junk_and_overlong_lines(sim, idn):
    with Pty(sim.pty) as pty:
        for seed in range(4):
            pty.write(junk(2000, 100 + seed) + b"\n")
        pty.write(b"C" * 50000 + b"\r\n")
        pty.write(b"PORT2:NAME '" + b"D" * 5000 + b"'\r")
        assert idn.match(pty.query_until_idn(timeout=30))
    healthy(sim, idn)


def test_pty_client_gone_mid_reply(sim, idn):
    for _ in range(3):
        with Pty(sim.pty) as pty:
            pty.write(b"SYST:HELP:HEAD?\n")
    with Pty(sim.pty) as pty:
        assert idn.match(pty.query_until_idn())
    healthy(sim, idn)


# ---------------------------------------------------------------- USB/IP

def usbip_raw(sim):
    return socket.create_connection(("127.0.0.1", sim.usbip_port), timeout=TIMEOUT_S)


OP_COMMON = struct.Struct(">HHI")


@pytest.mark.parametrize("request_bytes", [
    OP_COMMON.pack(0x0100, OP_REQ_DEVLIST, 0),                   # wrong protocol version
    OP_COMMON.pack(USBIP_VERSION, 0x8999, 0),                    # unknown operation
    OP_COMMON.pack(USBIP_VERSION, 0x0005, 0),                    # a reply code as a request
    struct.pack(">IIIII", CMD_SUBMIT, 1, 0x10002, 1, 0) + b"\0" * 28,  # URB before an import
    junk(65536, 7, without=b""),                                 # noise
], ids=["version", "opcode", "reply-code", "urb-before-import", "noise"])
def test_usbip_malformed_requests_are_refused(sim, request_bytes, idn):
    with usbip_raw(sim) as conn:
        conn.sendall(request_bytes)
        answer = closed_or_answered(conn)
        if len(answer) >= 8:
            version, code, status = OP_COMMON.unpack(answer[:8])
            assert status != 0, "a malformed request was answered as a success"
    healthy(sim, idn)


def test_usbip_truncated_requests(sim, idn):
    for data in (b"\x01", OP_COMMON.pack(USBIP_VERSION, OP_REQ_IMPORT, 0) + b"1-",
                 OP_COMMON.pack(USBIP_VERSION, OP_REQ_DEVLIST, 0)[:5]):
        conn = usbip_raw(sim)
        conn.sendall(data)
        reset_close(conn)
    healthy(sim, idn)


def test_usbip_import_of_an_unknown_bus_id(sim):
    with sim.usbip() as client:
        assert client.import_device("9-9") is None
    with sim.usbip_import() as client:
        assert client.serial_number() == sim.serial


def test_usbip_bad_urbs_after_import(sim, idn):
    # An unknown command after the import: the server drops the connection.
    with sim.usbip_import() as client:
        client.sock.sendall(struct.pack(">IIIII", 0x77, 9, client.devid, 0, 0) + b"\0" * 28)
        closed_or_answered(client.sock)
    # An OUT URB that announces far more data than follows, then the client dies.
    with sim.usbip_import() as client:
        head = struct.pack(">IIIII", CMD_SUBMIT, 1, client.devid, 0, 2)
        head += struct.pack(">IiiiI", 0, 0x7FFFFFFF, 0, 0, 0) + b"\0" * 8
        client.sock.sendall(head + b"*IDN?\n")
        reset_close(client.sock)
    # Control IN replies are cut to wLength; an unlink of an unknown URB is answered; the
    # device can be imported again after a client left without a word.
    with sim.usbip_import() as client:
        assert len(client.get_descriptor(1, 0, 8)) == 8
        assert len(client.get_descriptor(1, 0, 64)) == 18
        assert len(client.get_descriptor(2, 0, 4)) == 4
        head = struct.pack(">IIIII", CMD_UNLINK, 500, client.devid, 0, 0)
        client.sock.sendall(head + struct.pack(">I", 4242) + b"\0" * 24)
        reply = client.recv_exactly(48)
        command, seq = struct.unpack(">II", reply[:8])
        assert (command, seq) == (RET_UNLINK, 500)
        assert client.serial_number() == sim.serial
    healthy(sim, idn)


# ---------------------------------------------------------------- control socket

def comparable(shown):
    """A show reply without what moves by itself (the breathing LED) and the request id."""
    return {k: v for k, v in shown.items() if "led" not in k.lower() and k != "id"}


BAD_CONTROL_LINES = [
    b"not json",
    b"{}",
    b"[]",
    b"42",
    b'"show"',
    b'{"cmd":"show"',
    b'{"cmd":"nosuch"}',
    b'{"cmd":17}',
    b'{"cmd":"host","host":7,"present":false}',
    b'{"cmd":"host","host":"two","present":false}',
    b'{"cmd":"host","host":2}',
    b'{"cmd":"overcurrent","port":0,"active":true}',
    b'{"cmd":"overcurrent","port":7,"active":true}',
    b'{"cmd":"overcurrent","port":"3","active":"yes"}',
    b'{"cmd":"input","input":"9","level":"low"}',
    b'{"cmd":"input","input":"3","level":"sideways"}',
    b'{"cmd":"vbus"}',
    b'{"cmd":"eeprom","state":"melted"}',
    b"\x00\xff\xfe\x80 binary",
    junk(3000, 11, without=b"\n"),
]


def test_control_malformed_lines_get_an_error_and_change_nothing(sim, idn):
    with sim.control() as ctl:
        before = comparable(ctl.ok("show"))
        for n, line in enumerate(BAD_CONTROL_LINES):
            ctl.send(line + b"\n")
            while True:
                msg = ctl.read_message()
                if "event" not in msg:
                    break
            assert msg.get("ok") is False, "line %d %r -> %r" % (n, line[:60], msg)
            assert isinstance(msg.get("error"), str) and msg["error"], msg
        # An id in a refused request is echoed too.
        ctl.send(b'{"cmd":"nosuch","id":"x7"}\n')
        msg = ctl.reply_to("x7")
        assert msg["ok"] is False
        assert comparable(ctl.ok("show")) == before
    healthy(sim, idn)


def test_control_overlong_line_and_junk_connection(sim, idn):
    with sim.control() as ctl:
        before = comparable(ctl.ok("show"))
    conn = socket.create_connection(("127.0.0.1", sim.control_port), timeout=TIMEOUT_S)
    try:
        conn.sendall(b'{"cmd":"show","pad":"' + b"x" * 1000000 + b'"}\n')
    except ConnectionError:
        pass  # dropped while sending: acceptable
    reset_close(conn)
    conn = socket.create_connection(("127.0.0.1", sim.control_port), timeout=TIMEOUT_S)
    conn.sendall(junk(20000, 12, without=b""))
    reset_close(conn)
    with sim.control() as ctl:
        assert comparable(ctl.ok("show")) == before
    healthy(sim, idn)


def test_console_quit_ends_the_program_cleanly(sim):
    sim.console("no-such-command")
    sim.console("show")
    sim.console("quit")
    assert sim.proc.wait(20) == 0
