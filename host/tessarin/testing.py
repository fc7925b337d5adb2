"""pytest plugin (installed with the package): the fixture `tessarin_device` starts a
tessarin-sim on free loopback ports and yields an open Device, so rig code is tested without
hardware. The simulator is `--tessarin-sim PATH`, else $TESSARIN_SIM, else tessarin-sim on
PATH (the source tree's `scripts/sim.sh` builds it as build/sim/Simulator/tessarin-sim, the
`dev` preset as build/dev/Simulator/tessarin-sim). Without one the fixture skips the test, or,
with `--tessarin-sim-required` or TESSARIN_SIM_REQUIRED=1 (for CI), fails it."""
import json
import os
import shutil
import subprocess
import time
from typing import Iterator, Optional

import pytest

from .device import Device

START_TIMEOUT_S = 30.0


def pytest_addoption(parser: "pytest.Parser") -> None:
    parser.addoption("--tessarin-sim", default=None, help="path of the tessarin-sim program")
    parser.addoption("--tessarin-sim-required", action="store_true", default=False,
                     help="fail, not skip, a test using tessarin_device when no tessarin-sim "
                          "is found (also TESSARIN_SIM_REQUIRED=1)")


def _required(config: "pytest.Config") -> bool:
    return bool(config.getoption("--tessarin-sim-required")) or \
        os.environ.get("TESSARIN_SIM_REQUIRED", "").strip().lower() in ("1", "yes", "true")


def _simulator(config: "pytest.Config") -> Optional[str]:
    return config.getoption("--tessarin-sim") or os.environ.get("TESSARIN_SIM") \
        or shutil.which("tessarin-sim")


@pytest.fixture
def tessarin_device(request: "pytest.FixtureRequest", tmp_path: "os.PathLike[str]") \
        -> Iterator[Device]:
    """A fresh simulated TESSARIN (its own EEPROM image), open over its SCPI socket."""
    exe = _simulator(request.config)
    if not exe:
        why = "no tessarin-sim (--tessarin-sim PATH, $TESSARIN_SIM, or tessarin-sim on PATH)"
        if _required(request.config):
            pytest.fail(why + ", and one is required", pytrace=False)
        pytest.skip(why)
    info = os.path.join(str(tmp_path), "tessarin-sim.json")
    proc = subprocess.Popen(
        [exe, "--scpi-port", "0", "--usbip-port", "0", "--control-port", "0", "--no-pty",
         "--info-file", info, "--eeprom", os.path.join(str(tmp_path), "eeprom.bin")],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + START_TIMEOUT_S
        while not os.path.exists(info):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("tessarin-sim did not start")
            time.sleep(0.02)  # polls for the info file; the deadline above is the limit
        with open(info) as fh:
            scpi = json.load(fh)["scpi"]
        dev = Device("%s:%d" % (scpi["address"], scpi["port"]))
        try:
            yield dev
        finally:
            dev.close()
    finally:
        proc.terminate()
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
