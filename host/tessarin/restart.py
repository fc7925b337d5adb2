"""The sign that a device restarted during a command.

Before its first change a command writes a mark into the operation register's negative
transition filter, and at its end it reads the filter back: a restart sets every status
register to its start value (0 for this filter), so a mark that is gone means the device
restarted in between. The filter is inert on this device (nothing ever changes the
operation register's condition), a reset (*RST), *CLS and STATus:PRESet leave it, and no
other client has a reason to write it; every tool of this package writes the same mark, so
two of them never spoil each other's sign. The start event of STATus:DEVice:EVEnt? would
not do: reading it clears it, so a panel or an exporter reading it takes the sign away."""

#: The mark: any value but 0 (the filter's start value) would do.
MARK = 0x5A3C
ARM = "STAT:OPER:NTR %d" % MARK
QUERY = "STAT:OPER:NTR?"


def survived(reply: str) -> bool:
    """Whether the filter's value read back (QUERY's reply) still holds the mark."""
    try:
        return int(reply.strip()) == MARK
    except ValueError:
        return False
