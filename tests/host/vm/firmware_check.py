#!/usr/bin/env python3
"""tessarinctl's firmware update and recover inside the kernel tier's Debian VM, with Debian's
dfu-util 0.11 against the simulated chip's bootloader (imported over USB/IP like the TESSARIN;
the harness's usbip-attach imports the bus id again into the same vhci port at each change of
device, so both sit at one USB location).

1. A damaged image is refused before SYST:BOOT (the device never leaves the firmware);
   `tessarinctl firmware update IMAGE --yes -d /dev/usbtmc0`: exit 0, the TESSARIN back at its
   location with its serial and the image's version.
2. A transfer cut in the middle: dfu-util writes the image after SYST:BOOT, and the board is
   power-cycled through board control halfway; the board stays dark (no USB device comes back).
   With the boot request line (boot0) high at a power cycle the bootloader comes back, and
   `tessarinctl -d usb:PATH firmware recover IMAGE --yes` brings the TESSARIN back.

Environment: EXPECT_SERIAL, EXPECT_VERSION (the firmware's and the image's), UNLOCK_CODE,
ARCHIVE and IMAGE (names in $HARNESS_FILES: the host package as a zip archive, the target
image), CONTROL_PORT (board control, at 10.0.2.2 from the VM).
"""
import os
import re
import select
import subprocess
import time

import harness_checks
from harness_checks import (check, check_equal_bytes, control, expect, failed, find_device,
                            list_usb, read_file, read_memory, run, section, sysfs, tmc_query,
                            tmc_write, wait_device, wait_for)

SERIAL = os.environ.get("EXPECT_SERIAL", "")
VERSION = os.environ.get("EXPECT_VERSION", "")
UNLOCK = os.environ.get("UNLOCK_CODE", "7085")
FILES = os.environ.get("HARNESS_FILES", "")
ARCHIVE = os.path.join(FILES, os.environ.get("ARCHIVE", ""))
IMAGE = os.path.join(FILES, os.environ.get("IMAGE", "tessarin.bin"))
CONTROL_PORT = int(os.environ.get("CONTROL_PORT", "0"))
MARK = int(os.environ.get("MARK", "0"))  # bytes of 0x5A after the image in the flash at the start
IDN = '"TESSARIN-%s,%s"' % (SERIAL, VERSION)
TESSARIN = (0x1209, 0x0001)
BOOTLOADER = (0x0483, 0xDF11)
TMC_DEV = "/dev/usbtmc0"
FLASH = 0x08000000
DARK_S = 3.0  # how long a dark board is watched for a device coming back


def tessarinctl(*args):
    return harness_checks.tessarinctl(ARCHIVE, *args, timeout=240)


def query(cmd):
    return tmc_query(TMC_DEV, cmd).decode(errors="replace").strip()


def tessarin_back(location, what):
    """The TESSARIN at `location` with its serial, /dev/usbtmc0 and *IDN?: True when it is."""
    dev = wait_device(*TESSARIN, "%s: the TESSARIN did not come back with serial %s" % (
        what, SERIAL), serial=SERIAL)
    if dev is None:
        return False
    expect("%s: USB location" % what, os.path.basename(dev), location)
    check("%s: %s" % (what, TMC_DEV), wait_for(TMC_DEV, 10))
    expect("%s: *IDN?" % what, query("*IDN?"), IDN)
    return True


