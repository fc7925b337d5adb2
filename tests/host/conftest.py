"""Simulators for the host package's tests. Each test module gets a private runtime folder
(XDG_RUNTIME_DIR), so discovery sees only the simulators the module started."""
import json
import os
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "clients"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "host_unit"))

# what the unit tier shares, for the test modules here and as fixtures
from hostsupport import (  # noqa: E402,F401
    HOST, ROOT, TESSARINCTL, help_words, monkeypatch_module, run, run_json, runtime)
from simulator import Simulator  # noqa: E402


def pytest_addoption(parser):
    parser.addoption("--sim", required=True, help="path of the tessarin-sim executable")
    parser.addoption("--usb-vid", default="0x1209", help="the build's USB vendor id")
    parser.addoption("--usb-pid", default="0x0001", help="the build's USB product id")
    parser.addoption("--unlock-code", default="7085", help="the build's service unlock code")
    parser.addoption("--firmware-version", required=True, help="the build's firmware version")


@pytest.fixture(scope="session")
def sim_exe(request):
    exe = request.config.getoption("--sim")
    assert os.access(exe, os.X_OK), "no simulator at %s" % exe
    return exe


@pytest.fixture(scope="session")
def firmware_version(request):
    """The version the simulator's firmware was built with, as *IDN? shows it."""
    return request.config.getoption("--firmware-version")


class Sims:
    """Starts simulators whose info files discovery finds (sim-<pid>.json in the runtime
    folder, as the program leaves them), and stops them at the end."""

    def __init__(self, exe, workdir, runtime):
        self.exe, self.workdir, self.runtime = exe, workdir, runtime
        self.started = []

    def start(self, name, serial, **kwargs):
        sim = Simulator(self.exe, str(self.workdir), name=name, serial=serial, **kwargs)
        sim.start()
        self.started.append(sim)
        self.publish(sim)
        return sim

    def publish(self, sim):
        path = os.path.join(self.runtime, "sim-%d.json" % sim.info["pid"])
        with open(path, "w") as fh:
            json.dump(sim.info, fh)
        return path

    def stop(self, sim):
        rc = sim.stop()
        path = os.path.join(self.runtime, "sim-%d.json" % sim.info["pid"])
        if os.path.exists(path):
            os.unlink(path)
        return rc

    def stop_all(self):
        bad = []
        for sim in self.started:
            if sim.alive():
                rc = self.stop(sim)
                if rc != 0:
                    bad.append("%s ended with %s\n%s" % (sim.name, rc, sim.log_tail()))
        assert not bad, "\n".join(bad)


@pytest.fixture(scope="module")
def sims(sim_exe, tmp_path_factory, runtime):
    s = Sims(sim_exe, tmp_path_factory.mktemp("sims"), str(runtime))
    yield s
    s.stop_all()


@pytest.fixture(scope="module")
def sim(sims):
    """The module's one simulator, serial number 512345."""
    return sims.start("sim", "512345")


def board(sim):
    """The board as the control socket shows it."""
    with sim.control() as ctl:
        return ctl.ok("show")


def powers(sim):
    """Each port's power as the board shows it, port 1 first."""
    return [p["power"] for p in board(sim)["ports"]]


@pytest.fixture
def port3_on(sim):
    """Port 3 on and every other port off: *RST or a smuggled PORTn ON would show."""
    assert run("-d", sim.serial, "reset")[0] == 0
    assert run("-d", sim.serial, "port", "3", "on")[0] == 0
    yield
    run("-d", sim.serial, "reset")


def wait_until(condition, timeout=20.0):
    """Until condition() is true; fails after the timeout."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not met within %.0f s" % timeout
        time.sleep(0.05)  # polls the device; the deadline above is the real limit


def start_traced(sims, folder, name, serial):
    """A simulator whose trace log goes to a file in `folder` (its path: sim.trace_path)."""
    trace = folder / "trace.log"
    sim = sims.start(name, serial, extra=["--trace", str(trace)])
    sim.trace_path = str(trace)
    return sim
