"""Who may talk to the panel: requests for another Host are refused (a DNS-rebound name
reaches the server but never names it), requests that change something and the event stream
must come from the panel's own page (Origin), and every request but the page's static files
wants the panel's token (unless it was started with --no-token on the loopback)."""
import ipaddress
from typing import Iterable, Optional, Set

from aiohttp import web

from ..tokens import TOKEN_HEADER, accepted, checked, is_loopback, is_wildcard, new_token

__all__ = ["Guard", "host_names", "is_loopback", "new_token", "TOKEN_HEADER"]

#: What the page loads besides itself: the same for everyone, so no token (the browser would
#: not send it; it is in the page's URL only).
PUBLIC = ("/panel.css", "/panel.js", "/favicon.svg")


def host_names(address: str, port: int) -> Set[str]:
    """The Host header values that name this server: its address, and on the loopback the
    usual names of the loopback."""
    names = {address} if not is_wildcard(address) else set()
    if is_loopback(address) or not names:
        names |= {"127.0.0.1", "localhost", "::1"}
    return {("[%s]" % n if ":" in n else n) + ":%d" % port for n in names}


def _is_literal(host: str, port: int) -> bool:
    """Whether a Host header is an IP address literal with the given port."""
    name, sep, given = host.rpartition(":")
    if not sep or given != str(port):
        return False
    if name.startswith("["):
        if not name.endswith("]"):
            return False
        name = name[1:-1]
    elif ":" in name:
        return False
    try:
        ipaddress.ip_address(name)
    except ValueError:
        return False
    return True


class Guard:
    """The checks as an aiohttp middleware. `token` None: no token asked for."""

    def __init__(self, hosts: Iterable[str], token: Optional[str]) -> None:
        self.hosts = {h.lower() for h in hosts}
        self.token = checked(token)
        #: Listening on every address: any address literal with this port names the panel
        #: too (a DNS-rebound page's Host is a name, never an address).
        self.literal_port: Optional[int] = None

    def _host_ok(self, request: web.Request) -> bool:
        host = request.headers.get("Host", "").lower()
        return host in self.hosts or (self.literal_port is not None
                                      and _is_literal(host, self.literal_port))

    def _origin_ok(self, request: web.Request) -> bool:
        # the page's own origin only; a browser sends Origin with every POST and every
        # cross-origin request, so one that is missing comes from a non-browser client
        origin = request.headers.get("Origin")
        if origin is None:
            return request.method == "GET"
        return origin.lower() == "http://" + request.headers.get("Host", "").lower()

    def _token_ok(self, request: web.Request) -> bool:
        return request.path in PUBLIC or accepted(self.token, request.headers, request.query)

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
