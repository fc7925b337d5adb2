#!/usr/bin/env python3
"""Checks of the TESSARIN with pyvisa-py and pyserial in the VM's Debian user space.

The device is imported by the VM kernel over USB/IP; pyvisa-py reaches its USBTMC function
through libusb (USB0::...::INSTR), pyserial and pyvisa's ASRL resource its CDC function through
cdc_acm. pyvisa-py 0.5.1 sets the configuration when it opens a USB resource, which the kernel
refuses while cdc_acm holds interfaces 1-2, so cdc_acm is unbound for that session and bound
again afterwards.

Environment: EXPECT_SERIAL (six digits), UNLOCK_CODE (the build's service unlock code),
EXPECT_VERSION (the build's firmware version).
Prints CHECK PASS|FAIL|SKIP lines and a "checks: N passed, N failed, N skipped" summary.
"""
import os

from harness_checks import (bind, check, expect, failed, find_device, interface_drivers,
                            list_usb, run, section, show_error, sysfs, unbind_all_but_first,
                            wait_for)

SERIAL = os.environ.get("EXPECT_SERIAL", "")
UNLOCK = os.environ.get("UNLOCK_CODE", "7085")
IDN = '"TESSARIN-%s,%s"' % (SERIAL, os.environ.get("EXPECT_VERSION", ""))
VID, PID = 0x1209, 0x0001
ACM_DEV = "/dev/ttyACM0"
TMC_DEV = "/dev/usbtmc0"
FLASH = 134217728
TIMEOUT_MS = 10000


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
    list_usb()
    devdir = find_device(VID, PID)
    if devdir is None:
        failed("no device %04x:%04x" % (VID, PID))
        return
    expect("USB serial string", sysfs(devdir + "/serial"), SERIAL)
    before = interface_drivers(devdir)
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
        failed("%s missing" % ACM_DEV)

    if usb_res:
        section("USBTMC: pyvisa-py USB INSTR")
        unbind_all_but_first(before)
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
        devdir = find_device(VID, PID)
        if devdir is None:
            failed("the device is gone after the pyvisa-py session")
        else:
            for intf, drv in sorted(before.items()):
                if drv:
                    bind(intf, drv)
            expect("interface drivers", interface_drivers(devdir), before)
            if wait_for(TMC_DEV):
                fd = os.open(TMC_DEV, os.O_RDWR)
                try:
                    os.write(fd, b"*IDN?\n")
                    expect("%s *IDN? after the session" % TMC_DEV,
                           os.read(fd, 4096).decode(errors="replace").strip(), IDN)
                finally:
                    os.close(fd)
            else:
                failed("%s did not come back" % TMC_DEV)
            if wait_for(ACM_DEV):
                try:
                    serial_checks(serial, " after the session")
                except Exception as e:  # noqa: BLE001
                    show_error("pyserial after the session", e)
            else:
                failed("%s did not come back" % ACM_DEV)
    rm.close()


if __name__ == "__main__":
    run(main)