def download_cut_halfway(location, image):
    """dfu-util writing the image, and a power cycle through board control once it reports
    40 % of the download; dfu-util's exit status and output."""
    proc = subprocess.Popen(["dfu-util", "-p", location, "-a", "0", "-s", "0x%08X:leave" % FLASH,
                             "-D", image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = b""
    cut = None
    end = time.monotonic() + 120
    while time.monotonic() < end:
        ready, _, _ = select.select([proc.stdout], [], [], 1.0)
        if not ready:
            continue
        piece = os.read(proc.stdout.fileno(), 4096)
        if not piece:
            break
        out += piece
        # progress lines: "Download\t[=====    ]  20%        20480 bytes", ended by \r or \n
        done = [int(p) for p in re.findall(rb"Download\s*\[[= ]*\]\s*(\d+)%", out)]
        if cut is None and done and done[-1] >= 40:
            cut = done[-1]
            control(CONTROL_PORT, {"cmd": "power-cycle"})
    rc = proc.wait(timeout=60)
    text = out.decode(errors="replace").replace("\r", "\n")
    print("$ dfu-util -p %s -a 0 -s 0x%08X:leave -D %s -> %d (power cycle at %s %%)\n%s" % (
        location, FLASH, image, rc, cut, text), flush=True)
    return rc, text, cut


def usb_connected():
    return control(CONTROL_PORT, {"cmd": "show"}, log=False)["usb"]["connected"]


def connected_within(seconds):
    """True once board control says the board is on the bus, within that long."""
    end = time.monotonic() + seconds
    while not usb_connected():
        if time.monotonic() >= end:
            return False
        time.sleep(0.1)  # the board starts after its power-on delay; bounded above
    return True


def dark_for(seconds):
    """True when the board's USB stays disconnected (board control) and no TESSARIN shows up
    in sysfs for that long."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if find_device(*TESSARIN):
            return False
        if usb_connected():
            return False
        time.sleep(0.25)  # watches the board for the whole time; bounded above
    return True


def main():
    image = read_file(IMAGE)

    section("the TESSARIN")
    list_usb()
    dev = find_device(*TESSARIN, serial=SERIAL)
    if dev is None:
        failed("no device %04x:%04x with serial %s" % (TESSARIN + (SERIAL,)))
        return
    location = os.path.basename(dev)
    print("USB location: %s" % location)
    check("%s exists" % TMC_DEV, wait_for(TMC_DEV, 10))
    expect("firmware info of the image", tessarinctl("firmware", "info", IMAGE)[0], 0)

    section("a damaged image is refused before anything touches the device")
    damaged = "/tmp/damaged.bin"
    with open(damaged, "wb") as fh:
        fh.write(image[:-1] + bytes([image[-1] ^ 0x01]))
    devnum = sysfs(dev + "/devnum")
    rc, out, err = tessarinctl("-d", TMC_DEV, "firmware", "update", damaged, "--yes")
    expect("exit status for a damaged image", rc, 1)
    said = (out + err).strip()
    check("one line says what is wrong", len(said.splitlines()) == 1 and "damaged" in said, said)
    expect("the TESSARIN never left the firmware (same device number)",
           sysfs(dev + "/devnum", "gone"), devnum)
    expect("*IDN? after the refusal", query("*IDN?"), IDN)

    section("tessarinctl firmware update")
    # The flash holds this image already (the board must start), with a mark after it that only
    # the update's erase clears.
    check("%d bytes of 0x5A after the image before the update" % MARK,
          read_memory(TMC_DEV, UNLOCK, FLASH + len(image), MARK) == b"\x5a" * MARK)
    requests = control(CONTROL_PORT, {"cmd": "show"})["resets"]["bootloader"]
    rc, out, err = tessarinctl("-d", TMC_DEV, "firmware", "update", IMAGE, "--yes")
    expect("tessarinctl firmware update exit status", rc, 0)
    check("it names the versions before and after",
          "%s at usb:%s: firmware %s -> %s" % (SERIAL, location, VERSION, VERSION) in out, out)
    expect("bootloader requests during the update",
           control(CONTROL_PORT, {"cmd": "show"})["resets"]["bootloader"] - requests, 1)
    if not tessarin_back(location, "after the update"):
        return
    flash = read_memory(TMC_DEV, UNLOCK, FLASH, len(image) + MARK)
    check_equal_bytes("the flash holds the image after the update", flash[:len(image)], image)
    check("the mark erased by the update", flash[len(image):] == b"\xff" * MARK,
          flash[len(image):][:16].hex())

    section("a transfer cut in the middle")
    tmc_write(TMC_DEV, "SYST:BOOT")
    if wait_device(*BOOTLOADER, "the bootloader did not come up after SYST:BOOT") is None:
        return
    rc, out, cut = download_cut_halfway(location, IMAGE)
    check("the power cycle came during the download", cut is not None and cut < 100,
          "at %s %%" % cut)
    check("dfu-util did not finish", rc != 0 and "File downloaded successfully" not in out,
          "exit status %d" % rc)
    check("the board stays dark: no USB device for %.0f s" % DARK_S, dark_for(DARK_S))
    board = control(CONTROL_PORT, {"cmd": "show"})
    # (a half-written image's record does not match: the firmware's own check keeps it dark)
    check("board control: the flash holds no image that starts",
          board["flash"].get("why") is not None, str(board["flash"]))

    section("boot0 high at a power cycle: the bootloader, and tessarinctl firmware recover")
    control(CONTROL_PORT, {"cmd": "boot0", "level": "high"})
    control(CONTROL_PORT, {"cmd": "power-cycle"})
    check("the board is on the bus again", connected_within(30))
    boot = wait_device(*BOOTLOADER, "the bootloader did not come up with boot0 high")
    if boot is None:
        return
    expect("bootloader's USB location", os.path.basename(boot), location)
    control(CONTROL_PORT, {"cmd": "boot0", "level": "low"})
    rc, out, err = tessarinctl("-d", "usb:" + location, "firmware", "recover", IMAGE, "--yes")
    expect("tessarinctl firmware recover exit status", rc, 0)
    if not tessarin_back(location, "after the recovery"):
        return
    check_equal_bytes("the flash holds the image after the recovery",
                      read_memory(TMC_DEV, UNLOCK, FLASH, len(image)), image)
    check("the bootloader is gone", find_device(*BOOTLOADER) is None)


if __name__ == "__main__":
    run(main)
