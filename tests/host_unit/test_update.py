"""`tessarinctl firmware update` and `firmware recover` against a sysfs tree built here, a fake
device on a pseudo-terminal (its kernel serial port) that answers *IDN? and goes into the
bootloader on SYSTem:BOOTloader, and a fake dfu-util on PATH (fake_dfu_util.py): what is
refused before the device is touched, what each failure says and its exit status, the lock
held throughout, --all's table."""
import io
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import threading
import time
import tty
from types import SimpleNamespace

import pytest

import fake_dfu_util
from hostsupport import HOST, build_image, node, run, usb_device
from tessarin import cli, image, update as update_mod, usbid
from tessarin.update import (F446_ALTERNATES, F446_FLASH_LAYOUT, DfuFailed, DfuUtil, Outcome,
                             Progress, Seen, Updater, UsbLocations, parse_output)

OLD = "1.0.0"
NEW = "3.14.15"


class FakeDevice:
    """A TESSARIN behind a pseudo-terminal: *IDN? tells the version of what fake dfu-util
    wrote at its location (OLD before), SYSTem:BOOTloader makes it the bootloader."""

    def __init__(self, location, serial):
        self.location, self.serial = location, serial
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.received = []
        self.obeys = True  # goes into the bootloader when asked
        self.late = ()  # attributes the bootloader shows only a moment after itself
        self.then = None  # what happens that moment later
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def path(self):
        return os.ttyname(self.slave)

    def version(self):
        try:
            with open(fake_dfu_util.flashed(self.location), "rb") as fh:
                return image.check(fh.read(), usbid.VID, usbid.PID).version_text
        except FileNotFoundError:
            return OLD

    def _serve(self):
        pending = b""
        while not self._stop.is_set():
            if not select.select([self.master], [], [], 0.05)[0]:
                continue
            try:
                pending += os.read(self.master, 4096)
            except OSError:
                continue
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                self._answer(line.decode().strip())

    def _answer(self, message):
        self.received.append(message)
        if message == "*IDN?":
            os.write(self.master, b'"TESSARIN-%s,%s"\n' % (self.serial.encode(),
                                                          self.version().encode()))
        elif re.match(r"SYST(EM)?:BOOT", message, re.I) and self.obeys:
            fake_dfu_util.become(self.location, "bootloader", self.late)
            if self.late or self.then:
                threading.Timer(0.5, self._settle).start()
        elif message.upper().startswith("SYST:ERR"):
            os.write(self.master, b'0,"No error"\n')

    def _settle(self):
        fake_dfu_util.become(self.location, "bootloader")
        if self.then:
            self.then()

    def close(self):
        self._stop.set()
        self._thread.join()
        os.close(self.master)
        os.close(self.slave)


class Lab:
    """The sysfs tree, the fake devices, the plan fake dfu-util follows, its calls."""

    def __init__(self, tmp_path):
        self.root = tmp_path
        self.sysfs = tmp_path / "sys"
        self.dev = tmp_path / "dev"
        self.dev.mkdir()
        self.tree = tmp_path / "dfu"
        self.tree.mkdir()
        self.bin = tmp_path / "bin"
        self.bin.mkdir()
        self.plan = {}
        self.devices = {}
        self.image = tmp_path / "tessarin.bin"
        self.image.write_bytes(build_image(version=(3, 14, 15)))

    def add(self, location, serial, index, layout=F446_FLASH_LAYOUT, mode="ok"):
        folder = usb_device(self.sysfs, location, serial)
        node(self.sysfs, "tty", "ttyACM%d" % index, folder / ("%s:1.1" % location))
        tessarin = {name: (folder / name).read_text().strip()
                    for name in ("idVendor", "idProduct", "manufacturer", "product", "serial")}
        tessarin[location + ":1.0/interface"] = None
        bootloader = {"idVendor": "0483", "idProduct": "df11",
                      "manufacturer": "STMicroelectronics", "product": "STM32  BOOTLOADER",
                      "serial": "3276386C3133", location + ":1.0/interface": layout}
        self.plan[location] = {"mode": mode, "sysfs": str(self.sysfs),
                               "alternates": list(F446_ALTERNATES),
                               "states": {"tessarin": tessarin, "bootloader": bootloader}}
        self.save()
        device = FakeDevice(location, serial)
        os.symlink(device.path, self.dev / ("ttyACM%d" % index))
        self.devices[location] = device
        return device

    def save(self):
        (self.tree / "plan.json").write_text(json.dumps(self.plan))

    def mode(self, location, mode):
        self.plan[location]["mode"] = mode
        self.save()

    def install_dfu_util(self):
        script = self.bin / "dfu-util"
        script.write_text("#!/bin/sh\nexec %s %s \"$@\"\n" % (
            sys.executable, os.path.join(os.path.dirname(__file__), "fake_dfu_util.py")))
        script.chmod(0o755)

    def calls(self, log="calls"):
        """What fake dfu-util was asked: downloads ("calls"), listings ("lists"), the files
        it read ("files")."""
        path = self.tree / log
        return [json.loads(line) for line in path.read_text().splitlines()] \
            if path.exists() else []

    def dfu_util_ended(self):
        """Whether the last fake dfu-util's process is gone (reaped by its parent)."""
        try:
            os.kill(int((self.tree / "pid").read_text()), 0)
        except ProcessLookupError:
            return True
        return False

    def booted(self, location="3-1"):
        return [m for m in self.devices[location].received if m.upper().startswith("SYST:BOOT")]


