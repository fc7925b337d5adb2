#!/usr/bin/python3
"""The Prometheus exporter over a fleet of simulators: scrape duration and CPU per scrape.

Starts N simulators as fleet.py does, publishes their info files in one runtime folder (as
the simulators' own would be), starts `tessarinctl --all exporter` on a free port, scrapes it
--scrapes times back to back and reports the scrape duration p50/p99/max, every device up in
every scrape, and the CPU time one scrape costs the exporter and the simulators; the CPU at a
scrape interval (default 15 s) is that per scrape over the interval.

    bench/exporter_load.py build/dev -n 100
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from fleet import HZ, Fleet, cpu_ticks, fleet_pids, percentile, wait_for_idn  # noqa: E402

TESSARINCTL = os.path.join(os.path.dirname(HERE), "host", "tessarinctl")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", help="build directory (holds Simulator/tessarin-sim)")
    ap.add_argument("-n", "--devices", type=int, default=100)
    ap.add_argument("--scrapes", type=int, default=30)
    ap.add_argument("--interval", type=float, default=15.0, help="the scrape interval to cost")
    args = ap.parse_args()
    if not 1 <= args.devices <= 200 or not 1 <= args.scrapes <= 500:
        sys.exit("exporter_load: 1 to 200 devices, 1 to 500 scrapes")
    sim = os.path.join(args.build, "Simulator", "tessarin-sim")
    work = tempfile.mkdtemp(prefix="tessarin-exporter-")
    runtime = os.path.join(work, "runtime")
    os.makedirs(os.path.join(runtime, "tessarin"), 0o700)
    os.chmod(runtime, 0o700)
    fleet = Fleet(sim, args.devices, work)
    exporter = None
    try:
        fleet.start()
        if wait_for_idn(fleet, 120) is None:
            sys.exit("exporter_load: not every simulator answered in time")
        for _, folder, proc in fleet.procs:
            with open(os.path.join(runtime, "tessarin", "sim-%d.json" % proc.pid), "w") as fh:
                json.dump(fleet.info(folder), fh)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime,
                   TESSARIN_SYSFS=os.path.join(work, "no-sysfs"))
        exporter = subprocess.Popen([sys.executable, TESSARINCTL, "--all", "exporter", "--port",
                                     "0"], stderr=subprocess.PIPE, text=True, env=env)
        url = re.search(r"(http://\S+)", exporter.stderr.readline()).group(1)
        urlopen = urllib.request.urlopen
        urlopen(url, timeout=30).read()  # the first scrape opens the boards: not counted
        pids = list(fleet_pids(fleet)) + [exporter.pid]
        before = {p: cpu_ticks(p) for p in pids}
        durations, all_up = [], True
        for _ in range(args.scrapes):
            t0 = time.monotonic()
            text = urlopen(url, timeout=30).read().decode()
            durations.append(time.monotonic() - t0)
            all_up &= len(re.findall(r'^tessarin_up\{[^}]*\} 1\.0$', text, re.M)) == args.devices
        spent = {p: cpu_ticks(p) - before[p] for p in pids}
        durations.sort()
        ex_s = spent[exporter.pid] / HZ / args.scrapes
        sims_s = sum(v for p, v in spent.items() if p != exporter.pid) / HZ / args.scrapes
        print(json.dumps({
            "devices": args.devices, "scrapes": args.scrapes, "all_up": all_up,
            "scrape_p50_s": round(percentile(durations, 50), 3),
            "scrape_p99_s": round(percentile(durations, 99), 3),
            "scrape_max_s": round(durations[-1], 3),
            "exporter_cpu_s_per_scrape": round(ex_s, 3),
            "simulators_cpu_s_per_scrape": round(sims_s, 3),
            "exporter_core_pct_at_interval": round(100 * ex_s / args.interval, 2),
            "simulators_core_pct_at_interval": round(100 * sims_s / args.interval, 2),
            "interval_s": args.interval}, indent=1))
    finally:
        if exporter is not None:
            exporter.kill()
            exporter.wait()
        fleet.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
