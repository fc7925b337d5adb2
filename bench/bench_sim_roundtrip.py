#!/usr/bin/env python3
"""Round trips through tessarin-sim against a bare loopback TCP echo, in the same run:
*IDN? and PORT3? over the SCPI socket and through the CDC pseudo-terminal, then 10,000 mixed
queries in a row over the socket, each reply checked (nothing may be lost); before them, the
CPU the idle simulator and its firmware process use with nothing connected and with silent
clients connected.

Usage: bench/bench_sim_roundtrip.py build/sim/Simulator/tessarin-sim [rounds] [idle seconds]"""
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


def measure(cases, rounds, blocks=20):
    """Round trips of every (lines, query) case, in blocks taken in turn, so that a change of
    the machine's speed during the run meets every case alike. (median, p99) in us per case."""
    times = [[] for _ in cases]
    for lines, text in cases:
        lines.query(text)  # warm-up
    for _ in range(blocks):
        for i, (lines, text) in enumerate(cases):
            for _ in range(max(1, rounds // blocks)):
                t = time.perf_counter()
                lines.query(text)
                times[i].append((time.perf_counter() - t) * 1e6)
    result = []
    for t in times:
        t.sort()
        result.append((statistics.median(t), t[int(len(t) * 0.99) - 1]))
    return result


def cpu_ticks(pid):
    """User and system clock ticks of a process and of its children (the firmware process)."""
    total = 0
    pids = [pid]
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as fh:
                pids += [int(p) for p in fh.read().split()]
        except OSError:
            pass
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as fh:
                fields = fh.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total


def idle_cpu(pid, seconds):
    """Share of one core the simulator and its firmware process use over `seconds`, in %."""
    hz = os.sysconf("SC_CLK_TCK")
    before, t = cpu_ticks(pid), time.monotonic()
    time.sleep(seconds)  # the measurement interval itself
    used, elapsed = cpu_ticks(pid) - before, time.monotonic() - t
    return 100.0 * used / hz / elapsed


def main():
    exe = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    idle_s = float(sys.argv[3]) if len(sys.argv) > 3 else 20.0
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

    # Idle: nothing connected, then a client on every way in that says nothing.
    idle = [("nothing connected", idle_cpu(proc.pid, idle_s))]
    silent = [socket.create_connection(("127.0.0.1", info[k]["port"]), timeout=10)
              for k in ("scpi", "control", "usbip")]
    silent_pty = os.open(info["pty"], os.O_RDWR | os.O_NOCTTY)
    idle.append(("silent clients on the SCPI, control and USB/IP sockets and the pty",
                 idle_cpu(proc.pid, idle_s)))
    for c in silent:
        c.close()
    os.close(silent_pty)

    lines_echo, echo_sock = socket_lines(echo.getsockname()[1])
    lines, s = socket_lines(info["scpi"]["port"])
    lines_pty, fd = pty_lines(info["pty"])
    cases = [("loopback TCP echo", lines_echo, "*IDN?")]
    cases += [("SCPI socket", lines, q) for q in ("*IDN?", "PORT3?")]
    cases += [("pseudo-terminal", lines_pty, q) for q in ("*IDN?", "PORT3?")]
    figures = measure([(l, q) for _, l, q in cases], rounds)
    rows = [(way, q) + f for (way, _, q), f in zip(cases, figures)]
    echo_sock.close()
    os.close(fd)

    print("| idle, %d s each | CPU, %% of one core |" % idle_s)
    print("|---|---|")
    for what, share in idle:
        print("| %s | %.2f |" % (what, share))
    print()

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
