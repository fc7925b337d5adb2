"""labgrid: an environment file importing tessarin.labgrid, driven through labgrid's pytest
plugin (--lg-env), switches a simulator's port and host."""
import os
import subprocess
import sys

import pytest

from conftest import HOST, board

pytest.importorskip("labgrid")

ENV = """targets:
  main:
    resources:
      TessarinPort: {device: "%(serial)s", index: 4}
      TessarinHostMux: {device: "%(serial)s"}
    drivers:
      TessarinPowerDriver: {delay: 0.1}
      TessarinHostMuxDriver: {}
imports:
  - tessarin.labgrid
"""

RIG_TEST = """
from labgrid.protocol import PowerProtocol


def test_power_and_host(target):
    power = target.get_driver(PowerProtocol)
    mux = target.get_driver("TessarinHostMuxDriver")
    power.on()
    assert power.get() is True
    power.cycle()
    assert power.get() is True
    mux.select(2)
    assert mux.get() == 2
    with open("state", "w") as fh:
        fh.write("done")
"""


def test_environment_through_the_pytest_plugin(sim, tmp_path):
    (tmp_path / "env.yaml").write_text(ENV % {"serial": sim.serial})
    (tmp_path / "test_rig.py").write_text(RIG_TEST)
    env = dict(os.environ, PYTHONPATH=HOST)
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           "--lg-env", str(tmp_path / "env.yaml"), str(tmp_path / "test_rig.py")],
                          capture_output=True, text=True, timeout=120, cwd=str(tmp_path), env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert (tmp_path / "state").read_text() == "done"
    shown = board(sim)
    assert shown["ports"][3]["power"] is True and shown["host"]["selected"] == 2
    subprocess.run([sys.executable, os.path.join(HOST, "tessarinctl"), "-d", sim.serial,
                    "reset"], check=True, timeout=60)


@pytest.mark.parametrize("delay", ["nan", "-1", "1e7", "abc"])
def test_a_bad_cycle_delay_is_refused_before_anything_switches(sim, tmp_path, delay):
    sys.path.insert(0, HOST)
    from labgrid import Environment
    from labgrid.protocol import PowerProtocol
    from tessarin import BadArgument
    (tmp_path / "env.yaml").write_text(
        ENV.replace("{delay: 0.1}", "{delay: %s}" % delay) % {"serial": sim.serial})
    before = board(sim)["ports"]
    with pytest.raises(BadArgument, match="delay"):
        Environment(str(tmp_path / "env.yaml")).get_target("main").get_driver(PowerProtocol)
    assert board(sim)["ports"] == before
