"""The panel's web server: the page, the state as JSON, the state pushed as server-sent
events whenever it changes, and the actions of the page's clicks."""
import asyncio
import json
import os
import signal
import socket
import sys
from typing import Any, Dict, List, Optional

from aiohttp import web

from ..board import simulator_of
from ..device import Device
from ..polling import BOARD_FED_POLL_S, POLL_S
from ..tokens import is_loopback, is_wildcard
from .actions import BadRequest, board_action, device_action
from .board_feed import BoardFeed
from .device_feed import DeviceFeed
from .guard import Guard, host_names
from .waiting import wait_set

STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
FILES = {"/": ("index.html", "text/html"), "/panel.css": ("panel.css", "text/css"),
         "/panel.js": ("panel.js", "application/javascript"),
         "/favicon.svg": ("favicon.svg", "image/svg+xml")}
#: Event streams at most per client address, and at all (each is a coroutine and a socket):
#: one client that opens many cannot keep the page of another from the state.
MAX_STREAMS_PER_CLIENT = 32
MAX_STREAMS = 256
KEEPALIVE_S = 15.0


class State:
    """The latest picture of the device and the board, with a version that grows on every
    change; waiters are woken on each."""

    def __init__(self) -> None:
        self.data: Dict[str, Any] = {"device": {"status": None, "error": None, "stale": False,
                                                "gone": False},
                                     "board": None, "pollSeconds": POLL_S}
        self.version = 0
        self._changed = asyncio.Event()  # set and replaced on every change

    def update(self, part: str, values: Dict[str, Any]) -> None:
        merged = dict(self.data[part] or {}, **values)
        if merged != self.data[part]:
            self.data[part] = merged
            self.version += 1
            self._changed.set()
            self._changed = asyncio.Event()

    async def wait_newer(self, version: int, timeout: float) -> None:
        if self.version <= version:
            await wait_set(self._changed, timeout)


class Panel:
    def __init__(self, device: Device, info: Optional[Dict[str, Any]]) -> None:
        self.state = State()
        self.device = DeviceFeed(device, lambda v: self.state.update("device", v), POLL_S)
        self.board: Optional[BoardFeed] = None
        if info is not None and (info.get("control") or {}).get("port"):
            self.state.data["board"] = {"connected": False}
            serial = device.session.serial
            self.board = BoardFeed(info, lambda v: self.state.update("board", v),
                                   self._board_event, lambda: simulator_of(serial))
        self.streams: Dict[str, int] = {}  # per client address
        self._tasks: List["asyncio.Future[None]"] = []

    def _board_event(self, event: Dict[str, Any]) -> None:
        """Reads the device at once. While the board feed is connected, its events say when
        the device changed, and a slow poll is enough besides; without it, the device is
        polled as one that has no board."""
        if event.get("event") == "control":
            self.device.poll_s = BOARD_FED_POLL_S if event.get("connected") else POLL_S
            self.state.data["pollSeconds"] = self.device.poll_s
        self.device.refresh_soon()

    async def start(self, app: web.Application) -> None:
        self._tasks.append(asyncio.ensure_future(self.device.run()))
        if self.board is not None:
            self._tasks.append(asyncio.ensure_future(self.board.run()))

    async def stop(self, app: web.Application) -> None:
        for task in self._tasks:
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        await asyncio.get_running_loop().run_in_executor(None, self.device.close)

    async def page(self, request: web.Request) -> web.Response:
        name, kind = FILES[request.path]
        with open(os.path.join(STATIC, name), "rb") as fh:
            body = fh.read()
        return web.Response(body=body, content_type=kind, charset="utf-8",
                            headers={"Cache-Control": "no-store"})

    async def get_state(self, request: web.Request) -> web.Response:
        return web.json_response(self.state.data, headers={"Cache-Control": "no-store"})

    async def events(self, request: web.Request) -> web.StreamResponse:
        client = request.remote or ""
        if self.streams.get(client, 0) >= MAX_STREAMS_PER_CLIENT or \
                sum(self.streams.values()) >= MAX_STREAMS:
            # the page tries again by itself, later and later (panel.js)
            return web.json_response({"ok": False, "error": "too many event streams"},
                                     status=503, headers={"Retry-After": "1"})
        response = web.StreamResponse(headers={"Content-Type": "text/event-stream",
                                               "Cache-Control": "no-store"})
        await response.prepare(request)
        self.streams[client] = self.streams.get(client, 0) + 1
        try:
            seen = -1
            while True:
                if self.state.version != seen:
                    seen = self.state.version
                    payload = json.dumps(self.state.data, separators=(",", ":"))
                    await response.write(("data: %s\n\n" % payload).encode())
                else:
                    await response.write(b": keep-alive\n\n")
                await self.state.wait_newer(seen, KEEPALIVE_S)
        except (ConnectionResetError, asyncio.CancelledError):
            pass
        finally:
            self.streams[client] -= 1
            if not self.streams[client]:
                del self.streams[client]
        return response

    async def action(self, request: web.Request) -> web.Response:
        try:
            body = await request.json()
            if not isinstance(body, dict):
                raise BadRequest("a JSON object is needed")
            call = device_action(body)
            board = None if call else board_action(body)
        except (BadRequest, ValueError) as exc:
            return web.json_response({"ok": False, "error": str(exc)}, status=400)
        if call is not None:
            error = await self.device.act(call)
            return web.json_response({"ok": error is None, "error": error})
        if board is None:
            return web.json_response({"ok": False, "error": "unknown action"}, status=400)
        if self.board is None:
            return web.json_response({"ok": False, "error": "not a simulator"}, status=400)
        reply = await self.board.request(board[0], **board[1])
        self.device.refresh_soon()
        return web.json_response({"ok": bool(reply.get("ok")), "error": reply.get("error")})


