#!/usr/bin/env python3
"""Checks of the TESSARIN with pyvisa-py and pyserial in the VM's Debian user space.

The device is imported by the VM kernel over USB/IP; pyvisa-py reaches its USBTMC function
through libusb (USB0::...::INSTR), pyserial and pyvisa's ASRL resource its CDC function through
cdc_acm. pyvisa-py 0.5.1 sets the configuration when it opens a USB resource, which the kernel
refuses while cdc_acm holds interfaces 1-2, so cdc_acm is unbound for that session and bound
again afterwards.

Environment: EXPECT_SERIAL (six digits), UNLOCK_CODE (the build's service unlock code).
Prints CHECK PASS|FAIL|SKIP lines and a "checks: N passed, N failed, N skipped" summary.
"""
import glob
import os
import sys
import time
import traceback

SERIAL = os.environ.get("EXPECT_SERIAL", "")
UNLOCK = os.environ.get("UNLOCK_CODE", "7085")
IDN = '"TESSARIN-%s,1.4.1"' % SERIAL
VID, PID = 0x1209, 0x0001
ACM_DEV = "/dev/ttyACM0"
TMC_DEV = "/dev/usbtmc0"
FLASH = 134217728
TIMEOUT_MS = 10000

counts = {"PASS": 0, "FAIL": 0, "SKIP": 0}
T0 = time.monotonic()


def result(kind, msg):
    counts[kind] += 1
    print("CHECK %s: %s" % (kind, msg), flush=True)


def expect(what, got, want):
    if got == want:
        result("PASS", "%s: %r" % (what, got))
    else:
        result("FAIL", "%s: got %r, expected %r" % (what, got, want))


def check(what, ok, detail=""):
    result("PASS" if ok else "FAIL", what + (": " + detail if detail else ""))


def section(title):
    print("\n=== %s === (t=%.1fs)" % (title, time.monotonic() - T0), flush=True)


def show_error(what, exc):
    result("FAIL", "%s: %s: %s" % (what, type(exc).__name__, str(exc).strip().replace("\n", " | ")))
    traceback.print_exc(file=sys.stdout)


def sysfs(path, default=""):
    try:
        with open(path) as fh:
            return fh.read().strip()
    except OSError:
        return default


def device_dir():
    for d in sorted(glob.glob("/sys/bus/usb/devices/*")):
        if (not os.path.basename(d).startswith("usb") and sysfs(d + "/idVendor")
                and int(sysfs(d + "/idVendor"), 16) == VID and int(sysfs(d + "/idProduct"), 16) == PID):
            return d
    return None


def drivers(devdir):
    out = {}
    for i in sorted(glob.glob(devdir + "/" + os.path.basename(devdir) + ":*")):
        out[os.path.basename(i)] = (os.path.basename(os.readlink(i + "/driver"))
                                    if os.path.exists(i + "/driver") else None)
    return out


def sysfs_write(path, value):
    with open(path, "w") as fh:
        fh.write(value)


def wait_for(path, seconds=5.0):
    end = time.monotonic() + seconds
    while not os.path.exists(path) and time.monotonic() < end:
        time.sleep(0.05)
    return os.path.exists(path)


def instrument_checks(inst, label):
    """The same queries on every resource kind."""
    expect("%s *IDN?" % label, inst.query("*IDN?").strip(), IDN)
    inst.write("PORT4 ON")
    expect("%s PORT4?" % label, inst.query("PORT4?").strip(), "1")
    help_block = inst.query_binary_values("SYST:HELP:HEAD?", datatype="B", container=bytes)
    check("%s SYST:HELP:HEAD? as a binary block" % label,
          b"\n*IDN?/qonly/\n" in help_block and len(help_block) > 64, "%d bytes" % len(help_block))
    inst.write("SERV:UNL %s" % UNLOCK)
    block = inst.query_binary_values("SERV:MEM:READ? %d,450" % FLASH, datatype="B", container=bytes)
    expect("%s SERV:MEM:READ? block length" % label, len(block), 450)
    inst.write("FOO")
    expect("%s SYST:ERR? after a bad command" % label, inst.query("SYST:ERR?").strip(),
           '"-113,"Undefined header;FOO""')
    expect("%s NPOR? in step" % label, inst.query("NPOR?").strip(), "6")


