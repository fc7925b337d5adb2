"""pdudaemon through tessarin-pdudaemon: its --drive mode and an HTTP request to its listener
switch a simulator's port, seen on the board control socket."""
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

from conftest import HOST, board

pytest.importorskip("pdudaemon")
LAUNCHER = os.path.join(HOST, "tessarin-pdudaemon")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def config(tmp_path_factory, sim):
    port = free_port()
    path = tmp_path_factory.mktemp("pdu") / "pdudaemon.conf"
    path.write_text(json.dumps({
        "daemon": {"hostname": "127.0.0.1", "port": port, "listener": "http",
                   "logging_level": "DEBUG"},
        "pdus": {"rig": {"driver": "tessarin", "device": sim.serial, "retries": 1}}}))
    return str(path), port


@pytest.mark.parametrize("request_,power", [("on", True), ("off", False), ("reboot", True)])
def test_drive_mode(sim, config, request_, power):
    proc = subprocess.run([sys.executable, LAUNCHER, "--conf", config[0], "--drive",
                           "--hostname", "rig", "--port", "2", "--request", request_],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert board(sim)["ports"][1]["power"] is power


def test_http_listener_reboot(sim, config):
    daemon = subprocess.Popen([sys.executable, LAUNCHER, "--conf", config[0]],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    url = "http://127.0.0.1:%d/power/control/reboot?hostname=rig&port=5&delay=1" % config[1]
    try:
        with sim.control() as ctl:
            deadline = time.monotonic() + 30
            while True:
                try:
                    with urllib.request.urlopen(url, timeout=30) as reply:
                        assert reply.read() == b"OK - accepted request\n"
                    break
                except (ConnectionError, urllib.error.URLError):
                    assert time.monotonic() < deadline and daemon.poll() is None, \
                        "pdudaemon's listener did not come up"
                    time.sleep(0.1)  # polls for the listener; the deadline is the limit
            # the reboot is off, the configured delay, on
            ctl.wait_event(lambda e: e.get("event") == "port" and e["port"] == 5
                           and e["power"] is True, timeout=20)
        assert board(sim)["ports"][4]["power"] is True
        with urllib.request.urlopen(url.replace("reboot", "off").replace("&delay=1", ""),
                                    timeout=30) as reply:
            assert reply.status == 200
        assert board(sim)["ports"][4]["power"] is False
    finally:
        daemon.terminate()
        daemon.wait(timeout=30)
