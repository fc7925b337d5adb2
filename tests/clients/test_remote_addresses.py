"""Ways in on addresses other hosts reach. USB/IP, the SCPI socket and board control authenticate
no one, so such an address is refused (one line naming its option and --allow-remote, exit status
1, nothing started) unless --allow-remote is given, which prints a warning. The wildcard
addresses can be bound here without a network; traffic only ever goes to loopback."""
import subprocess

import pytest

from simulator import ScpiSocket, UsbipClient


TIMEOUT_S = 15
WARNING = ("tessarin-sim: warning: --allow-remote: USB/IP, the SCPI socket and board control "
           "have no authentication")


def ipv6_loopback():
    import socket
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("option, address", [
    ("--usbip-address", "0.0.0.0"),
    ("--scpi-address", "::"),
    ("--control-address", "0.0.0.0"),
    ("--usbip-address", "192.0.2.1"),
    ("--scpi-address", "::ffff:10.0.0.1"),
])
def test_non_loopback_address_is_refused_without_allow_remote(sim_exe, tmp_path, option, address):
    eeprom = tmp_path / "eeprom.bin"
    cmd = [sim_exe, "--no-pty", "--scpi-port", "0", "--usbip-port", "0", "--control-port", "0",
           "--eeprom", str(eeprom), option, address]
    done = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT_S,
                          cwd=str(tmp_path))
    message = done.stderr.decode(errors="replace")
    assert done.returncode == 1, "status %s: %s" % (done.returncode, message[-2000:])
    lines = message.splitlines()
    assert len(lines) == 1, message
    assert lines[0].startswith("tessarin-sim: %s %s: " % (option, address)), lines[0]
    assert "--allow-remote" in lines[0], lines[0]
    assert not eeprom.exists(), "refused after the EEPROM image was made"


@pytest.mark.parametrize("extra", [
    ["--scpi-address", "127.0.0.2"],
    ["--no-usbip", "--usbip-address", "0.0.0.0"],
], ids=["other-loopback", "way-not-opened"])
def test_loopback_or_unopened_ways_need_no_flag(make_sim, extra):
    sim = make_sim(extra=["--no-pty", *extra])
    with open(sim.stderr_path) as fh:
        assert "--allow-remote" not in fh.read()


def test_allow_remote_warns_and_serves(make_sim):
    extra = ["--no-pty", "--allow-remote", "--usbip-address", "0.0.0.0",
             "--control-address", "0.0.0.0"]
    if ipv6_loopback():
        extra += ["--scpi-address", "::"]
    sim = make_sim(serial="512346", extra=extra)
    with open(sim.stderr_path) as fh:
        warnings = [line for line in fh.read().splitlines() if line.startswith(WARNING)]
    assert len(warnings) == 1, sim.log_tail()
    assert sim.info["usbip"]["address"] == "0.0.0.0"
    # The wildcard serves loopback too; nothing is sent anywhere else.
    scpi_host = "::1" if ipv6_loopback() else "127.0.0.1"
    with ScpiSocket(scpi_host, sim.scpi_port) as scpi:
        assert sim.serial in scpi.query("*IDN?")
    with UsbipClient("127.0.0.1", sim.usbip_port) as client:
        assert client.import_device(sim.busid) is not None
        assert client.serial_number() == sim.serial
