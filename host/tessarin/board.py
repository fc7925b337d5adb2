"""A simulator's board control socket, read without touching the device: `show` (ports, host,
reset counts by cause) and the events it pushes (a port switched, a reset with its cause).
Blocking, for the watch loop and the exporter; the panel has its own asyncio reader."""
import json
import select
import socket
import time
from typing import Any, Dict, List, Optional

from . import discovery

#: How long a board request may take; the board answers within milliseconds.
REQUEST_S = 2.0

Info = Dict[str, Any]


def simulator_of(serial: Optional[str]) -> Optional[Info]:
    """The info file of the one running simulator with this serial number (None: none, or
    several)."""
    if not serial:
        return None
    found = [f for f in discovery.simulators() if f.serial == serial]
    return discovery.simulator_info(found[0]) if len(found) == 1 else None


class Board:
    """One connection to a board's control socket. `events` collects what the board pushed
    (oldest first) until taken."""

    def __init__(self, info: Info) -> None:
        control = info.get("control") or {}
        self.pid: Any = info.get("pid")
        self._sock = socket.create_connection(
            (str(control.get("address", "127.0.0.1")), int(control.get("port", 0))), REQUEST_S)
        self._buffer = b""
        self._next_id = 1
        self.events: List[Dict[str, Any]] = []

    def close(self) -> None:
        self._sock.close()

    def _messages(self, timeout: float) -> List[Dict[str, Any]]:
        """The whole lines that came within `timeout` (at least one wait for data)."""
        ready, _, _ = select.select([self._sock], [], [], max(0.0, timeout))
        if ready:
            chunk = self._sock.recv(65536)
            if not chunk:
                raise EOFError("board control closed")
            self._buffer += chunk
        *lines, self._buffer = self._buffer.split(b"\n")
        out = []
        for line in lines:
            try:
                out.append(json.loads(line))
            except ValueError:
                continue
        return out

    def _take(self, messages: List[Dict[str, Any]], ident: int) -> Optional[Dict[str, Any]]:
        reply = None
        for msg in messages:
            if "event" in msg:
                self.events.append(msg)
            elif msg.get("id") == ident:
                reply = msg
        return reply

    def show(self) -> Dict[str, Any]:
        """The board as it is now (OSError, EOFError or TimeoutError when it does not answer)."""
        ident, self._next_id = self._next_id, self._next_id + 1
        self._sock.sendall((json.dumps({"cmd": "show", "id": ident}) + "\n").encode())
        deadline = time.monotonic() + REQUEST_S
        while time.monotonic() < deadline:
            reply = self._take(self._messages(deadline - time.monotonic()), ident)
            if reply is not None:
                return reply
        raise TimeoutError("board control: no reply to show")

    def wait_event(self, timeout: float) -> bool:
        """Waits up to `timeout` seconds for a board event; whether one came (in `events`)."""
        deadline = time.monotonic() + timeout
        while not self.events:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self._take(self._messages(left), -1)
        return True
