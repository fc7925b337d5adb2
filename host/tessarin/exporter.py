"""A Prometheus exporter for every device found (or the one named): each scrape reads every
device concurrently, each in one locked transaction bounded by SCRAPE_BOUND_S, and gives the
metrics host/README.md lists. Only queries that change nothing on the device are used (no
error-queue read, no event register read; restarts are told by restarts.py). Needs Debian's
python3-prometheus-client (the package's `metrics` extra)."""
import concurrent.futures
import http.server
import socket
import sys
import threading
import time
import urllib.parse
from dataclasses import dataclass
from typing import Any, Dict, Iterable, Iterator, List, Optional, Tuple

from prometheus_client import CONTENT_TYPE_LATEST, generate_latest
from prometheus_client.core import (CounterMetricFamily,
                                    GaugeMetricFamily, InfoMetricFamily)
from prometheus_client.registry import Collector, CollectorRegistry

from . import discovery, tokens
from .device import Device, Status
from .errors import LockTimeout, TessarinError
from .restarts import RestartSource, source_for

#: A scrape reads every device within this many seconds, well under Prometheus's default
#: scrape time-out of 10 s; a device not read by then is down for that scrape.
SCRAPE_BOUND_S = 5.0
#: A device down this long (and no longer named by discovery) is dropped from the metrics:
#: longer than the 5 minutes an alert on a device down typically waits for.
DROP_AFTER_S = 600.0
DEFAULT_PORT = 9872
ERROR_COUNT = "SYST:ERR:COUN?"


@dataclass
class Reading:
    """What one scrape learnt of one device: `state` "up", "busy" (another client or process
    has it) or "down"; the status and error count of its last good read."""

    state: str
    seconds: float
    status: Optional[Status] = None
    error_count: Optional[int] = None


class Probe:
    """One device the exporter reads."""

    def __init__(self, device: str, bound: float) -> None:
        self.device = Device(device, timeout=bound, wait_lock=0.0, reconnect_timeout=1.0,
                             connect=False)
        session = self.device.session
        session.budget = bound
        session.report = self._note
        self.serial = session.serial or session.address
        self.restarts: RestartSource = source_for(session.serial, session.found)
        self.last: Optional[Reading] = None
        self.up_at = time.monotonic()
        self.running = False
        self._waited = False

    def _note(self, text: str) -> None:
        if text.startswith("waiting for"):
            self._waited = True  # connected, yet the device serves another client

    def _busy_board(self) -> bool:
        """A simulator whose board runs while its SCPI socket serves another client."""
        board = self.restarts.board()
        if board is None or not self._waited:
            return False
        try:
            return bool((board.show().get("resets") or {}).get("running"))
        except (OSError, EOFError, TimeoutError):
            return False

    def read(self) -> Reading:
        started = time.monotonic()
        self._waited = False
        session = self.device.session
        try:
            with self.device.locked():
                status = self.device.status()
                count = int(session.query(ERROR_COUNT).strip())
                self.restarts.seen(session.query)
            self.serial = self.device.serial or self.serial
            reading = Reading("up", time.monotonic() - started, status, count)
        except LockTimeout:
            reading = self._kept("busy", started)
        except (TessarinError, ValueError):
            self.restarts.seen(None)
            reading = self._kept("busy" if self._busy_board() else "down", started)
        finally:
            self.running = False
        if reading.state != "down":
            self.up_at = time.monotonic()
        self.last = reading
        return reading

    def _kept(self, state: str, started: float) -> Reading:
        """A reading that keeps the last good values (a busy device is as it was read last)."""
        last = self.last if state == "busy" and self.last is not None else Reading(state, 0)
        return Reading(state, time.monotonic() - started, last.status, last.error_count)

    def causes(self) -> List[str]:
        """The causes this device's restarts can have, each shown from zero."""
        return self.restarts.causes()

    def close(self) -> None:
        self.restarts.close()
        self.device.close()


class Fleet:
    """The devices an exporter reads: `device` alone, or every device discovery finds
    (`device` None), new ones picked up at every scrape; one down longer than `drop_after`
    and gone from discovery is dropped."""

    def __init__(self, device: Optional[str], bound: float = SCRAPE_BOUND_S,
                 drop_after: float = DROP_AFTER_S) -> None:
        self.fixed = device
        self.bound = bound
        self.drop_after = drop_after
        self.probes: Dict[str, Probe] = {}
        self._pool = concurrent.futures.ThreadPoolExecutor(64, "tessarin-exporter")
        self._lock = threading.Lock()
        if device is not None:
            self.probes[device] = Probe(device, bound)

    def _discover(self) -> List[str]:
        if self.fixed is not None:
            return []
        serials = [f.serial for f in discovery.devices() if f.serial]
        for serial in serials:
            if serial not in self.probes:
                try:
                    self.probes[serial] = Probe(serial, self.bound)
                except TessarinError:
                    continue  # gone again meanwhile
        return serials

    def scrape(self) -> List[Tuple[Probe, Reading]]:
        """Every device read once, concurrently, within the bound."""
        with self._lock:
            found = set(self._discover())
            started = time.monotonic()
            futures = {}
            for key, probe in self.probes.items():
                if not probe.running:  # one still stuck in a read before is down, not read twice
                    probe.running = True
                    futures[key] = self._pool.submit(probe.read)
            concurrent.futures.wait(futures.values(), timeout=self.bound)
            out = []
            for key, probe in list(self.probes.items()):
                future = futures.get(key)
                if future is not None and future.done():
                    reading = future.result()
                else:
                    reading = Reading("down", time.monotonic() - started)
                if reading.state == "down" and key not in found and self.fixed is None and \
                        time.monotonic() - probe.up_at > self.drop_after:
                    del self.probes[key]
                    if not probe.running:
                        probe.close()
                    continue
                out.append((probe, reading))
            return out

    def close(self) -> None:
        self._pool.shutdown(wait=False)
        for probe in self.probes.values():
            probe.close()


