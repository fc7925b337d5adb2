"""The times a caller gives (a reply time-out, the lock's wait, a cycle's off and on times):
a finite number of seconds from 0 (a time-out: above 0) to 10^6, else BadArgument before
anything is sent or switched."""
import pytest

from tessarin.names import BadArgument
from tessarin.times import MAX_SECONDS, check_seconds

TIMES = [
    # (value, zero allowed, the seconds, or None: refused)
    ("2", True, 2.0), (0.5, True, 0.5), (3, True, 3.0), (" 1e6 ", True, 1e6),
    (0, True, 0.0), ("0", False, None), (0.001, False, 0.001), (-0.0, True, 0.0),
    (MAX_SECONDS, False, MAX_SECONDS), (MAX_SECONDS * 1.000001, True, None), (1e300, True, None),
    (float("nan"), True, None), ("nan", True, None), (float("inf"), True, None),
    ("-inf", True, None), (-1, True, None), ("-0.5", True, None),
    ("soon", True, None), ("", True, None), (None, True, None), ("0x10", True, None),
    (True, True, None), (False, True, None),  # a flag is not a time
]


@pytest.mark.parametrize("value,zero,seconds", TIMES,
                         ids=["%r%s" % (v, "" if z else " (above 0)") for v, z, _ in TIMES])
def test_a_time(value, zero, seconds):
    if seconds is None:
        with pytest.raises(BadArgument) as info:
            check_seconds(value, "--off-time", zero=zero)
        assert str(info.value).startswith("--off-time: expected seconds")
    else:
        assert check_seconds(value, "--off-time", zero=zero) == seconds
