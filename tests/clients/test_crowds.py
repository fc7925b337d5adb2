"""More clients than a server serves at once, and clients that never read."""
import json
import socket
import time

TIMEOUT_S = 10.0
CONTROL_CLIENTS = 16  # the control socket's limit


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S)


def read_line(sock):
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(4096)
        if not chunk:
            raise EOFError("closed after %r" % data)
        data += chunk
    return data


def test_scpi_clients_waiting_at_once_are_served_in_turn(sim, idn):
    clients = [connect(sim.scpi_port) for _ in range(64)]
    try:
        for conn in clients:
            conn.sendall(b"*IDN?\n")
        for n, conn in enumerate(clients):
            line = read_line(conn).decode().strip()
            assert idn.match(line), "client %d: %r" % (n, line)
            conn.close()
    finally:
        for conn in clients:
            conn.close()
    with sim.scpi() as scpi:
        assert scpi.query("NPOR?") == "6"


def test_control_clients_over_the_limit_are_refused_with_a_line(sim):
    clients = [connect(sim.control_port) for _ in range(CONTROL_CLIENTS + 24)]
    try:
        for conn in clients[CONTROL_CLIENTS:]:
            reply = json.loads(read_line(conn))
            assert reply["ok"] is False and "too many" in reply["error"], reply
            assert conn.recv(4096) == b"", "a refused client is closed"
        for n, conn in enumerate(clients[:CONTROL_CLIENTS]):
            conn.sendall(b'{"cmd":"show","id":%d}\n' % n)
            while True:
                msg = json.loads(read_line(conn))
                if "event" not in msg:
                    break
            assert msg["ok"] is True and msg["id"] == n
    finally:
        for conn in clients:
            conn.close()
    with sim.control() as ctl:
        assert ctl.request("show")["ok"] is True
    assert "refused" in open(sim.stderr_path).read()


def test_control_client_that_never_reads_its_replies_is_dropped(sim):
    """Replies it leaves unread count against the same backlog as events (1 MiB); past it the
    client is closed, the simulator's memory does not grow with it."""
    conn = connect(sim.control_port)
    batch = b'{"cmd":"show"}\n' * 1000
    dropped = False
    try:
        # At most 100 000 requests: the backlog and the kernel's buffers fill with some 15 000
        # replies, the sends after the close fail.
        for _ in range(100):
            conn.sendall(batch)
        # The simulator may still be working through them: one more now and then, until the
        # close shows (bounded).
        for _ in range(600):
            conn.sendall(batch[:15])
            time.sleep(0.05)
    except (BrokenPipeError, ConnectionResetError):
        dropped = True
    except socket.timeout:
        pass  # the simulator stopped reading without closing: a failure
    conn.close()
    assert dropped, "a client that reads nothing stays connected"
    assert "reads no replies; closed" in open(sim.stderr_path).read()
    with sim.control() as ctl:
        assert ctl.request("show")["ok"] is True
