"""tessarinctl exporter against simulators: its output parsed with prometheus_client's own
parser and checked against the board control socket; busy, down and dropped devices; the
token; and the real Prometheus server scraping it and firing an alert."""
import json
import os
import re
import shutil
import socket
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

from conftest import board, run, wait_until
from streams import Running

parser = pytest.importorskip("prometheus_client.parser",
                             reason="no python3-prometheus-client (scripts/install-deps.sh)")


@pytest.fixture(scope="module")
def fleet(sims):
    return [sims.start("a", "541111"), sims.start("b", "542222")]


def start_exporter(*args, token=None):
    ex = Running(*args, "exporter", "--port", "0", *(["--token", token] if token else []))
    url = re.search(r"serving (http://\S+)", ex.until(lambda t: "serving" in t, "err")).group(1)
    ex.url = url
    return ex


@pytest.fixture(scope="module")
def exporter(fleet):
    ex = start_exporter("--all")
    yield ex
    ex.stop()


def scrape(url, token=None):
    """{(name, labels as a sorted tuple): value} of one scrape."""
    request = urllib.request.Request(url)
    if token:
        request.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(request, timeout=30) as reply:
        text = reply.read().decode()
    return {(s.name, tuple(sorted(s.labels.items()))): s.value
            for family in parser.text_string_to_metric_families(text) for s in family.samples}


def value(samples, metric, **labels):
    return samples.get((metric, tuple(sorted(labels.items()))))


def test_port_states_match_the_board(fleet, exporter):
    a, b = fleet
    run("-d", a.serial, "pattern", "1,0,1,0,0,1")
    run("-d", b.serial, "port", "2", "data", "on")
    samples = scrape(exporter.url)
    for sim in fleet:
        shown = board(sim)
        assert value(samples, "tessarin_up", serial=sim.serial) == 1
        assert value(samples, "tessarin_busy", serial=sim.serial) == 0
        for p in shown["ports"]:
            labels = dict(serial=sim.serial, port=str(p["port"]))
            assert value(samples, "tessarin_port_power", **labels) == int(p["power"])
            assert value(samples, "tessarin_port_data", **labels) == int(p["data"])
            assert value(samples, "tessarin_port_overcurrent_latched", **labels) == \
                int(p["overcurrent"])
        assert value(samples, "tessarin_host_selected", serial=sim.serial) == \
            shown["host"]["selected"]
        assert value(samples, "tessarin_device_info", serial=sim.serial, firmware="1.4.1",
                     identity="TESSARIN-%s,1.4.1" % sim.serial, way="socket",
                     address="127.0.0.1:%d" % sim.scpi_port) == 1
        assert value(samples, "tessarin_port_info", serial=sim.serial, port="1", name="-") == 1
        assert value(samples, "tessarin_scrape_duration_seconds", serial=sim.serial) < 5


def test_overcurrent_restarts_and_error_count(fleet, exporter):
    a = fleet[0]
    with a.control() as ctl:
        before = scrape(exporter.url)
        ctl.ok("overcurrent", port=4, active=True)
        ctl.ok("reset")
    with socket.create_connection((a.info["scpi"]["address"], a.scpi_port)) as other:
        other.sendall(b"PORT9 ON\n*OPC?\n")  # another client's error, which the exporter leaves
        other.makefile().readline()
    wait_until(lambda: value(scrape(exporter.url), "tessarin_restarts_total",
                             serial=a.serial, cause="pin") == 1)
    samples = scrape(exporter.url)
    assert value(before, "tessarin_restarts_total", serial=a.serial, cause="pin") == 0
    assert value(samples, "tessarin_restarts_total", serial=a.serial, cause="software") == 0
    assert value(samples, "tessarin_error_queue_entries", serial=a.serial) == 1
    assert scrape(exporter.url)[("tessarin_error_queue_entries", (("serial", a.serial),))] == 1
    with a.control() as ctl:
        wait_until(lambda: ctl.ok("show")["ports"][3]["overcurrent"])
    # the latch is the firmware's: it holds after a pin reset only if the signal still is
    latched = int(run("-d", a.serial, "--json", "port", "4")[1].count('"overcurrent": true'))
    assert value(scrape(exporter.url), "tessarin_port_overcurrent_latched", serial=a.serial,
                 port="4") == latched
    with a.control() as ctl:
        ctl.ok("overcurrent", port=4, active=False)
    run("-d", a.serial, "port", "4", "clear")
    run("-d", a.serial, "scpi", "*CLS")


def test_busy_under_the_lock_or_another_client_not_down(fleet, exporter):
    import tessarin

    a, b = fleet
    with tessarin.open(a.serial).locked():  # as a cycle or an update holds it
        samples = scrape(exporter.url)
    assert value(samples, "tessarin_busy", serial=a.serial) == 1
    assert value(samples, "tessarin_up", serial=a.serial) == 1
    assert value(samples, "tessarin_port_power", serial=a.serial, port="1") is not None
    with socket.create_connection((b.info["scpi"]["address"], b.scpi_port)) as other:
        other.sendall(b"*IDN?\n")  # the simulator serves this client until it leaves
        other.makefile().readline()
        samples = scrape(exporter.url)
    assert (value(samples, "tessarin_busy", serial=b.serial),
            value(samples, "tessarin_up", serial=b.serial)) == (1, 1)
    assert value(samples, "tessarin_busy", serial=a.serial) == 0


