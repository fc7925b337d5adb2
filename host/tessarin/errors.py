"""What can go wrong between a host and a TESSARIN, one class per kind of answer a caller needs."""
import re
from typing import TYPE_CHECKING, List, Optional, Sequence, Tuple

if TYPE_CHECKING:
    from .discovery import Found  # discovery raises these: imported for the checker only

_UNIT_RE = re.compile(r"""\s*([^\s;]*)((?:[^;"']|"[^"]*"?|'[^']*'?)*)(;?)""")
_UNLOCK_HEADER_RE = re.compile(r"^UNL(?:O|OC|OCK)?\d*$", re.I)


def _units(text: str) -> List[Tuple[str, str, str]]:
    """(header, arguments, separator) of each unit of a program message, as the device's own
    mask splits it: the header ends at the first white space, a unit at a ';' outside quotes."""
    units, pos = [], 0
    while pos < len(text):
        m = _UNIT_RE.match(text, pos)  # matches at least one character here
        assert m is not None
        units.append((text[pos:m.start(2)], m.group(2), m.group(3)))
        pos = m.end()
    return units


def _unlocks(header: str) -> bool:
    last = header.strip().rstrip("?").rpartition(":")[2]
    return bool(_UNLOCK_HEADER_RE.match(last))


def unlocks_service(text: str) -> bool:
    """Whether a program message holds SERVice:UNLock (any form, path or suffix)."""
    return any(_unlocks(header) for header, _, _ in _units(text))


def mask_secrets(text: str) -> str:
    """The text with the argument of SERVice:UNLock (the service unlock code) hidden, where
    the device's own mask hides it: every word after an unlock header, up to the ';' that
    ends its unit (each word as ****, so not even its length shows)."""
    return "".join(header + (re.sub(r"\S+", "****", args) if _unlocks(header) else args) + sep
                   for header, args, sep in _units(text))


class TessarinError(Exception):
    """Base of every error this package raises."""


class DeviceError(TessarinError):
    """The device refused a command: its error queue held `number` and `text` after it.

    `command` is the program message that was refused; `errors` every (number, text) pair the
    queue held, oldest first (the first is `number`, `text`)."""

    def __init__(self, number: int, text: str, command: str = "",
                 errors: Optional[Sequence[Tuple[int, str]]] = None) -> None:
        self.number = number
        self.text = text
        self.command = mask_secrets(command)
        self.errors: List[Tuple[int, str]] = [
            (n, mask_secrets(t)) for n, t in (errors or [(number, text)])]
        self.text = self.errors[0][1]
        super().__init__(str(self))

    def __str__(self) -> str:
        what = "device refused %s: " % self.command if self.command else "device error "
        return what + "; ".join("%d %s" % e for e in self.errors)


class NoDeviceError(TessarinError):
    """No device matches, or none is reachable at the given address."""


class SeveralDevicesError(NoDeviceError):
    """More than one device matches; `candidates` lists them."""

    def __init__(self, message: str, candidates: Sequence["Found"]) -> None:
        self.candidates = list(candidates)
        super().__init__(message)


class UnreachableError(TessarinError):
    """The device stopped answering and did not come back within the time allowed."""


class DeviceRestarted(TessarinError):
    """The device restarted (or stopped answering for a while) during a command and answers
    again; the connection was made anew, but whether the command took effect is unknown."""


class RestartUnknown(DeviceRestarted):
    """The restart sign holds neither this command's mark nor its start value: the device may
    have restarted, or another client wrote the register that holds it; which is unknown."""


class NotDone(TessarinError):
    """The device accepted a change and did not restart, yet reads back otherwise: an
    external input or another client changed it meanwhile."""


class LockTimeout(TessarinError):
    """Another process held the device's lock for longer than the caller would wait."""
