"""What can go wrong between a host and a TESSARIN, one class per kind of answer a caller needs."""
import re
from typing import List, Optional, Sequence, Tuple

_UNLOCK_RE = re.compile(r"(SERV(?:ICE)?:UNL(?:OCK)?)(\s+)[^;\s]+", re.I)


def mask_secrets(text: str) -> str:
    """The text with the argument of SERVice:UNLock (the service unlock code) hidden."""
    return _UNLOCK_RE.sub(r"\1\2****", text)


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

    def __init__(self, message: str, candidates: Sequence[object]) -> None:
        self.candidates = list(candidates)
        super().__init__(message)


class UnreachableError(TessarinError):
    """The device stopped answering and did not come back within the time allowed."""


class DeviceRestarted(TessarinError):
    """The device restarted (or stopped answering for a while) during a command and answers
    again; the connection was made anew, but whether the command took effect is unknown."""


class LockTimeout(TessarinError):
    """Another process held the device's lock for longer than the caller would wait."""
