"""pdudaemon through tessarin-pdudaemon: its --drive mode and an HTTP request to its listener
switch a simulator's port, seen on the board control socket."""
import contextlib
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


def write_config(path, sim, port):
    path.write_text(json.dumps({
        "daemon": {"hostname": "127.0.0.1", "port": port, "listener": "http",
                   "logging_level": "DEBUG"},
        "pdus": {"rig": {"driver": "tessarin", "device": sim.serial, "retries": 1}}}))
    return str(path), port


@pytest.fixture(scope="module")
def config(tmp_path_factory, sim):
    """The configuration file for --drive mode, which opens no listener."""
    return write_config(tmp_path_factory.mktemp("pdu") / "pdudaemon.conf", sim, free_port())[0]


def listens_on(pid, port):
    """Whether the process holds the socket listening on the TCP port."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as fh:
            for row in fh.readlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    inodes.add("socket:[%s]" % fields[9])
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds):
        with contextlib.suppress(OSError):
            if os.readlink(os.path.join(fds, fd)) in inodes:
                return True
    return False


def start_listener(tmp_path, sim, tries=5):
    """pdudaemon with its HTTP listener up: (process, url). The daemon cannot be given port 0,
    so a free port is picked; another process may take it before the daemon binds it (as any
    outgoing connection's source port can), and then another port is tried."""
    for _ in range(tries):
        conf, port = write_config(tmp_path / "pdudaemon.conf", sim, free_port())
        daemon = subprocess.Popen([sys.executable, LAUNCHER, "--conf", conf],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        deadline = time.monotonic() + 30
        while daemon.poll() is None and time.monotonic() < deadline:
            with contextlib.suppress(OSError):  # the process may just have ended
                if listens_on(daemon.pid, port):
                    return daemon, "http://127.0.0.1:%d/power/control/" % port
            time.sleep(0.1)  # polls for the listener; the deadline is the limit
        if daemon.poll() is None:
            daemon.kill()
        output = daemon.communicate(timeout=30)[0]
        if "address already in use" not in output:
            raise AssertionError("pdudaemon's listener did not come up:\n" + output[-3000:])
    raise AssertionError("no free port for pdudaemon's listener in %d tries" % tries)


@pytest.mark.parametrize("request_,power", [("on", True), ("off", False), ("reboot", True)])
def test_drive_mode(sim, config, request_, power):
    proc = subprocess.run([sys.executable, LAUNCHER, "--conf", config, "--drive",
                           "--hostname", "rig", "--port", "2", "--request", request_],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert board(sim)["ports"][1]["power"] is power


def test_http_listener_reboot(sim, tmp_path):
    daemon, base = start_listener(tmp_path, sim)
    url = base + "reboot?hostname=rig&port=5&delay=1"
    try:
        with sim.control() as ctl:
            with urllib.request.urlopen(url, timeout=30) as reply:
                assert reply.read() == b"OK - accepted request\n"
            # the reboot is off, the configured delay, on
            ctl.wait_event(lambda e: e.get("event") == "port" and e["port"] == 5
                           and e["power"] is True, timeout=20)
        assert board(sim)["ports"][4]["power"] is True
        with urllib.request.urlopen(base + "off?hostname=rig&port=5", timeout=30) as reply:
            assert reply.status == 200
        assert board(sim)["ports"][4]["power"] is False
    finally:
        daemon.terminate()
        daemon.wait(timeout=30)
