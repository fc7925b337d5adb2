#!/usr/bin/env python3
"""Self-test checks for fake_usbtmc_device.py in the --rootfs debian mode.

Run inside the harness VM with python3 (Debian 12: pyvisa 1.11, pyvisa-py
0.5, pyusb 1.2 over libusb-1.0, pyserial 3.5), through the VM kernel's real
USB stack (vhci_hcd, usbfs at /dev/bus/usb, cdc_acm):

  * pyvisa.ResourceManager('@py').list_resources() lists a USB INSTR
    resource with the fake's VID:PID and serial number;
  * with the fake's --acm: pyserial on /dev/ttyACM0 and pyvisa's
    ASRL/dev/ttyACM0::INSTR resource answer *IDN?;
  * the USB resource opens (pyvisa-py detaches the kernel usbtmc driver from
    interface 0 and talks USBTMC itself through libusb) and *IDN? answers;
  * afterwards the kernel drivers are bound again: /dev/usbtmc0 comes back
    and (with --acm) /dev/ttyACM0 answers *IDN? again.

pyvisa-py 0.5.1 (Debian 12) calls set_configuration() when it opens a USB
resource, and the kernel refuses that (EBUSY, "failed to set configuration")
while any interface of the device is bound to a kernel driver. On a
composite device (USBTMC + CDC-ACM) that is cdc_acm. So, by default, this
script unbinds the other interfaces' drivers through sysfs before it opens
the USB resource, and binds them again after closing it. Set
PYVISA_UNBIND_OTHERS=0 to see pyvisa-py's own behaviour (it fails there).

Prints "CHECK PASS|FAIL|SKIP: ..." lines and a "checks: N passed, ..."
summary like /lib/harness.sh; exits 1 if anything failed or nothing passed.

Environment (set with run-vm-check.sh --env NAME=VALUE):
  EXPECT_IDN     identity string (default FAKE,USBTMC,0,1)
  EXPECT_VID     vendor id (default 0x1209), EXPECT_PID product id (0x0001)
  EXPECT_SERIAL  serial number (default FAKE0001)
  REQUIRE_ACM=1  fail instead of skip when /dev/ttyACM0 is absent
  VISA_TIMEOUT_MS  pyvisa I/O timeout (default 5000)
  PYVISA_UNBIND_OTHERS=0  do not unbind cdc_acm etc. before opening USB INSTR
"""
import os
import sys
import time

from harness_checks import (T0, bind, failed, find_device, interface_drivers, list_usb, passed,
                            run, section, show_error, skipped, unbind_all_but_first, wait_for)

EXPECT_IDN = os.environ.get("EXPECT_IDN", "FAKE,USBTMC,0,1")
EXPECT_VID = int(os.environ.get("EXPECT_VID", "0x1209"), 0)
EXPECT_PID = int(os.environ.get("EXPECT_PID", "0x0001"), 0)
EXPECT_SERIAL = os.environ.get("EXPECT_SERIAL", "FAKE0001")
REQUIRE_ACM = os.environ.get("REQUIRE_ACM", "0") == "1"
TIMEOUT_MS = int(os.environ.get("VISA_TIMEOUT_MS", "5000"))
UNBIND_OTHERS = os.environ.get("PYVISA_UNBIND_OTHERS", "1") == "1"
ACM_DEV = "/dev/ttyACM0"

try:
    import pyvisa
    import serial
    import usb.backend.libusb1
    import usb.core
except ImportError as import_error:
    print("CHECK FAIL: import: %s" % import_error)
    print("\nchecks: 0 passed, 1 failed, 0 skipped")
    sys.exit(1)
IMPORT_S = time.monotonic() - T0


def find_usb_device():
    return find_device(EXPECT_VID, EXPECT_PID, EXPECT_SERIAL)


def acm_pyserial(label):
    try:
        with serial.Serial(ACM_DEV, 115200, timeout=3) as port:
            port.reset_input_buffer()
            port.write(b"*IDN?\n")
            line = port.readline().decode(errors="replace").strip()
        print("ACM-REPLY %r" % line)
        if line == EXPECT_IDN:
            passed("pyserial%s: %s answered %r" % (label, ACM_DEV, line))
        else:
            failed("pyserial%s: %s answered %r, expected %r" % (label, ACM_DEV, line, EXPECT_IDN))
    except Exception as e:  # noqa: BLE001
        show_error("pyserial%s on %s" % (label, ACM_DEV), e)


