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


#: Entries beside "rig" that are in error, each with what its jobs' log line says.
BAD_ENTRIES = {
    "nodevice": ({"driver": "tessarin"}, 'pdus entry "nodevice": "device" is required'),
    "badwait": ({"driver": "tessarin", "device": "512345", "wait_lock": "abc"},
                'pdus entry "badwait": "wait_lock" must be a number of seconds from 0 to '
                "1e+06, not 'abc'"),
    "longwait": ({"driver": "tessarin", "device": "512345", "wait_lock": 1e7},
                 'pdus entry "longwait": "wait_lock" must be a number of seconds from 0 to '
                 "1e+06, not 10000000.0"),
    "nowhere": ({"driver": "tessarin", "device": "no-such-thing"},
                "not a serial number, VISA resource, path or HOST:PORT: 'no-such-thing'"),
}


def write_config(path, sim, port):
    pdus = {"rig": {"driver": "tessarin", "device": sim.serial, "retries": 1}}
    pdus.update({name: entry for name, (entry, _) in BAD_ENTRIES.items()})
    path.write_text(json.dumps({
        "daemon": {"hostname": "127.0.0.1", "port": port, "listener": "http",
                   "logging_level": "DEBUG"},
        "pdus": pdus}))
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


DRIVE_FAILURES = [
    # (hostname, port, request, the reason the log gives)
    ("rig", "7", "on", "rig port 7 on failed: TESSARIN has ports 1 to 6, not 7"),
    ("rig", "0", "off", "rig port 0 off failed: TESSARIN has ports 1 to 6, not 0"),
    ("rig", "abc", "on", "rig port abc on failed: TESSARIN has ports 1 to 6, not abc"),
    ("rig", "2", "frob", "rig port 2 frob failed: unknown request 'frob' (on, off or reboot)"),
    ("rig", "9", "reboot", "rig port 9 off failed: TESSARIN has ports 1 to 6, not 9"),
] + [(name, "2", "on", "%s port 2 on failed: %s" % (name, reason))
     for name, (_, reason) in BAD_ENTRIES.items()]


@pytest.mark.parametrize("hostname,port,request_,reason", DRIVE_FAILURES,
                         ids=["%s %s %s" % f[:3] for f in DRIVE_FAILURES])
def test_drive_mode_failures_exit_1_at_once(sim, config, hostname, port, request_, reason):
    before = board(sim)["ports"]
    proc = subprocess.run([sys.executable, LAUNCHER, "--conf", config, "--drive", "--retries",
                           "5", "--hostname", hostname, "--port", port, "--request", request_],
                          capture_output=True, text=True, timeout=60)
    log = proc.stdout + proc.stderr
    assert proc.returncode == 1, log
    assert reason in log, log
    assert "attempt" not in log, "a job that cannot succeed is not tried again:\n" + log
    assert board(sim)["ports"] == before


def test_drive_mode_an_absent_device_is_retried_then_exits_1(sim, config, tmp_path):
    conf = tmp_path / "absent.conf"
    conf.write_text(json.dumps({"daemon": {"hostname": "127.0.0.1", "port": 1},
                                "pdus": {"gone": {"driver": "tessarin", "device": "999999"}}}))
    proc = subprocess.run([sys.executable, LAUNCHER, "--conf", str(conf), "--drive", "--retries",
                           "2", "--hostname", "gone", "--port", "2", "--request", "on"],
                          capture_output=True, text=True, timeout=60)
    log = proc.stdout + proc.stderr
    assert proc.returncode == 1, log
    assert "gone port 2 on failed (attempt 1 of 2): no device with serial number 999999" in log
    assert "gone port 2 on failed: no device with serial number 999999" in log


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
        # pdudaemon answers for itself (200 once the job ran, whatever came of it); the
        # driver's failure is in the log, with its reason, and the daemon runs on
        for query in ("on?hostname=rig&port=7", "on?hostname=badwait&port=2"):
            with urllib.request.urlopen(base + query, timeout=30) as reply:
                assert reply.status == 200
        with urllib.request.urlopen(base + "on?hostname=rig&port=5", timeout=30) as reply:
            assert reply.status == 200
        assert board(sim)["ports"][4]["power"] is True
    finally:
        daemon.terminate()
        log = daemon.communicate(timeout=30)[0]
    assert "rig port 7 on failed: TESSARIN has ports 1 to 6, not 7" in log, log
    assert 'badwait port 2 on failed: pdus entry "badwait"' in log, log
    assert "attempt" not in log, log
