"""Discovery of kernel devices through sysfs, on a sysfs tree built here: the usbtmc node and
the cdc_acm port of one TESSARIN are one device; another device with the same shared test ID
but other strings is not a TESSARIN."""
import json
import os
import subprocess
import sys

import pytest

from hostsupport import HOST, node, run, usb_device
from tessarin import usbid


@pytest.fixture
def sysfs(tmp_path, runtime, monkeypatch):
    root = tmp_path / "sys"
    ours = usb_device(root, "3-1", "246802")
    node(root, "usbmisc", "usbtmc0", ours / "3-1:1.0")
    node(root, "tty", "ttyACM0", ours / "3-1:1.1")
    stranger = usb_device(root, "3-2", "999999", manufacturer="Someone else")
    node(root, "tty", "ttyACM1", stranger / "3-2:1.1")
    other_id = usb_device(root, "3-3", "888888", vid=0x1234)
    node(root, "usbmisc", "usbtmc1", other_id / "3-3:1.0")
    monkeypatch.setenv("TESSARIN_SYSFS", str(root))
    monkeypatch.setenv("TESSARIN_DEV", str(tmp_path / "dev"))
    return tmp_path


def test_kernel_nodes_found_by_ids_and_strings(sysfs):
    rc, out, err = run("--json", "list")
    assert (rc, err) == (0, "")
    dev = str(sysfs / "dev")
    assert json.loads(out)["devices"] == [
        {"serial": "246802", "way": "usbtmc", "address": dev + "/usbtmc0", "source": "sysfs:3-1",
         "usb_path": "3-1", "owner": None},
        {"serial": "246802", "way": "serial", "address": dev + "/ttyACM0", "source": "sysfs:3-1",
         "usb_path": "3-1", "owner": None}]
    assert run("list")[1] == "246802  usbtmc  %s/usbtmc0  usb:3-1\n" \
        "246802  serial  %s/ttyACM0  usb:3-1\n" % (dev, dev)


def test_a_serial_number_opens_the_usbtmc_node_first(sysfs):
    rc, out, err = run("-d", "246802", "status")
    assert (rc, out) == (3, "")
    assert err.startswith("tessarinctl: cannot reach %s/usbtmc0: " % (sysfs / "dev"))


@pytest.mark.parametrize("link, target", [
    ("246802-usbtmc", "usbtmc0"),  # the udev rule's links, mapped through sysfs
    ("246802-serial", "ttyACM0"),
    ("246802-usbtmc", "usbtmc7"),  # a node sysfs does not know: the link's name says it
])
def test_the_udev_link_shares_the_serial_numbers_lock(sysfs, link, target):
    links = sysfs / "dev" / "tessarin"
    links.mkdir(parents=True, exist_ok=True)
    (links / link).unlink(missing_ok=True)
    os.symlink("../" + target, links / link)
    holder = subprocess.Popen(
        [sys.executable, "-c", "import sys, tessarin\n"
         "tessarin.Device('246802', connect=False).session.lock.acquire()\n"
         "print('held', flush=True)\nsys.stdin.read()\n"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONPATH=HOST))
    try:
        assert holder.stdout.readline() == "held\n"
        rc, out, err = run("-d", str(links / link), "--wait-lock", "0.2", "status")
    finally:
        holder.stdin.close()
        holder.wait(timeout=20)
    assert (rc, out) == (3, "")
    assert err.startswith("tessarinctl: device 246802 is in use by another process"), err


BY_USB_PATH = [
    # (-d, exit status, the start of what stderr says)
    ("usb:3-1", 3, "tessarinctl: cannot reach {dev}/usbtmc0: "),  # found, its usbtmc node first
    ("USB:3-1", 3, "tessarinctl: cannot reach {dev}/usbtmc0: "),
    ("usb:3-2", 3, "tessarinctl: no TESSARIN at USB location 3-2"),  # another maker's device
    ("usb:3-9", 3, "tessarinctl: no TESSARIN at USB location 3-9"),
    ("usb:3", 2, "usage: "),
    ("usb:3-1;ls", 2, "usage: "),
]


@pytest.mark.parametrize("device,status,said", BY_USB_PATH, ids=[d for d, _, _ in BY_USB_PATH])
def test_a_usb_location_path_names_a_kernel_device(sysfs, device, status, said):
    rc, out, err = run("-d", device, "status")
    assert (rc, out) == (status, "")
    assert err.startswith(said.format(dev=sysfs / "dev")), err
