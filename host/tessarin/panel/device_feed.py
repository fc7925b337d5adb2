"""The device as the panel sees it: a bounded poll of the device model, and the actions a
click asks for. Everything that talks to the device runs on one worker thread, each poll one
locked transaction, so other programs get the device between polls."""
import asyncio
import concurrent.futures
from typing import Any, Callable, Dict, Optional

from ..device import Device
from ..errors import DeviceError, NoDeviceError, TessarinError, UnreachableError
from ..polling import POLL_S
from .waiting import wait_set

#: How long a read that meets a device not answering waits for it to come back (a restart
#: takes about a second) before the state is marked stale; the next poll tries again.
RECONNECT_S = 3.0


def _error_text(exc: TessarinError) -> str:
    if isinstance(exc, DeviceError):
        return "%d, \"%s\"" % (exc.number, exc.text)
    return str(exc)


class DeviceFeed:
    """Reads `status()` every `poll_s` seconds (or at once when asked) and hands it to
    `publish`; while a read fails, the last status is kept and marked stale."""

    def __init__(self, device: Device, publish: Callable[[Dict[str, Any]], None],
                 poll_s: float = POLL_S) -> None:
        self.device = device
        self.publish = publish
        self.poll_s = poll_s
        self._worker = concurrent.futures.ThreadPoolExecutor(1, "tessarin-panel-device")
        self._wake = asyncio.Event()

    async def _call(self, fn: Callable[[], Any]) -> Any:
        return await asyncio.get_running_loop().run_in_executor(self._worker, fn)

    def refresh_soon(self) -> None:
        self._wake.set()

    async def _read(self) -> None:
        try:
            status = await self._call(self.device.status)
            self.publish({"status": status.as_dict(), "error": None, "stale": False,
                          "gone": False})
        except TessarinError as exc:
            gone = isinstance(exc, (NoDeviceError, UnreachableError))
            self.publish({"error": _error_text(exc), "stale": True, "gone": gone})

    async def run(self) -> None:
        while True:
            await self._read()
            await wait_set(self._wake, self.poll_s)
            self._wake.clear()

    async def act(self, fn: Callable[[Device], None]) -> Optional[str]:
        """Runs one action; None when done, else the device's error text."""
        try:
            await self._call(lambda: fn(self.device))
            return None
        except TessarinError as exc:
            return _error_text(exc)
        finally:
            self.refresh_soon()

    def close(self) -> None:
        self._worker.shutdown(wait=True)
        self.device.close()
