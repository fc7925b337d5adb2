"""Host library of the TESSARIN USB port switch.

    import tessarin
    dev = tessarin.open()            # the only reachable device, or tessarin.open("512345")
    dev.port(3).on()
    dev.port(3).cycle(off_time=2)
    print(dev.status())

Every setting is followed by reading the device's error queue: a refusal raises DeviceError
with the device's number and text. Calls hold the device's lock, so two processes never
interleave their commands."""
from importlib.resources import files
from typing import List

from .device import Device, Port, PortState, Status, open  # noqa: A004
from .discovery import Found, Way, devices as _devices
from .errors import (DeviceError, DeviceRestarted, LockTimeout, NoDeviceError, NotDone,
                     RestartUnknown, SeveralDevicesError, TessarinError, UnreachableError)
from .names import BadArgument
from .runtime import UnsafeFileError


# The version file beside this module, which the firmware build and the package metadata read
# too: an uninstalled tree, an install and a zip archive each report their own copy's version.
__version__ = files(__name__).joinpath("VERSION").read_text(encoding="ascii").strip()


def devices() -> List[Found]:
    """Every reachable device (serial number and ways in), found without opening any."""
    return _devices()


__all__ = ["Device", "Port", "PortState", "Status", "open", "devices", "Found", "Way",
           "DeviceError", "DeviceRestarted", "LockTimeout", "NoDeviceError", "NotDone",
           "RestartUnknown", "SeveralDevicesError", "TessarinError", "UnreachableError", "BadArgument",
           "UnsafeFileError"]
