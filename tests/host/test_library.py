"""The library's calls over the SCPI socket and the pty, checked on the board."""
import pytest

import tessarin
from conftest import board, wait_until


@pytest.fixture(scope="module", params=["socket", "pty"])
def dev(request, sim):
    address = "%s:%d" % (sim.info["scpi"]["address"], sim.scpi_port) \
        if request.param == "socket" else sim.pty
    with tessarin.open(address) as d:
        yield d


@pytest.fixture(autouse=True)
def defaults(dev):
    dev.reset()


def test_identity_and_discovery(sim, dev, firmware_version):
    identity = "TESSARIN-%s,%s" % (sim.serial, firmware_version)
    assert (dev.serial, dev.identity) == (sim.serial, identity)
    (found,) = tessarin.devices()
    assert found.serial == sim.serial
    assert [w.way for w in found.ways] == ["socket", "serial"]
    assert tessarin.open().serial == sim.serial, "the only device is used without an argument"


def test_ports(sim, dev):
    p = dev.port(2)
    p.on()
    assert (p.power, board(sim)["ports"][1]["power"]) == (True, True)
    p.data = False
    assert (p.data, board(sim)["ports"][1]["data"]) == (False, False)
    p.off()
    assert board(sim)["ports"][1]["power"] is False
    p.toggle()
    assert p.power is True
    p.cycle(off_time=0.05)
    assert p.state() == tessarin.PortState(2, True, True, "-", False)
    p.name = "Rig 2"
    assert p.name == "Rig 2"
    p.name = "-"


def test_overcurrent_latch(sim, dev):
    with sim.control() as ctl:
        dev.port(6).on()
        ctl.ok("overcurrent", port=6, active=True)
        wait_until(lambda: dev.port(6).overcurrent)  # the firmware's next monitoring pass
        ctl.ok("overcurrent", port=6, active=False)
        assert dev.port(6).overcurrent is True, "latched after the overcurrent went"
        assert dev.port(6).power is True
        dev.port(6).clear_overcurrent()
        assert dev.port(6).overcurrent is False


def test_pattern_host_status_scpi(sim, dev):
    dev.pattern = [True, 0, "ON", "X", "T", False]
    assert dev.pattern == [True, False, True, False, True, False]
    dev.host = 2
    assert (dev.host, board(sim)["host"]["selected"]) == (2, 2)
    st = dev.status()
    assert (st.serial, st.host, st.switching_controller) == (sim.serial, 2, "EXT")
    assert [p.power for p in st.ports] == [True, False, True, False, True, False]
    dev.host = 1
    assert dev.scpi("NPOR?") == ["6"]
    assert dev.scpi("PORT1 OFF") == []
    help_block = dev.scpi("SYST:HELP:HEAD?")[0]
    assert help_block.startswith("#3") and help_block.endswith("/nquery/\n")


ERRORS = [
    (lambda d: d.port(7).on(), -114, "PORT7 ON"),
    (lambda d: d.port(9).power, -114, "PORT9?"),
    (lambda d: d.scpi('PORT1:NAME "a.b"'), -102, 'PORT1:NAME "a.b"'),
    (lambda d: d.scpi("PORT1:NAME abc"), -102, "PORT1:NAME abc"),
    (lambda d: d.scpi("BOGUS?"), -113, "BOGUS?"),
]


@pytest.mark.parametrize("call,number,command", ERRORS, ids=[c for _, _, c in ERRORS])
def test_refusals_raise_device_error(dev, call, number, command):
    with pytest.raises(tessarin.DeviceError) as info:
        call(dev)
    assert (info.value.number, info.value.command) == (number, command)
    assert info.value.text and dev.errors() == [], "the queue was read empty"


PORT_LISTS = [
    ("switch [7]", lambda d: d.switch([7], True)),
    ("switch []", lambda d: d.switch([], False)),
    ("toggle [0]", lambda d: d.toggle([0])),
    ("cycle [7]", lambda d: d.cycle([7], off_time=0)),
    ("cycle []", lambda d: d.cycle([], off_time=0)),
]


@pytest.mark.parametrize("call", [c for _, c in PORT_LISTS], ids=[n for n, _ in PORT_LISTS])
def test_ports_out_of_range_are_refused_before_anything_is_sent(sim, dev, call):
    dev.port(2).on()
    before = board(sim)["ports"]
    with pytest.raises(tessarin.BadArgument, match="ports: 1 to 6"):
        call(dev)
    assert board(sim)["ports"] == before
