#!/usr/bin/python3
"""A fleet of simulators on one machine: start time, idle CPU, wake-ups, LED period, load.

Starts N tessarin-sim processes side by side (every socket on a free loopback port, no
pseudo-terminal, EEPROM and info file in a temporary folder), then measures

  start     from the first launch until every simulator answered *IDN? with its own serial
  idle      CPU time (utime + stime of the supervisor and its firmware child, all threads) and
            voluntary context switches per second over all threads, per device, over a window
            in which nothing is connected; with --threads also per thread name
  led       the idle LED's breathing period of the first simulator, read from its board
            control socket (`led` command) after the idle window, so the reads do not count
  load      with --load, one SCPI socket per device kept open (PORT3 set ON on odd devices, OFF
            on even ones), queries *IDN? and PORT3? in turn, each reply checked (the device's own
            serial, the PORT3 value set); first open loop (every device sends --rate queries a
            second on its own schedule, whether or not its replies came), then back to back
            (each device's next query right after its reply), --load-seconds each: round trips
            p50/p99/max, served per device (fairness), CPU per thread name from /proc

Bounded: at most --max-devices simulators, every wait has a deadline, and all simulators are
ended (TERM, then KILL) and the temporary folder removed on any exit.

    bench/fleet.py build/dev -n 50 --seconds 10 --threads
    taskset -c 0,1 bench/fleet.py build/dev -n 100
    taskset -c 0,1 bench/fleet.py build/dev -n 100 --seconds 5 --led-seconds 0 --load
    bench/fleet.py build/dev -n 10 --seconds 1 --led-seconds 0 --load --load-seconds 3  # quick
"""
import argparse
import heapq
import json
import os
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections import defaultdict, deque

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


def per_thread(pid, name, parse):
    """{tid: parse(text of /proc/pid/task/tid/<name>)} over the threads of pid still there."""
    out = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for task in tasks:
        text = read(f"/proc/{pid}/task/{task}/{name}")
        if text is not None:
            out[task] = parse(text)
    return out


def switches_of(status):
    """(thread name, voluntary context switches) from a thread's status file."""
    fields = dict(line.split(":\t", 1) for line in status.splitlines() if ":\t" in line)
    return fields.get("Name", "?").strip(), int(fields.get("voluntary_ctxt_switches", 0))


def thread_switches(pid):
    """{tid: (thread name, voluntary context switches)} over the threads of pid."""
    return per_thread(pid, "status", switches_of)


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


def fleet_pids(fleet):
    """{pid: "supervisor" or "firmware"} over the fleet's processes."""
    pids = {}
    for _, _, p in fleet.procs:
        pids[p.pid] = "supervisor"
        for c in children(p.pid):
            pids[c] = "firmware"
    return pids


def measure_idle(fleet, seconds):
    pids = fleet_pids(fleet)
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


def cpu_of(stat):
    """(thread name, utime + stime in clock ticks) from a thread's stat file."""
    fields = stat[stat.rindex(")") + 2:].split()
    return stat[stat.index("(") + 1:stat.rindex(")")], int(fields[11]) + int(fields[12])


def thread_cpu(pid):
    """{tid: (thread name, utime + stime in clock ticks)} over the threads of pid."""
    return per_thread(pid, "stat", cpu_of)


def core_of(stat):
    """(thread name, the core it last ran on) from a thread's stat file."""
    fields = stat[stat.rindex(")") + 2:].split()
    return stat[stat.index("(") + 1:stat.rindex(")")], int(fields[36])


# The threads every query of a device passes through.
QUERY_THREADS = ("firmware", "usb host end", "scpi bridge")


def query_cores(sim_pid):
    """The cores the device's query threads last ran on (a set)."""
    cores = set()
    for pid in [sim_pid] + children(sim_pid):
        for name, core in per_thread(pid, "stat", core_of).values():
            if name in QUERY_THREADS:
                cores.add(core)
    return cores


def cpu_snapshot(pids):
    threads = {}
    for p, kind in pids.items():
        for tid, (name, ticks) in thread_cpu(p).items():
            threads[(p, tid)] = (kind, name, ticks)
    return time.monotonic(), threads


def cpu_by_thread(before, after):
    """{"kind thread": share of one core} between two snapshots, summed over the processes."""
    (t1, th1), (t2, th2) = before, after
    out = defaultdict(float)
    for key, (kind, name, ticks) in th2.items():
        out[f"{kind} {name}"] += 100.0 * (ticks - th1.get(key, (0, 0, 0))[2]) / HZ / (t2 - t1)
    return dict(sorted(out.items(), key=lambda kv: -kv[1]))


