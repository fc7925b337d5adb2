"""Writing a firmware image through the chip's own DFU bootloader: `SYSTem:BOOTloader`, the
bootloader (0483:df11) awaited at the device's USB location, `dfu-util -p LOCATION` writing
only that chip, and the TESSARIN awaited back at the same location with the same serial
number and the image's version.

The steps that touch the outside are small classes a test replaces or feeds: `UsbLocations`
(what sysfs shows at a location), `DfuUtil` (the program) and `Progress` (what the user sees).
The location is sysfs's name of the USB port path (`1-1.4`; over USB/IP the vhci port the
import sits on, `3-1`), the same name dfu-util's -p takes."""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from typing import IO, Any, Callable, Dict, List, Optional, Sequence, TextIO, Tuple

from . import image
from .discovery import dev_root, is_tessarin, read_attr, sysfs_root
from .errors import DeviceError, LockTimeout, NoDeviceError, TessarinError
from .lock import DeviceLock
from .session import Session

#: Every STM32's system-memory bootloader enumerates with ST's DFU ID.
BOOTLOADER_ID = (0x0483, 0xDF11)
#: Alternate setting 0 of the STM32F446's bootloader: the internal flash dfu-util writes.
F446_FLASH_LAYOUT = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,03*128Kg"
#: All four alternate settings' names (F401 and F411 share alternate setting 0's).
F446_ALTERNATES = (F446_FLASH_LAYOUT, "@Option Bytes  /0x1FFFC000/01*016 e",
                   "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
                   "@Device Feature/0xFFFF0000/01*004 e")
#: The internal flash's sectors (bytes) and the datasheet's longest erase of each (s).
F446_SECTORS = ((16384, 0.5),) * 4 + ((65536, 1.1),) + ((131072, 2.0),) * 3
#: Word programming (s per 32-bit word, the datasheet's 16 us with room) and a generous
#: allowance per 2,048-byte block for the USB transfers (USB/IP included).
PROGRAM_S_PER_WORD = 100e-6
TRANSFER_S_PER_BLOCK = 0.05
#: dfu-util's bound: twice what the image needs by those figures, plus this much.
DFU_MARGIN_S = 30.0
#: How long after the bootloader shows up in sysfs its interface folder (the layout string)
#: and udev's group on its usbfs node may still be missing.
SETTLE_S = 3.0
#: After a dfu-util failure, how long a bootloader still at the location is given to reset
#: (the chip resets right after it answers the leave).
AFTER_FAILURE_S = 5.0
#: Where udev reads rules from ($TESSARIN_UDEV_RULES, folders separated by ':', for tests).
#: The first folders hide files of the same name in the later ones, as udev does.
UDEV_RULE_FOLDERS = ("/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
                     "/usr/lib/udev/rules.d", "/lib/udev/rules.d")
UDEV_RULE_FILE = "70-tessarin.rules"
#: How long the bootloader may take to appear, and the TESSARIN to come back (each); over
#: USB/IP the import has to be attached again in that time.
WAIT_S = 60.0
POLL_S = 0.2
INSTALL_DFU_UTIL = "dfu-util is not installed (sudo apt-get install dfu-util)"
PROGRESS_RE = re.compile(r"^(Erase|Download)\s*\[[= ]*\]\s*(\d+)%")
DFU_STATE_RE = re.compile(r"^DFU state\(\d+\) = dfuERROR, status\(\d+\) = ")
LISTED_RE = re.compile(r'^Found DFU: .*\bpath="([^"]*)", alt=(\d+), name="([^"]*)"')
USBIP_HINT = (" (over USB/IP: attach the import again, usbip attach, then tessarinctl "
              "-d usb:LOCATION firmware recover FILE at the location it gets)")


class UpdateRefused(TessarinError):
    """The update cannot go on or did not take: the device, the bootloader or dfu-util refused,
    or the device came back with another version (exit 1)."""


class NotBack(TessarinError):
    """The device did not come back as itself; the message says where it is (exit 3)."""


