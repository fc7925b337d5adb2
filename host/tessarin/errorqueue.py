"""The device's error queue as the host reads it: SYST:ERR? replies one entry, SYST:ERR:ALL?
every entry at once (and empties the queue). The queue is one for the whole device, shared by
every client, so what it holds before a command is someone else's."""
import re
from typing import List, Tuple

from .errors import TessarinError

#: Reads and empties the whole queue in one reply.
READ_ALL = "SYST:ERR:ALL?"

# One entry: <number>,"<text>", the text ending where the next entry starts or at the end
# (texts are not escaped, so a quote inside one is told apart only by what follows it).
_ENTRY_RE = re.compile(r'(-?\d+),"(.*?)"(?=,-?\d+,"|$)', re.S)


def _unquote(reply: str) -> str:
    text = reply.strip()
    if len(text) >= 2 and text[0] == text[-1] == '"':
        return text[1:-1]
    return text


def parse_error(reply: str) -> Tuple[int, str]:
    """(number, text) of a SYST:ERR? reply, which reads "<number>,"<text>"" in quotes."""
    number, _, rest = _unquote(reply).partition(",")
    try:
        return int(number), rest.strip('"')
    except ValueError:
        raise TessarinError("not an error queue entry: %r" % reply) from None


def parse_all(reply: str) -> List[Tuple[int, str]]:
    """The entries of a SYST:ERR:ALL? reply, oldest first; [] for an empty queue."""
    text = _unquote(reply)
    entries = [(int(n), t) for n, t in _ENTRY_RE.findall(text)]
    if not entries:
        raise TessarinError("not an error queue reply: %r" % reply)
    return [e for e in entries if e[0] != 0]


def describe(entries: List[Tuple[int, str]]) -> str:
    return "; ".join("%d %s" % e for e in entries)
