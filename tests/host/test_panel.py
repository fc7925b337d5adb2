"""The panel's server against a simulator: who may read and change (Host, Origin, token),
the JSON API behind the page's clicks, and the state pushed on the event stream."""
import asyncio
import json
import os
import shutil
import subprocess
import sys
import time
import types

import pytest

from conftest import TESSARINCTL, board, run
from panel_client import PanelServer, port_of

from tessarin.panel.board_feed import TRACE_LINES, TraceTail, trace_file
from tessarin.panel.server import MAX_STREAMS_PER_CLIENT
from tessarin.panel.device_feed import DeviceFeed
from tessarin.panel.guard import host_names, is_loopback
from tessarin.panel.server import State
from tessarin.panel.waiting import wait_set


@pytest.fixture(scope="module")
def traced(sims, tmp_path_factory):
    trace = tmp_path_factory.mktemp("trace") / "trace.log"
    sim = sims.start("panel-sim", "512346", extra=["--trace", str(trace)])
    sim.trace_path = str(trace)
    return sim


@pytest.fixture(scope="module")
def panel(traced):
    server = PanelServer(traced.serial)
    server.wait_state(lambda s: s["device"]["status"] and (s["board"] or {}).get("show"))
    yield server
    assert server.stop() == 0


PATHS = ["/", "/panel.js", "/panel.css", "/api/state", "/api/events"]


@pytest.mark.parametrize("path", PATHS)
def test_host_header_must_name_the_panel(panel, path):
    for host in (panel.host, "localhost:%d" % panel.port):
        status, _ = panel.request("GET", path, host=host)
        assert status == 200, (host, path)
    # a rebound DNS name reaches the same socket but names another host
    for host in ("evil.example:%d" % panel.port, "127.0.0.1.evil.example:%d" % panel.port,
                 "127.0.0.1", "127.0.0.1:1", ""):
        status, reply = panel.request("GET", path, host=host)
        assert status == 421, (host, path, reply)


def test_changes_and_event_stream_need_the_panels_own_origin(panel, traced):
    body = {"action": "power", "port": 1, "on": True}
    foreign = ["http://evil.example", "null", "http://localhost:%d" % panel.port,
               "https://127.0.0.1:%d" % panel.port, "http://127.0.0.1:%d.evil" % panel.port]
    for origin in foreign + [None]:
        status, reply = panel.request("POST", "/api/action", body, origin=origin)
        assert status == 403, (origin, reply)
    for origin in foreign:
        status, _ = panel.request("GET", "/api/events", origin=origin)
        assert status == 403, origin
    # a cross-site form or no-cors fetch can send only simple types
    status, _ = panel.request("POST", "/api/action", '{"action":"power","port":1,"on":true}',
                              origin=panel.origin, content_type="text/plain")
    assert status == 415
    assert board(traced)["ports"][0]["power"] is False
    assert panel.request("GET", "/api/events", origin=panel.origin)[0] == 200


def test_token_is_asked_for_when_given(traced):
    server = PanelServer(traced.serial, "--token", "s3cret-token")
    try:
        assert server.url.endswith("/?token=s3cret-token")
        for path in ("/", "/api/state", "/api/events"):
            assert server.request("GET", path, token=None)[0] == 403, path
            assert server.request("GET", path + "?token=wrong", token=None)[0] == 403, path
            assert server.request("GET", path + "?token=s3cret-token",
                                  token=None)[0] == 200, path
        for path in ("/panel.js", "/panel.css", "/favicon.svg"):  # what the page loads
            assert server.request("GET", path, token=None)[0] == 200, path
        status, _ = server.request("POST", "/api/action", {"action": "save"},
                                   origin=server.origin, headers={"X-Panel-Token": "wrong"},
                                   token=None)
        assert status == 403
        status, reply = server.request("POST", "/api/action", {"action": "save"},
                                       origin=server.origin, token=None,
                                       headers={"X-Panel-Token": "s3cret-token"})
        assert (status, reply["ok"]) == (200, True)
    finally:
        assert server.stop() == 0


@pytest.mark.parametrize("address, loopback", [
    ("127.0.0.1", True), ("127.0.0.2", True), ("::1", True), ("[::1]", True),
    ("localhost", True), ("0.0.0.0", False), ("::", False), ("192.0.2.7", False),
    ("fe80::1", False), ("example.org", False)])
def test_only_the_loopback_goes_without_a_token(address, loopback):
    assert is_loopback(address) is loopback


def test_host_names_of_a_wildcard_address_are_the_loopbacks_only():
    assert host_names("127.0.0.1", 80) == {"127.0.0.1:80", "localhost:80", "[::1]:80"}
    assert host_names("::", 80) == {"127.0.0.1:80", "localhost:80", "[::1]:80"}
    assert host_names("192.0.2.7", 80) == {"192.0.2.7:80"}