class DfuFailed(UpdateRefused):
    """dfu-util ended with an error; `reason` holds its words. What it wrote is judged by
    what is at the location afterwards."""

    def __init__(self, location: str, reason: str) -> None:
        super().__init__("dfu-util failed at usb:%s: %s" % (location, reason))
        self.reason = reason


class Interrupted(KeyboardInterrupt):
    """Ctrl-C or SIGTERM once the chip may have left its firmware; the message says where it
    may be (exit 130)."""


@dataclass(frozen=True)
class Seen:
    """What is at a USB location: "tessarin", "bootloader", "other" or "nothing"."""

    kind: str
    serial: str = ""
    ids: Tuple[int, int] = (0, 0)
    layout: Optional[str] = None  # the bootloader's alternate setting 0 name
    node: Optional[str] = None  # its usbfs node, /dev/bus/usb/BBB/DDD

    def ready(self) -> bool:
        """Whether a bootloader's layout string is readable and its usbfs node usable (both
        come a little after the device itself)."""
        return self.layout is not None and (self.node is None or accessible(self.node))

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

    def settled(self, location: str, seen: Seen, seconds: float = SETTLE_S) -> Seen:
        """A bootloader seen at the location, once its layout and node are ready, or as it is
        after `seconds`."""
        deadline = time.monotonic() + seconds
        while seen.kind == "bootloader" and not seen.ready() and time.monotonic() < deadline:
            time.sleep(POLL_S)
            seen = self.at(location)
        return seen


def accessible(node: str) -> bool:
    return os.path.exists(node) and os.access(node, os.R_OK | os.W_OK)


def running_as_root() -> bool:
    return os.geteuid() == 0


def udev_rule_folders() -> List[str]:
    folders = os.environ.get("TESSARIN_UDEV_RULES")
    return folders.split(":") if folders else list(UDEV_RULE_FOLDERS)


#: A rule matching ST's vendor ID, and one matching the bootloader's product ID (or none: a
#: rule for every ST device counts). udev compares values as written, so no case folding.
RULE_VENDOR_RE = re.compile(r'(ATTRS?|SYSFS)\{idVendor\}\s*==\s*"0483"|ENV\{ID_VENDOR_ID\}\s*==\s*"0483"')
RULE_PRODUCT_RE = re.compile(r'(ATTRS?|SYSFS)\{idProduct\}\s*==|ENV\{ID_MODEL_ID\}\s*==')
RULE_DF11_RE = re.compile(r'(ATTRS?|SYSFS)\{idProduct\}\s*==\s*"df11"|ENV\{ID_MODEL_ID\}\s*==\s*"df11"')


def rule_files(folders: Sequence[str]) -> List[str]:
    """The rules files udev reads from the folders: a file name found in an earlier folder
    hides the same name in the later ones."""
    seen: Dict[str, str] = {}
    for folder in folders:
        for path in sorted(glob.glob(os.path.join(folder, "*.rules"))):
            seen.setdefault(os.path.basename(path), path)
    return [seen[name] for name in sorted(seen)]


def bootloader_rule_installed(folders: Sequence[str]) -> bool:
    """Whether a rules file in the folders matches the chip's bootloader (0483:df11)."""
    for path in rule_files(folders):
        try:
            with open(path, errors="replace") as fh:
                text = fh.read().replace("\\\n", " ")  # continued lines are one rule
        except OSError:
            continue
        for rule in text.splitlines():
            if rule.lstrip().startswith("#") or not RULE_VENDOR_RE.search(rule):
                continue
            if RULE_DF11_RE.search(rule) or not RULE_PRODUCT_RE.search(rule):
                return True
    return False


def check_permission() -> None:
    """Refuses, before anything is sent, an update that could not open the bootloader's
    usbfs node: not root and no udev rule for it."""
    if not running_as_root() and not bootloader_rule_installed(udev_rule_folders()):
        raise UpdateRefused(
            "the update needs root or the udev rule for the chip's bootloader (0483:df11): "
            "copy host/udev/%s to /etc/udev/rules.d (or sudo tessarin-install-extras /usr): "
            "nothing sent" % UDEV_RULE_FILE)


