"""The pytest plugin's fixture, as a user's rig test would use it."""
import subprocess
import sys

import pytest

from conftest import HOST

RIG_TEST = '''
def test_rig(tessarin_device):
    tessarin_device.port(4).on()
    assert tessarin_device.pattern == [False, False, False, True, False, False]
'''


def test_fixture_yields_an_open_simulated_device(tmp_path, sim_exe):
    (tmp_path / "test_rig.py").write_text(RIG_TEST)
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           "-p", "tessarin.testing", "--tessarin-sim", sim_exe,
                           str(tmp_path / "test_rig.py")],
                          capture_output=True, text=True, timeout=120, cwd=str(tmp_path),
                          env={"PYTHONPATH": HOST, "PATH": "/usr/bin:/bin"})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "1 passed" in proc.stdout


MISSING = [
    # (extra pytest arguments, extra environment, exit status, what the summary says)
    ([], {}, 0, "1 skipped"),
    (["--tessarin-sim-required"], {}, 1, "1 error"),
    ([], {"TESSARIN_SIM_REQUIRED": "1"}, 1, "1 error"),
]


@pytest.mark.parametrize("args,env,status,summary", MISSING,
                         ids=["default", "option", "environment"])
def test_a_missing_simulator_skips_or_with_required_fails(tmp_path, args, env, status, summary):
    (tmp_path / "test_rig.py").write_text(RIG_TEST)
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider",
                           "-p", "tessarin.testing"] + args + [str(tmp_path / "test_rig.py")],
                          capture_output=True, text=True, timeout=120, cwd=str(tmp_path),
                          env=dict(env, PYTHONPATH=HOST, PATH="/usr/bin:/bin"))
    assert proc.returncode == status, proc.stdout + proc.stderr
    assert summary in proc.stdout and "no tessarin-sim" in proc.stdout, proc.stdout