def percentile(values, p):
    """The p-th percentile (nearest rank) of a sorted list."""
    if not values:
        return None
    rank = max(1, -(-len(values) * p // 100))
    return values[int(rank) - 1]


class Client:
    """One device's SCPI socket, kept open for the whole load; replies come in order."""

    def __init__(self, index, serial, port):
        self.index, self.serial = index, serial
        self.port3 = "1" if index % 2 else "0"
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.sendall(f"PORT3 {'ON' if self.port3 == '1' else 'OFF'}\nPORT3?\n".encode())
        self.buf = b""
        while b"\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise OSError(f"{serial}: closed while PORT3 was set")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        if line.decode(errors="replace").strip() != self.port3:
            raise OSError(f"{serial}: PORT3? after PORT3 {self.port3}: {line!r}")
        self.sock.setblocking(False)
        self.pending = deque()  # (query, send time in ns)
        self.sent = 0
        self.served = 0
        self.wrong = []

    def send(self, now_ns):
        query = "*IDN?" if self.sent % 2 == 0 else "PORT3?"
        self.sock.send(query.encode() + b"\n")  # a short line: the socket buffer takes it whole
        self.pending.append((query, now_ns))
        self.sent += 1

    def receive(self, rtts):
        """Takes the replies that arrived; returns how many."""
        try:
            chunk = self.sock.recv(65536)
        except BlockingIOError:
            return 0
        if not chunk:
            raise OSError(f"{self.serial}: connection closed")
        now_ns = time.monotonic_ns()
        self.buf += chunk
        count = 0
        while b"\n" in self.buf:
            line, self.buf = self.buf.split(b"\n", 1)
            reply = line.decode(errors="replace").strip()
            if not self.pending:
                self.wrong.append(("(none)", reply))
                continue
            query, sent_ns = self.pending.popleft()
            right = self.serial in reply if query == "*IDN?" else reply == self.port3
            if not right:
                self.wrong.append((query, reply))
            rtts.append((now_ns - sent_ns) / 1e6)
            self.served += 1
            count += 1
        return count


def run_load(clients, seconds, rate, drain_s=10.0):
    """Open loop with rate > 0 (each client sends on its own schedule, every 1/rate s, the
    clients' schedules spread over the period), back to back with rate 0 (each client sends
    its next query when its reply arrived). Returns round trips (ms), lateness of the sends
    behind their schedule (ms), and the clients, which hold served counts and wrong replies."""
    sel = selectors.DefaultSelector()
    for c in clients:
        sel.register(c.sock, selectors.EVENT_READ, c)
    rtts, late = [], []
    t0 = time.monotonic_ns() + 50_000_000
    end = t0 + int(seconds * 1e9)
    stop = end + int(drain_s * 1e9)
    schedule = []
    if rate > 0:
        period = int(1e9 / rate)
        schedule = [(t0 + i * period // len(clients), i) for i in range(len(clients))]
        heapq.heapify(schedule)
    else:
        while time.monotonic_ns() < t0:
            time.sleep(0.001)
        for c in clients:
            c.send(time.monotonic_ns())
    try:
        while True:
            now = time.monotonic_ns()
            while schedule and schedule[0][0] <= now:
                due, i = heapq.heappop(schedule)
                if due >= end:
                    schedule = []
                    break
                late.append((now - due) / 1e6)
                clients[i].send(now)
                heapq.heappush(schedule, (due + period, i))
                now = time.monotonic_ns()
            if now >= stop or (now >= end and not schedule and
                               not any(c.pending for c in clients)):
                break
            wake = min(schedule[0][0] if schedule else stop, stop)
            for key, _ in sel.select(max(0, wake - now) / 1e9):
                c = key.data
                if c.receive(rtts) and rate == 0 and time.monotonic_ns() < end:
                    c.send(time.monotonic_ns())
    finally:
        sel.close()
    return sorted(rtts), sorted(late)


def measure_load(fleet, pids, seconds, rate):
    clients = []
    try:
        for i, (serial, folder, _) in enumerate(fleet.procs):
            clients.append(Client(i, serial, fleet.info(folder)["scpi"]["port"]))
        before = cpu_snapshot(pids)
        rtts, late = run_load(clients, seconds, rate)
        after = cpu_snapshot(pids)
        # Where each device's query threads ran at the end: a device whose threads share a core
        # hands a query on without waking another core.
        shared = [len(query_cores(p.pid)) == 1 for _, _, p in fleet.procs]
    finally:
        for c in clients:
            c.sock.close()
    served = [c.served for c in clients]
    ranked = sorted(served)
    span = after[0] - before[0]  # the phase and the wait for its last replies
    by_thread = cpu_by_thread(before, after)
    firmware = sum(v for k, v in by_thread.items() if k.startswith("firmware "))
    lost = sum(len(c.pending) for c in clients)
    return {
        "seconds": seconds,
        "rate_per_device": rate,
        "window_s": span,
        "replies": len(rtts),
        "per_s": len(rtts) / span,
        "wrong": sum(len(c.wrong) for c in clients),
        "wrong_examples": [(c.serial, q, r) for c in clients for q, r in c.wrong][:5],
        "unanswered": lost,
        "p50_ms": percentile(rtts, 50),
        "p99_ms": percentile(rtts, 99),
        "max_ms": rtts[-1] if rtts else None,
        "send_late_p99_ms": percentile(late, 99),
        "send_late_max_ms": late[-1] if late else None,
        "served_min": min(served),
        "served_max": max(served),
        "served_p10": percentile(ranked, 10),
        "served_p50": percentile(ranked, 50),
        "served_p90": percentile(ranked, 90),
        "served_threads_on_one_core": [c.served for c, one in zip(clients, shared) if one],
        "served_threads_on_more_cores": [c.served for c, one in zip(clients, shared) if not one],
        "firmware_cpu_ms_per_reply": 10.0 * firmware * span / len(rtts) if rtts else None,
        "cpu_percent_by_thread": by_thread,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", help="build directory (holds Simulator/tessarin-sim)")
    ap.add_argument("-n", "--devices", type=int, default=20)
    ap.add_argument("--seconds", type=float, default=10.0, help="idle window")
    ap.add_argument("--settle", type=float, default=2.0, help="wait after the start before measuring")
    ap.add_argument("--led-seconds", type=float, default=10.0, help="0: no LED period")
    ap.add_argument("--start-timeout", type=float, default=60.0)
    ap.add_argument("--threads", action="store_true", help="wake-ups per thread name")
    ap.add_argument("--load", action="store_true",
                    help="after the idle figures: open loop, then back to back")
    ap.add_argument("--load-seconds", type=float, default=20.0, help="each load phase")
    ap.add_argument("--rate", type=float, default=10.0, help="open loop: queries/s per device")
    ap.add_argument("--cpus", help="run on these cores only, e.g. 0,1 (the simulators inherit it)")
    ap.add_argument("--max-devices", type=int, default=200)
    ap.add_argument("--json", action="store_true", help="one JSON object instead of text")
    args = ap.parse_args()
    if not 1 <= args.devices <= args.max_devices:
        sys.exit(f"fleet: between 1 and {args.max_devices} devices")
    sim = os.path.join(args.build, "Simulator", "tessarin-sim")
    if not os.access(sim, os.X_OK):
        sys.exit(f"fleet: no {sim}")

    if args.cpus:
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    if not 0 < args.load_seconds <= 120 or not 0 < args.rate <= 1000:
        sys.exit("fleet: load phases of at most 120 s, at most 1000 queries/s per device")

    work = tempfile.mkdtemp(prefix="tessarin-fleet-")
    fleet = Fleet(sim, args.devices, work)
    result = {"devices": args.devices, "cpus": sorted(os.sched_getaffinity(0))}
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
        if args.load:
            pids = {**fleet_pids(fleet), os.getpid(): "load"}
            result["open_loop"] = measure_load(fleet, pids, args.load_seconds, args.rate)
            result["back_to_back"] = measure_load(fleet, pids, args.load_seconds, 0)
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
    for key, title in (("open_loop", f"open loop, {args.rate:g} queries/s per device"),
                       ("back_to_back", "back to back, one client per device")):
        if key in result:
            print_load(title, result[key])


def print_load(title, r):
    print(f"{title}, {r['seconds']:g} s: {r['replies']} replies ({r['per_s']:.0f} /s over "
          f"{r['window_s']:.1f} s with the last replies), "
          f"{r['wrong']} wrong, {r['unanswered']} unanswered")
    for serial, query, reply in r["wrong_examples"]:
        print(f"  wrong: {serial} {query} -> {reply!r}")
    if r["replies"]:
        print(f"  round trip: p50 {r['p50_ms']:.2f} ms, p99 {r['p99_ms']:.2f} ms, "
              f"max {r['max_ms']:.2f} ms")
    if r["send_late_p99_ms"] is not None:
        print(f"  sends behind schedule: p99 {r['send_late_p99_ms']:.2f} ms, "
              f"max {r['send_late_max_ms']:.2f} ms")
    ratio = r["served_min"] / r["served_max"] if r["served_max"] else 0
    print(f"  served per device: min {r['served_min']}, p10 {r['served_p10']}, "
          f"median {r['served_p50']}, p90 {r['served_p90']}, max {r['served_max']} "
          f"(min/max {ratio:.2f})")
    if r["rate_per_device"] == 0:
        for label, key in (("on one core", "served_threads_on_one_core"),
                           ("on two cores", "served_threads_on_more_cores")):
            group = r[key]
            if group:
                print(f"    devices whose query threads ended {label}: {len(group)}, "
                      f"served {sum(group) / len(group):.0f} on average")
    if r["firmware_cpu_ms_per_reply"] is not None:
        print(f"  firmware CPU per reply: {r['firmware_cpu_ms_per_reply']:.2f} ms")
    print("  CPU by thread (% of one core, summed over the devices):")
    for name, share in list(r["cpu_percent_by_thread"].items())[:8]:
        print(f"    {name}: {share:.1f} %")


if __name__ == "__main__":
    main()
