"""The access token of the package's HTTP servers (the web panel; any other page or exporter
the package serves takes the same rule from here). A random token is asked for on every
address, the loopback included, since any local user reaches the loopback: a browser carries
it in the URL the server prints (`?token=`), another client in an `Authorization: Bearer`
header (what Prometheus's scrape configuration sends) or in `X-Panel-Token`."""
import hmac
import ipaddress
import secrets
from typing import Mapping, Optional

TOKEN_HEADER = "X-Panel-Token"
QUERY_KEY = "token"


def new_token() -> str:
    """A fresh random token, safe in a URL (144 bits)."""
    return secrets.token_urlsafe(18)


def is_loopback(address: str) -> bool:
    """Whether an address to listen on reaches this machine only."""
    if address == "localhost":
        return True
    try:
        return ipaddress.ip_address(address.strip("[]")).is_loopback
    except ValueError:
        return False


def is_wildcard(address: str) -> bool:
    """Whether an address to listen on means every address of the machine."""
    return address.strip("[]") in ("0.0.0.0", "::", "")


def presented(headers: Mapping[str, str], query: Mapping[str, str]) -> str:
    """The token a request carries: `Authorization: Bearer T`, else `X-Panel-Token`, else the
    query's `token`; "" when none. `headers` is looked up case-insensitively by its caller's
    mapping (aiohttp's and http.server's are)."""
    scheme, _, value = (headers.get("Authorization") or "").strip().partition(" ")
    if scheme.lower() == "bearer" and value.strip():
        return value.strip()
    return headers.get(TOKEN_HEADER) or query.get(QUERY_KEY) or ""


def checked(token: Optional[str]) -> Optional[str]:
    """`token` as a server takes it: None (no token asked for) or one that is not empty. An
    empty one is refused (ValueError): a request that carries no token presents "", so it
    would let every request through."""
    if token is not None and not token:
        raise ValueError("an empty token would let every request through: give a token "
                         "(new_token() makes one), or None for none")
    return token


def accepted(expected: Optional[str], headers: Mapping[str, str],
             query: Mapping[str, str]) -> bool:
    """Whether a request may pass: no token expected, or the one it presents is the token
    (compared in constant time); an empty expected token lets nothing through."""
    if expected is None:
        return True
    if not expected:
        return False
    return hmac.compare_digest(presented(headers, query).encode(), expected.encode())
