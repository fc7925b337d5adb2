"""--stdio: SCPI piped through the CDC function on the full USB path, as a script does it."""
import random
import socket
import subprocess

import pytest

TIMEOUT_S = 60
NO_OTHER_WAYS = ["--no-scpi", "--no-usbip", "--no-control", "--no-pty"]


def run_stdio(sim_exe, tmp_path, data, serial="123456"):
    done = subprocess.run([sim_exe, "--stdio", *NO_OTHER_WAYS, "--serial", serial,
                           "--eeprom", str(tmp_path / "eeprom.bin")],
                          input=data, capture_output=True, timeout=TIMEOUT_S)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.decode(errors="replace").splitlines()


def test_replies_in_order(sim_exe, tmp_path, firmware_version):
    lines = run_stdio(sim_exe, tmp_path,
                      b"*IDN?\nPORT3 ON\nPORT3?\nFOO\nSYST:ERR?\nPPAT?\nNPOR?\n")
    identity = '"TESSARIN-123456,%s"' % firmware_version
    assert lines == [identity, "1", '"-113,"Undefined header;FOO""',
                     "0,0,1,0,0,0", "6"]


def test_saved_settings_are_kept_in_the_eeprom_file(sim_exe, tmp_path):
    assert run_stdio(sim_exe, tmp_path, b"PORT6 ON\n*SAV\n*OPC?\n") == ["1"]
    assert run_stdio(sim_exe, tmp_path, b"PORT6?\n") == ["1"]


def test_junk_and_overlong_lines_then_a_query(sim_exe, tmp_path, firmware_version):
    rnd = random.Random(5)
    junk = bytes(b for b in (rnd.randrange(256) for _ in range(20000)) if b != ord("?"))
    lines = run_stdio(sim_exe, tmp_path, junk + b"\n" + b"A" * 100000 + b"\n*IDN?\n")
    assert lines[-1] == '"TESSARIN-123456,%s"' % firmware_version


def hold_port(port):
    """Listens on a port as a simulator running already would; None when something else has it
    (it is taken either way)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.bind(("127.0.0.1", port))
        sock.listen(1)
        return sock
    except OSError:
        sock.close()
        return None


def test_stdio_opens_no_socket_it_was_not_asked_for(sim_exe, tmp_path, firmware_version):
    """With --stdio the sockets stay off unless their options are given, so the piped script
    works while another simulator holds the default ports."""
    held = [hold_port(port) for port in (5025, 3240, 5027)]
    try:
        done = subprocess.run([sim_exe, "--stdio", "--serial", "123456",
                               "--eeprom", str(tmp_path / "eeprom.bin")],
                              input=b"*IDN?\n", capture_output=True, timeout=TIMEOUT_S)
        assert done.returncode == 0, done.stderr[-2000:]
        assert done.stdout.decode().splitlines() == ['"TESSARIN-123456,%s"' % firmware_version]
        banner = done.stderr.decode(errors="replace")
        assert "SCPI socket" not in banner and "USB/IP" not in banner and "Board control" not in banner
        # A socket asked for is opened.
        done = subprocess.run([sim_exe, "--stdio", "--serial", "123456", "--scpi-port", "0",
                               "--eeprom", str(tmp_path / "eeprom.bin")],
                              input=b"*IDN?\n", capture_output=True, timeout=TIMEOUT_S)
        assert done.returncode == 0, done.stderr[-2000:]
        banner = done.stderr.decode(errors="replace")
        assert "SCPI socket:      127.0.0.1:" in banner and "USB/IP" not in banner
    finally:
        for sock in held:
            if sock:
                sock.close()


@pytest.mark.parametrize("option", ["--scpi-port", "--usbip-port", "--control-port"])
def test_a_port_in_use_names_its_option(sim_exe, tmp_path, option):
    taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    try:
        ports = {"--scpi-port": "0", "--usbip-port": "0", "--control-port": "0"}
        ports[option] = str(taken.getsockname()[1])
        cmd = [sim_exe, "--no-pty", "--eeprom", str(tmp_path / "eeprom.bin")]
        for name, port in ports.items():
            cmd += [name, port]
        done = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT_S)
        assert done.returncode == 1
        message = done.stderr.decode(errors="replace")
        assert "%s %s" % (option, ports[option]) in message and "%s 0" % option in message, message
    finally:
        taken.close()