def families(readings: Iterable[Tuple[Probe, Reading]]) -> Iterator[Any]:
    """The metric families of one scrape."""
    up = GaugeMetricFamily("tessarin_up", "1 when the device answered this scrape (or is busy "
                           "with another client), 0 when it is down", labels=["serial"])
    busy = GaugeMetricFamily("tessarin_busy", "1 when another client or process had the "
                             "device during this scrape (its values are from its last read)",
                             labels=["serial"])
    power = GaugeMetricFamily("tessarin_port_power", "1 when the port's supply (VBUS) is on",
                              labels=["serial", "port"])
    data = GaugeMetricFamily("tessarin_port_data", "1 when the port's data lines are on",
                             labels=["serial", "port"])
    latched = GaugeMetricFamily("tessarin_port_overcurrent_latched", "1 when the port's "
                                "overcurrent flag is latched", labels=["serial", "port"])
    port_info = InfoMetricFamily("tessarin_port", "the port's name", labels=["serial", "port"])
    host = GaugeMetricFamily("tessarin_host_selected", "the upstream host selected (1 or 2)",
                             labels=["serial"])
    errors = GaugeMetricFamily("tessarin_error_queue_entries", "entries in the device's "
                               "error queue (SYSTem:ERRor:COUNt?)", labels=["serial"])
    restarts = CounterMetricFamily("tessarin_restarts", "restarts seen since the exporter "
                                   "started, by cause", labels=["serial", "cause"])
    duration = GaugeMetricFamily("tessarin_scrape_duration_seconds", "how long reading the "
                                 "device took in this scrape", labels=["serial"])
    info = InfoMetricFamily("tessarin_device", "identity and firmware of the device",
                            labels=["serial"])
    for probe, reading in readings:
        serial = probe.serial
        up.add_metric([serial], 0 if reading.state == "down" else 1)
        busy.add_metric([serial], 1 if reading.state == "busy" else 0)
        duration.add_metric([serial], reading.seconds)
        for cause in probe.causes():
            restarts.add_metric([serial, cause], probe.restarts.totals.get(cause, 0))
        st = reading.status
        if st is None:
            continue
        for p in st.ports:
            labels = [serial, str(p.port)]
            power.add_metric(labels, int(p.power))
            data.add_metric(labels, int(p.data))
            latched.add_metric(labels, int(p.overcurrent))
            port_info.add_metric(labels, {"name": p.name})
        host.add_metric([serial], st.host)
        if reading.error_count is not None:
            errors.add_metric([serial], reading.error_count)
        info.add_metric([serial], {"identity": st.identity, "firmware": st.firmware,
                                   "way": st.way, "address": st.address})
    yield from (up, busy, power, data, latched, port_info, host, errors, restarts, duration,
                info)


class FleetCollector(Collector):
    """prometheus_client's collector interface over a Fleet."""

    def __init__(self, fleet: Fleet) -> None:
        self.fleet = fleet

    def collect(self) -> Iterator[Any]:
        return families(self.fleet.scrape())


def registry_for(fleet: Fleet) -> CollectorRegistry:
    registry = CollectorRegistry(auto_describe=False)
    registry.register(FleetCollector(fleet))
    return registry


def serve(fleet: Fleet, address: str, port: int, token: Optional[str]) -> None:
    """Serves /metrics until interrupted; `token`, when set, must come with every request
    (an `Authorization: Bearer` header, as Prometheus sends it, or ?token=); an empty one is
    refused (ValueError)."""
    token = tokens.checked(token)
    registry = registry_for(fleet)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self) -> None:  # noqa: N802 (http.server's name)
            url = urllib.parse.urlsplit(self.path)
            query = dict(urllib.parse.parse_qsl(url.query))
            headers = {k.title(): v for k, v in self.headers.items()}
            if not tokens.accepted(token, headers, query):
                self._answer(401, b"a token is needed (Authorization: Bearer TOKEN)\n",
                             "text/plain; charset=utf-8")
            elif url.path == "/metrics":
                self._answer(200, generate_latest(registry), CONTENT_TYPE_LATEST)
            else:
                self._answer(404, b"the metrics are at /metrics\n", "text/plain; charset=utf-8")

        def _answer(self, code: int, body: bytes, kind: str) -> None:
            self.send_response(code)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args: Any) -> None:
            pass  # a scrape every few seconds is no news

    class Server(http.server.ThreadingHTTPServer):
        address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
        daemon_threads = True
    server = Server((address.strip("[]"), port), Handler)
    host = address if ":" not in address else "[%s]" % address.strip("[]")
    print("tessarinctl: serving http://%s:%d/metrics" % (host, server.server_address[1]),
          file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    finally:
        server.server_close()
        fleet.close()
