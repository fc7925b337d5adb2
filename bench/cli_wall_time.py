#!/usr/bin/env python3
"""Wall time of one `tessarinctl port N on` over a simulator's SCPI socket, as a user's shell
runs it (a fresh Python each time, discovery, lock, *IDN?, the setting, its error-queue read,
the read-back), for one or more tessarinctl launchers in turn on the same simulator.

Usage: bench/cli_wall_time.py build/dev/Simulator/tessarin-sim [rounds] TESSARINCTL..."""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def main():
    sim_exe, rounds, launchers = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    runtime = tempfile.mkdtemp(prefix="tessarin-bench-")
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, TESSARIN_SYSFS=os.path.join(runtime, "none"))
    info = os.path.join(runtime, "info.json")
    sim = subprocess.Popen([sim_exe, "--serial", "909090", "--scpi-port", "0", "--usbip-port",
                            "0", "--control-port", "0", "--no-pty", "--trace", "/dev/null",
                            "--eeprom", os.path.join(runtime, "eeprom.bin"), "--info-file", info],
                           stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, env=env)
    try:
        while not os.path.exists(info):
            time.sleep(0.05)  # the simulator is starting
        with open(info) as fh:
            scpi = json.load(fh)["scpi"]
        address = "%s:%d" % (scpi["address"], scpi["port"])
        for launcher in launchers:
            times = []
            for i in range(rounds):
                start = time.perf_counter()
                subprocess.run(["/usr/bin/python3", launcher, "-d", address, "port",
                                str(i % 6 + 1), "on"], check=True, env=env,
                               stdout=subprocess.DEVNULL)
                times.append(time.perf_counter() - start)
            times.sort()
            print("%s: median %.1f ms, p90 %.1f ms, min %.1f ms (%d runs)" % (
                launcher, 1000 * statistics.median(times), 1000 * times[int(0.9 * len(times))],
                1000 * times[0], rounds))
    finally:
        sim.terminate()
        sim.wait(20)


if __name__ == "__main__":
    main()