@pytest.fixture
def lab(tmp_path, runtime, monkeypatch):
    lab = Lab(tmp_path)
    lab.install_dfu_util()
    monkeypatch.setenv("TESSARIN_SYSFS", str(lab.sysfs))
    monkeypatch.setenv("TESSARIN_DEV", str(lab.dev))
    monkeypatch.setenv("FAKE_DFU", str(lab.tree))
    monkeypatch.setenv("PATH", str(lab.bin))
    monkeypatch.setenv("TESSARIN_UDEV_RULES", str(tmp_path / "no-rules"))
    lab.add("3-1", "246802", 0)
    yield lab
    for device in lab.devices.values():
        device.close()


def update(*args, device="246802", before=()):
    return run(*(["-d", device] + list(before) + ["firmware", "update"] + list(args) +
                 ["--wait", "1"]), stdin=subprocess.DEVNULL)


def run_here(capsys, *args):
    """tessarinctl in this process, where a test can stand in for what root sees."""
    capsys.readouterr()
    rc = cli._main([str(a) for a in args])
    out, err = capsys.readouterr()
    return rc, out, err


def test_an_update_writes_only_that_chip_and_checks_the_version_back(lab):
    rc, out, err = update(lab.image, "--yes")
    assert (rc, out) == (0, "246802 at usb:3-1: firmware %s -> %s\n" % (OLD, NEW)), err
    [argv] = lab.calls()
    assert argv[:-1] == ["-p", "3-1", "-a", "0", "-s", "0x08000000:leave", "-D"]
    assert lab.calls("lists") == [["-l", "-p", "3-1"]]  # the four names checked first
    assert lab.booted() == ["SYST:BOOT"]
    # without a terminal: one line per step
    assert "246802: erase 100%\n246802: download 100%\n" in err
    assert "%" not in err.replace("erase 100%", "").replace("download 100%", "")


def test_the_result_in_json(lab):
    rc, out, err = update(lab.image, "--yes", "--json")
    assert rc == 0, err
    assert json.loads(out)["devices"] == [{
        "serial": "246802", "location": "3-1", "old_version": OLD, "new_version": NEW,
        "result": "done", "status": 0}]


def damaged(lab):
    data = bytearray(lab.image.read_bytes())
    data[1000] ^= 1
    lab.image.write_bytes(bytes(data))


def no_dfu_util(lab):
    (lab.bin / "dfu-util").unlink()


BEFORE_THE_DEVICE = [
    # (what is wrong, arguments after FILE, exit status, what stderr says)
    ("damaged image", damaged, ["--yes"], 1, "CRC-32 0x"),
    ("no dfu-util", no_dfu_util, ["--yes"], 1,
     "dfu-util is not installed (sudo apt-get install dfu-util)"),
    ("no terminal, no --yes", None, [], 2,
     "without a terminal to ask on, --yes is required"),
]


@pytest.mark.parametrize("what,spoil,args,status,said", BEFORE_THE_DEVICE,
                         ids=[c[0] for c in BEFORE_THE_DEVICE])
def test_refused_before_the_bootloader_request(lab, what, spoil, args, status, said):
    if spoil:
        spoil(lab)
    rc, out, err = update(lab.image, *args)
    assert (rc, out) == (status, ""), err
    assert said in err
    assert lab.booted() == [] and lab.calls() == []


