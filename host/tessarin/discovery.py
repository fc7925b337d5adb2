"""Finding devices: kernel usbtmc nodes and cdc_acm ports through sysfs, simulators through the
info files they leave in the user's runtime folder, and what a device argument names."""
import glob
import os
import pwd
import re
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

from . import addresses, infofiles, usbid
from .errors import NoDeviceError, SeveralDevicesError
from .runtime import runtime_dir

SERIAL_RE = re.compile(r"^\d{6}$")
HOST_PORT_RE = re.compile(r"^(\[[0-9a-fA-F:]+\]|[A-Za-z0-9.\-]+):(\d+)$")
VISA_RE = re.compile(r"^(USB|ASRL|TCPIP|GPIB|VXI)\S*::\S+$", re.I)
USBTMC_PATH_RE = re.compile(r"^/dev/usbtmc\d+$")
USB_PATH_RE = re.compile(r"^\d+-\d+(\.\d+)*$")
USB_PREFIX = "usb:"

#: The order in which the ways of one device are tried: the most direct first.
WAY_ORDER = ("usbtmc", "socket", "serial", "visa")


class UsageError(ValueError):
    """A device argument that names nothing this tool knows how to reach."""


@dataclass
class Way:
    """One way in to a device: how ("usbtmc", "serial", "socket", "visa") and where."""

    way: str
    address: str


@dataclass
class Found:
    """One device found by discovery, with every way it is reached."""

    serial: str
    source: str  # "sysfs:<usb device path>" or "sim:<pid>"
    ways: List[Way] = field(default_factory=list)
    usb_path: Optional[str] = None  # the USB location (1-1.4) of a kernel device
    owner: Optional[str] = None  # the user whose simulator it is (its info file's owner)

    def best(self) -> Way:
        return sorted(self.ways, key=lambda w: WAY_ORDER.index(w.way))[0]

    def describe(self) -> str:
        return "%s (%s)" % (self.serial, ", ".join("%s %s" % (w.way, w.address) for w in self.ways))


def read_attr(path: str) -> Optional[str]:
    try:
        with open(path) as fh:
            return fh.read().strip()
    except OSError:
        return None


def _usb_device_dir(node: str) -> Optional[str]:
    """The USB device folder above an interface's class node (…/usbmisc/usbtmc0, …/tty/ttyACM0)."""
    path = os.path.realpath(os.path.join(node, "device"))
    for candidate in (path, os.path.dirname(path)):
        if os.path.exists(os.path.join(candidate, "idVendor")):
            return candidate
    return None


def is_tessarin(usbdev: str) -> bool:
    """Whether the USB device folder in sysfs is a TESSARIN (its IDs and strings)."""
    try:
        vid = int(read_attr(os.path.join(usbdev, "idVendor")) or "", 16)
        pid = int(read_attr(os.path.join(usbdev, "idProduct")) or "", 16)
    except ValueError:
        return False
    return (vid, pid) == (usbid.VID, usbid.PID) \
        and read_attr(os.path.join(usbdev, "manufacturer")) == usbid.MANUFACTURER \
        and read_attr(os.path.join(usbdev, "product")) == usbid.PRODUCT


def sysfs_root() -> str:
    """Where sysfs is: $TESSARIN_SYSFS (a tree a test builds), else /sys."""
    return os.environ.get("TESSARIN_SYSFS", "/sys")


def dev_root() -> str:
    """Where the device nodes are: $TESSARIN_DEV (for tests), else /dev."""
    return os.environ.get("TESSARIN_DEV", "/dev")


def sysfs_devices(sysfs: Optional[str] = None, dev: Optional[str] = None) -> List[Found]:
    """Kernel nodes of TESSARIN devices. `sysfs` and `dev` (for tests) default to
    $TESSARIN_SYSFS or /sys, and $TESSARIN_DEV or /dev."""
    sysfs = sysfs or sysfs_root()
    dev = dev or dev_root()
    by_usbdev: Dict[str, Found] = {}
    patterns = (("usbtmc", "class/usbmisc/usbtmc*"), ("serial", "class/tty/ttyACM*"))
    for way, pattern in patterns:
        for node in sorted(glob.glob(os.path.join(sysfs, pattern))):
            usbdev = _usb_device_dir(node)
            if usbdev is None or not is_tessarin(usbdev):
                continue
            serial = read_attr(os.path.join(usbdev, "serial")) or ""
            found = by_usbdev.setdefault(usbdev, Found(
                serial, "sysfs:" + os.path.basename(usbdev), usb_path=os.path.basename(usbdev)))
            found.ways.append(Way(way, os.path.join(dev, os.path.basename(node))))
    return list(by_usbdev.values())


