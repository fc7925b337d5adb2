"""Helpers for the Python check scripts of the Debian-mode VM (installed into the image as a
module, like /lib/harness.sh for the shell checks): CHECK lines, the summary, sysfs access.

A check script prints "CHECK PASS|FAIL|SKIP: ..." lines and ends with run(main), which prints
"checks: N passed, N failed, N skipped" and exits 1 if anything failed or nothing passed.
"""
import glob
import os
import sys
import time
import traceback

counts = {"PASS": 0, "FAIL": 0, "SKIP": 0}
T0 = time.monotonic()


def result(kind, msg):
    counts[kind] += 1
    print("CHECK %s: %s" % (kind, msg), flush=True)


def passed(msg):
    result("PASS", msg)


def failed(msg):
    result("FAIL", msg)


def skipped(msg):
    result("SKIP", msg)


def expect(what, got, want):
    if got == want:
        passed("%s: %r" % (what, got))
    else:
        failed("%s: got %r, expected %r" % (what, got, want))


def check(what, ok, detail=""):
    result("PASS" if ok else "FAIL", what + (": " + detail if detail else ""))


def section(title):
    print("\n=== %s === (t=%.1fs)" % (title, time.monotonic() - T0), flush=True)


def show_error(what, exc):
    failed("%s: %s: %s" % (what, type(exc).__name__, str(exc).strip().replace("\n", " | ")))
    traceback.print_exc(file=sys.stdout)


def sysfs(path, default=""):
    try:
        with open(path) as fh:
            return fh.read().strip()
    except OSError:
        return default


def sysfs_write(path, value):
    with open(path, "w") as fh:
        fh.write(value)


def list_usb():
    """The non-root-hub USB devices and their interfaces' drivers (sysfs)."""
    for d in sorted(glob.glob("/sys/bus/usb/devices/*")):
        name = os.path.basename(d)
        if name.startswith("usb") or not os.path.exists(d + "/idVendor"):
            continue
        print("usb %s: %s:%s speed=%sM product=%r serial=%r usbfs=/dev/bus/usb/%03d/%03d" % (
            name, sysfs(d + "/idVendor"), sysfs(d + "/idProduct"), sysfs(d + "/speed"),
            sysfs(d + "/product"), sysfs(d + "/serial"),
            int(sysfs(d + "/busnum", "0")), int(sysfs(d + "/devnum", "0"))))
        for intf, drv in interface_drivers(d).items():
            i = os.path.join(d, intf)
            print("    interface %s: class %s/%s/%s driver=%s" % (
                intf, sysfs(i + "/bInterfaceClass"), sysfs(i + "/bInterfaceSubClass"),
                sysfs(i + "/bInterfaceProtocol"), drv or "none"))


def find_device(vid, pid, serial=None):
    """sysfs directory of the device with these ids (and serial number), or None."""
    for d in sorted(glob.glob("/sys/bus/usb/devices/*")):
        if (not os.path.basename(d).startswith("usb") and sysfs(d + "/idVendor")
                and int(sysfs(d + "/idVendor"), 16) == vid
                and int(sysfs(d + "/idProduct"), 16) == pid
                and (serial is None or sysfs(d + "/serial") == serial)):
            return d
    return None


def interface_drivers(devdir):
    """{interface name: driver name or None} of a USB device."""
    out = {}
    for i in sorted(glob.glob(devdir + "/" + os.path.basename(devdir) + ":*")):
        out[os.path.basename(i)] = (os.path.basename(os.readlink(i + "/driver"))
                                    if os.path.exists(i + "/driver") else None)
    return out


def unbind_all_but_first(drivers):
    """Unbinds the drivers of every interface but 0, which pyvisa-py 0.5.1 needs before it can
    set the configuration of a composite device; interfaces a driver holds together (cdc_acm's
    control and data) go with the first of them."""
    for intf, drv in sorted(drivers.items()):
        if drv is None or intf.endswith(":1.0"):
            continue
        if os.path.exists("/sys/bus/usb/devices/%s/driver" % intf):
            print("NOTE: unbinding %s from %s for pyvisa-py" % (intf, drv))
            sysfs_write("/sys/bus/usb/drivers/%s/unbind" % drv, intf)


def bind(intf, driver):
    """Binds a driver to an interface unless the interface already has one."""
    if os.path.exists("/sys/bus/usb/devices/%s/driver" % intf):
        return True
    try:
        sysfs_write("/sys/bus/usb/drivers/%s/bind" % driver, intf)
        return True
    except OSError as e:
        print("bind %s to %s: %s" % (intf, driver, e))
        return False


def wait_for(path, seconds=5.0):
    end = time.monotonic() + seconds
    while not os.path.exists(path) and time.monotonic() < end:
        time.sleep(0.05)  # devtmpfs makes the node once the driver binds; bounded above
    return os.path.exists(path)


def run(main):
    try:
        main()
    except Exception as e:  # noqa: BLE001
        show_error("unexpected error", e)
    print("\nchecks: %d passed, %d failed, %d skipped (%.1fs)" % (
        counts["PASS"], counts["FAIL"], counts["SKIP"], time.monotonic() - T0))
    sys.exit(0 if counts["FAIL"] == 0 and counts["PASS"] > 0 else 1)
