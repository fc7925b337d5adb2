"""The device's rules for a port name and for the entries of a pattern, case by case, in the
library before anything is sent (tests/host/test_names.py: the same through tessarinctl and
the library against a simulator)."""
import pytest

from tessarin.names import BadArgument, check_name, is_valid_name, pattern_words

NAMES = [
    # (name, taken by the device)
    ("Printer 1", True), ("a-b_c$d", True), ("x", True), ("line\\nnext", True), ("-", True),
    ("", False), ("a.b", False), ('x";*RST;PORT2 ON;"', False), ("y'z", False),
    ('y"\nPORT4 ON\nPORT1:NAME "z', False), ("tab\there", False), ("two\nlines", False),
    ("back\\slash", False), ("ends\\", False), ("semi;colon", False), ("\u00e9t\u00e9", False),
    ("\x00", False), ("\uff21", False),  # a full-width A is a letter, but not the device's
]


@pytest.mark.parametrize("name,taken", NAMES, ids=[repr(n) for n, _ in NAMES])
def test_the_name_rule_is_the_devices(name, taken):
    assert is_valid_name(name) is taken
    if taken:
        assert check_name(name) == name
    else:
        with pytest.raises(BadArgument):
            check_name(name)


PATTERNS = [
    # (entries, the PPATtern argument sent, or None: refused)
    ([1, 0, "X", "x", "T", 0], "1,0,X,X,T,0"), ([True, False], "1,0"),
    (["on", " OFF ", "t"], "ON,OFF,T"), (["1"] * 6, "1,1,1,1,1,1"),
    ([1] * 7, None), ([], None), (["0,0,0,0,0,0;PORT5 ON"], None), (["0;PORT5 ON"], None),
    (["ON\nPORT5 ON"], None), (["2"], None), ([2], None), ([None], None), ([""], None),
    (["OF"], None), ("1,0", None),
]


@pytest.mark.parametrize("entries,words", PATTERNS, ids=[repr(e) for e, _ in PATTERNS])
def test_the_pattern_rule_is_the_devices(entries, words):
    if words is None:
        with pytest.raises(BadArgument):
            pattern_words(entries)
    else:
        assert pattern_words(entries) == words
