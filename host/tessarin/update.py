"""Writing a firmware image through the chip's own DFU bootloader: `SYSTem:BOOTloader`, the
bootloader (0483:df11) awaited at the device's USB location, `dfu-util -p LOCATION` writing
only that chip, and the TESSARIN awaited back at the same location with the same serial
number and the image's version.

The steps that touch the outside are small classes a test replaces or feeds: `UsbLocations`
(what sysfs shows at a location), `DfuUtil` (the program) and `Progress` (what the user sees).
The location is sysfs's name of the USB port path (`1-1.4`; over USB/IP the vhci port the
import sits on, `3-1`), the same name dfu-util's -p takes."""
import os
import re
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass
from typing import IO, Any, Callable, Dict, List, Optional, TextIO, Tuple

from . import image
from .discovery import dev_root, is_tessarin, read_attr, sysfs_root
from .errors import DeviceError, LockTimeout, NoDeviceError, TessarinError
from .lock import DeviceLock
from .session import Session

#: Every STM32's system-memory bootloader enumerates with ST's DFU ID.
BOOTLOADER_ID = (0x0483, 0xDF11)
#: Alternate setting 0 of the STM32F446's bootloader: the internal flash dfu-util writes.
F446_FLASH_LAYOUT = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,03*128Kg"
#: How long the bootloader may take to appear, and the TESSARIN to come back (each); over
#: USB/IP the import has to be attached again in that time.
WAIT_S = 60.0
POLL_S = 0.2
INSTALL_DFU_UTIL = "dfu-util is not installed (sudo apt-get install dfu-util)"
PROGRESS_RE = re.compile(r"^(Erase|Download)\s*\[[= ]*\]\s*(\d+)%")
USBIP_HINT = (" (over USB/IP: attach the import again, usbip attach, then tessarinctl "
              "-d usb:LOCATION firmware recover FILE at the location it gets)")


class UpdateRefused(TessarinError):
    """The update cannot go on or did not take: the device, the bootloader or dfu-util refused,
    or the device came back with another version (exit 1)."""


class NotBack(TessarinError):
    """The device did not come back as itself; the message says where it is (exit 3)."""


@dataclass(frozen=True)
class Seen:
    """What is at a USB location: "tessarin", "bootloader", "other" or "nothing"."""

    kind: str
    serial: str = ""
    ids: Tuple[int, int] = (0, 0)
    layout: Optional[str] = None  # the bootloader's alternate setting 0 name
    node: Optional[str] = None  # its usbfs node, /dev/bus/usb/BBB/DDD

    def describe(self) -> str:
        if self.kind == "tessarin":
            return "TESSARIN %s" % self.serial
        if self.kind == "bootloader":
            return "the chip's bootloader (%04x:%04x)" % self.ids
        if self.kind == "other":
            return "another USB device (%04x:%04x)" % self.ids
        return "nothing"


