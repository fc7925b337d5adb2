"""Port names and pattern entries are checked by the device's own rules before anything is
sent: text of a caller never ends its command and starts another, through the library, the
CLI or the panel; the raw `scpi` passthrough stays raw. (The rules themselves, case by case:
tests/host_unit/test_names.py.)"""
import pytest

import tessarin
from conftest import powers, run
from tessarin.names import BadArgument


UNTOUCHED = [False, False, True, False, False, False]

CLI_INJECTIONS = [
    ["port", "1", "name", 'x";*RST;PORT2 ON;"'],
    ["port", "1", "name", 'y"\nPORT4 ON\nPORT1:NAME "z'],
    ["pattern", "0,0,0,0,0,0;PORT5 ON"],
    ["pattern", "X,X,X,X,X,X,1"],
    ["pattern", "X,X,X,X,1\nPORT6 ON"],
]


@pytest.mark.parametrize("args", CLI_INJECTIONS, ids=[" ".join(a) for a in CLI_INJECTIONS])
def test_cli_refuses_before_sending(sim, port3_on, args):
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
def test_library_refuses_before_sending(sim, port3_on, call):
    with tessarin.open(sim.serial) as dev:
        with pytest.raises(BadArgument):
            call(dev)
        assert dev.port(1).name == "-"
        assert dev.errors() == [], "nothing reached the device"
    assert powers(sim) == UNTOUCHED


def test_sound_names_and_patterns_still_go_through(sim, port3_on):
    assert run("-d", sim.serial, "port", "1", "name", "Rig 1\\nA")[0] == 0
    assert run("-d", sim.serial, "port", "1", "name")[1] == "Rig 1\\nA\n"
    assert run("-d", sim.serial, "pattern", "on,OFF,x,t,1")[0] == 0
    assert powers(sim) == [True, False, True, True, True, False]
    assert run("-d", sim.serial, "port", "1", "name", "-")[0] == 0


def test_raw_scpi_stays_raw_and_says_so(sim, port3_on):
    rc, out, _ = run("scpi", "--help")
    assert rc == 0 and "raw by design" in " ".join(out.split())
    rc, _, err = run("-d", sim.serial, "scpi", "PORT1:NAME 'a.b'")
    assert rc == 1 and "-102" in err, "the device judges what scpi sends"