def time_limit(size: int) -> float:
    """How long dfu-util may take for an image of `size` bytes: the erase of each sector it
    touches, its words' programming and its blocks' transfers by the figures above, twice,
    plus DFU_MARGIN_S."""
    erase, start = 0.0, 0
    for length, seconds in F446_SECTORS:
        if start < size:
            erase += seconds
        start += length
    need = erase + size / 4 * PROGRAM_S_PER_WORD + -(-size // 2048) * TRANSFER_S_PER_BLOCK
    return 2 * need + DFU_MARGIN_S


def private_copy(data: bytes) -> str:
    """The checked image's bytes in a file of this user's alone (0600, the runtime folder),
    which dfu-util reads: the file given may change meanwhile. The caller removes it."""
    from .runtime import runtime_dir
    fd, path = tempfile.mkstemp(prefix="image-", suffix=".bin", dir=runtime_dir())
    with os.fdopen(fd, "wb") as fh:
        fh.write(data)
    return path


class DfuUtil:
    """dfu-util (Debian's, 0.11), found on PATH."""

    def __init__(self) -> None:
        self.program = shutil.which("dfu-util")

    def check(self) -> None:
        if self.program is None:
            raise UpdateRefused(INSTALL_DFU_UTIL)

    def run(self, args: List[str], limit: float,
            progress: Callable[[str, int], None]) -> Tuple[Optional[int], List[str]]:
        """dfu-util's exit status (None: killed at the time limit) and output lines. It is
        killed and waited for on any way out (Ctrl-C, SIGTERM raised as KeyboardInterrupt)."""
        self.check()
        assert self.program is not None
        proc = subprocess.Popen([self.program] + args, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        late = threading.Event()

        def stop() -> None:
            late.set()
            proc.kill()

        timer = threading.Timer(limit, stop)
        timer.daemon = True
        timer.start()
        try:
            assert proc.stdout is not None
            lines = parse_output(proc.stdout, progress)
            status = proc.wait()
        finally:
            timer.cancel()
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            if proc.stdout is not None:
                proc.stdout.close()
        return (None if late.is_set() else status), lines

    def download(self, location: str, file: str, progress: Callable[[str, int], None],
                 limit: Optional[float] = None) -> None:
        """Writes `file` at the start of the internal flash of the chip at `location` and
        leaves the bootloader; DfuFailed with dfu-util's last error line when it fails."""
        if limit is None:
            try:
                limit = time_limit(os.path.getsize(file))
            except OSError as exc:  # the runtime folder emptied meanwhile (a logout)
                raise DfuFailed(location, "the image's copy %s is gone (%s)" % (
                    file, exc.strerror)) from exc
        status, lines = self.run(
            ["-p", location, "-a", "0", "-s", "0x08000000:leave", "-D", file], limit, progress)
        if any("LIBUSB_ERROR_ACCESS" in line for line in lines):
            raise UpdateRefused(needs_udev_rule(location))
        if status is None:
            raise DfuFailed(location, "no end after %g s (the bound for this image): "
                                      "stopped" % limit)
        if status != 0:
            raise DfuFailed(location, last_error(lines) or "exit status %d" % status)

    def alternates(self, location: str, limit: float = DFU_MARGIN_S) -> List[str]:
        """The names of the alternate settings dfu-util -l lists for the device at
        `location`, by number; UpdateRefused with its reason when it lists none."""
        status, lines = self.run(["-l", "-p", location], limit, lambda step, percent: None)
        names: Dict[int, str] = {}
        for line in lines:
            m = LISTED_RE.match(line)
            if m and m.group(1) == location:
                names[int(m.group(2))] = m.group(3)
        if any("LIBUSB_ERROR_ACCESS" in line for line in lines):
            raise UpdateRefused(needs_udev_rule(location))
        if not names or status != 0:
            raise UpdateRefused("dfu-util -l cannot list the bootloader at usb:%s: %s: nothing "
                                "written" % (location, last_error(lines) or (
                                    "no end after %g s" % limit if status is None else
                                    "exit status %d" % status if status else
                                    "no alternate settings listed")))
        return [names.get(n, "") for n in range(max(names) + 1)]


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
    """dfu-util's last error line (its warnings and notes left out), without its prefix, and
    the device's DFU error state line when it printed one (that has no prefix)."""
    errors = [line[len("dfu-util: "):] for line in lines if line.startswith("dfu-util: ")
              and not line.startswith("dfu-util: Warning")
              and "DFU suffix" not in line]
    states = [line for line in lines if DFU_STATE_RE.match(line)]
    if states:
        return "%s (%s)" % (errors[-1], states[-1]) if errors else states[-1]
    return errors[-1] if errors else None


def needs_udev_rule(location: str) -> str:
    return ("no permission to open the bootloader's USB node at usb:%s: install the udev rule "
            "(host/udev/70-tessarin.rules in /etc/udev/rules.d gives plugdev 0483:df11 too) or run "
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
        lock from the identity read to the version read after. The location's lock comes
        first, as in recover."""
        location = outcome.location
        spot = self.location_lock(location)
        spot.acquire()
        try:
            session.lock.acquire()
            try:
                self._update(session, outcome, location)
            finally:
                session.lock.release()
        finally:
            spot.release()
            session.close()

    def _update(self, session: Session, outcome: Outcome, location: str) -> None:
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
        if not os.path.exists(self.file):
            raise UpdateRefused("the image's copy %s is gone (the runtime folder was emptied): "
                                "nothing sent" % self.file)
        self.progress.step(who, "firmware %s at usb:%s; asking for the bootloader" % (
            outcome.old, location))
        try:
            session.request_bootloader()
            seen = self.locations.wait_for(location, lambda s: s.kind == "bootloader",
                                           self.wait)
            if seen.kind == "tessarin" and seen.serial == outcome.serial:
                raise UpdateRefused("device %s still runs its firmware at usb:%s %g s after "
                                    "SYSTem:BOOTloader: nothing written" % (
                                        who, location, self.wait))
            if seen.kind != "bootloader":
                raise NotBack("device %s did not come up as the bootloader at usb:%s within "
                              "%g s: %s is there%s" % (who, location, self.wait,
                                                       seen.describe(), USBIP_HINT))
            ours: Callable[[Seen], bool] = \
                lambda s: s.kind == "tessarin" and s.serial == outcome.serial
            if self.write(who, location, self.locations.settled(location, seen), ours):
                self.progress.step(who, "written; waiting for the firmware at usb:%s" %
                                   location)
                seen = self.locations.wait_for(location, ours, self.wait)
                if not ours(seen):
                    raise NotBack(self.not_back("device " + who, location, seen))
        except KeyboardInterrupt as exc:
            raise self.interrupted(location) from exc
        outcome.new = self.version_back(session, location)

    def interrupted(self, location: str) -> Interrupted:
        return Interrupted("interrupted: the chip may be in its bootloader at usb:%s; "
                           "`tessarinctl -d usb:%s firmware recover FILE`" % (location, location))

    def write(self, who: str, location: str, seen: Seen, back: Callable[[Seen], bool]) -> bool:
        """The bootloader at the location checked, then written by dfu-util. True when
        dfu-util ended well; False when it reported an error but the device `back` wants is
        there (said to the user); a dfu-util failure otherwise raises by what is there."""
        if seen.layout != F446_FLASH_LAYOUT:
            raise UpdateRefused(
                "the bootloader at usb:%s names its flash %r, not the STM32F446's %r: nothing "
                "written (a power cycle starts the firmware again)" % (
                    location, seen.layout, F446_FLASH_LAYOUT))
        if seen.node and os.path.exists(seen.node) and not os.access(seen.node, os.R_OK | os.W_OK):
            raise UpdateRefused(needs_udev_rule(location))
        names = self.dfu.alternates(location)
        if tuple(names) != F446_ALTERNATES:
            raise UpdateRefused(
                "the bootloader at usb:%s names its memories %s, not the STM32F446's %s: "
                "nothing written (a power cycle starts the firmware again)" % (
                    location, names, list(F446_ALTERNATES)))
        try:
            self.dfu.download(location, self.file,
                              lambda step, percent: self.progress.percent(who, step, percent))
        except DfuFailed as failed:
            self.after_failure(who, location, failed, back)
            return False
        return True

    def after_failure(self, who: str, location: str, failed: DfuFailed,
                      back: Callable[[Seen], bool]) -> None:
        """What a dfu-util failure left, judged by what comes to the location: the device back
        (dfu-util 0.11 can fail on the leave's last status though all was written), the
        bootloader still there after AFTER_FAILURE_S, or nothing within the wait."""
        start = time.monotonic()
        seen = self.locations.wait_for(location, lambda s: back(s) or (
            s.kind == "bootloader" and time.monotonic() - start >= AFTER_FAILURE_S), self.wait)
        if back(seen):
            self.progress.step(who, "dfu-util reported an error at the end (%s), but the "
                                    "device is back at usb:%s" % (failed.reason, location))
            return
        if seen.kind == "bootloader":
            raise UpdateRefused("%s; the chip waits in its bootloader: tessarinctl -d usb:%s "
                                "firmware recover FILE writes it" % (failed, location))
        if seen.kind == "nothing":
            raise NotBack("%s, and nothing is at usb:%s %g s after: the device is gone%s" % (
                failed, location, self.wait, USBIP_HINT))
        raise NotBack("%s, and usb:%s shows %s" % (failed, location, seen.describe()))

    def not_back(self, who: str, location: str, seen: Seen, boot0: bool = False) -> str:
        if seen.kind == "bootloader":
            where = ("the chip is still in its bootloader at usb:%s (%stessarinctl -d usb:%s "
                     "firmware recover FILE writes it again)" % (
                         location, "BOOT0 is still high? set it low, then " if boot0 else "",
                         location))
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
        there and reads its serial number and version. Looks only under the location's
        lock."""
        spot = self.location_lock(location)
        spot.acquire()
        try:
            seen = self.locations.at(location)
            if seen.kind == "nothing":
                raise NoDeviceError("nothing at USB location %s" % location)
            if seen.kind == "tessarin":
                raise UpdateRefused("usb:%s is TESSARIN %s running its firmware, not the "
                                    "bootloader: firmware update writes it" % (
                                        location, seen.serial))
            if seen.kind != "bootloader":
                raise UpdateRefused("usb:%s is %s, not the chip's bootloader (%04x:%04x)" % (
                    location, seen.describe(), *BOOTLOADER_ID))
            who = "usb:" + location
            tessarin: Callable[[Seen], bool] = lambda s: s.kind == "tessarin"
            try:
                if self.write(who, location, self.locations.settled(location, seen), tessarin):
                    self.progress.step(who, "written; waiting for the firmware")
                    seen = self.locations.wait_for(location, tessarin, self.wait)
                    if seen.kind != "tessarin":
                        raise NotBack(self.not_back("the device at usb:" + location, location,
                                                    seen, boot0=True))
                seen = self.locations.at(location)
                outcome.serial = seen.serial
                session = self.session_at(location, open_session)
            except KeyboardInterrupt as exc:
                raise self.interrupted(location) from exc
            session.lock.acquire()
            try:
                outcome.new = self.version_back(session, location)
            finally:
                session.lock.release()
                session.close()
        finally:
            spot.release()

    def session_at(self, location: str, open_session: Callable[[str], Session]) -> Session:
        """A session with the TESSARIN at the location, tried until the wait ends: sysfs
        shows the device a moment before its usbtmc or ttyACM node is there."""
        deadline = time.monotonic() + self.wait
        while True:
            try:
                return open_session("usb:" + location)
            except TessarinError:
                if time.monotonic() >= deadline:
                    raise
            time.sleep(POLL_S)
