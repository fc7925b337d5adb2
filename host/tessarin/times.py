"""Times a caller gives (reply time-out, lock wait, a cycle's off time), checked before anything
is sent or switched: a time that is not a number (nan), endless (inf), negative, beyond what
the waits below can take, or a time-out of zero would otherwise fail half-way through a
command, a port left off."""
import math
from typing import Union

from .names import BadArgument

#: The longest time taken, about 11.5 days (sleep() and select() take far less than inf).
MAX_SECONDS = 1e6


def check_seconds(value: Union[float, int, str], what: str, *, zero: bool = True) -> float:
    """`value` as seconds; BadArgument unless it is a finite number from 0 (above 0 when
    `zero` is False) to MAX_SECONDS."""
    try:
        seconds = float(value)
    except (TypeError, ValueError):
        raise BadArgument("%s: expected seconds, not %r" % (what, value)) from None
    if isinstance(value, bool) or math.isnan(seconds) or not \
            (0 <= seconds <= MAX_SECONDS and (zero or seconds > 0)):
        raise BadArgument("%s: expected seconds %s %g, not %r" % (
            what, "from 0 to" if zero else "above 0 up to", MAX_SECONDS, value))
    return seconds
