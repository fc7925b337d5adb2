#!/usr/bin/env python3
"""The help listing (about 900 bytes, 15 packets) read through the CDC pseudo-terminal of a
tessarin-sim in real time: the time from writing `SYST:HELP:HEAD?` to the listing's last line,
over a number of rounds on one open terminal. The first round includes the bridge noticing the
terminal (its look every 100 ms).

Usage: bench/bench_pty_listing.py build/h-sim/Simulator/tessarin-sim [rounds]"""
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "clients"))
from simulator import Pty, Simulator  # noqa: E402


def read_listing(pty):
    """One definite-length block of lines, `#<n><count>` first, and the reply's line feed;
    returns the block's count."""
    head = pty.read_line()
    digits = int(head[1])
    count = int(head[2:2 + digits])
    got = len(head) - 2 - digits + 1
    while got < count:
        got += len(pty.read_line()) + 1
    assert pty.read_line() == "", "the reply goes on after its block"
    return count


def main():
    exe = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    sim = Simulator(exe, tempfile.mkdtemp(prefix="tessarin-bench-"), serial="512398").start()
    try:
        with Pty(sim.pty) as pty:
            times = []
            for _ in range(rounds):
                start = time.perf_counter()
                pty.write(b"SYST:HELP:HEAD?\n")
                count = read_listing(pty)
                times.append((time.perf_counter() - start) * 1e3)
    finally:
        sim.stop()
    later = sorted(times[1:])
    print("help listing, %d bytes, %d rounds: first %.2f ms, then median %.2f ms, p99 %.2f ms"
          % (count, rounds, times[0], statistics.median(later), later[int(len(later) * 0.99)]))


if __name__ == "__main__":
    main()
