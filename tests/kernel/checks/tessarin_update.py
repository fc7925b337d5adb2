#!/usr/bin/env python3
"""A firmware update through the real tools in the VM's Debian user space: SYST:BOOT through
the kernel's usbtmc driver, the chip's DFU bootloader (0483:df11) in the TESSARIN's place, dfu-util
0.11 writing the image, and the TESSARIN back with its serial; then the flash read back with
SERV:MEM:READ? equals the image byte for byte.

Each change of device ends the simulator's USB/IP import; the harness's usbip-attach (-k)
imports the bus id again into the same vhci port, so both devices sit at one USB path.

Environment: EXPECT_SERIAL (six digits), UNLOCK_CODE (the build's service unlock code),
EXPECT_VERSION (the build's firmware version), IMAGE (the image's file name in $HARNESS_FILES).
Prints CHECK PASS|FAIL|SKIP lines and a "checks: N passed, N failed, N skipped" summary.
"""
import os
import re
import subprocess
import time

from harness_checks import (check, check_equal_bytes, expect, failed, find_device, list_usb,
                            read_file, read_memory, run, section, sysfs, tmc_query, tmc_write,
                            wait_device, wait_for)

SERIAL = os.environ.get("EXPECT_SERIAL", "")
UNLOCK = os.environ.get("UNLOCK_CODE", "7085")
IDN = '"TESSARIN-%s,%s"' % (SERIAL, os.environ.get("EXPECT_VERSION", ""))
IMAGE = os.path.join(os.environ.get("HARNESS_FILES", ""), os.environ.get("IMAGE", "tessarin.bin"))
TESSARIN = (0x1209, 0x0001)
BOOTLOADER = (0x0483, 0xDF11)
TMC_DEV = "/dev/usbtmc0"
FLASH = 0x08000000
# What the chip's bootloader names its alternate settings (the memory layouts dfu-util parses).
ALT_NAMES = [
    "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,03*128Kg",
    "@Option Bytes  /0x1FFFC000/01*016 e",
    "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
    "@Device Feature/0xFFFF0000/01*004 e",
]


def sh(*args, timeout=60):
    proc = subprocess.run(list(args), capture_output=True, timeout=timeout)
    print("$ %s -> %d\n%s%s" % (" ".join(args), proc.returncode,
                               proc.stdout.decode(errors="replace"),
                               proc.stderr.decode(errors="replace")), flush=True)
    return proc


def query(cmd):
    return tmc_query(TMC_DEV, cmd).decode(errors="replace").strip()


def main():
    image = read_file(IMAGE)

    section("the TESSARIN before the update")
    list_usb()
    dev = find_device(*TESSARIN)
    if dev is None:
        failed("no device %04x:%04x" % TESSARIN)
        return
    location = os.path.basename(dev)  # bus-port path, what dfu-util's -p takes
    print("USB location: %s" % location)
    expect("USB serial string", sysfs(dev + "/serial"), SERIAL)
    check("%s exists" % TMC_DEV, wait_for(TMC_DEV, 10))
    expect("*IDN?", query("*IDN?"), IDN)

    section("SYST:BOOT: the chip's bootloader in its place")
    tmc_write(TMC_DEV, "SYST:BOOT")
    boot = wait_device(*BOOTLOADER, "the bootloader %04x:%04x did not come up" % BOOTLOADER)
    if boot is None:
        return
    expect("bootloader's USB location", os.path.basename(boot), location)
    check("the TESSARIN is gone", find_device(*TESSARIN) is None)
    check("bootloader serial is not the TESSARIN's", sysfs(boot + "/serial") not in ("", SERIAL),
          sysfs(boot + "/serial"))
    listing = sh("dfu-util", "-l").stdout.decode(errors="replace")
    found = [re.search(r'path="([^"]*)", alt=(\d+), name="([^"]*)"', line).groups()
             for line in listing.splitlines() if line.startswith("Found DFU: [0483:df11]")]
    expect("dfu-util -l: alternate settings at %s" % location,
           sorted(found, key=lambda f: int(f[1])),
           [(location, str(alt), name) for alt, name in enumerate(ALT_NAMES)])

    # The flash may hold this very image already (a simulator starts with the target image of
    # its build when there is one): first a block of zeros at its start, without leave, so the
    # bootloader stays and the first sector (erased for it) no longer holds the image.
    section("dfu-util writes a scratch block and stays")
    with open("/tmp/scratch.bin", "wb") as fh:
        fh.write(bytes(2048))
    proc = sh("dfu-util", "-p", location, "-a", "0", "-s", "0x%08X" % FLASH,
              "-D", "/tmp/scratch.bin")
    expect("dfu-util exit status", proc.returncode, 0)
    check("the bootloader stays after a download without leave",
          find_device(*BOOTLOADER) is not None and find_device(*TESSARIN) is None)

    section("dfu-util writes the image and leaves")
    t0 = time.monotonic()
    proc = sh("dfu-util", "-p", location, "-a", "0", "-s", "0x%08X:leave" % FLASH, "-D", IMAGE,
              timeout=180)
    print("dfu-util took %.1f s" % (time.monotonic() - t0))
    expect("dfu-util exit status", proc.returncode, 0)
    out = proc.stdout.decode(errors="replace")
    check("dfu-util downloaded the whole file", "File downloaded successfully" in out)

    section("the TESSARIN back")
    dev = wait_device(*TESSARIN, "the TESSARIN did not come back with serial %s" % SERIAL,
                      serial=SERIAL)
    if dev is None:
        return
    expect("USB location after the update", os.path.basename(dev), location)
    check("the bootloader is gone", find_device(*BOOTLOADER) is None)
    check("%s back" % TMC_DEV, wait_for(TMC_DEV, 10))
    expect("*IDN? after the update", query("*IDN?"), IDN)

    section("the flash holds the image")
    check_equal_bytes("SERV:MEM:READ? of 0x%08X..+%d equals the file" % (FLASH, len(image)),
                      read_memory(TMC_DEV, UNLOCK, FLASH, len(image)), image)
    err = query("SYST:ERR?")
    check("error queue empty", err.lstrip('"').startswith("0,"), err)


if __name__ == "__main__":
    run(main)
