"""The pytest plugin's fixture, as a user's rig test would use it."""
import subprocess
import sys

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