def test_state_shows_device_and_board(panel, traced):
    state = panel.state()
    status = state["device"]["status"]
    assert status["identity"].startswith("TESSARIN-512346,")
    assert [p["port"] for p in status["ports"]] == [1, 2, 3, 4, 5, 6]
    assert status["switching_behavior"] and status["switching_controller"]
    shown = state["board"]
    assert shown["connected"] and shown["show"]["host"]["present"] == [True, True]
    assert shown["traceFile"] == traced.trace_path
    assert any(line.strip() for line in shown["trace"])


DEVICE_ACTIONS = [
    ({"action": "power", "port": 3, "on": True}, lambda s: port_of(s, 3)["power"]),
    ({"action": "data", "port": 3, "on": False}, lambda s: not port_of(s, 3)["data"]),
    ({"action": "name", "port": 3, "name": "Printer 2"},
     lambda s: port_of(s, 3)["name"] == "Printer 2"),
    ({"action": "power", "port": 3, "on": False}, lambda s: not port_of(s, 3)["power"]),
]


@pytest.mark.parametrize("body, shown", DEVICE_ACTIONS)
def test_device_actions_show_in_the_pushed_state(panel, body, shown):
    assert panel.act(**body) == {"ok": True, "error": None}
    panel.wait_state(lambda s: s["device"]["status"] and shown(s))


def test_refusals_carry_the_devices_error_text(panel):
    assert panel.act(action="plug", host=2, present=False)["ok"]
    try:
        reply = panel.act(action="host", host=2)
        assert reply["ok"] is False and reply["error"].startswith("-200,")
        assert "Host2 not connected" in reply["error"]
        reply = panel.act(action="power", port=9, on=True)
        assert reply["ok"] is False and reply["error"].startswith("-114,")
    finally:
        assert panel.act(action="plug", host=2, present=True)["ok"]


@pytest.mark.parametrize("body", [
    {"action": "name", "port": 1, "name": 'x";:PORT1 ON;:PORT1:NAME "y'},
    {"action": "name", "port": 1, "name": "two\nlines"},
    {"action": "name", "port": 1, "name": "a.b"},  # the library's rule, the device's own
    {"action": "name", "port": 1, "name": ""},
    {"action": "power", "port": "1", "on": True},
    {"action": "power", "port": 1, "on": "yes"},
    {"action": "input", "input": "7", "level": "low"},
    {"action": "input", "input": "1", "level": "half"},
    {"action": "launch"},
    [1, 2],
    "not json",
])
def test_malformed_actions_are_refused_before_the_device(panel, traced, body):
    status, reply = panel.request("POST", "/api/action", body, origin=panel.origin)
    assert status == 400 and reply["ok"] is False, reply
    assert board(traced)["ports"][0]["power"] is False


def test_board_actions_and_changes_elsewhere_are_pushed(panel, traced):
    assert panel.act(action="overcurrent", port=2, active=True)["ok"]
    panel.wait_state(lambda s: port_of(s, 2)["overcurrent"])
    assert panel.act(action="overcurrent", port=2, active=False)["ok"]
    assert panel.act(action="clear", port=2)["ok"]
    panel.wait_state(lambda s: not port_of(s, 2)["overcurrent"])
    with traced.scpi() as scpi:  # another client's SCPI
        scpi.write("PORT5 ON")
        assert scpi.query("PORT5?") == "1"
    panel.wait_state(lambda s: port_of(s, 5)["power"])
    assert panel.act(action="input", input="6", level="low")["ok"]
    panel.wait_state(lambda s: s["board"]["show"]["ports"][5]["input"] == "low")
    assert panel.act(action="input", input="6", level="high")["ok"]
    assert panel.act(action="button")["ok"]
    # The restart button starts the chip's bootloader, as on the real board; a power cycle
    # brings the firmware back.
    panel.wait_state(lambda s: s["board"]["cause"] == "bootloader", timeout=30)
    assert panel.act(action="power-cycle")["ok"]
    panel.wait_state(lambda s: s["board"]["cause"] and s["device"]["status"] and
                     not port_of(s, 5)["power"], timeout=30)


def test_other_programs_get_the_device_between_polls(panel, traced):
    for state in ("on", "off"):
        rc, out, err = run("-d", traced.serial, "--wait-lock", "10", "port", "4", state)
        assert rc == 0, (out, err)
        panel.wait_state(lambda s: port_of(s, 4)["power"] is (state == "on"))


