"""Port names and pattern entries are checked by the device's own rules before anything is
sent: text of a caller never ends its command and starts another, through the library, the
CLI or the panel; the raw `scpi` passthrough stays raw."""
import pytest

import tessarin
from conftest import board, run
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


@pytest.fixture
def witness(sim):
    """Port 3 on and every other port off: *RST or a smuggled PORTn ON would show."""
    assert run("-d", sim.serial, "reset")[0] == 0
    assert run("-d", sim.serial, "port", "3", "on")[0] == 0
    yield
    run("-d", sim.serial, "reset")


def powers(sim):
    return [p["power"] for p in board(sim)["ports"]]


UNTOUCHED = [False, False, True, False, False, False]

CLI_INJECTIONS = [
    ["port", "1", "name", 'x";*RST;PORT2 ON;"'],
    ["port", "1", "name", 'y"\nPORT4 ON\nPORT1:NAME "z'],
    ["pattern", "0,0,0,0,0,0;PORT5 ON"],
    ["pattern", "X,X,X,X,X,X,1"],
    ["pattern", "X,X,X,X,1\nPORT6 ON"],
]


@pytest.mark.parametrize("args", CLI_INJECTIONS, ids=[" ".join(a) for a in CLI_INJECTIONS])
def test_cli_refuses_before_sending(sim, witness, args):
    rc, out, err = run("-d", sim.serial, *args)
    assert (rc, out) == (2, ""), err
    assert "refused before sending" in err or "entries" in err, err
    assert powers(sim) == UNTOUCHED
    assert run("-d", sim.serial, "port", "1", "name")[1] == "-\n"


LIBRARY_INJECTIONS = [
    lambda d: setattr(d.port(1), "name", 'y"\nPORT4 ON\nPORT1:NAME "z'),
    lambda d: setattr(d.port(1), "name", 'x";*RST;PORT2 ON;"'),
    lambda d: setattr(d, "pattern", ["0;PORT5 ON"]),
    lambda d: setattr(d, "pattern", [0, 0, 0, 0, 0, 0, 1]),
]


@pytest.mark.parametrize("call", LIBRARY_INJECTIONS)
def test_library_refuses_before_sending(sim, witness, call):
    with tessarin.open(sim.serial) as dev:
        with pytest.raises(BadArgument):
            call(dev)
        assert dev.port(1).name == "-"
        assert dev.errors() == [], "nothing reached the device"
    assert powers(sim) == UNTOUCHED


def test_sound_names_and_patterns_still_go_through(sim, witness):
    assert run("-d", sim.serial, "port", "1", "name", "Rig 1\\nA")[0] == 0
    assert run("-d", sim.serial, "port", "1", "name")[1] == "Rig 1\\nA\n"
    assert run("-d", sim.serial, "pattern", "on,OFF,x,t,1")[0] == 0
    assert powers(sim) == [True, False, True, True, True, False]
    assert run("-d", sim.serial, "port", "1", "name", "-")[0] == 0


def test_raw_scpi_stays_raw_and_says_so(sim, witness):
    rc, out, _ = run("scpi", "--help")
    assert rc == 0 and "raw by design" in " ".join(out.split())
    rc, _, err = run("-d", sim.serial, "scpi", "PORT1:NAME 'a.b'")
    assert rc == 1 and "-102" in err, "the device judges what scpi sends"
