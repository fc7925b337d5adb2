"""What both host tiers share: the package from the tree, tessarinctl run as a program, a
private runtime folder per test module, the words of tessarinctl's --help, a sysfs tree of
USB devices and a firmware image built here."""
import argparse
import json
import os
import struct
import subprocess
import sys
from typing import Set

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOST = os.path.join(ROOT, "host")
sys.path.insert(0, HOST)
TESSARINCTL = os.path.join(HOST, "tessarinctl")


@pytest.fixture(scope="module")
def monkeypatch_module():
    mp = pytest.MonkeyPatch()
    yield mp
    mp.undo()


@pytest.fixture(scope="module")
def runtime(tmp_path_factory, monkeypatch_module):
    """A private runtime folder for the module, seen by the library, tessarinctl and the
    simulators alike."""
    base = tmp_path_factory.mktemp("runtime")
    os.chmod(base, 0o700)
    monkeypatch_module.setenv("XDG_RUNTIME_DIR", str(base))
    monkeypatch_module.setenv("TESSARIN_SYSFS", str(base / "no-sysfs"))
    monkeypatch_module.delenv("TESSARIN_DEVICE", raising=False)
    os.makedirs(base / "tessarin", mode=0o700, exist_ok=True)
    return base / "tessarin"


def run(*args, timeout=60, env=None, stdin=None):
    """tessarinctl with arguments; (exit status, standard output, standard error)."""
    proc = subprocess.run([sys.executable, TESSARINCTL] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=timeout, env=env, stdin=stdin)
    return proc.returncode, proc.stdout, proc.stderr


def run_json(*args, **kwargs):
    rc, out, err = run("--json", *args, **kwargs)
    assert rc == 0, (args, rc, out, err)
    return json.loads(out)


def help_words() -> Set[str]:
    """Every verb and option of tessarinctl's --help, at any depth."""
    from tessarin.cli import build_parser

    words, parsers = set(), [build_parser()]
    while parsers:
        parser = parsers.pop()
        for action in parser._actions:  # argparse keeps no public list of them
            words.update(action.option_strings)
            if isinstance(action, argparse._SubParsersAction):
                words.update(action.choices)
                parsers.extend(action.choices.values())
    return words


def usb_device(sysfs, name, serial, manufacturer=None, vid=None):
    """A USB device folder in a sysfs tree, as the kernel lays one out: under the host
    controller, linked from bus/usb/devices/<name>."""
    from tessarin import usbid
    dev = sysfs / "devices" / "pci0000:00" / "usb3" / name
    dev.mkdir(parents=True)
    for attr, value in (("idVendor", "%04x" % (usbid.VID if vid is None else vid)),
                        ("idProduct", "%04x" % usbid.PID),
                        ("manufacturer", manufacturer or usbid.MANUFACTURER),
                        ("product", usbid.PRODUCT), ("serial", serial)):
        (dev / attr).write_text(value + "\n")
    bus = sysfs / "bus" / "usb" / "devices"
    bus.mkdir(parents=True, exist_ok=True)
    os.symlink(os.path.relpath(dev, bus), bus / name)
    return dev


def node(sysfs, klass, name, interface):
    """A class node (usbmisc/usbtmc0, tty/ttyACM0) of one interface of a USB device."""
    interface.mkdir()
    entry = sysfs / "class" / klass / name
    entry.mkdir(parents=True)
    os.symlink(os.path.relpath(interface, entry), entry / "device")


IMAGE_LENGTH = 2048
IMAGE_RESET = 0x08000000 + 0x401


def build_image(length=IMAGE_LENGTH, stack=0x20020000, reset=IMAGE_RESET, vid=None, pid=None,
                layout=1, version=(3, 14, 15)):
    """A small image as the post-link step leaves one: vector table, record, code-like bytes."""
    from tessarin import image, usbid
    data = bytearray((i * 7 + 3) & 0xFF for i in range(length))
    struct.pack_into("<II", data, 0, stack, reset)
    struct.pack_into("<4sHHHHHHII", data, image.RECORD_OFFSET, image.MAGIC, *version, layout,
                     usbid.VID if vid is None else vid, usbid.PID if pid is None else pid, 0, 0)
    return image.finish(bytes(data))
