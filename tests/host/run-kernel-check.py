#!/usr/bin/python3
"""tessarinctl against the kernel's usbtmc and cdc_acm drivers in the Debian VM of the kernel
tier: puts host/tessarin (a zip archive) into the VM and runs a check of vm/ there through
tests/kernel/run-vm-check.sh, with the simulator exporting on a free loopback port.

usage: run-kernel-check.py SIM_EXE VERSION
           vm/tessarinctl_check.py: discovery, commands, a restart
       run-kernel-check.py SIM_EXE VERSION --firmware IMAGE --unlock CODE
           vm/firmware_check.py: tessarinctl firmware update and recover of IMAGE; the simulator
           also listens for board control, which the VM reaches at 10.0.2.2:PORT, and its
           flash holds IMAGE followed by a mark the update must erase
(VERSION: the firmware's; exit status: 0 passed, 1 failed, 2 harness failure, 77 skipped by
TESSARIN_SKIP_KERNEL_TESTS=1)"""
import argparse
import os
import shlex
import socket
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SERIAL = "314159"
ARCHIVE = "tessarin-host.zip"
FLASH_SIZE = 512 * 1024
# --firmware: bytes of 0x5A right after the image in the simulator's flash, which the update's
# erase must turn into erased flash (0xFF)
MARK = 256


def package_zip(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        base = os.path.join(ROOT, "host")
        for folder, _, files in os.walk(os.path.join(base, "tessarin")):
            for name in files:
                if name.endswith(".py") or name == "VERSION":
                    full = os.path.join(folder, name)
                    zf.write(full, os.path.relpath(full, base))


def marked_flash(path, image):
    """A flash file that holds the image (so the board starts) and MARK bytes of 0x5A after it."""
    with open(image, "rb") as fh:
        data = fh.read()
    with open(path, "wb") as fh:
        fh.write((data + b"\x5a" * MARK).ljust(FLASH_SIZE, b"\xff"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main(args):
    port = free_port()
    with tempfile.TemporaryDirectory() as work:
        archive = os.path.join(work, ARCHIVE)
        package_zip(archive)
        vm = ["--rootfs", "debian", "--port", str(port), "--timeout", "300", "--file", archive,
              "--env", "ARCHIVE=" + ARCHIVE, "--env", "EXPECT_SERIAL=" + SERIAL,
              "--env", "EXPECT_VERSION=" + args.version]
        ways = "--no-scpi --no-control"
        check = "tessarinctl_check.py"
        if args.firmware:
            control = free_port()
            flash = os.path.join(work, "flash.bin")
            marked_flash(flash, args.firmware)
            ways = "--no-scpi --control-port %d --flash %s" % (control, shlex.quote(flash))
            check = "firmware_check.py"
            vm += ["--file", args.firmware, "--env", "IMAGE=" + os.path.basename(args.firmware),
                   "--env", "CONTROL_PORT=%d" % control, "--env", "UNLOCK_CODE=" + args.unlock,
                   "--env", "MARK=%d" % MARK]
        device = "exec %s --usbip-port %d %s --no-pty --serial %s --eeprom %s " \
                 "0< <(exec sleep 2147483647)" % (
                     shlex.quote(args.sim), port, ways, SERIAL,
                     shlex.quote(os.path.join(work, "e.bin")))
        vm += ["--device-cmd", device, "--checks", os.path.join(HERE, "vm", check)]
        return subprocess.call([os.path.join(ROOT, "tests", "kernel", "run-vm-check.sh")] + vm)


if __name__ == "__main__":
    # The kernel tier's one asked-for skip, for a machine that cannot boot a VM.
    if os.environ.get("TESSARIN_SKIP_KERNEL_TESTS") == "1":
        print("SKIP: kernel-driver tests turned off by TESSARIN_SKIP_KERNEL_TESTS=1")
        sys.exit(77)
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("sim")
    parser.add_argument("version")
    parser.add_argument("--firmware", metavar="IMAGE")
    parser.add_argument("--unlock", default="7085")
    parsed = parser.parse_args()
    if not os.access(parsed.sim, os.X_OK) or (
            parsed.firmware and not os.path.isfile(parsed.firmware)):
        print(__doc__)
        sys.exit(2)
    sys.exit(main(parsed))