def main():
    section("versions")
    print("imports took %.2fs" % IMPORT_S)
    try:
        import importlib.metadata as md
        pyvisa_py_version = md.version("PyVISA-py")
    except Exception:  # noqa: BLE001
        pyvisa_py_version = "?"
    print("python %s, pyvisa %s, pyvisa-py %s, pyusb %s, pyserial %s" % (
        sys.version.split()[0], pyvisa.__version__, pyvisa_py_version, usb.__version__,
        serial.VERSION))
    backend = usb.backend.libusb1.get_backend()
    if backend is not None:
        passed("pyusb has its libusb-1.0 backend")
    else:
        failed("pyusb found no libusb-1.0 backend")

    section("USB devices (sysfs)")
    list_usb()

    section("pyvisa-py: list_resources()")
    rm = pyvisa.ResourceManager("@py")
    t = time.monotonic()
    resources = rm.list_resources()
    print("list_resources() took %.2fs:" % (time.monotonic() - t))
    for r in resources:
        print("  " + r)
    usb_res = None
    for r in resources:
        parts = r.split("::")
        if not (parts[0].startswith("USB") and parts[-1] == "INSTR" and len(parts) >= 5):
            continue
        try:
            vid, pid = int(parts[1], 0), int(parts[2], 0)
        except ValueError:
            continue
        if (vid, pid, parts[3]) == (EXPECT_VID, EXPECT_PID, EXPECT_SERIAL):
            usb_res = r
    if usb_res:
        passed("USB INSTR resource %s (VID:PID %04x:%04x, serial %s)" % (
            usb_res, EXPECT_VID, EXPECT_PID, EXPECT_SERIAL))
    else:
        failed("no USB INSTR resource with VID:PID %04x:%04x and serial %s" % (
            EXPECT_VID, EXPECT_PID, EXPECT_SERIAL))

    section("CDC-ACM: pyserial and pyvisa ASRL on %s" % ACM_DEV)
    if os.path.exists(ACM_DEV):
        acm_pyserial("")
        asrl = "ASRL%s::INSTR" % ACM_DEV
        if asrl in resources:
            print("%s is in list_resources()" % asrl)
        inst = None
        try:
            inst = rm.open_resource(asrl, timeout=TIMEOUT_MS, read_termination="\n",
                                    write_termination="\n")
            idn = inst.query("*IDN?").strip()
            print("ASRL-REPLY %r" % idn)
            if idn == EXPECT_IDN:
                passed("pyvisa %s *IDN? answered %r" % (asrl, idn))
            else:
                failed("pyvisa %s *IDN? answered %r, expected %r" % (asrl, idn, EXPECT_IDN))
        except Exception as e:  # noqa: BLE001
            show_error("pyvisa %s" % asrl, e)
        finally:
            if inst is not None:
                inst.close()
    elif REQUIRE_ACM:
        failed("%s missing" % ACM_DEV)
    else:
        skipped("%s not present (the fake device has no CDC-ACM interface without --acm)" % ACM_DEV)

    if usb_res:
        section("pyvisa-py: USB INSTR *IDN?")
        devdir = find_usb_device()
        before = interface_drivers(devdir) if devdir else {}
        print("interface drivers before: %s" % before)
        if UNBIND_OTHERS:
            # pyvisa-py detaches interface 0 itself; the others (cdc_acm) would make its
            # set_configuration() fail with EBUSY (see the header of this script)
            unbind_all_but_first(before)
        inst = None
        try:
            t = time.monotonic()
            inst = rm.open_resource(usb_res, timeout=TIMEOUT_MS)
            print("open_resource took %.2fs" % (time.monotonic() - t))
            inst.read_termination = "\n"
            inst.write_termination = "\n"
            for n in (1, 2):
                idn = inst.query("*IDN?").strip()
                print("IDN-REPLY %r" % idn)
                if idn == EXPECT_IDN:
                    passed("USB INSTR *IDN? #%d answered %r" % (n, idn))
                else:
                    failed("USB INSTR *IDN? #%d answered %r, expected %r" % (n, idn, EXPECT_IDN))
        except Exception as e:  # noqa: BLE001
            show_error("USB INSTR %s" % usb_res, e)
        finally:
            if inst is not None:
                try:
                    inst.close()
                except Exception as e:  # noqa: BLE001
                    print("close: %s" % e)
        list_usb()

        section("kernel drivers bound again")
        devdir = find_usb_device()
        if devdir is None:
            failed("the device is gone after the pyvisa-py session")
        else:
            ok = True
            for intf, drv in sorted(before.items()):
                if drv is not None:
                    ok = bind(intf, drv) and ok
            after = interface_drivers(devdir)
            print("interface drivers after: %s" % after)
            if after == before and ok:
                passed("drivers bound as before: %s" % " ".join(
                    "%s=%s" % (i.split(":")[-1], d) for i, d in sorted(after.items())))
            else:
                failed("drivers after the pyvisa-py session %s, before %s" % (after, before))
            if before.get(os.path.basename(devdir) + ":1.0") == "usbtmc":
                if wait_for("/dev/usbtmc0"):
                    passed("/dev/usbtmc0 is back")
                else:
                    failed("/dev/usbtmc0 did not come back")
            if any(d == "cdc_acm" for d in before.values()):
                if wait_for(ACM_DEV):
                    acm_pyserial(" after the pyvisa-py session")
                else:
                    failed("%s did not come back" % ACM_DEV)

    rm.close()


if __name__ == "__main__":
    run(main)
