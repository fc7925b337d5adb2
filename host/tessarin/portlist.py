"""Port lists as people write them: `3`, `1,3,5`, `2-4`, `1,4-6` or `all`."""
import re
from typing import List, Sequence, Set

from .names import NUM_PORTS

_ITEM_RE = re.compile(r"^(\d+)(?:-(\d+))?$")


def parse_ports(text: str) -> List[int]:
    """The ports a list names, in ascending order, each once; ValueError for anything that
    is not a list of ports 1 to 6 (told before anything is sent)."""
    words = text.strip().lower()
    if words == "all":
        return list(range(1, NUM_PORTS + 1))
    ports: Set[int] = set()
    for item in words.split(","):
        m = _ITEM_RE.match(item.strip())
        if not m:
            raise ValueError("expected a port 1 to %d, a list such as 1,3,5, a range such as "
                             "2-4, or all, not %r" % (NUM_PORTS, text))
        first = int(m.group(1))
        last = int(m.group(2)) if m.group(2) else first
        if not 1 <= first <= last <= NUM_PORTS:
            raise ValueError("ports are 1 to %d (a range runs upwards): %r" % (NUM_PORTS, item))
        ports.update(range(first, last + 1))
    return sorted(ports)


def describe(ports: Sequence[int]) -> str:
    """`ports 1,3,5`, `port 2`, or `all ports`, for messages."""
    if len(ports) == NUM_PORTS:
        return "all ports"
    return ("port " if len(ports) == 1 else "ports ") + ",".join(str(p) for p in ports)
