"""--stdio: SCPI piped through the CDC function on the full USB path, as a script does it."""
import random
import subprocess

TIMEOUT_S = 60
NO_OTHER_WAYS = ["--no-scpi", "--no-usbip", "--no-control", "--no-pty"]


def run_stdio(sim_exe, tmp_path, data, serial="123456"):
    done = subprocess.run([sim_exe, "--stdio", *NO_OTHER_WAYS, "--serial", serial,
                           "--eeprom", str(tmp_path / "eeprom.bin")],
                          input=data, capture_output=True, timeout=TIMEOUT_S)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.decode(errors="replace").splitlines()


def test_replies_in_order(sim_exe, tmp_path):
    lines = run_stdio(sim_exe, tmp_path,
                      b"*IDN?\nPORT3 ON\nPORT3?\nFOO\nSYST:ERR?\nPPAT?\nNPOR?\n")
    assert lines == ['"TESSARIN-123456,1.4.1"', "1", '"-113,"Undefined header;FOO""',
                     "0,0,1,0,0,0", "6"]


def test_saved_settings_are_kept_in_the_eeprom_file(sim_exe, tmp_path):
    assert run_stdio(sim_exe, tmp_path, b"PORT6 ON\n*SAV\n*OPC?\n") == ["1"]
    assert run_stdio(sim_exe, tmp_path, b"PORT6?\n") == ["1"]


def test_junk_and_overlong_lines_then_a_query(sim_exe, tmp_path):
    rnd = random.Random(5)
    junk = bytes(b for b in (rnd.randrange(256) for _ in range(20000)) if b != ord("?"))
    lines = run_stdio(sim_exe, tmp_path, junk + b"\n" + b"A" * 100000 + b"\n*IDN?\n")
    assert lines[-1] == '"TESSARIN-123456,1.4.1"'