def test_a_device_without_a_usb_location_is_refused(lab):
    rc, out, err = update(lab.image, "--yes", device="127.0.0.1:9")
    assert (rc, out) == (1, "")
    assert "127.0.0.1:9 (socket), which has no USB location: the update needs the USB way " \
           "in" in err


AFTER_THE_REQUEST = [
    # (dfu-util's mode or the bootloader's layout, exit status, what stderr says)
    ("fail", 1, "dfu-util failed at usb:3-1: Error during download get_status"),
    ("denied", 1, "no permission to open the bootloader's USB node at usb:3-1: install the "
                  "udev rule"),
    ("stay", 3, "device 246802 did not come back within 1 s: the chip is still in its "
                "bootloader at usb:3-1 (tessarinctl -d usb:3-1 firmware recover FILE"),
    ("gone", 3, "device 246802 did not come back within 1 s: nothing is at usb:3-1: the "
                "device is gone"),
    ("old", 1, "device 246802 is back at usb:3-1 with firmware %s, not the image's %s" % (
        OLD, NEW)),
    ("fail", 1, "Error during download get_status; the chip waits in its bootloader: "
                "tessarinctl -d usb:3-1 firmware recover FILE writes it"),
    ("cut", 3, "dfu-util failed at usb:3-1: Error during download: LIBUSB_ERROR_IO, and "
               "nothing is at usb:3-1 1 s after: the device is gone"),
    ("address", 1, "dfu-util failed at usb:3-1: Error during download get_status (DFU "
                   "state(10) = dfuERROR, status(8) = Address is out of range)"),
    ("nolist", 1, "dfu-util -l cannot list the bootloader at usb:3-1: No DFU capable USB "
                  "device available: nothing written"),
]


@pytest.mark.parametrize("mode,status,said", AFTER_THE_REQUEST,
                         ids=["%s-%d" % (c[0], i) for i, c in enumerate(AFTER_THE_REQUEST)])
def test_what_a_failure_says(lab, mode, status, said):
    lab.mode("3-1", mode)
    rc, out, err = update(lab.image, "--yes")
    assert (rc, out) == (status, ""), err
    assert said in err
    assert lab.booted() == ["SYST:BOOT"]


def test_a_device_that_stays_itself_is_not_written(lab):
    lab.devices["3-1"].obeys = False
    rc, out, err = update(lab.image, "--yes")
    assert (rc, out) == (1, "")
    assert "device 246802 still runs its firmware at usb:3-1 1 s after SYSTem:BOOTloader: " \
           "nothing written" in err
    assert lab.booted() == ["SYST:BOOT"] and lab.calls() == []


def test_a_bootloader_of_another_chip_is_not_written(lab):
    lab.plan["3-1"]["states"]["bootloader"]["3-1:1.0/interface"] = \
        "@Internal Flash  /0x08000000/16*001Kg"
    lab.save()
    rc, out, err = update(lab.image, "--yes")
    assert (rc, out) == (1, "")
    assert "names its flash '@Internal Flash  /0x08000000/16*001Kg', not the STM32F446's" in err
    assert lab.calls() == []


def lock_is_taken(serial):
    """Whether another process gets the device's lock at once (tessarin.lock's flock)."""
    proc = subprocess.run(
        [sys.executable, "-c", "import tessarin.lock as l, sys\n"
         "try:\n l.DeviceLock(sys.argv[1], 0.2).acquire()\nexcept Exception as e:\n print(e)\n",
         serial], capture_output=True, text=True, timeout=30,
        env=dict(os.environ, PYTHONPATH=HOST))
    return proc.stdout


