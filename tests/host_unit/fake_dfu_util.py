"""A stand-in for dfu-util 0.11 in the update's tests, and the sysfs changes of a chip that
goes into its bootloader and back. It prints dfu-util's output shapes (the progress bars
redrawn after a carriage return, errors as "dfu-util: ..." lines) and does to the sysfs tree
what the chip would: what it does for each USB location is the test's plan,
$FAKE_DFU/plan.json: {location: {"mode": ..., "sysfs": tree, "states": {name: attributes}}}.

Modes: ok (written: the TESSARIN comes back running the file), old (comes back, not written),
stay (still the bootloader after), gone (nothing at the location after), fail (an error
during the download), denied (no permission on the usbfs node), hold (as ok, once
$FAKE_DFU/release exists)."""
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


def become(location, state):
    """The chip at `location` shows up as `state` (a name in its plan's states), or is gone
    (None)."""
    entry = plan()[location]
    link = os.path.join(entry["sysfs"], "bus", "usb", "devices", location)
    folder = os.path.join(entry["sysfs"], "devices", "pci0000:00", "usb3", location)
    if os.path.islink(link):
        os.unlink(link)
    if state is None:
        return
    for name, value in entry["states"][state].items():
        path = os.path.join(folder, name)
        if value is None:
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


def main(argv):
    with open(os.path.join(tree(), "calls"), "a") as fh:
        fh.write(json.dumps(argv) + "\n")
    location, file = argv[argv.index("-p") + 1], argv[argv.index("-D") + 1]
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
    if mode == "fail":
        sys.stdout.flush()
        print("dfu-util: Error during download get_status", file=sys.stderr)
        return 74
    bar("Download", size)
    print("File downloaded successfully\nSubmitting leave request...\n"
          "Transitioning to dfuMANIFEST state")
    if mode in ("ok", "hold"):
        shutil.copyfile(file, flashed(location))
    if mode in ("ok", "hold", "old"):
        become(location, "tessarin")
    elif mode == "gone":
        become(location, None)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
