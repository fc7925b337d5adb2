"""The sign that a device restarted during a command.

Before its first change a command writes a mark into the operation register's negative
transition filter, and at its end it reads the filter back: a restart sets every status
register to its start value (0 for this filter), so a mark that is gone means the device
restarted in between. The filter is inert on this device (nothing ever changes the
operation register's condition), a reset (*RST), *CLS and STATus:PRESet leave it. Each
transaction writes a mark of its own, drawn at random, so that another client that writes the
filter meanwhile (another tool outside this lock, another user, a raw `STAT:OPER:NTR`) is
told apart from a restart rather than taken for one or, worse, hiding one: a value that is
neither the mark nor 0 means the command cannot tell whether the device restarted. The start
event of STATus:DEVice:EVEnt? would not do: reading it clears it, so a panel or an exporter
reading it takes the sign away."""
import os

QUERY = "STAT:OPER:NTR?"
#: What reading the filter back tells.
KEPT, RESTARTED, UNKNOWN = "kept", "restarted", "unknown"


def new_mark() -> int:
    """A mark for one transaction: any value but 0 (the filter's start value), within 15 bits."""
    # os.urandom rather than secrets, whose hmac import loads OpenSSL into every command
    return 1 + int.from_bytes(os.urandom(2), "big") % 0x7FFF


def arm(mark: int) -> str:
    """The message that writes `mark` into the filter."""
    return "STAT:OPER:NTR %d" % mark


def reading(reply: str, mark: int) -> str:
    """What the filter's value read back (QUERY's reply) says: KEPT (the mark is there),
    RESTARTED (it is back at 0) or UNKNOWN (another value: another client wrote it)."""
    try:
        value = int(reply.strip())
    except ValueError:
        return UNKNOWN
    return KEPT if value == mark else RESTARTED if value == 0 else UNKNOWN