def test_event_streams_are_capped_per_client_address(panel):
    held = panel.fill_streams("127.0.0.2")  # another client of the loopback takes its share
    try:
        assert len(held) == MAX_STREAMS_PER_CLIENT
        status, conn = panel.open_stream("127.0.0.1")  # the page's own still gets one
        conn.close()
        assert status == 200
    finally:
        for conn in held:
            conn.close()


def trace_lines(sim):
    with open(sim.trace_path, "rb") as fh:
        return fh.read().count(b"\n")


def test_the_panel_reads_without_flooding_the_trace(panel, traced):
    before = trace_lines(traced)
    rc, _, err = run("-d", traced.serial, "status")  # what one read of the panel costs
    assert (rc, err) == (0, "")
    per_read = trace_lines(traced) - before
    assert per_read <= 5, "a status read is *IDN? and four queries"
    before = trace_lines(traced)
    time.sleep(3.0)  # idle: the board feed's events would say when to read the device
    assert trace_lines(traced) - before <= 2 * per_read


def test_the_panel_follows_its_simulator_started_anew(sims, tmp_path):
    first = sims.start("panel-moving", "512348", extra=["--trace", str(tmp_path / "a.log")])
    server = PanelServer(first.serial)
    try:
        shown = server.wait_state(lambda s: s["device"]["status"] and
                                  (s["board"] or {}).get("show"))
        assert shown["board"]["traceFile"] == str(tmp_path / "a.log")
        old = shown["device"]["status"]["address"]
        sims.stop(first)
        gone = server.wait_state(lambda s: s["device"]["stale"], timeout=20)
        assert gone["device"]["gone"] and gone["device"]["status"]["address"] == old
        assert not gone["board"]["connected"]
        again = sims.start("panel-moving-again", "512348")  # other ports, trace on stderr
        back = server.wait_state(lambda s: not s["device"]["stale"] and
                                 s["board"]["connected"] and s["board"].get("traceFile") is None,
                                 timeout=20)
        assert back["device"]["status"]["address"] == "127.0.0.1:%d" % again.scpi_port
        assert "standard error" in back["board"]["traceWhere"]
        assert back["board"]["trace"] == []
        assert server.act(action="plug", host=2, present=False)["ok"]  # the new board's
        assert board(again)["host"]["present"] == [True, False]
    finally:
        assert server.stop() == 0


@pytest.mark.parametrize("trace, expected", [
    ("console", None), ("pty", None), ("/dev/pts/7", None), ("", None), (None, None),
    ("stderr", None),  # what the simulator writes for a trace on its console
    ("/var/log/sim.trace", "/var/log/sim.trace"),
    ("t.log", "CWD/t.log"),  # relative to the simulator's working folder
])
def test_trace_file_named_by_the_info_file(trace, expected):
    info = {"pid": os.getpid(), "trace": trace}
    assert trace_file(info) == (expected.replace("CWD", os.getcwd()) if expected else None)


def test_trace_tail_follows_a_growing_file_and_starts_over_when_cut(tmp_path):
    path = tmp_path / "trace.log"
    path.write_text("one\ntwo\nhal")
    tail = TraceTail(str(path))
    assert tail.read() and list(tail.lines) == ["one", "two"]
    assert not tail.read()
    with open(path, "a") as fh:
        fh.write("f\n")
    assert tail.read() and list(tail.lines) == ["one", "two", "half"]
    with open(path, "a") as fh:
        fh.write("".join("line %d\n" % i for i in range(100)))
    assert tail.read() and list(tail.lines)[0] == "line %d" % (100 - TRACE_LINES)
    assert list(tail.lines)[-1] == "line 99" and len(tail.lines) == TRACE_LINES
    path.write_text("new\n")
    assert tail.read() and list(tail.lines) == ["new"]
    assert not TraceTail(str(tmp_path / "absent")).read()


class QuickDevice:
    """What DeviceFeed reads, answering at once."""

    def __init__(self):
        self.reads = 0

    def status(self):
        self.reads += 1
        return types.SimpleNamespace(as_dict=lambda: {"reads": self.reads})

    def close(self):
        pass


def test_feeds_end_when_cancelled_as_their_wake_up_comes():
    """A cancellation in the same loop step as the wake-up ends the wait and the feed that
    waits so: the panel's shutdown cancels the feeds and awaits them (a lost cancellation
    kept it waiting for ever)."""
    async def cancelled_as_woken(task, wake, ready):
        while not ready():
            await asyncio.sleep(0.01)  # the task is in its wait once ready() holds
        for _ in range(5):
            await asyncio.sleep(0)
        wake.set()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(task, 10.0)

    async def main():
        wake = asyncio.Event()
        await cancelled_as_woken(asyncio.ensure_future(wait_set(wake, 10.0)), wake, lambda: True)
        device = QuickDevice()
        feed = DeviceFeed(device, lambda values: None)
        await cancelled_as_woken(asyncio.ensure_future(feed.run()), feed._wake,
                                 lambda: device.reads > 0)
        feed.close()

    asyncio.run(main())


