"""The udev rule and the library's USB identity against the build's IDs and the firmware's
string descriptors, without hardware."""
import os
import re

import pytest

from hostsupport import HOST, ROOT
from tessarin import usbid

RULE = os.path.join(HOST, "udev", "70-tessarin.rules")


def descriptor_strings():
    with open(os.path.join(ROOT, "USB_DEVICE", "usbd_desc2.h")) as fh:
        text = fh.read()
    get = lambda name: re.search(name + r'\s*=\s*"([^"]*)"', text).group(1)  # noqa: E731
    return get("USBD_MANUFACTURER_STRING"), get("USBD_PRODUCT_STRING_FS")


@pytest.fixture(scope="module")
def ids(request):
    return (int(request.config.getoption("--usb-vid"), 16),
            int(request.config.getoption("--usb-pid"), 16)) + descriptor_strings()


def test_library_identity_matches_the_firmware(ids):
    assert (usbid.VID, usbid.PID, usbid.MANUFACTURER, usbid.PRODUCT) == ids


def rule_lines():
    with open(RULE) as fh:
        return [line for line in fh if line.strip() and not line.startswith("#")
                and "SUBSYSTEM==" in line]


def test_every_rule_matches_the_device(ids):
    vid, pid, manufacturer, product = ids
    rules = [r for r in rule_lines() if "ATTRS{" in r]
    assert {re.search(r'SUBSYSTEM=="(\w+)"', r).group(1) for r in rules} == {"usbmisc", "tty"}
    for rule in rules:
        keys = dict(re.findall(r'ATTRS\{(\w+)\}=="([^"]*)"', rule))
        assert keys == {"idVendor": "%04x" % vid, "idProduct": "%04x" % pid,
                        "manufacturer": manufacturer, "product": product}
        assert 'GROUP="plugdev"' in rule and 'MODE="0660"' in rule
        assert re.search(r'SYMLINK\+="tessarin/\$env\{ID_SERIAL_SHORT\}-(usbtmc|serial)"', rule)
        assert 'IMPORT{builtin}="usb_id"' in rule


def test_the_chips_bootloader_is_plugdevs_too():
    """dfu-util opens the bootloader's usbfs node (0483:df11, ST's ID for every STM32's
    bootloader, which the comment says): the device itself, not one of its interfaces."""
    others = [r for r in rule_lines() if "ATTRS{" not in r]
    assert len(others) == 1
    rule = others[0]
    assert dict(re.findall(r'(\w+(?:\{\w+\})?)=="([^"]*)"', rule)) == {
        "SUBSYSTEM": "usb", "ENV{DEVTYPE}": "usb_device", "ATTR{idVendor}": "0483",
        "ATTR{idProduct}": "df11"}
    assert 'GROUP="plugdev"' in rule and 'MODE="0660"' in rule
    with open(RULE) as fh:
        text = fh.read()
    assert "every STM32's" in text and text.index(rule) < text.index('LABEL="tessarin_end"')
