#!/usr/bin/env python3
"""Fails on an #include "..." that points up: from a room to one it may not depend on.

Each room is a source folder with the include folder it exports; a quoted include must resolve
next to the including file, in its own room or in a room below it (ALLOWED). Rooms that share a
library (Core/Src, USB_DEVICE, Platform/UsbDevice) compile with one include list, so only this
check keeps their includes pointing down. Usage: check-includes.py [root]
"""
import re
import sys
from pathlib import Path

# room: (source folder, include folder it exports)
ROOMS = {
    "hal": ("Platform/Hal", "Platform/Hal/include"),
    "board": ("Platform/Board", "Platform/Board"),
    "usbdevice": ("Platform/UsbDevice", "Platform/UsbDevice"),
    "usb_device": ("USB_DEVICE", "USB_DEVICE"),
    "core": ("Core/Src", "Core/Src"),
    "native": ("Platform/Native", "Platform/Native"),
    "stm32f446": ("Platform/Stm32f446", "Platform/Stm32f446"),
    "simulator": ("Simulator", "Simulator"),
}

# room: the rooms below it that it may include. The USB device core (usbdevice) calls the port
# layer USB_DEVICE/usbd_conf4 defines through the declarations of its own usbd_core.h: that
# circle of calls is the middleware's, and no include of its runs up.
ALLOWED = {
    "hal": [],
    "board": ["hal"],
    "usbdevice": ["hal"],
    "usb_device": ["usbdevice", "hal"],
    "core": ["usb_device", "usbdevice", "board", "hal"],
    "native": ["board", "hal"],
    "stm32f446": ["hal"],
    "simulator": ["native", "board", "hal"],
}

# Headers of a room above that a room may include all the same, because the device's own design
# makes that room call them: the USB device directory stops the firmware on a failed start-up
# (Error_Handler), traces, and builds the serial-number string from the device's serial number.
PRESCRIBED = {
    "usb_device": ["Core/Src/Error.h", "Core/Src/STMTrace.h", "Core/Src/SerialNumber.h"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCES = (".cpp", ".h")


def room_of(path, root):
    rel = path.relative_to(root).as_posix()
    for name, (folder, _) in ROOMS.items():
        if rel == folder or rel.startswith(folder + "/"):
            return name
    return None


def resolve(name, folders):
    for folder in folders:
        candidate = (folder / name).resolve()
        if candidate.is_file():
            return candidate
    return None


def check(root):
    root = root.resolve()
    # A new room of the platform must take its place in the table before it is checked.
    faults = [f"{folder.relative_to(root).as_posix()}: a room that ROOMS and ALLOWED do not name"
              for folder in sorted((root / "Platform").iterdir())
              if folder.is_dir() and room_of(folder, root) is None]
    for name, (folder, _) in ROOMS.items():
        for source in sorted((root / folder).rglob("*")):
            if source.suffix not in SOURCES or not source.is_file():
                continue
            rel = source.relative_to(root).as_posix()
            reachable = [source.parent] + [root / ROOMS[r][1] for r in [name] + ALLOWED[name]]
            everywhere = [root / inc for _, inc in ROOMS.values()]
            for included in INCLUDE.findall(source.read_text(errors="replace")):
                if resolve(included, reachable) is not None:
                    continue
                target = resolve(included, everywhere)
                if target is None:
                    continue  # not a header of this tree
                target_rel = target.relative_to(root).as_posix()
                if target_rel in PRESCRIBED.get(name, []):
                    continue
                faults.append(f'{rel}: #include "{included}" is {target_rel}, of room '
                              f'{room_of(target, root)}, which room {name} may not depend on')
    return faults


def main():
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} fault(s) against the rooms of {Path(__file__).name}")
        return 1
    print("every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
