"""What the library puts inside a command for its caller: a port name and the entries of a port
pattern. Both are checked here, before anything is sent, by the device's own rules, so that no
text of a caller can end the command it was given to and start another (a quote, a ';' or a
line feed would). The CLI, the panel and the lab drivers all come through here; the `scpi`
passthrough sends its text as it is, by design."""
from typing import Sequence, Union

from .errors import TessarinError

#: The ports of a TESSARIN.
NUM_PORTS = 6
#: The keywords of one pattern entry (the device's keyword table, either letter case).
PATTERN_KEYWORDS = ("0", "OFF", "1", "ON", "X", "T")
NAME_RULE = "letters, digits, '-', '_', '$', blanks and the pair \\n (backslash, n)"
_NAME_CHARACTERS = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                             "0123456789-_$ ")


class BadArgument(TessarinError, ValueError):
    """A name or pattern the device would refuse; nothing was sent (tessarinctl: a usage
    error, exit status 2)."""


def is_valid_name(text: str) -> bool:
    """Whether the device takes `text` as a port name: at least one character, each of them
    an ASCII letter or digit, '-', '_', '$' or a blank, or a backslash followed by n."""
    if not isinstance(text, str) or not text:
        return False
    i = 0
    while i < len(text):
        if text[i] == "\\":
            if text[i + 1:i + 2] != "n":
                return False
            i += 2
        elif text[i] in _NAME_CHARACTERS:
            i += 1
        else:
            return False
    return True


def check_name(text: str) -> str:
    """`text` when it is a name the device takes; BadArgument otherwise."""
    if not is_valid_name(text):
        raise BadArgument("port name %r refused before sending: a name has %s" % (
            text, NAME_RULE))
    return text


def pattern_words(entries: Sequence[Union[bool, int, str]]) -> str:
    """The PPATtern argument for `entries` (one per port from port 1: True/1/"ON",
    False/0/"OFF", "X" keep, "T" toggle); BadArgument for more entries than ports, none at
    all, or an entry that is not one of these."""
    if isinstance(entries, (str, bytes)):
        raise BadArgument("a pattern is a list of entries, not %r" % (entries,))
    words = []
    for entry in entries:
        if isinstance(entry, bool) or (isinstance(entry, int) and entry in (0, 1)):
            words.append("1" if entry else "0")
        elif isinstance(entry, str) and entry.strip().upper() in PATTERN_KEYWORDS:
            words.append(entry.strip().upper())
        else:
            raise BadArgument("pattern entry %r refused before sending: an entry is on/1, "
                              "off/0, X (keep) or T (toggle)" % (entry,))
    if not 1 <= len(words) <= NUM_PORTS:
        raise BadArgument("a pattern has 1 to %d entries, not %d" % (NUM_PORTS, len(words)))
    return ",".join(words)
