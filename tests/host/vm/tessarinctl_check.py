#!/usr/bin/env python3
"""tessarinctl inside the kernel tier's Debian VM: the simulator imported over USB/IP, the
kernel's usbtmc and cdc_acm bound, the device found by its serial number through sysfs.

run-kernel-check.py puts the package into the VM as a zip archive (run-vm-check.sh --file); it
runs from the archive with Debian's pyvisa and pyserial.
Environment: EXPECT_SERIAL, EXPECT_VERSION (the firmware's), ARCHIVE (the archive's name in
$HARNESS_FILES). Prints CHECK lines and the summary of harness_checks."""
import json
import os

import harness_checks
from harness_checks import check, expect, run, section, wait_for

SERIAL = os.environ.get("EXPECT_SERIAL", "")
VERSION = os.environ.get("EXPECT_VERSION", "")
ARCHIVE = os.path.join(os.environ.get("HARNESS_FILES", ""), os.environ.get("ARCHIVE", ""))
TMC_DEV, ACM_DEV = "/dev/usbtmc0", "/dev/ttyACM0"


def tessarinctl(*args):
    return harness_checks.tessarinctl(ARCHIVE, *args)


def as_json(*args):
    rc, out, _ = tessarinctl("--json", *args)
    return json.loads(out) if rc == 0 and out else {}


def main():
    section("discovery through sysfs")
    check("device nodes", wait_for(TMC_DEV, 10) and wait_for(ACM_DEV, 10))
    rows = as_json("list").get("devices", [])
    expect("tessarinctl list", sorted((r["serial"], r["way"], r["address"]) for r in rows),
           [(SERIAL, "serial", ACM_DEV), (SERIAL, "usbtmc", TMC_DEV)])

    section("by serial number (the usbtmc node)")
    expect("port 3 on", as_json("-d", SERIAL, "port", "3", "on").get("power"), True)
    expect("status way", as_json("-d", SERIAL, "status").get("way"), "usbtmc")
    rc, out, err = tessarinctl("-d", SERIAL, "scpi", "SYST:HELP:HEAD?", "NPOR?")
    check("block reply read whole, next reply in step",
          rc == 0 and out.startswith("#3") and out.endswith("\n6\n"), repr(out[-20:]))
    expect("refusal", tessarinctl("-d", SERIAL, "scpi", "PORT9 ON")[1:],
           ("", "tessarinctl: device refused PORT9 ON: -114 Header suffix out of range\n"))
    expect("a port out of range is a usage error", tessarinctl("-d", SERIAL, "port", "9", "on")[0],
           2)
    expect("raw replies in step", tessarinctl("-d", SERIAL, "scpi", "*OPC?;*IDN?", "*OPC?")[:2],
           (0, '1,"TESSARIN-%s,%s"\n1\n' % (SERIAL, VERSION)))
    expect("only device without -d", as_json("port", "3").get("power"), True)

    section("through the paths")
    expect("%s port 3" % TMC_DEV, as_json("-d", TMC_DEV, "port", "3").get("power"), True)
    expect("%s port 3 off" % ACM_DEV, as_json("-d", ACM_DEV, "port", "3", "off").get("power"),
           False)
    expect("%s pattern" % ACM_DEV, as_json("-d", ACM_DEV, "pattern", "1,0,0,0,0,1")
           .get("pattern"), [True, False, False, False, False, True])
    expect("%s host" % TMC_DEV, as_json("-d", TMC_DEV, "host", "2").get("host"), 2)

    section("restart while attached")
    expect("restart", as_json("-d", SERIAL, "restart").get("ok"), True)
    expect("after the restart (settings not saved)",
           as_json("-d", SERIAL, "pattern").get("pattern"), [False] * 6)
    expect("serial port after the restart",
           as_json("-d", ACM_DEV, "status").get("serial"), SERIAL)


if __name__ == "__main__":
    run(main)
