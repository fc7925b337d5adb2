"""Simulators for the host package's tests. Each test module gets a private runtime folder
(XDG_RUNTIME_DIR), so discovery sees only the simulators the module started."""
import json
import os
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
HOST = os.path.join(ROOT, "host")
sys.path.insert(0, os.path.join(ROOT, "tests", "clients"))
sys.path.insert(0, HOST)

from simulator import Simulator  # noqa: E402

TESSARINCTL = os.path.join(HOST, "tessarinctl")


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


@pytest.fixture(scope="module")
def runtime(tmp_path_factory, monkeypatch_module):
    """A private runtime folder for the module, seen by the library, tessarinctl and the
    simulators alike."""
    base = tmp_path_factory.mktemp("runtime")
    os.chmod(base, 0o700)
    monkeypatch_module.setenv("XDG_RUNTIME_DIR", str(base))
    monkeypatch_module.setenv("TESSARIN_SYSFS", str(base / "no-sysfs"))
    monkeypatch_module.delenv("TESSARIN_DEVICE", raising=False)
    os.makedirs(base / "tessarin", mode=0o700, exist_ok=True)
    return base / "tessarin"


@pytest.fixture(scope="module")
def monkeypatch_module():
    mp = pytest.MonkeyPatch()
    yield mp
    mp.undo()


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


def run(*args, timeout=60, env=None):
    """tessarinctl with arguments; (exit status, standard output, standard error)."""
    proc = subprocess.run([sys.executable, TESSARINCTL] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=timeout, env=env)
    return proc.returncode, proc.stdout, proc.stderr


def run_json(*args, **kwargs):
    rc, out, err = run("--json", *args, **kwargs)
    assert rc == 0, (args, rc, out, err)
    return json.loads(out)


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


def help_words():
    """Every verb and option of tessarinctl's --help, at any depth."""
    import argparse

    from tessarin.cli import build_parser

    words, parsers = set(), [build_parser()]
    while parsers:
        parser = parsers.pop()
        for action in parser._actions:  # argparse keeps no public list of them
            words.update(action.option_strings)
            if isinstance(action, argparse._SubParsersAction):
                words.update(action.choices)
                parsers.extend(action.choices.values())
    return words
