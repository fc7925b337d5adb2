#!/usr/bin/python3
"""tessarinctl against the kernel's usbtmc and cdc_acm drivers in the Debian VM of the kernel
tier: packs host/tessarin into vm/tessarinctl_check.py and runs tests/kernel/run-vm-check.sh
with the simulator exporting on a free loopback port.

usage: run-kernel-check.py SIM_EXE VERSION    (VERSION: the firmware's; exit status: 0 passed,
1 failed, 2 harness failure, 77 skipped by TESSARIN_SKIP_KERNEL_TESTS=1)"""
import base64
import io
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


def package_zip():
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", zipfile.ZIP_DEFLATED) as zf:
        base = os.path.join(ROOT, "host")
        for folder, _, files in os.walk(os.path.join(base, "tessarin")):
            for name in files:
                if name.endswith(".py") or name == "VERSION":
                    path = os.path.join(folder, name)
                    zf.write(path, os.path.relpath(path, base))
    return base64.b64encode(data.getvalue()).decode()


def main(sim, version):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(HERE, "vm", "tessarinctl_check.py")) as fh:
            check = fh.read().replace('PACKAGE_ZIP = ""', 'PACKAGE_ZIP = "%s"' % package_zip(), 1)
        check_path = os.path.join(work, "tessarinctl_check.py")
        with open(check_path, "w") as fh:
            fh.write(check)
        device = "exec %s --usbip-port %d --no-scpi --no-control --no-pty --serial %s " \
                 "--eeprom %s 0< <(exec sleep 2147483647)" % (
                     shlex.quote(sim), port, SERIAL, shlex.quote(os.path.join(work, "e.bin")))
        return subprocess.call([os.path.join(ROOT, "tests", "kernel", "run-vm-check.sh"),
                                "--rootfs", "debian", "--port", str(port), "--timeout", "300",
                                "--device-cmd", device, "--checks", check_path,
                                "--env", "EXPECT_SERIAL=" + SERIAL,
                                "--env", "EXPECT_VERSION=" + version])


if __name__ == "__main__":
    # The kernel tier's one asked-for skip, for a machine that cannot boot a VM.
    if os.environ.get("TESSARIN_SKIP_KERNEL_TESTS") == "1":
        print("SKIP: kernel-driver tests turned off by TESSARIN_SKIP_KERNEL_TESTS=1")
        sys.exit(77)
    if len(sys.argv) != 3 or not os.access(sys.argv[1], os.X_OK):
        print(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
