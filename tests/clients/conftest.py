import os
import re
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from simulator import Simulator  # noqa: E402


def pytest_addoption(parser):
    parser.addoption("--sim", required=True, help="path of the tessarin-sim executable")
    parser.addoption("--unlock-code", default="7085", help="the build's service unlock code")
    parser.addoption("--usb-id", default="0x1209:0x0001", help="the build's USB vendor:product id")
    parser.addoption("--firmware-version", required=True, help="the build's firmware version")


@pytest.fixture(scope="session")
def sim_exe(request):
    exe = request.config.getoption("--sim")
    assert os.access(exe, os.X_OK), "no simulator at %s" % exe
    return exe


@pytest.fixture(scope="session")
def unlock_code(request):
    return request.config.getoption("--unlock-code")


@pytest.fixture(scope="session")
def usb_id(request):
    """The build's (vendor id, product id)."""
    vid, pid = request.config.getoption("--usb-id").split(":")
    return int(vid, 0), int(pid, 0)


@pytest.fixture(scope="session")
def firmware_version(request):
    """The version the simulator's firmware was built with, as *IDN? shows it."""
    return request.config.getoption("--firmware-version")


@pytest.fixture(scope="session")
def idn(firmware_version):
    """The *IDN? reply of this build; group 1 is the serial number."""
    return re.compile(r'^"TESSARIN-(\d{6}),%s"$' % re.escape(firmware_version))


@pytest.fixture
def make_sim(sim_exe, tmp_path):
    """Factory of simulators; every one still running at the end is stopped and must end
    cleanly (exit status 0)."""
    started = []

    def make(name="sim", **kwargs):
        sim = Simulator(sim_exe, str(tmp_path), name=name, **kwargs)
        started.append(sim)
        return sim.start()

    yield make
    bad = []
    for sim in started:
        if sim.alive():
            rc = sim.stop()
            if rc != 0:
                bad.append("%s ended with status %s\n%s" % (sim.name, rc, sim.log_tail()))
    assert not bad, "\n".join(bad)


@pytest.fixture
def sim(make_sim):
    return make_sim(serial="512345")
