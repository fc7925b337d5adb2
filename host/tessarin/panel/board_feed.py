"""A simulator's board as the panel sees it: its control socket (JSON lines; events pushed
to every client) and the tail of its trace log, the file its info file names. A simulator
started anew (same serial number, other ports, maybe another trace) is found again through
its new info file."""
import asyncio
import json
import os
from typing import Any, Callable, Deque, Dict, Optional
from collections import deque

from ..polling import POLL_S
from .waiting import wait_set

#: The board is read this often besides every event (host presence, pins and the LED send
#: none); a board read is no query of the device and leaves nothing in its trace.
SHOW_S = POLL_S
RECONNECT_S = 1.0
TRACE_LINES = 40
TRACE_READ_MAX = 64 * 1024
#: What a simulator's info file says for a trace that is no file of its own.
CONSOLE_TRACE = ("", "stderr", "console", "pty")

Info = Dict[str, Any]


def trace_file(info: Info) -> Optional[str]:
    """The trace log's path when it goes to a file; a relative path is the simulator's own,
    taken from its working folder. "stderr" (the console) and a terminal are no file to
    read (another reader there would take lines from the user)."""
    trace = info.get("trace")
    if not isinstance(trace, str) or trace in CONSOLE_TRACE or trace.startswith("/dev/"):
        return None
    if not os.path.isabs(trace) and info.get("pid"):
        try:
            return os.path.join(os.readlink("/proc/%d/cwd" % int(info["pid"])), trace)
        except OSError:
            return None
    return trace


def trace_where(info: Info) -> str:
    """Where the trace goes, in words, when it is no file the panel reads."""
    trace = info.get("trace")
    if isinstance(trace, str) and trace.startswith("/dev/"):
        return "the terminal " + trace
    return "the simulator's console (standard error)"


class TraceTail:
    """The last lines of a growing file, read again from where the previous read ended."""

    def __init__(self, path: Optional[str]) -> None:
        self.path = path
        self.lines: Deque[str] = deque(maxlen=TRACE_LINES)
        self._offset = 0
        self._partial = ""

    def read(self) -> bool:
        """Whether new lines came."""
        if not self.path:
            return False
        try:
            with open(self.path, "rb") as fh:
                size = os.fstat(fh.fileno()).st_size
                if size < self._offset:  # truncated or made anew
                    self._offset, self._partial = 0, ""
                    self.lines.clear()
                start = max(self._offset, size - TRACE_READ_MAX)
                if start >= size:
                    return False
                fh.seek(start)
                chunk = fh.read(size - start).decode(errors="replace")
                self._offset = size
        except OSError:
            return False
        text = self._partial + chunk
        *whole, self._partial = text.split("\n")
        self.lines.extend(line.rstrip("\r") for line in whole)
        return bool(whole)


class BoardFeed:
    """Keeps the latest `show` of the board, the last reset cause and the trace tail, and
    calls `publish` with them and `on_event` on every board event."""

    def __init__(self, info: Info, publish: Callable[[Dict[str, Any]], None],
                 on_event: Callable[[Dict[str, Any]], None],
                 locate: Callable[[], Optional[Info]] = lambda: None) -> None:
        self.publish = publish
        self.on_event = on_event
        self.locate = locate
        self.trace = TraceTail(None)
        self._writer: Optional[asyncio.StreamWriter] = None
        self._pending: Dict[int, "asyncio.Future[Dict[str, Any]]"] = {}
        self._next_id = 1
        self._cause: Optional[str] = None
        self._pid: Any = None
        self._wake = asyncio.Event()
        self._follow(info)

    def _follow(self, info: Info) -> None:
        """Takes the control socket and the trace of a simulator's info file."""
        control = info.get("control") or {}
        self.address = str(control.get("address", "127.0.0.1"))
        self.port = int(control.get("port", 0))
        path = trace_file(info)
        if path != self.trace.path:
            self.trace = TraceTail(path)
        self.trace_where = trace_where(info)
        if info.get("pid") != self._pid:
            self._pid, self._cause = info.get("pid"), None  # another process: no cause seen

    async def request(self, cmd: str, **fields: Any) -> Dict[str, Any]:
        """One board request and its reply ({"ok": false, "error": ...} when unconnected)."""
        if self._writer is None:
            return {"ok": False, "error": "board control not connected"}
        ident, self._next_id = self._next_id, self._next_id + 1
        future: "asyncio.Future[Dict[str, Any]]" = asyncio.get_running_loop().create_future()
        self._pending[ident] = future
        self._writer.write((json.dumps(dict(fields, cmd=cmd, id=ident)) + "\n").encode())
        try:
            await self._writer.drain()
            await asyncio.wait({future}, timeout=5.0)  # not wait_for: see waiting.py
            if not future.done():
                raise asyncio.TimeoutError()
            return future.result()
        except (OSError, asyncio.TimeoutError) as exc:
            return {"ok": False, "error": "board control: %s" % (str(exc) or "no reply")}
        finally:
            self._pending.pop(ident, None)
            if cmd != "show":
                self._wake.set()  # the board changed: show it now

    async def _reader(self, reader: asyncio.StreamReader) -> None:
        while True:
            line = await reader.readline()
            if not line:
                return
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if "event" in msg:
                if msg["event"] == "reset":
                    self._cause = str(msg.get("cause", ""))
                self.on_event(msg)
                self._wake.set()
            elif msg.get("id") in self._pending:
                self._pending[msg["id"]].set_result(msg)

    async def _show_loop(self) -> None:
        while True:
            reply = await self.request("show")
            if reply.get("ok"):
                self.trace.read()
                reply.pop("ok", None)
                reply.pop("id", None)
                self.publish({"connected": True, "error": None, "show": reply,
                              "cause": self._cause,
                              "trace": list(self.trace.lines), "traceWhere": self.trace_where,
                              "traceFile": self.trace.path})
            await wait_set(self._wake, SHOW_S)
            self._wake.clear()

    async def run(self) -> None:
        while True:
            try:
                reader, self._writer = await asyncio.open_connection(self.address, self.port)
            except OSError as exc:
                self.publish({"connected": False, "error": "board control: %s" % exc})
                await asyncio.sleep(RECONNECT_S)  # the simulator may be starting again
                info = self.locate()  # ... elsewhere, when it is a new process
                if info is not None:
                    self._follow(info)
                continue
            self.on_event({"event": "control", "connected": True})  # a new board: read it
            shows = asyncio.ensure_future(self._show_loop())
            try:
                await self._reader(reader)
            finally:
                shows.cancel()
                self._writer.close()
                self._writer = None
                for future in self._pending.values():
                    if not future.done():
                        future.set_result({"ok": False, "error": "board control closed"})
            self.publish({"connected": False, "error": "board control closed"})
            self.on_event({"event": "control", "connected": False})  # the device may be gone
            await asyncio.sleep(RECONNECT_S)
