"""A stand-in for dfu-util 0.11 in the update's tests, and the sysfs changes of a chip that
goes into its bootloader and back. It prints dfu-util's output shapes (the progress bars
redrawn after a carriage return, errors as "dfu-util: ..." lines) and does to the sysfs tree
what the chip would: what it does for each USB location is the test's plan,
$FAKE_DFU/plan.json: {location: {"mode": ..., "sysfs": tree, "states": {name: attributes}}}.

Modes: ok (written: the TESSARIN comes back running the file), old (comes back, not written),
stay (still the bootloader after), gone (nothing at the location after), fail (an error
during the erase), denied (no permission on the usbfs node), hold (as ok, once
$FAKE_DFU/release exists), late (as ok, then 0.11's error on the leave's last status), cut
(the device gone halfway through the download), address (the device's errADDRESS), hang (no
end after the erase), nolist (-l finds nothing).

`-l` lists the plan's "alternates" of the bootloader; downloads are logged in $FAKE_DFU/calls
(argv), listings in $FAKE_DFU/lists, and for each download $FAKE_DFU/files gets the file's
mode and bytes (hex) and $FAKE_DFU/pid the process number."""
import json
import os
import shutil
import sys
import time

def tree():
    return os.environ["FAKE_DFU"]


def plan():
    with open(os.path.join(tree(), "plan.json")) as fh:
        return json.load(fh)


def become(location, state, omit=()):
    """The chip at `location` shows up as `state` (a name in its plan's states), or is gone
    (None); the attributes named in `omit` are not there yet."""
    entry = plan()[location]
    link = os.path.join(entry["sysfs"], "bus", "usb", "devices", location)
    folder = os.path.join(entry["sysfs"], "devices", "pci0000:00", "usb3", location)
    if os.path.islink(link):
        os.unlink(link)
    if state is None:
        return
    for name, value in entry["states"][state].items():
        path = os.path.join(folder, name)
        if value is None or name in omit:
            if os.path.exists(path):
                os.unlink(path)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as fh:
            fh.write(value + "\n")
    os.symlink(folder, link)


def flashed(location):
    return os.path.join(tree(), "flashed-%s.bin" % location)


def bar(step, size):
    for percent in (0, 4, 48, 100):
        done = 25 * percent // 100
        sys.stdout.write("\r%s\t[%s%s] %3d%% %12d bytes" % (
            step, "=" * done, " " * (25 - done), percent, size * percent // 100))
        sys.stdout.flush()
    print("\n%s done." % step.strip())


def log(name, entry):
    with open(os.path.join(tree(), name), "a") as fh:
        fh.write(json.dumps(entry) + "\n")


def listing(location, entry):
    print("dfu-util 0.11\n\nCopyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.")
    if entry["mode"] == "nolist":
        print("dfu-util: No DFU capable USB device available", file=sys.stderr)
        return 74
    for alt in reversed(range(len(entry["alternates"]))):
        print('Found DFU: [0483:df11] ver=2200, devnum=7, cfg=1, intf=0, path="%s", alt=%d, '
              'name="%s", serial="3276386C3133"' % (location, alt, entry["alternates"][alt]))
    return 0


def main(argv):
    location = argv[argv.index("-p") + 1]
    if "-l" in argv:
        log("lists", argv)
        return listing(location, plan()[location])
    log("calls", argv)
    file = argv[argv.index("-D") + 1]
    with open(file, "rb") as fh:
        log("files", {"mode": "%o" % (os.stat(file).st_mode & 0o777), "bytes": fh.read().hex()})
    with open(os.path.join(tree(), "pid"), "w") as fh:
        fh.write(str(os.getpid()))
    mode = plan()[location]["mode"]
    print("dfu-util 0.11\n\nCopyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.")
    print("dfu-util: Warning: Invalid DFU suffix signature", file=sys.stderr)
    print("dfu-util: A valid DFU suffix will be required in a future dfu-util release",
          file=sys.stderr)
    sys.stderr.flush()
    if mode == "denied":
        print("dfu-util: Cannot open DFU device 0483:df11 found on devnum 7 "
              "(LIBUSB_ERROR_ACCESS)\ndfu-util: No DFU capable USB device available",
              file=sys.stderr)
        return 74
    while mode == "hold" and not os.path.exists(os.path.join(tree(), "release")):
        time.sleep(0.05)
    size = os.path.getsize(file)
    print("Opening DFU capable USB device...\nDevice ID 0483:df11\nDevice DFU version 011a")
    print("DfuSe interface name: \"Internal Flash  \"\n"
          "Downloading element to address = 0x08000000, size = %d" % size)
    bar("Erase   ", size)
    while mode == "hang":
        time.sleep(0.05)
    if mode == "fail":
        sys.stdout.flush()
        print("dfu-util: Error during download get_status", file=sys.stderr)
        return 74
    if mode == "address":
        print("DFU state(10) = dfuERROR, status(8) = Address is out of range")
        sys.stdout.flush()
        print("dfu-util: Error during download get_status", file=sys.stderr)
        return 74
    if mode == "cut":
        sys.stdout.write("\rDownload\t[============             ]  48%")
        sys.stdout.flush()
        become(location, None)
        print("\ndfu-util: Error during download: LIBUSB_ERROR_IO", file=sys.stderr)
        return 74
    bar("Download", size)
    print("File downloaded successfully\nSubmitting leave request...\n"
          "Transitioning to dfuMANIFEST state")
    if mode in ("ok", "hold", "late"):
        shutil.copyfile(file, flashed(location))
    if mode in ("ok", "hold", "old", "late"):
        become(location, "tessarin")
    elif mode == "gone":
        become(location, None)
    if mode == "late":
        sys.stdout.flush()
        print("dfu-util: Error during download get_status", file=sys.stderr)
        return 74
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