def make_app(device: Device, info: Optional[Dict[str, Any]], guard: Guard) -> web.Application:
    panel = Panel(device, info)
    app = web.Application(middlewares=[guard.middleware],
                          client_max_size=16 * 1024)
    for path in FILES:
        app.router.add_get(path, panel.page)
    app.router.add_get("/api/state", panel.get_state)
    app.router.add_get("/api/events", panel.events)
    app.router.add_post("/api/action", panel.action)
    app.on_startup.append(panel.start)
    app.on_shutdown.append(panel.stop)
    return app


def _url(address: str, port: int, token: Optional[str]) -> str:
    """The URL to print: the listening address, or for a wildcard the loopback of its family
    (what a wildcard is reached by on this machine, and which the Host check takes)."""
    shown = address.strip("[]")
    if is_wildcard(shown):
        shown = "::1" if ":" in shown else "127.0.0.1"
    if ":" in shown:
        shown = "[%s]" % shown
    return "http://%s:%d/%s" % (shown, port, "?token=" + token if token else "")


def _plain_http_warning(address: str, port: int, token: Optional[str]) -> str:
    where = "every address of this machine (%s)" % address if is_wildcard(address.strip("[]")) \
        else address
    text = ("tessarinctl panel: warning: listening on %s over plain HTTP: the page, its token "
            "and every click cross the network unencrypted; use it on a network you trust, or "
            "through an SSH tunnel to the loopback" % where)
    if is_wildcard(address.strip("[]")):
        text += "; from elsewhere: http://%s:%d/%s" % (
            socket.gethostname(), port, "?token=" + token if token else "")
    return text


async def _serve(device: Device, info: Optional[Dict[str, Any]], address: str, port: int,
                 token: Optional[str]) -> None:
    guard = Guard([], token)  # the Host names are known once the port is bound
    app = make_app(device, info, guard)
    runner = web.AppRunner(app, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, address, port, shutdown_timeout=1.0)
    try:
        await site.start()
    except BaseException:
        await runner.cleanup()
        raise
    bound = site._server.sockets[0].getsockname()[1]  # type: ignore[union-attr]
    names = host_names(address, bound)
    if is_wildcard(address.strip("[]")):
        guard.literal_port = bound
        names |= {"%s:%d" % (n, bound) for n in (socket.gethostname(), socket.getfqdn())}
    guard.hosts = {h.lower() for h in names}
    print("tessarinctl panel: " + _url(address, bound, token), flush=True)
    if not is_loopback(address):
        print(_plain_http_warning(address, bound, token), file=sys.stderr, flush=True)
    stop = asyncio.Event()
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        asyncio.get_running_loop().add_signal_handler(sig, stop.set)
    try:
        await stop.wait()
    finally:
        await runner.cleanup()


def serve(device: Device, info: Optional[Dict[str, Any]], address: str, port: int,
          token: Optional[str]) -> None:
    """Serves until Ctrl-C or SIGTERM."""
    asyncio.run(_serve(device, info, address, port, token))
    sys.stdout.flush()
