#!/usr/bin/python3
"""A fleet of idle simulators on one machine: start time, idle CPU, wake-ups, LED period.

Starts N tessarin-sim processes side by side (every socket on a free loopback port, no
pseudo-terminal, EEPROM and info file in a temporary folder), then measures

  start     from the first launch until every simulator answered *IDN? with its own serial
  idle      CPU time (utime + stime of the supervisor and its firmware child, all threads) and
            voluntary context switches per second over all threads, per device, over a window
            in which nothing is connected; with --threads also per thread name
  led       the idle LED's breathing period of the first simulator, read from its board
            control socket (`led` command) after the idle window, so the reads do not count

Bounded: at most --max-devices simulators, every wait has a deadline, and all simulators are
ended (TERM, then KILL) and the temporary folder removed on any exit.

    bench/fleet.py build/dev -n 50 --seconds 10 --threads
    taskset -c 0,1 bench/fleet.py build/dev -n 100
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections import defaultdict

HZ = os.sysconf("SC_CLK_TCK")


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def children(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        text = read(f"/proc/{pid}/task/{task}/children")
        if text:
            out += [int(c) for c in text.split()]
    return out


def cpu_ticks(pid):
    """utime + stime of the whole process (all threads), in clock ticks."""
    text = read(f"/proc/{pid}/stat")
    if text is None:
        return 0
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def thread_switches(pid):
    """{(process kind, thread name): voluntary context switches} over the threads of pid."""
    out = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for task in tasks:
        text = read(f"/proc/{pid}/task/{task}/status")
        if text is None:
            continue
        fields = dict(line.split(":\t", 1) for line in text.splitlines() if ":\t" in line)
        out[task] = (fields.get("Name", "?").strip(), int(fields.get("voluntary_ctxt_switches", 0)))
    return out


class Fleet:
    def __init__(self, sim, count, work):
        self.sim, self.count, self.work = sim, count, work
        self.procs = []

    def start(self):
        for i in range(self.count):
            serial = f"{900000 + i:06d}"
            folder = os.path.join(self.work, serial)
            os.mkdir(folder, 0o700)
            env = dict(os.environ, XDG_RUNTIME_DIR=folder)
            cmd = [self.sim, "--serial", serial, "--scpi-port", "0", "--usbip-port", "0",
                   "--control-port", "0", "--no-pty", "--eeprom", os.path.join(folder, "eeprom.bin"),
                   "--info-file", os.path.join(folder, "info.json"),
                   "--trace", os.path.join(folder, "trace.log")]
            log = open(os.path.join(folder, "out.log"), "wb")
            self.procs.append((serial, folder, subprocess.Popen(
                cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env)))
            log.close()

    def info(self, folder):
        text = read(os.path.join(folder, "info.json"))
        try:
            return json.loads(text) if text else None
        except ValueError:
            return None  # written only in part so far

    def stop(self):
        for _, _, p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 10
        for _, _, p in self.procs:
            try:
                p.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def ask(port, line, timeout=2.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(line.encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.decode(errors="replace").strip()


def wait_for_idn(fleet, deadline_s):
    """Waits until every simulator answered *IDN? with its own serial; None on timeout."""
    t0 = time.monotonic()
    pending = {serial: folder for serial, folder, _ in fleet.procs}
    while pending and time.monotonic() - t0 < deadline_s:
        for serial, folder in list(pending.items()):
            info = fleet.info(folder)
            if info is None or "scpi" not in info:
                continue
            try:
                reply = ask(info["scpi"]["port"], "*IDN?")
            except OSError:
                continue
            if serial in reply:
                del pending[serial]
        if pending:
            time.sleep(0.01)
    return None if pending else time.monotonic() - t0


def snapshot(pids):
    ticks = sum(cpu_ticks(p) for p in pids)
    threads = {}
    for p, kind in pids.items():
        for tid, (name, n) in thread_switches(p).items():
            threads[(p, tid)] = (kind, name, n)
    return time.monotonic(), ticks, threads


def measure_idle(fleet, seconds):
    pids = {}
    for _, _, p in fleet.procs:
        pids[p.pid] = "supervisor"
        for c in children(p.pid):
            pids[c] = "firmware"
    t1, ticks1, th1 = snapshot(pids)
    time.sleep(seconds)
    t2, ticks2, th2 = snapshot(pids)
    span = t2 - t1
    per_thread = defaultdict(int)
    total = 0
    for key, (kind, name, n) in th2.items():
        if key in th1:
            d = n - th1[key][2]
            per_thread[(kind, name)] += d
            total += d
    n = len(fleet.procs)
    return {
        "window_s": span,
        "processes": len(pids),
        "cpu_percent_per_device": 100.0 * (ticks2 - ticks1) / HZ / span / n,
        "cpu_percent_total": 100.0 * (ticks2 - ticks1) / HZ / span,
        "switches_per_s_per_device": total / span / n,
        "per_thread": {f"{k} {name}": d / span / n for (k, name), d in sorted(per_thread.items())},
    }


def led_level(compare):
    """The breathing level (1..255) behind a compare value: the brightness table is cubic."""
    return 255.0 * (compare / 32767.0) ** (1.0 / 3.0)


def led_period(fleet, seconds):
    """The first simulator's breathing period (levels 1 -> 255 -> 1), or None when it is steady.

    With two upward crossings of the middle brightness in the window: their mean spacing.
    Otherwise from the rate at which the level moves: 508 level steps make one period (a slow
    LED takes minutes for one)."""
    info = fleet.info(fleet.procs[0][1])
    if info is None or "control" not in info:
        return None
    samples = []
    with socket.create_connection(("127.0.0.1", info["control"]["port"]), timeout=2) as s:
        f = s.makefile("rwb")
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            f.write(b'{"cmd":"led"}\n')
            f.flush()
            while True:
                reply = json.loads(f.readline())
                if "event" not in reply:
                    break
            samples.append((time.monotonic(), reply["led"]["compare"][0]))
            time.sleep(0.02)
    values = [v for _, v in samples]
    if len(samples) < 2 or max(values) == min(values):
        return None
    mid = (max(values) + min(values)) / 2
    ups = [t for (_, a), (t, b) in zip(samples, samples[1:]) if a < mid <= b]
    if len(ups) >= 2 and max(values) > 16000:
        return (ups[-1] - ups[0]) / (len(ups) - 1)
    moved = sum(abs(led_level(b) - led_level(a)) for (_, a), (_, b) in zip(samples, samples[1:]))
    if moved == 0:
        return None
    return 2 * 254 * (samples[-1][0] - samples[0][0]) / moved


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", help="build directory (holds Simulator/tessarin-sim)")
    ap.add_argument("-n", "--devices", type=int, default=20)
    ap.add_argument("--seconds", type=float, default=10.0, help="idle window")
    ap.add_argument("--settle", type=float, default=2.0, help="wait after the start before measuring")
    ap.add_argument("--led-seconds", type=float, default=10.0, help="0: no LED period")
    ap.add_argument("--start-timeout", type=float, default=60.0)
    ap.add_argument("--threads", action="store_true", help="wake-ups per thread name")
    ap.add_argument("--max-devices", type=int, default=200)
    ap.add_argument("--json", action="store_true", help="one JSON object instead of text")
    args = ap.parse_args()
    if not 1 <= args.devices <= args.max_devices:
        sys.exit(f"fleet: between 1 and {args.max_devices} devices")
    sim = os.path.join(args.build, "Simulator", "tessarin-sim")
    if not os.access(sim, os.X_OK):
        sys.exit(f"fleet: no {sim}")

    work = tempfile.mkdtemp(prefix="tessarin-fleet-")
    fleet = Fleet(sim, args.devices, work)
    result = {"devices": args.devices}
    try:
        t0 = time.monotonic()
        fleet.start()
        answered = wait_for_idn(fleet, args.start_timeout)
        result["start_s"] = time.monotonic() - t0
        if answered is None:
            sys.exit("fleet: not every simulator answered *IDN? in time")
        time.sleep(args.settle)
        result.update(measure_idle(fleet, args.seconds))
        if args.led_seconds > 0:
            result["led_period_s"] = led_period(fleet, args.led_seconds)
    finally:
        fleet.stop()
        shutil.rmtree(work, ignore_errors=True)

    if args.json:
        print(json.dumps(result, indent=1))
        return
    print(f"devices: {result['devices']} ({result['processes']} processes)")
    print(f"start until every *IDN? answered: {result['start_s']:.2f} s")
    print(f"idle CPU: {result['cpu_percent_per_device']:.2f} % of a core per device, "
          f"{result['cpu_percent_total']:.1f} % in total ({result['window_s']:.1f} s window)")
    print(f"voluntary context switches: {result['switches_per_s_per_device']:.0f} /s per device")
    if args.threads:
        for name, rate in result["per_thread"].items():
            print(f"  {name}: {rate:.1f} /s")
    if "led_period_s" in result:
        led = result["led_period_s"]
        print("LED breathing period: " + ("not seen" if led is None else f"{led:.2f} s"))


if __name__ == "__main__":
    main()
