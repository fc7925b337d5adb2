"""Power cycles of one port or several: off, wait, on, and for a flaky-device hunt again after
a while on. Interrupted (Ctrl-C), the ports are put back as they were before the cycle began."""
import signal
import threading
import time
import contextlib
from typing import Callable, Iterator

from .names import BadArgument
from .times import check_seconds


class CycleInterrupted(KeyboardInterrupt):
    """Ctrl-C during a cycle: the ports were switched back as they were before it; the
    message says to what."""


def check_times(off_time: float, on_time: float, repeat: int) -> None:
    """BadArgument (a ValueError) for a time that is not 0 to times.MAX_SECONDS, or a repeat
    below 1."""
    check_seconds(off_time, "off_time")
    check_seconds(on_time, "on_time")
    if not isinstance(repeat, int) or isinstance(repeat, bool) or repeat < 1:
        raise BadArgument("repeat: a whole number, 1 or more, not %r" % (repeat,))


@contextlib.contextmanager
def _sigint_held() -> Iterator[None]:
    """SIGINT held back while the ports are put back, so a second Ctrl-C cannot cut the
    restore short (it is delivered afterwards)."""
    main = threading.current_thread() is threading.main_thread()
    if main:
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        if main:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


def run_cycle(switch: Callable[[bool], None], restore: Callable[[], str], off_time: float,
              on_time: float, repeat: int, sleep: Callable[[float], None] = time.sleep) -> None:
    """`repeat` rounds of switch(False), off_time, switch(True), with on_time between rounds.
    On Ctrl-C, restore() puts the ports back and CycleInterrupted carries what it says."""
    try:
        for round_ in range(repeat):
            if round_:
                sleep(on_time)
            switch(False)
            sleep(off_time)
            switch(True)
    except KeyboardInterrupt:
        with _sigint_held():
            done = restore()
        raise CycleInterrupted("interrupted: " + done) from None