def test_a_device_that_appears_is_picked_up_and_one_gone_is_down(sims, fleet, exporter):
    late = sims.start("late", "543333")
    samples = scrape(exporter.url)
    assert value(samples, "tessarin_up", serial=late.serial) == 1
    sims.stop(late)
    samples = scrape(exporter.url)
    assert value(samples, "tessarin_up", serial=late.serial) == 0
    assert value(samples, "tessarin_port_power", serial=late.serial, port="1") is None
    assert all(value(samples, "tessarin_up", serial=s.serial) == 1 for s in fleet)


def test_a_device_down_past_the_drop_time_is_dropped(sims, fleet):
    from tessarin.exporter import Fleet

    gone = sims.start("dropped", "544444")
    every = Fleet(None, drop_after=0.5)
    try:
        assert gone.serial in {p.serial for p, _ in every.scrape()}
        sims.stop(gone)
        assert dict((p.serial, r.state) for p, r in every.scrape())[gone.serial] == "down"
        wait_until(lambda: gone.serial not in {p.serial for p, _ in every.scrape()})
    finally:
        every.close()


def test_token_from_a_bearer_header(fleet):
    ex = start_exporter("-d", fleet[0].serial, token="s3cret")  # the loopback asks none
    try:
        with pytest.raises(urllib.error.HTTPError) as refused:
            scrape(ex.url)
        assert refused.value.code == 401
        assert value(scrape(ex.url, "s3cret"), "tessarin_up", serial=fleet[0].serial) == 1
        ex.proc.terminate()
        assert ex.proc.wait(30) == 0, "SIGTERM ends it as Ctrl-C does"
    finally:
        ex.stop()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def prometheus_query(base, path, **params):
    url = base + path + ("?" + urllib.parse.urlencode(params) if params else "")
    with urllib.request.urlopen(url, timeout=10) as reply:
        return json.loads(reply.read())["data"]


def test_prometheus_scrapes_and_fires_the_overcurrent_alert(fleet, tmp_path):
    exe = shutil.which("prometheus")
    if exe is None:
        if os.environ.get("CI"):
            pytest.fail("no prometheus in CI (scripts/install-deps.sh installs it)")
        pytest.skip("no prometheus (Debian's package; scripts/install-deps.sh installs it)")
    a = fleet[0]
    ex = start_exporter("-d", a.serial, token="t0ken")
    target = urllib.parse.urlsplit(ex.url).netloc
    (tmp_path / "rules.yml").write_text(
        "groups:\n- name: tessarin\n  rules:\n  - alert: TessarinOvercurrent\n"
        "    expr: tessarin_port_overcurrent_latched == 1\n")
    (tmp_path / "prometheus.yml").write_text(
        "global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
        "rule_files: [%s]\n"
        "scrape_configs:\n- job_name: tessarin\n  authorization: {credentials: t0ken}\n"
        "  static_configs: [{targets: ['%s']}]\n" % (tmp_path / "rules.yml", target))
    port = free_port()
    base = "http://127.0.0.1:%d" % port
    prom = subprocess.Popen([exe, "--config.file", str(tmp_path / "prometheus.yml"),
                             "--storage.tsdb.path", str(tmp_path / "data"),
                             "--web.listen-address", "127.0.0.1:%d" % port],
                            stdout=subprocess.DEVNULL, stderr=open(tmp_path / "log", "w"))
    try:
        def shows(query, expected):
            try:
                result = prometheus_query(base, "/api/v1/query", query=query)["result"]
            except (OSError, ValueError):
                return False
            return [float(r["value"][1]) for r in result] == expected
        wait_until(lambda: shows('tessarin_up{serial="%s"}' % a.serial, [1.0]), timeout=60)
        run("-d", a.serial, "port", "5", "on")
        wait_until(lambda: shows('tessarin_port_power{port="5"}', [1.0]), timeout=60)
        with a.control() as ctl:
            ctl.ok("overcurrent", port=5, active=True)
        wait_until(lambda: shows('tessarin_port_overcurrent_latched{port="5"}', [1.0]),
                   timeout=60)

        def firing():
            alerts = prometheus_query(base, "/api/v1/alerts")["alerts"]
            return any(x["labels"].get("port") == "5" and x["state"] == "firing"
                       for x in alerts)
        wait_until(firing, timeout=60)
        with a.control() as ctl:
            ctl.ok("overcurrent", port=5, active=False)
        run("-d", a.serial, "port", "5", "clear")
    finally:
        prom.terminate()
        prom.wait(30)
        ex.stop()
