"""The info files running simulators leave in the runtime folder (sim-<pid>.json), read only
when they are the user's own regular files and hold what a simulator writes. Any other file is
ignored with one note on standard error per file and process: one bad file must not stop
`list` or any other command, nor pass for a simulator."""
import json
import os
import re
import sys
from typing import Any, Dict, Optional, Set, cast

from .runtime import UnsafeFileError, open_own

NAME_RE = re.compile(r"^sim-(\d+)\.json$")
MAX_BYTES = 64 * 1024  # a simulator writes a few hundred
PID_MAX = 1 << 22  # the kernel's limit of pid_max

_noted: Set[str] = set()


def note(path: str, why: str) -> None:
    """One line on standard error for a file, the first time only."""
    if path not in _noted:
        _noted.add(path)
        print("tessarin: ignoring %s: %s" % (path, why), file=sys.stderr, flush=True)


def _is_int(value: Any, low: int, high: int) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and low <= value <= high


def _socket_problem(value: Any, what: str) -> Optional[str]:
    if value is None:
        return None
    if not isinstance(value, dict) or not _is_int(value.get("port"), 1, 65535) \
            or not isinstance(value.get("address", ""), str):
        return "%s is not an address and a port 1 to 65535" % what
    return None


def problem(info: Any, pid_of_name: int) -> Optional[str]:
    """What makes the parsed content of sim-<pid_of_name>.json not a simulator's; None when
    nothing does."""
    if not isinstance(info, dict):
        return "not a JSON object"
    if not _is_int(info.get("pid"), 1, PID_MAX):
        return "pid %r is not a process number" % (info.get("pid"),)
    if info["pid"] != pid_of_name:
        return "pid %d is not the %d of its name" % (info["pid"], pid_of_name)
    if not isinstance(info.get("serial", ""), str):
        return "serial %r is not text" % (info.get("serial"),)
    if info.get("pty") is not None and not isinstance(info["pty"], str):
        return "pty %r is not a path" % (info["pty"],)
    return _socket_problem(info.get("scpi"), "scpi") or \
        _socket_problem(info.get("control"), "control")


def read(path: str) -> Optional[Dict[str, Any]]:
    """The content of a simulator's info file; None (after a note) when it is not one."""
    m = NAME_RE.match(os.path.basename(path))
    if not m:
        return None
    try:
        fd = open_own(path, os.O_RDONLY | os.O_NONBLOCK)
    except UnsafeFileError as exc:
        note(path, str(exc).rpartition(" refused: ")[2])
        return None
    except FileNotFoundError:
        return None  # its simulator ended meanwhile
    except OSError as exc:
        note(path, exc.strerror or str(exc))
        return None
    try:
        with os.fdopen(fd, "rb") as fh:
            data = fh.read(MAX_BYTES + 1)
        if len(data) > MAX_BYTES:
            raise ValueError("longer than %d bytes" % MAX_BYTES)
        info = json.loads(data.decode("utf-8"))
    except (OSError, ValueError, RecursionError) as exc:  # nested too deep for the parser
        note(path, "not the JSON of a simulator (%s)" % exc)
        return None
    why = problem(info, int(m.group(1)))
    if why:
        note(path, why)
        return None
    return cast(Dict[str, Any], info)  # a JSON object: problem() saw to it
