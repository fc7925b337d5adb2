"""Who may talk to the panel: requests for another Host are refused (a DNS-rebound name
reaches the server but never names it), requests that change something and the event stream
must come from the panel's own page (Origin), and a panel on another address than the
loopback wants its token."""
import hmac
import ipaddress
import secrets
from typing import Iterable, Optional, Set

from aiohttp import web

TOKEN_HEADER = "X-Panel-Token"
#: What the page loads besides itself: the same for everyone, so no token (the browser would
#: not send it; it is in the page's URL only).
PUBLIC = ("/panel.css", "/panel.js", "/favicon.svg")


def is_loopback(address: str) -> bool:
    if address == "localhost":
        return True
    try:
        return ipaddress.ip_address(address.strip("[]")).is_loopback
    except ValueError:
        return False


def new_token() -> str:
    return secrets.token_urlsafe(18)


def host_names(address: str, port: int) -> Set[str]:
    """The Host header values that name this server: its address, and on the loopback the
    usual names of the loopback."""
    names = {address} if address not in ("0.0.0.0", "::") else set()
    if is_loopback(address) or not names:
        names |= {"127.0.0.1", "localhost", "::1"}
    return {("[%s]" % n if ":" in n else n) + ":%d" % port for n in names}


class Guard:
    """The checks as an aiohttp middleware. `token` None: no token asked for."""

    def __init__(self, hosts: Iterable[str], token: Optional[str]) -> None:
        self.hosts = {h.lower() for h in hosts}
        self.token = token

    def _host_ok(self, request: web.Request) -> bool:
        return request.headers.get("Host", "").lower() in self.hosts

    def _origin_ok(self, request: web.Request) -> bool:
        # the page's own origin only; a browser sends Origin with every POST and every
        # cross-origin request, so one that is missing comes from a non-browser client
        origin = request.headers.get("Origin")
        if origin is None:
            return request.method == "GET"
        return origin.lower() == "http://" + request.headers.get("Host", "").lower()

    def _token_ok(self, request: web.Request) -> bool:
        if self.token is None or request.path in PUBLIC:
            return True
        given = request.headers.get(TOKEN_HEADER) or request.query.get("token", "")
        return hmac.compare_digest(given.encode(), self.token.encode())

    @web.middleware
    async def middleware(self, request: web.Request, handler):  # type: ignore[no-untyped-def]
        if not self._host_ok(request):
            return web.json_response({"ok": False, "error": "unknown Host"}, status=421)
        if not self._token_ok(request):
            return web.json_response({"ok": False, "error": "token missing or wrong"},
                                     status=403)
        changes = request.method not in ("GET", "HEAD")
        if (changes or request.path == "/api/events") and not self._origin_ok(request):
            return web.json_response({"ok": False, "error": "foreign Origin"}, status=403)
        if changes and request.content_type != "application/json":
            # a form or a no-cors fetch of another site cannot send this type
            return web.json_response({"ok": False, "error": "JSON only"}, status=415)
        response = await handler(request)
        response.headers.setdefault("X-Frame-Options", "DENY")
        response.headers.setdefault("X-Content-Type-Options", "nosniff")
        response.headers.setdefault("Referrer-Policy", "no-referrer")
        response.headers.setdefault(
            "Content-Security-Policy",
            "default-src 'self'; connect-src 'self'; frame-ancestors 'none'")
        return response