def held_update(lab):
    """tessarinctl updating 246802, once fake dfu-util runs (the device is in the bootloader)
    and holds until $FAKE_DFU/release is there."""
    lab.mode("3-1", "hold")
    proc = subprocess.Popen([sys.executable, os.path.join(HOST, "tessarinctl"), "-d", "246802",
                             "firmware", "update", str(lab.image), "--yes", "--wait", "30"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    while not (lab.tree / "pid").exists():
        assert proc.poll() is None, proc.communicate()
        select.select([], [], [], 0.05)
    return proc


def test_the_lock_is_held_for_the_whole_update(lab):
    proc = held_update(lab)
    try:
        held = lock_is_taken("246802")
    finally:
        (lab.tree / "release").touch()
        out, err = proc.communicate(timeout=60)
    assert "device 246802 is in use by another process (pid %d: tessarinctl" % proc.pid in held
    assert proc.returncode == 0, err
    assert lock_is_taken("246802") == ""


def test_another_holder_of_the_lock_stops_the_update_before_anything_is_sent(lab):
    holder = subprocess.Popen(
        [sys.executable, "-c", "import sys, tessarin.lock as l\n"
         "l.DeviceLock('246802', 1).acquire()\nprint('held', flush=True)\nsys.stdin.read()\n"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONPATH=HOST))
    try:
        assert holder.stdout.readline() == "held\n"
        rc, out, err = update(lab.image, "--yes", before=["--wait-lock", "0.2"])
    finally:
        holder.stdin.close()
        holder.wait(timeout=20)
    assert (rc, out) == (3, "")
    assert "device 246802 is in use by another process" in err
    assert lab.devices["3-1"].received == [] and lab.calls() == []


def test_all_updates_each_device_and_a_failure_stops_only_its_own(lab):
    lab.add("3-2", "135791", 1, mode="fail")
    lab.add("3-3", "975310", 2)
    rc, out, err = run("--all", "firmware", "update", lab.image, "--yes", "--wait", "1",
                       stdin=subprocess.DEVNULL)
    assert rc == 1, err
    assert out.splitlines() == [
        "SERIAL  LOCATION  OLD    NEW      RESULT",
        "246802  usb:3-1   %s  %s  done" % (OLD, NEW),
        "135791  usb:3-2   %s  -        refused" % OLD,
        "975310  usb:3-3   %s  %s  done" % (OLD, NEW)]
    assert "135791: dfu-util failed at usb:3-2: Error during download get_status" in err
    assert [c[1] for c in lab.calls()] == ["3-1", "3-2", "3-3"]


def test_all_succeeds_only_when_every_device_did(lab):
    lab.add("3-2", "135791", 1)
    rc, out, err = run("--all", "--json", "firmware", "update", lab.image, "--yes", "--wait",
                       "1", stdin=subprocess.DEVNULL)
    assert rc == 0, err
    assert [(d["serial"], d["result"]) for d in json.loads(out)["devices"]] == [
        ("246802", "done"), ("135791", "done")]


def recover(lab, device="usb:3-1"):
    return run("-d", device, "firmware", "recover", lab.image, "--yes", "--wait", "1",
               stdin=subprocess.DEVNULL)


def test_recover_writes_the_bootloader_at_the_location(lab):
    fake_dfu_util.become("3-1", "bootloader")
    rc, out, err = recover(lab)
    assert (rc, out) == (0, "246802 at usb:3-1: firmware %s\n" % NEW), err
    assert [c[1] for c in lab.calls()] == ["3-1"]
    assert lab.booted() == []


RECOVER_REFUSED = [
    # (-d, the bootloader's layout, exit status, what stderr says)
    ("246802", F446_FLASH_LAYOUT, 2, "writes only the chip at a given USB location: -d "
                                     "usb:PATH"),
    ("/dev/ttyACM0", F446_FLASH_LAYOUT, 2, "-d usb:PATH"),
    ("usb:3-1", "@Internal Flash  /0x08000000/64*002Kg", 1, "not the STM32F446's"),
    ("usb:3-7", F446_FLASH_LAYOUT, 3, "nothing at USB location 3-7"),
]


@pytest.mark.parametrize("device,layout,status,said", RECOVER_REFUSED,
                         ids=[c[0] + (" layout" if c[1] != F446_FLASH_LAYOUT else "")
                              for c in RECOVER_REFUSED])
def test_recover_refuses(lab, device, layout, status, said):
    lab.plan["3-1"]["states"]["bootloader"]["3-1:1.0/interface"] = layout
    lab.save()
    fake_dfu_util.become("3-1", "bootloader")
    rc, out, err = recover(lab, device)
    assert (rc, out) == (status, ""), err
    assert said in err
    assert lab.calls() == []


def test_recover_refuses_a_running_tessarin(lab):
    rc, out, err = recover(lab)
    assert (rc, out) == (1, "")
    assert "usb:3-1 is TESSARIN 246802 running its firmware, not the bootloader" in err
    assert lab.calls() == [] and lab.devices["3-1"].received == []


def test_what_sysfs_shows_at_a_location(lab):
    """The kernel's layout: /sys/bus/usb/devices/3-1 with its IDs, serial, bus and device
    numbers (the usbfs node dfu-util opens) and the interface string of alternate setting 0."""
    fake_dfu_util.become("3-1", "bootloader")
    for name, value in (("busnum", "3"), ("devnum", "7")):
        (lab.sysfs / "bus" / "usb" / "devices" / "3-1" / name).write_text(value + "\n")
    locations = UsbLocations(str(lab.sysfs), "/dev")
    assert locations.at("3-1") == Seen("bootloader", "3276386C3133", (0x0483, 0xDF11),
                                       F446_FLASH_LAYOUT, "/dev/bus/usb/003/007")
    fake_dfu_util.become("3-1", "tessarin")
    assert locations.at("3-1") == Seen("tessarin", "246802", (usbid.VID, usbid.PID))
    assert locations.at("3-2") == Seen("nothing")


def test_progress_is_a_bar_on_a_terminal_and_a_line_per_step_otherwise():
    output = (b"Erase   \t[                         ]   0%            0 bytes"
              b"\rErase   \t[=                        ]   4%           81 bytes"
              b"\rErase   \t[=========================] 100%         2048 bytes\nErase    done.\n"
              b"Download\t[=========================] 100%         2048 bytes\nDownload done.\n")
    shown = {}
    for terminal in (True, False):
        stream = io.StringIO()
        progress = Progress(stream, terminal)
        lines = parse_output(io.BytesIO(output), lambda s, p: progress.percent("246802", s, p))
        assert lines == ["Erase    done.", "Download done."]
        shown[terminal] = stream.getvalue()
    assert shown[False] == "246802: erase 100%\n246802: download 100%\n"
    assert shown[True].split("\r")[1:] == [
        "246802: erase    [..............................]   0%",
        "246802: erase    [#.............................]   4%",
        "246802: erase    [##############################] 100%\n",
        "246802: download [##############################] 100%\n"]


def test_an_error_at_the_end_with_the_device_back_is_done(lab):
    """dfu-util 0.11 can fail on the leave's last GETSTATUS when the chip resets first."""
    lab.mode("3-1", "late")
    rc, out, err = update(lab.image, "--yes")
    assert (rc, out) == (0, "246802 at usb:3-1: firmware %s -> %s\n" % (OLD, NEW)), err
    assert "246802: dfu-util reported an error at the end (Error during download get_status), " \
           "but the device is back at usb:3-1\n" in err


def test_dfu_util_writes_the_bytes_checked_not_the_file_as_it_is_later(lab):
    checked = lab.image.read_bytes()
    proc = held_update(lab)
    try:
        lab.image.write_bytes(build_image(version=(9, 9, 9)))  # a rebuild meanwhile
    finally:
        (lab.tree / "release").touch()
        out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    [argv] = lab.calls()
    assert lab.calls("files") == [{"mode": "600", "bytes": checked.hex()}]
    assert argv[-1] != str(lab.image) and not os.path.exists(argv[-1])


def test_the_bootloader_settles_before_it_is_judged(lab, capsys, monkeypatch):
    """Its interface folder and udev's group on its usbfs node come a moment after it shows
    up in sysfs (here: the access a plugdev member would have)."""
    states = lab.plan["3-1"]["states"]
    states["bootloader"].update(busnum="3", devnum="7")
    states["tessarin"].update(busnum="3", devnum="8")
    lab.save()
    usbfs = lab.dev / "bus" / "usb" / "003"
    usbfs.mkdir(parents=True)
    (usbfs / "007").touch(mode=0o600)
    device = lab.devices["3-1"]
    device.late = ("3-1:1.0/interface",)
    device.then = lambda: os.chmod(usbfs / "007", 0o660)
    real_access = os.access
    monkeypatch.setattr(os, "access", lambda path, mode: bool(os.stat(path).st_mode & 0o060)
                        if str(path).startswith(str(usbfs)) else real_access(path, mode))
    rc, out, err = run_here(capsys, "-d", "246802", "firmware", "update", lab.image, "--yes",
                            "--wait", "5")
    assert (rc, out) == (0, "246802 at usb:3-1: firmware %s -> %s\n" % (OLD, NEW)), err


SHIPPED_RULES = os.path.join(HOST, "udev", "70-tessarin.rules")
WITHOUT_ROOT = [
    # (the rules files in the package folder, "etc/NAME" in the local one; exit status)
    ({}, 1),
    ({"70-tessarin.rules": open(SHIPPED_RULES).read()}, 0),
    ({"70-tessarin.rules": "".join("# " + line for line in open(SHIPPED_RULES))}, 1),
    ({"50-st.rules": 'SUBSYSTEM=="usb", ATTRS{idVendor}=="0483", GROUP="plugdev"\n'}, 0),
    ({"50-st.rules": 'ATTRS{idVendor}=="0483", ATTRS{idProduct}=="3748", MODE="0666"\n'}, 1),
    ({"50-st.rules": 'ATTRS{idVendor} == "0483", ATTRS{idProduct} == "df11", TAG+="uaccess"\n'}, 0),
    ({"50-st.rules": 'SUBSYSTEM=="usb", ATTRS{idVendor}=="0483", \\\n'
                     '  ATTRS{idProduct}=="df11", GROUP="plugdev"\n'}, 0),
    ({"50-st.rules": 'ENV{ID_VENDOR_ID}=="0483", ENV{ID_MODEL_ID}=="df11", GROUP="plugdev"\n'}, 0),
    ({"50-st.rules": 'ATTRS{idVendor}=="0483", ATTRS{idProduct}=="DF11", GROUP="plugdev"\n'}, 1),
    ({"70-tessarin.rules": open(SHIPPED_RULES).read(), "etc/70-tessarin.rules": ""}, 1),
]


@pytest.mark.parametrize("rules,status", WITHOUT_ROOT,
                         ids=["none", "shipped", "commented out", "every ST device",
                              "other product", "spaces and uaccess", "continued line",
                              "udev's ids", "upper case never matches", "hidden by /etc"])
def test_without_root_the_update_needs_the_udev_rule(lab, capsys, monkeypatch, tmp_path,
                                                     rules, status):
    folders = [tmp_path / "etc-rules", tmp_path / "lib-rules"]
    for folder in folders:
        folder.mkdir()
    for name, text in rules.items():
        folder = folders[0] if name.startswith("etc/") else folders[1]
        (folder / os.path.basename(name)).write_text(text)
    monkeypatch.setenv("TESSARIN_UDEV_RULES", ":".join(str(f) for f in folders))
    monkeypatch.setattr(update_mod, "running_as_root", lambda: False)
    rc, out, err = run_here(capsys, "-d", "246802", "firmware", "update", lab.image, "--yes",
                            "--wait", "1")
    assert rc == status, err
    if status:
        assert err.endswith(": the update needs root or the udev rule for the chip's "
                            "bootloader (0483:df11): copy host/udev/70-tessarin.rules to "
                            "/etc/udev/rules.d (or sudo tessarin-install-extras /usr): nothing "
                            "sent\n")
        assert lab.devices["3-1"].received == [] and lab.calls() == []


def test_a_bootloader_with_other_memories_is_not_written(lab):
    """F401 and F411 name their flash as the F446 does; the other three names tell."""
    lab.plan["3-1"]["alternates"][1] = "@Option Bytes  /0x1FFFC000/01*016 e,01*016 e"
    lab.save()
    rc, out, err = update(lab.image, "--yes")
    assert (rc, out) == (1, "")
    assert "the bootloader at usb:3-1 names its memories [" in err
    assert "not the STM32F446's" in err and lab.calls() == []


def test_dfu_util_is_stopped_at_its_time_limit(lab):
    lab.mode("3-1", "hang")
    fake_dfu_util.become("3-1", "bootloader")
    with pytest.raises(DfuFailed, match=r"dfu-util failed at usb:3-1: no end after 0\.5 s"):
        DfuUtil().download("3-1", str(lab.image), lambda step, percent: None, limit=0.5)
    assert lab.dfu_util_ended()


def test_sigterm_stops_dfu_util_and_says_where_the_chip_is(lab):
    proc = held_update(lab)
    try:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    finally:
        (lab.tree / "release").touch()
    assert (proc.returncode, out) == (130, ""), err
    assert err.endswith("interrupted: the chip may be in its bootloader at usb:3-1; "
                        "`tessarinctl -d usb:3-1 firmware recover FILE`\n")
    assert lab.dfu_util_ended()


def test_all_gives_a_device_without_a_usb_location_its_row(lab, runtime):
    info = runtime / ("sim-%d.json" % os.getpid())
    info.write_text(json.dumps({"pid": os.getpid(), "serial": "555555",
                                "scpi": {"address": "127.0.0.1", "port": 9}}))
    info.chmod(0o600)
    try:
        rc, out, err = run("--all", "firmware", "update", lab.image, "--yes", "--wait", "1",
                           stdin=subprocess.DEVNULL)
    finally:
        info.unlink()
    assert rc == 1, err
    assert out.splitlines() == [
        "SERIAL  LOCATION  OLD    NEW      RESULT",
        "246802  usb:3-1   %s  %s  done" % (OLD, NEW),
        "555555  -         -      -        no USB location: needs the USB way in"]


def test_recover_waits_for_the_devices_node_after_sysfs_shows_it(lab):
    entry = lab.sysfs / "class" / "tty" / "ttyACM0"
    target = os.readlink(entry / "device")
    shutil.rmtree(entry)  # the bootloader has no ttyACM node; the firmware's comes later

    def node_later():
        while not lab.calls():
            time.sleep(0.05)
        time.sleep(0.5)
        entry.mkdir()
        os.symlink(target, entry / "device")

    later = threading.Thread(target=node_later, daemon=True)
    later.start()
    fake_dfu_util.become("3-1", "bootloader")
    rc, out, err = run("-d", "usb:3-1", "firmware", "recover", lab.image, "--yes", "--wait",
                       "5", stdin=subprocess.DEVNULL)
    later.join()
    assert (rc, out) == (0, "246802 at usb:3-1: firmware %s\n" % NEW), err


def test_recover_with_boot0_still_high_says_so(lab):
    lab.mode("3-1", "stay")
    fake_dfu_util.become("3-1", "bootloader")
    rc, out, err = recover(lab)
    assert (rc, out) == (3, "")
    assert "the chip is still in its bootloader at usb:3-1 (BOOT0 is still high? set it low, " \
           "then tessarinctl -d usb:3-1 firmware recover FILE writes it again)" in err


class Recorded:
    """A lock that notes its use in a list of events."""

    def __init__(self, events, key):
        self.events, self.key = events, key

    def acquire(self):
        self.events.append("lock " + self.key)

    def release(self):
        self.events.append("unlock " + self.key)


def test_the_location_lock_comes_first_and_recover_looks_under_it(lab):
    events = []

    class Looked(UsbLocations):
        def at(self, location):
            events.append("look")
            return Seen("nothing")

    record = image.check(lab.image.read_bytes(), usbid.VID, usbid.PID)
    updater = Updater(record, str(lab.image), locations=Looked(), progress=Progress(
        io.StringIO(), False))
    updater.location_lock = lambda location: Recorded(events, "usb:" + location)
    with pytest.raises(Exception, match="nothing at USB location 3-1"):
        updater.recover("3-1", Outcome("", "3-1"), lambda device: None)
    assert events == ["lock usb:3-1", "look", "unlock usb:3-1"]
    del events[:]

    class Asked:
        def __enter__(self):
            events.append("*IDN?")

        def __exit__(self, *exc):
            return False

    session = SimpleNamespace(lock=Recorded(events, "246802"), transaction=Asked,
                              serial="246802", identity="TESSARIN-246802,1.0.0",
                              address="/dev/ttyACM0", close=lambda: None)
    with pytest.raises(Exception, match="usb:3-1 shows nothing"):
        updater.update(session, Outcome("246802", "3-1"))
    assert events == ["lock usb:3-1", "lock 246802", "*IDN?", "look", "unlock 246802",
                      "unlock usb:3-1"]


def test_a_copy_gone_before_the_request_sends_nothing(lab, capsys, monkeypatch, tmp_path):
    """dfu-util reads a private copy in the runtime folder; one emptied meanwhile (a logout)
    is found before SYSTem:BOOTloader, not with the chip already in its bootloader."""
    monkeypatch.setattr(update_mod, "private_copy", lambda data: str(tmp_path / "gone.bin"))
    rc, out, err = run_here(capsys, "-d", "246802", "firmware", "update", lab.image, "--yes",
                            "--wait", "1")
    assert (rc, out) == (1, ""), err
    assert "the image's copy %s is gone" % (tmp_path / "gone.bin") in err
    assert lab.devices["3-1"].received == ["*IDN?"] and lab.calls() == [], \
        lab.devices["3-1"].received