def test_state_wakes_its_waiters_on_a_change_only():
    async def main():
        state = State()
        waiter = asyncio.ensure_future(state.wait_newer(state.version, 10.0))
        await asyncio.sleep(0.01)
        state.update("device", {"error": None})  # no change: nobody is woken
        await asyncio.sleep(0.01)
        assert not waiter.done()
        state.update("device", {"error": "gone"})
        await asyncio.wait_for(waiter, 5.0)
        await asyncio.wait_for(state.wait_newer(0, 10.0), 1.0)  # already newer: at once

    asyncio.run(main())


BEARERS = [
    # (Authorization header or None, with the panel's own token put in for TOKEN; status)
    ("Bearer TOKEN", 200), ("bearer TOKEN", 200), ("Bearer  TOKEN ", 200),
    (None, 403), ("Bearer wrong", 403), ("Basic TOKEN", 403), ("TOKEN", 403), ("Bearer", 403),
]


@pytest.mark.parametrize("authorization,status", BEARERS, ids=[str(a) for a, _ in BEARERS])
def test_a_panel_on_the_loopback_asks_for_its_token(panel, authorization, status):
    assert panel.token and len(panel.token) >= 20 and panel.url.endswith("/?token=" + panel.token)
    headers = {"Authorization": authorization.replace("TOKEN", panel.token)} \
        if authorization else {}
    for path in ("/", "/api/state", "/api/events"):
        assert panel.request("GET", path, headers=headers, token=None)[0] == status, path
    got, _ = panel.request("POST", "/api/action", {"action": "save"}, origin=panel.origin,
                           headers=headers, token=None)
    assert got == status


def test_no_token_is_the_old_loopback_panel(traced):
    server = PanelServer(traced.serial, "--no-token")
    try:
        assert server.token is None and server.url.endswith(":%d/" % server.port)
        assert server.request("GET", "/api/state", token=None)[0] == 200
    finally:
        assert server.stop() == 0


@pytest.mark.parametrize("args,message", [
    (["--address", "192.0.2.7", "--no-token"], "--no-token: only on the loopback"),
    (["--no-token", "--token", "t"], "not allowed with argument"),
])
def test_no_token_off_the_loopback_is_a_usage_error(traced, args, message):
    rc, out, err = run("-d", traced.serial, "panel", "--http-port", "0", *args)
    assert (rc, out) == (2, "") and message in err, err


def test_a_second_panel_on_a_port_in_use_names_the_option(panel, traced):
    rc, out, err = run("-d", traced.serial, "panel", "--http-port", panel.port)
    assert (rc, out) == (2, ""), err
    assert "port %d" % panel.port in err and "--http-port 0" in err, err


WILDCARD_CHECK = r"""
import http.client, json, subprocess, sys, select
from urllib.parse import urlsplit
proc = subprocess.Popen([sys.executable, sys.argv[1], "-d", "127.0.0.1:1", "panel",
                         "--http-port", "0", "--address", sys.argv[2]],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
ready, _, _ = select.select([proc.stdout], [], [], 30)
url = proc.stdout.readline().split(" ")[-1].strip() if ready else ""
parts = urlsplit(url)
statuses = []
for token in ("?" + parts.query, ""):
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
    conn.request("GET", "/" + token)
    statuses.append(conn.getresponse().status)
    conn.close()
proc.terminate()
_, err = proc.communicate(timeout=30)
print(json.dumps({"url": url, "statuses": statuses, "stderr": err, "rc": proc.returncode}))
"""


@pytest.mark.parametrize("address,shown", [("0.0.0.0", "127.0.0.1"), ("::", "[::1]")])
def test_a_wildcard_panel_prints_a_url_that_works_and_warns(tmp_path, address, shown):
    """In a private network namespace (root only): a wildcard reaches nothing but its
    loopback there."""
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        pytest.skip("needs root, unshare and ip (a private network namespace)")
    script = tmp_path / "wildcard.py"
    script.write_text(WILDCARD_CHECK)
    proc = subprocess.run(
        ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable,
         str(script), TESSARINCTL, address], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout)
    assert seen["url"].startswith("http://%s:" % shown) and "/?token=" in seen["url"], seen
    assert seen["statuses"] == [200, 403], seen
    assert "plain HTTP" in seen["stderr"] and "warning" in seen["stderr"], seen
    assert seen["rc"] == 0, seen