def serial_checks(serial, label):
    with serial.Serial(ACM_DEV, 115200, timeout=15) as port:
        port.reset_input_buffer()
        port.write(b"*IDN?\n")
        expect("pyserial *IDN?%s" % label, port.readline().decode(errors="replace").strip(), IDN)


def main():
    import pyvisa
    import serial

    section("device")
    devdir = device_dir()
    if devdir is None:
        result("FAIL", "no device %04x:%04x" % (VID, PID))
        return
    expect("USB serial string", sysfs(devdir + "/serial"), SERIAL)
    before = drivers(devdir)
    print("interface drivers: %s" % before)

    rm = pyvisa.ResourceManager("@py")
    resources = rm.list_resources()
    print("resources: %s" % (resources,))
    usb_res = None
    for r in resources:
        parts = r.split("::")
        if parts[0].startswith("USB") and parts[-1] == "INSTR" and len(parts) >= 5:
            try:
                if (int(parts[1], 0), int(parts[2], 0), parts[3]) == (VID, PID, SERIAL):
                    usb_res = r
            except ValueError:
                pass
    check("USB INSTR resource with the serial number", usb_res is not None, str(usb_res))

    section("CDC: pyserial and pyvisa ASRL")
    if os.path.exists(ACM_DEV):
        try:
            serial_checks(serial, "")
            inst = rm.open_resource("ASRL%s::INSTR" % ACM_DEV, timeout=TIMEOUT_MS,
                                    read_termination="\n", write_termination="\n")
            try:
                instrument_checks(inst, "ASRL")
            finally:
                inst.close()
        except Exception as e:  # noqa: BLE001
            show_error("CDC", e)
    else:
        result("FAIL", "%s missing" % ACM_DEV)

    if usb_res:
        section("USBTMC: pyvisa-py USB INSTR")
        for intf, drv in sorted(before.items()):
            if drv == "cdc_acm" and os.path.exists("/sys/bus/usb/devices/%s/driver" % intf):
                print("unbinding %s from cdc_acm for pyvisa-py" % intf)
                sysfs_write("/sys/bus/usb/drivers/cdc_acm/unbind", intf)
        inst = None
        try:
            inst = rm.open_resource(usb_res, timeout=TIMEOUT_MS, read_termination="\n",
                                    write_termination="\n")
            instrument_checks(inst, "USB INSTR")
            data = inst.query_binary_values("SERV:MEM:READ? %d,16" % FLASH, datatype="B",
                                            container=bytes)
            expect("USB INSTR 16-byte block", len(data), 16)
        except Exception as e:  # noqa: BLE001
            show_error("USB INSTR %s" % usb_res, e)
        finally:
            if inst is not None:
                try:
                    inst.close()
                except Exception as e:  # noqa: BLE001
                    print("close: %s" % e)

        section("kernel drivers bound again")
        devdir = device_dir()
        if devdir is None:
            result("FAIL", "the device is gone after the pyvisa-py session")
        else:
            for intf, drv in sorted(before.items()):
                if drv and not os.path.exists("/sys/bus/usb/devices/%s/driver" % intf):
                    try:
                        sysfs_write("/sys/bus/usb/drivers/%s/bind" % drv, intf)
                    except OSError as e:
                        print("bind %s to %s: %s" % (intf, drv, e))
            expect("interface drivers", drivers(devdir), before)
            if wait_for(TMC_DEV):
                fd = os.open(TMC_DEV, os.O_RDWR)
                try:
                    os.write(fd, b"*IDN?\n")
                    expect("%s *IDN? after the session" % TMC_DEV,
                           os.read(fd, 4096).decode(errors="replace").strip(), IDN)
                finally:
                    os.close(fd)
            else:
                result("FAIL", "%s did not come back" % TMC_DEV)
            if wait_for(ACM_DEV):
                try:
                    serial_checks(serial, " after the session")
                except Exception as e:  # noqa: BLE001
                    show_error("pyserial after the session", e)
            else:
                result("FAIL", "%s did not come back" % ACM_DEV)
    rm.close()


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # noqa: BLE001
        show_error("unexpected error", e)
    print("\nchecks: %d passed, %d failed, %d skipped (%.1fs)" % (
        counts["PASS"], counts["FAIL"], counts["SKIP"], time.monotonic() - T0))
    sys.exit(0 if counts["FAIL"] == 0 and counts["PASS"] > 0 else 1)
