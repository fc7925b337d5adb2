"""What an address names, whatever way it is written: the canonical place it reaches (a socket
by its resolved host and port, a node or serial port by its real path), and the serial number
an address carries in itself (a VISA USB resource, the udev rule's /dev/tessarin links)."""
import os
import re
import socket
from typing import List, Optional

VISA_SOCKET_RE = re.compile(r"^TCPIP\d*::([^:]+)::(\d+)::SOCKET$", re.I)
VISA_ASRL_RE = re.compile(r"^ASRL(/[^:]+)::INSTR$", re.I)
# USB[board]::vendor::product::serial[::interface]::INSTR
VISA_USB_RE = re.compile(r"^USB\d*::[^:]+::[^:]+::(\d{6})(::\d+)?::INSTR$", re.I)
# the links of udev/70-tessarin.rules: /dev/tessarin/<serial>-usbtmc and -serial
UDEV_LINK_RE = re.compile(r"/tessarin/(\d{6})-(usbtmc|serial)$")
HOST_PORT_RE = re.compile(r"^(\[[0-9a-fA-F:.]+\]|[A-Za-z0-9.\-]+):(\d+)$")


def _socket_places(host: str, port: str) -> List[str]:
    """tcp:<address>:<port> for each address the host resolves to, in the order a connection
    tries them; the name itself when it does not resolve."""
    host = host.strip("[]")
    try:
        infos = socket.getaddrinfo(host, int(port), type=socket.SOCK_STREAM)
        hosts = list(dict.fromkeys(info[4][0] for info in infos))
    except (OSError, ValueError):
        hosts = []
    return ["tcp:%s:%d" % (h, int(port)) for h in hosts or [host.lower()]]


def places(address: str) -> List[str]:
    """Every canonical place an address may reach (a host name can have several addresses),
    the first the one a connection tries first."""
    text = address.strip()
    m = VISA_SOCKET_RE.match(text) or HOST_PORT_RE.match(text)
    if m:
        return _socket_places(*m.groups())
    m = VISA_ASRL_RE.match(text)
    if m:
        text = m.group(1)
    if text.startswith("/"):
        return ["path:" + os.path.realpath(text)]
    return ["visa:" + text.upper()]


def place(address: str) -> str:
    """The canonical place an address reaches: the same for every way of writing it."""
    return places(address)[0]


def serial_in(address: str) -> Optional[str]:
    """The serial number an address names by itself, if it does (USB0::…::<serial>::INSTR,
    /dev/tessarin/<serial>-usbtmc)."""
    text = address.strip()
    m = VISA_USB_RE.match(text) or UDEV_LINK_RE.search(text)
    return m.group(1) if m else None
