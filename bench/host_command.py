#!/usr/bin/env python3
"""Wall time of one `tessarinctl -d SERIAL port 1 on|off` over a simulator's SCPI socket, the
whole process from start to exit (interpreter, imports, discovery, the lock, the setting, its
error-queue read and the read-back), for one or more host trees side by side in one run.

Usage: bench/host_command.py build/dev/Simulator/tessarin-sim [rounds] [HOST_DIR ...]
(HOST_DIR defaults to this tree's host/; give an older tree's host/ to compare)"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "clients"))

from simulator import Simulator  # noqa: E402


def main() -> None:
    exe = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    hosts = sys.argv[3:] or [os.path.join(ROOT, "host")]
    with tempfile.TemporaryDirectory(prefix="tessarin-bench-") as work:
        runtime = os.path.join(work, "runtime")
        os.mkdir(runtime, 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, TESSARIN_SYSFS=os.path.join(work, "no"))
        env.pop("TESSARIN_DEVICE", None)
        sim = Simulator(exe, work, serial="523456", env=env)
        sim.start()
        try:
            times = {h: [] for h in hosts}
            for i in range(rounds):
                for host in hosts:  # interleaved, so that both see the same machine
                    args = ["/usr/bin/python3", os.path.join(host, "tessarinctl"), "-d",
                            "523456", "port", "1", "on" if i % 2 == 0 else "off"]
                    start = time.perf_counter()
                    proc = subprocess.run(args, env=env, capture_output=True, text=True)
                    times[host].append(time.perf_counter() - start)
                    assert proc.returncode == 0, proc.stderr
            for host, seen in times.items():
                seen.sort()
                print("%s: median %.1f ms, p90 %.1f ms, min %.1f ms, max %.1f ms (%d runs)" % (
                    host, 1000 * statistics.median(seen), 1000 * seen[int(len(seen) * 0.9)],
                    1000 * seen[0], 1000 * seen[-1], len(seen)))
        finally:
            sim.stop()


if __name__ == "__main__":
    main()
