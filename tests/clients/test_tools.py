"""Command-line clients: lxi scpi on the SCPI socket, usbip list on the USB/IP export."""
import re
import shutil
import subprocess

TOOL_TIMEOUT_S = 30


def run(cmd):
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=TOOL_TIMEOUT_S)
    return done.returncode, done.stdout, done.stderr


def lxi(sim, command):
    rc, out, err = run(["lxi", "scpi", "--address", "127.0.0.1", "--port", str(sim.scpi_port),
                        "--raw", "--timeout", "10", command])
    assert rc == 0, "lxi status %d: %s %s" % (rc, out, err)
    return out.strip()


def test_lxi_scpi_queries(sim, firmware_version):
    assert lxi(sim, "*IDN?") == '"TESSARIN-%s,%s"' % (sim.serial, firmware_version)
    lxi(sim, "PORT5 ON")
    assert lxi(sim, "PORT5?") == "1"
    assert lxi(sim, "PPAT?") == "0,0,0,0,1,0"
    # One client after the other, each on a new connection.
    for _ in range(3):
        assert lxi(sim, "NPOR?") == "6"


def test_default_serial_is_the_one_reported(make_sim, firmware_version):
    """Without --serial the chip's default unique ID gives the serial; the info file, *IDN? and
    the USB serial-number string agree on it."""
    sim = make_sim("default")
    assert re.fullmatch(r"\d{6}", sim.serial)
    with sim.scpi() as scpi:
        assert scpi.query("*IDN?") == '"TESSARIN-%s,%s"' % (sim.serial, firmware_version)
    with sim.usbip_import() as client:
        assert client.serial_number() == sim.serial


def test_usbip_list_shows_the_device_and_its_interfaces(sim, usb_id):
    ids = "(%04x:%04x)" % usb_id
    cmd = [shutil.which("usbip") or "/usr/sbin/usbip"]
    if sim.usbip_port != 3240:
        cmd += ["--tcp-port", str(sim.usbip_port)]
    rc, out, err = run(cmd + ["list", "-r", "127.0.0.1"])
    assert rc == 0, "usbip status %d: %s %s" % (rc, out, err)
    assert re.search(r"^\s*%s: .*%s\s*$" % (re.escape(sim.busid), re.escape(ids)), out, re.M), out
    for number, triple in ((0, "fe/03/01"), (1, "02/02/01"), (2, "0a/00/00")):
        assert re.search(r":\s+%d - .*\(%s\)\s*$" % (number, triple), out, re.M), out
    # The list connection leaves the device exportable: a second listing shows it again.
    rc, again, _ = run(cmd + ["list", "-r", "127.0.0.1"])
    assert rc == 0 and ids in again


def test_usbip_device_record_and_strings(sim, usb_id):
    with sim.usbip() as client:
        devices = client.devlist()
    assert len(devices) == 1
    dev = devices[0]
    assert (dev["busid"], dev["vid"], dev["pid"], dev["speed"]) == (sim.busid, *usb_id, 2)
    assert dev["interfaces"] == [(0xFE, 3, 1), (2, 2, 1), (0x0A, 0, 0)]
    with sim.usbip() as client:
        assert client.import_device(sim.busid) is not None
        assert client.string(2) == "TESSARIN"
        assert client.serial_number() == sim.serial
