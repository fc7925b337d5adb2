"""Helpers for the Python check scripts of the Debian-mode VM (installed into the image as a
module, like /lib/harness.sh for the shell checks): CHECK lines, the summary, sysfs access.

A check script prints "CHECK PASS|FAIL|SKIP: ..." lines and ends with run(main), which prints
"checks: N passed, N failed, N skipped" and exits 1 if anything failed or nothing passed.
"""
import glob
import os
import subprocess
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
        if os.path.basename(d).startswith("usb"):
            continue
        try:
            ids = int(sysfs(d + "/idVendor"), 16), int(sysfs(d + "/idProduct"), 16)
        except ValueError:
            continue  # an interface folder, or a device going away while it is read
        if ids == (vid, pid) and (serial is None or sysfs(d + "/serial") == serial):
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


def wait_device(vid, pid, missing, serial=None, seconds=30.0):
    """Waits until the device with these ids (and serial) is in sysfs and returns its folder;
    None after a failed check named `missing` and the device list."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        d = find_device(vid, pid, serial)
        if d is not None:
            return d
        time.sleep(0.1)  # a re-import and enumeration take a moment; bounded above
    list_usb()
    failed(missing)
    return None


def tmc_query(dev, cmd):
    """The whole reply (to EOM) of a query through the usbtmc node, with tmc_tool."""
    proc = subprocess.run(["tmc_tool", "query", dev, cmd, "15000"], capture_output=True, timeout=60)
    if proc.returncode != 0:
        raise RuntimeError("%s: tmc_tool exit %d: %s" % (cmd, proc.returncode,
                                                          proc.stderr.decode(errors="replace")))
    return proc.stdout


def tmc_write(dev, cmd):
    subprocess.run(["tmc_tool", "write", dev, cmd], check=True, timeout=30)


def block(reply):
    """The bytes of one definite-length block (#<digits><length><bytes>) and its line feed."""
    if reply[:1] != b"#":
        raise RuntimeError("not a block: %r" % reply[:40])
    digits = int(reply[1:2])
    length = int(reply[2:2 + digits])
    data = reply[2 + digits:2 + digits + length]
    if len(data) != length or reply[2 + digits + length:] != b"\n":
        raise RuntimeError("block of %d bytes, %d received" % (length, len(reply)))
    return data


# bytes per SERV:MEM:READ?: the reply comes in pieces of 200 bytes, and tmc_tool reads at most
# 64 transfers for one reply
READ_CHUNK = 8192


def read_memory(dev, unlock, address, length):
    """`length` bytes from `address` with SERV:MEM:READ? (after SERV:UNL) through usbtmc."""
    tmc_write(dev, "SERV:UNL %s" % unlock)
    data = b""
    while len(data) < length:
        n = min(READ_CHUNK, length - len(data))
        data += block(tmc_query(dev, "SERV:MEM:READ? %d,%d" % (address + len(data), n)))
    return data


def read_file(path):
    with open(path, "rb") as fh:
        data = fh.read()
    print("%s: %d bytes" % (path, len(data)))
    return data


def check_equal_bytes(what, got, want):
    first = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), None)
    if first is None and len(got) != len(want):
        first = min(len(got), len(want))
    check(what, first is None, "first difference at offset %s" % first if first is not None else "")


def control(port, request, host="10.0.2.2", log=True):
    """One request to the simulator's board control socket (reached from the VM through qemu's
    user network); its reply (events pushed before it are skipped)."""
    import json
    import socket
    with socket.create_connection((host, port), timeout=15) as s:
        s.sendall((json.dumps(request) + "\n").encode())
        for line in s.makefile("r"):
            reply = json.loads(line)
            if "event" not in reply:
                if log:
                    print("control %s -> %s" % (json.dumps(request), line.strip()), flush=True)
                return reply
    raise RuntimeError("board control closed before answering %r" % (request,))


def tessarinctl(archive, *args, timeout=120):
    """tessarinctl from the host package in a zip archive (Debian's pyvisa and pyserial):
    (exit status, stdout, stderr)."""
    proc = subprocess.run(
        [sys.executable, "-c", "import sys; sys.path.insert(0, %r)\n"
         "from tessarin.cli import main\nsys.exit(main())" % archive] + list(args),
        capture_output=True, text=True, timeout=timeout,
        env=dict(os.environ, XDG_RUNTIME_DIR="/tmp"))
    print("$ tessarinctl %s -> %d\n%s%s" % (" ".join(args), proc.returncode, proc.stdout,
                                            proc.stderr), flush=True)
    return proc.returncode, proc.stdout, proc.stderr


def run(main):
    try:
        main()
    except Exception as e:  # noqa: BLE001
        show_error("unexpected error", e)
    print("\nchecks: %d passed, %d failed, %d skipped (%.1fs)" % (
        counts["PASS"], counts["FAIL"], counts["SKIP"], time.monotonic() - T0))
    sys.exit(0 if counts["FAIL"] == 0 and counts["PASS"] > 0 else 1)
