"""The device as the panel sees it: a bounded poll of the device model, and the actions a
click asks for. Everything that talks to the device runs on one worker thread, each poll one
locked transaction, so other programs get the device between polls."""
import asyncio
import concurrent.futures
from typing import Any, Callable, Dict, Optional

from ..device import Device
from ..errors import DeviceError, TessarinError
from .waiting import wait_set

#: How often the device is read; with the page's push this keeps a change visible within 1 s.
POLL_S = 0.5


def _error_text(exc: TessarinError) -> str:
    if isinstance(exc, DeviceError):
        return "%d, \"%s\"" % (exc.number, exc.text)
    return str(exc)


class DeviceFeed:
    """Reads `status()` every POLL_S (or at once when asked) and hands it to `publish`."""

    def __init__(self, device: Device, publish: Callable[[Dict[str, Any]], None]) -> None:
        self.device = device
        self.publish = publish
        self._worker = concurrent.futures.ThreadPoolExecutor(1, "tessarin-panel-device")
        self._wake = asyncio.Event()

    async def _call(self, fn: Callable[[], Any]) -> Any:
        return await asyncio.get_running_loop().run_in_executor(self._worker, fn)

    def refresh_soon(self) -> None:
        self._wake.set()

    async def _read(self) -> None:
        try:
            status = await self._call(self.device.status)
            self.publish({"status": status.as_dict(), "error": None})
        except TessarinError as exc:
            self.publish({"error": _error_text(exc)})

    async def run(self) -> None:
        while True:
            await self._read()
            await wait_set(self._wake, POLL_S)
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
