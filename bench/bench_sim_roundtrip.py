#!/usr/bin/env python3
"""Round trips through tessarin-sim against a bare loopback TCP echo, in the same run:
*IDN? and PORT3? over the SCPI socket and through the CDC pseudo-terminal, then 10,000 mixed
queries in a row over the socket, each reply checked (nothing may be lost).

Usage: bench/bench_sim_roundtrip.py build/sim/Simulator/tessarin-sim [rounds]"""
import json
import multiprocessing
import os
import re
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import tty


def echo_server(sock):
    while True:
        conn, _ = sock.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            data = conn.recv(65536)
            if not data:
                break
            conn.sendall(data)
        conn.close()


class Lines:
    """Query/reply over a socket or a terminal descriptor, one line each way."""

    def __init__(self, send, recv):
        self.send, self.recv, self.buf = send, recv, b""

    def query(self, text):
        self.send(text.encode() + b"\n")
        while b"\n" not in self.buf:
            chunk = self.recv()
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode(errors="replace")


def socket_lines(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return Lines(s.sendall, lambda: s.recv(65536)), s


def pty_lines(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)

    def recv():
        if not select.select([fd], [], [], 10)[0]:
            raise TimeoutError("no reply on the pseudo-terminal")
        return os.read(fd, 65536)

    return Lines(lambda b: os.write(fd, b), recv), fd


def measure(lines, text, rounds):
    lines.query(text)  # warm-up
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        lines.query(text)
        times.append((time.perf_counter() - t) * 1e6)
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1]


def main():
    exe = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    work = tempfile.mkdtemp()
    info_file = os.path.join(work, "info.json")
    proc = subprocess.Popen([exe, "--scpi-port", "0", "--usbip-port", "0", "--control-port", "0",
                             "--info-file", info_file, "--eeprom", os.path.join(work, "ee.bin"),
                             "--trace", os.path.join(work, "trace.log")],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(work, "stderr"), "wb"))
    deadline = time.monotonic() + 30
    while not os.path.exists(info_file):
        if time.monotonic() > deadline or proc.poll() is not None:
            sys.exit("the simulator did not come up")
        time.sleep(0.02)
    info = json.load(open(info_file))

    echo = socket.socket()
    echo.bind(("127.0.0.1", 0))
    echo.listen(1)
    server = multiprocessing.Process(target=echo_server, args=(echo,), daemon=True)
    server.start()

    rows = []
    lines, s = socket_lines(echo.getsockname()[1])
    rows.append(("loopback TCP echo", "*IDN?") + measure(lines, "*IDN?", rounds))
    s.close()
    lines, s = socket_lines(info["scpi"]["port"])
    for q in ("*IDN?", "PORT3?"):
        rows.append(("SCPI socket", q) + measure(lines, q, rounds))
    lines_pty, fd = pty_lines(info["pty"])
    for q in ("*IDN?", "PORT3?"):
        rows.append(("pseudo-terminal", q) + measure(lines_pty, q, rounds))
    os.close(fd)

    echo_median = rows[0][2]
    print("| way in | query | median us | p99 us | median / echo |")
    print("|---|---|---|---|---|")
    for way, q, median, p99 in rows:
        print("| %s | `%s` | %.0f | %.0f | %.1f |" % (way, q, median, p99, median / echo_median))

    # 10,000 mixed queries in a row; every reply must be the one its query asks for.
    expect = [("*IDN?", re.compile(r'^"TESSARIN-\d{6},\d+\.\d+\.\d+"$')),
              ("PORT3?", re.compile(r"^[01]$")),
              ("PPAT?", re.compile(r"^[01](,[01]){5}$")),
              ("SYST:ERR?", re.compile(r'^"0,"No error""$')),
              ("PORT2:NAME?", re.compile(r'^".*"$')),
              ("*STB?", re.compile(r"^\d+$")),
              ("USB:HOST:CONN?", re.compile(r"^\S+$"))]
    lost = wrong = 0
    t = time.perf_counter()
    for i in range(10000):
        q, pattern = expect[i % len(expect)]
        try:
            reply = lines.query(q)
        except (TimeoutError, socket.timeout, EOFError):
            lost += 1
            continue
        if not pattern.match(reply):
            wrong += 1
            if wrong <= 3:
                print("unexpected reply to %s: %r" % (q, reply))
    elapsed = time.perf_counter() - t
    print("\n10,000 mixed queries over the SCPI socket: %.2f s (%.0f us each), %d lost, %d wrong"
          % (elapsed, elapsed * 100, lost, wrong))
    s.close()
    server.terminate()
    proc.send_signal(signal.SIGTERM)
    proc.wait(20)
    return 0 if lost == 0 and wrong == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