class UsbLocations:
    """What sysfs shows at a USB location (/sys/bus/usb/devices/<location>)."""

    def __init__(self, sysfs: Optional[str] = None, dev: Optional[str] = None) -> None:
        self.sysfs = sysfs or sysfs_root()
        self.dev = dev or dev_root()

    def at(self, location: str) -> Seen:
        folder = os.path.join(self.sysfs, "bus", "usb", "devices", location)
        try:
            ids = (int(read_attr(os.path.join(folder, "idVendor")) or "", 16),
                   int(read_attr(os.path.join(folder, "idProduct")) or "", 16))
        except ValueError:
            return Seen("nothing")
        if is_tessarin(folder):
            return Seen("tessarin", read_attr(os.path.join(folder, "serial")) or "", ids)
        if ids != BOOTLOADER_ID:
            return Seen("other", ids=ids)
        node = None
        try:
            node = os.path.join(self.dev, "bus", "usb", "%03d" % int(
                read_attr(os.path.join(folder, "busnum")) or ""), "%03d" % int(
                read_attr(os.path.join(folder, "devnum")) or ""))
        except ValueError:
            pass
        return Seen("bootloader", read_attr(os.path.join(folder, "serial")) or "", ids,
                    read_attr(os.path.join(folder, location + ":1.0", "interface")), node)

    def wait_for(self, location: str, wanted: Callable[[Seen], bool], seconds: float) -> Seen:
        """What is at the location once `wanted` holds, or what is there after `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            seen = self.at(location)
            if wanted(seen) or time.monotonic() >= deadline:
                return seen
            time.sleep(POLL_S)


class DfuUtil:
    """dfu-util (Debian's, 0.11), found on PATH."""

    def __init__(self) -> None:
        self.program = shutil.which("dfu-util")

    def check(self) -> None:
        if self.program is None:
            raise UpdateRefused(INSTALL_DFU_UTIL)

    def download(self, location: str, file: str,
                 progress: Callable[[str, int], None]) -> None:
        """Writes `file` at the start of the internal flash of the chip at `location` and
        leaves the bootloader; UpdateRefused with dfu-util's last error line when it fails."""
        self.check()
        assert self.program is not None
        proc = subprocess.Popen(
            [self.program, "-p", location, "-a", "0", "-s", "0x08000000:leave", "-D", file],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        assert proc.stdout is not None
        lines = parse_output(proc.stdout, progress)
        status = proc.wait()
        if any("LIBUSB_ERROR_ACCESS" in line for line in lines):
            raise UpdateRefused(needs_udev_rule(location))
        if status != 0:
            raise UpdateRefused("dfu-util failed at usb:%s: %s" % (
                location, last_error(lines) or "exit status %d" % status))


def parse_output(stream: IO[bytes], progress: Callable[[str, int], None]) -> List[str]:
    """dfu-util's output lines; its progress bars ("Erase   [====   ]  40%", redrawn after a
    carriage return) go to `progress` as (step, percent) when the percentage changes."""
    lines: List[str] = []
    piece = b""
    last: Tuple[str, int] = ("", -1)
    while True:
        byte = stream.read(1)
        if byte not in (b"\r", b"\n", b""):
            piece += byte
            continue
        text = piece.decode(errors="replace").strip()
        piece = b""
        m = PROGRESS_RE.match(text.replace("\t", " "))
        if m and (m.group(1), int(m.group(2))) != last:
            last = (m.group(1), int(m.group(2)))
            progress(m.group(1).lower(), last[1])
        elif text and not m:
            lines.append(text)
        if byte == b"":
            return lines


def last_error(lines: List[str]) -> Optional[str]:
    """dfu-util's last error line (its warnings and notes left out), without its prefix."""
    errors = [line[len("dfu-util: "):] for line in lines if line.startswith("dfu-util: ")
              and not line.startswith("dfu-util: Warning")
              and "DFU suffix" not in line]
    return errors[-1] if errors else None


def needs_udev_rule(location: str) -> str:
    return ("no permission to open the bootloader's USB node at usb:%s: install the udev rule "
            "(70-tessarin.rules gives plugdev 0483:df11 too; tessarin-install-extras) or run "
            "as root; the chip waits in its bootloader: tessarinctl -d usb:%s firmware recover "
            "FILE writes it" % (location, location))


class Progress:
    """What the user sees: a line per device and step, or on a terminal a bar redrawn."""

    WIDTH = 30

    def __init__(self, stream: TextIO = sys.stderr, terminal: Optional[bool] = None) -> None:
        self.stream = stream
        self.terminal = stream.isatty() if terminal is None else terminal
        self._open_bar = False

    def step(self, who: str, text: str) -> None:
        self._end_bar()
        print("%s: %s" % (who, text), file=self.stream, flush=True)

    def percent(self, who: str, step: str, percent: int) -> None:
        if not self.terminal:
            if percent == 100:
                self.step(who, "%s 100%%" % step)
            return
        done = self.WIDTH * percent // 100
        self.stream.write("\r%s: %-8s [%s%s] %3d%%" % (
            who, step, "#" * done, "." * (self.WIDTH - done), percent))
        self.stream.flush()
        self._open_bar = percent < 100
        if percent == 100:
            self.stream.write("\n")

    def _end_bar(self) -> None:
        if self._open_bar:
            self.stream.write("\n")
            self._open_bar = False


@dataclass
class Outcome:
    """One device's update: the row of the --all table."""

    serial: str
    location: str
    old: str = ""
    new: str = ""
    result: str = "done"
    status: int = 0

    def as_dict(self) -> Dict[str, Any]:
        return {"serial": self.serial, "location": self.location, "old_version": self.old,
                "new_version": self.new, "result": self.result, "status": self.status}


def version_of(identity: str) -> str:
    """The firmware version in an *IDN? reply without its quotes."""
    return identity.partition(",")[2]


def status_of(exc: TessarinError) -> Tuple[int, str]:
    """The exit status and the table's word for what stopped one device."""
    if isinstance(exc, (UpdateRefused, DeviceError)):
        return 1, "refused"
    if isinstance(exc, NotBack):
        return 3, "not back"
    if isinstance(exc, LockTimeout):
        return 3, "locked"
    return 3, "failed"


class Updater:
    """Writes one checked image to devices, one at a time."""

    def __init__(self, record: image.Image, file: str, *, locations: Optional[UsbLocations] = None,
                 dfu: Optional[DfuUtil] = None, progress: Optional[Progress] = None,
                 wait: float = WAIT_S, wait_lock: float = 30.0) -> None:
        self.record = record
        self.file = file
        self.locations = locations or UsbLocations()
        self.dfu = dfu or DfuUtil()
        self.progress = progress or Progress()
        self.wait = wait
        self.wait_lock = wait_lock

    def location_lock(self, location: str) -> DeviceLock:
        """A lock of the location itself, so that an update and a recover of one chip never
        run together (the bootloader has no serial number of the device's to lock by)."""
        return DeviceLock("usb:" + location, self.wait_lock)

    def update(self, session: Session, outcome: Outcome) -> None:
        """The update of the device a session names, filling `outcome`; under the device's
        lock from the identity read to the version read after."""
        location = outcome.location
        session.lock.acquire()
        spot = self.location_lock(location)
        try:
            spot.acquire()
            with session.transaction():
                pass  # *IDN?: the serial number and the version before
            outcome.serial = session.serial or outcome.serial
            outcome.old = version_of(session.identity or "")
            who = outcome.serial
            seen = self.locations.at(location)
            if seen.kind != "tessarin" or seen.serial != outcome.serial:
                raise UpdateRefused("usb:%s shows %s, not the device %s reached at %s: "
                                    "nothing sent" % (location, seen.describe(), who,
                                                      session.address))
            self.progress.step(who, "firmware %s at usb:%s; asking for the bootloader" % (
                outcome.old, location))
            session.request_bootloader()
            seen = self.locations.wait_for(location, lambda s: s.kind == "bootloader",
                                           self.wait)
            if seen.kind == "tessarin" and seen.serial == outcome.serial:
                raise UpdateRefused("device %s still runs its firmware at usb:%s %g s after "
                                    "SYSTem:BOOTloader: nothing written" % (
                                        who, location, self.wait))
            if seen.kind != "bootloader":
                raise NotBack("device %s did not come up as the bootloader at usb:%s within "
                              "%g s: %s is there%s" % (who, location, self.wait, seen.describe(),
                                                       USBIP_HINT))
            self.write(who, location, seen)
            self.progress.step(who, "written; waiting for the firmware at usb:%s" % location)
            seen = self.locations.wait_for(
                location, lambda s: s.kind == "tessarin" and s.serial == outcome.serial,
                self.wait)
            if seen.kind != "tessarin" or seen.serial != outcome.serial:
                raise NotBack(self.not_back("device " + who, location, seen))
            outcome.new = self.version_back(session, location)
        finally:
            spot.release()
            session.lock.release()
            session.close()

    def write(self, who: str, location: str, seen: Seen) -> None:
        """The bootloader at the location checked, then written by dfu-util."""
        if seen.layout != F446_FLASH_LAYOUT:
            raise UpdateRefused(
                "the bootloader at usb:%s names its flash %r, not the STM32F446's %r: nothing "
                "written (a power cycle starts the firmware again)" % (
                    location, seen.layout, F446_FLASH_LAYOUT))
        if seen.node and os.path.exists(seen.node) and not os.access(seen.node, os.R_OK | os.W_OK):
            raise UpdateRefused(needs_udev_rule(location))
        self.dfu.download(location, self.file,
                          lambda step, percent: self.progress.percent(who, step, percent))

    def not_back(self, who: str, location: str, seen: Seen) -> str:
        if seen.kind == "bootloader":
            where = ("the chip is still in its bootloader at usb:%s (tessarinctl -d usb:%s "
                     "firmware recover FILE writes it again)" % (location, location))
        elif seen.kind == "nothing":
            where = "nothing is at usb:%s: the device is gone%s" % (location, USBIP_HINT)
        else:
            where = "usb:%s shows %s" % (location, seen.describe())
        return "%s did not come back within %g s: %s" % (who, self.wait, where)

    def version_back(self, session: Session, location: str) -> str:
        """The version the device reports when it answers again (a kernel node may take a
        moment after sysfs shows the device); UpdateRefused when it is not the image's."""
        session.close()
        session.reconnect(time.monotonic() + self.wait)
        new = version_of(session.identity or "")
        session.close()
        if new != self.record.version_text:
            raise UpdateRefused("device %s is back at usb:%s with firmware %s, not the image's "
                                "%s" % (session.serial, location, new, self.record.version_text))
        return new

    def recover(self, location: str, outcome: Outcome,
                open_session: Callable[[str], Session]) -> None:
        """Writes the chip whose bootloader is at the location, then waits for the TESSARIN
        there and reads its serial number and version."""
        seen = self.locations.at(location)
        if seen.kind == "nothing":
            raise NoDeviceError("nothing at USB location %s" % location)
        if seen.kind == "tessarin":
            raise UpdateRefused("usb:%s is TESSARIN %s running its firmware, not the bootloader: "
                                "firmware update writes it" % (location, seen.serial))
        if seen.kind != "bootloader":
            raise UpdateRefused("usb:%s is %s, not the chip's bootloader (%04x:%04x)" % (
                location, seen.describe(), *BOOTLOADER_ID))
        who = "usb:" + location
        spot = self.location_lock(location)
        spot.acquire()
        try:
            self.write(who, location, seen)
            self.progress.step(who, "written; waiting for the firmware")
            seen = self.locations.wait_for(location, lambda s: s.kind == "tessarin", self.wait)
            if seen.kind != "tessarin":
                raise NotBack(self.not_back("the device at usb:" + location, location, seen))
            outcome.serial = seen.serial
            session = open_session("usb:" + location)
            session.lock.acquire()
            try:
                outcome.new = self.version_back(session, location)
            finally:
                session.lock.release()
                session.close()
        finally:
            spot.release()