def file_owner(path: str) -> Optional[str]:
    """The login name of a file's owner (its uid when the name is unknown)."""
    try:
        uid = os.stat(path).st_uid
    except OSError:
        return None
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def by_usb_path(path: str) -> Tuple[Way, Found]:
    """The kernel device at a USB location (`1-1.4`, as sysfs and hub tools name it)."""
    if not USB_PATH_RE.match(path):
        raise UsageError("not a USB location path (bus-port[.port...], e.g. 1-1.4): %r" % path)
    for found in sysfs_devices():
        if found.usb_path == path:
            return found.best(), found
    raise NoDeviceError("no TESSARIN at USB location %s" % path)


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def simulators(folder: Optional[str] = None) -> List[Found]:
    """Running simulators, from their info files (sim-<pid>.json); files of ended processes
    are ignored, and so are files that are not a simulator's (with a note, infofiles)."""
    found = []
    for path in sorted(glob.glob(os.path.join(folder or runtime_dir(), "sim-*.json"))):
        info = infofiles.read(path)
        if info is None:
            continue
        pid = info["pid"]
        if not _alive(pid):
            continue
        sim = Found(str(info.get("serial", "")), "sim:%d" % pid, owner=file_owner(path))
        scpi = info.get("scpi")
        if isinstance(scpi, dict) and scpi.get("port"):
            address = scpi.get("address", "127.0.0.1")
            if ":" in address:
                address = "[%s]" % address
            sim.ways.append(Way("socket", "%s:%d" % (address, int(scpi["port"]))))
        if info.get("pty"):
            sim.ways.append(Way("serial", str(info["pty"])))
        if sim.ways:
            found.append(sim)
    return found


def simulator_info(found: Optional[Found]) -> Optional[Dict[str, object]]:
    """The info file of a simulator discovery found (None for any other device)."""
    if found is None or not found.source.startswith("sim:"):
        return None
    return infofiles.read(os.path.join(runtime_dir(), "sim-%s.json" % found.source[4:]))


def devices() -> List[Found]:
    """Every reachable device: kernel devices first, then simulators. A simulator whose serial
    is also a kernel device's is that device imported over USB/IP: one entry with both."""
    kernel = sysfs_devices()
    result = list(kernel)
    for sim in simulators():
        twin = [k for k in kernel if k.serial == sim.serial and k.serial]
        if len(twin) == 1:
            twin[0].ways.extend(sim.ways)
            twin[0].owner = twin[0].owner or sim.owner
        else:
            result.append(sim)
    return result


def way_of_address(text: str) -> Optional[Way]:
    """The way an explicit address (VISA resource, path, HOST:PORT) is reached; None when the
    text is not an address."""
    if VISA_RE.match(text):
        return Way("visa", text)
    if text.startswith("/"):
        return Way("usbtmc" if USBTMC_PATH_RE.match(os.path.realpath(text)) or
                   USBTMC_PATH_RE.match(text) else "serial", text)
    if HOST_PORT_RE.match(text):
        return Way("socket", text)
    return None


def resolve(device: Optional[str],
            every: Optional[List[Found]] = None) -> Tuple[Way, Optional[Found]]:
    """The way to reach the device an argument names (None: the only reachable one), and the
    discovery entry it belongs to when there is one; `every` is what discovery found, when
    the caller has it already."""
    if device:
        device = device.strip()
    if device and device.lower().startswith(USB_PREFIX):
        return by_usb_path(device[len(USB_PREFIX):])
    if every is None:
        every = devices()
    if device and SERIAL_RE.match(device):
        matches = [f for f in every if f.serial == device]
        if not matches:
            raise NoDeviceError("no device with serial number %s" % device)
        if len(matches) > 1:
            raise SeveralDevicesError(
                "%d devices have serial number %s: %s" % (
                    len(matches), device, "; ".join(m.describe() for m in matches)), matches)
        return matches[0].best(), matches[0]
    if device:
        way = way_of_address(device)
        if way is None:
            raise UsageError("not a serial number, VISA resource, path or HOST:PORT: %r" % device)
        wanted = set(addresses.places(way.address))  # a host name is resolved once
        for found in every:
            if any(w.address == way.address or not wanted.isdisjoint(addresses.places(w.address))
                   for w in found.ways):
                return way, found
        return way, None
    if not every:
        raise NoDeviceError("no TESSARIN found (no kernel node, no running simulator)")
    if len(every) > 1:
        raise SeveralDevicesError(
            "%d devices found, choose one with -d: %s" % (
                len(every), "; ".join(f.describe() for f in every)), every)
    return every[0].best(), every[0]
