"""The verbs people expect of a port switch: several ports in one pattern, cycles with rounds
and a Ctrl-C that puts the ports back, every switching setting, and a list that tells whose
simulator is whose. Checked on the board and in the firmware's trace, not only in what the
tool prints."""
import getpass
import signal
import subprocess
import sys
import time

import pytest

import tessarin
from conftest import TESSARINCTL, board, powers, run, run_json, start_traced, wait_until


@pytest.fixture(scope="module")
def sim(sims, tmp_path_factory):
    return start_traced(sims, tmp_path_factory.mktemp("trace"), "verbs-sim", "512348")


@pytest.fixture(autouse=True)
def defaults(sim):
    assert run("-d", sim.serial, "reset")[0] == 0
    # the inputs stay open (high): with the default logic LOW they are inactive
    assert run("-d", sim.serial, "controller", "command")[0] == 0


MARK = "X,X,X,X,X,X,"


class Trace:
    """The setPortPattern lines the firmware writes from now on: after a pattern that keeps
    every port, whose line marks where they begin."""

    def __init__(self, sim):
        self.path = sim.trace_path
        with sim.scpi() as scpi:
            scpi.write("PPAT " + MARK[:-1])
            assert scpi.query("*OPC?") == "1"
        wait_until(lambda: MARK in self._all())

    def _all(self):
        with open(self.path) as fh:
            return [line.split("setPortPattern ", 1)[1].strip()
                    for line in fh.read().splitlines() if "setPortPattern " in line]

    def patterns(self):
        lines = self._all()
        return lines[len(lines) - lines[::-1].index(MARK):]


SEVERAL = [
    # (ports on before, arguments, ports on after, the one pattern the device applied)
    ([], ["port", "1,3,5", "on"], [1, 3, 5], "ON,X,ON,X,ON,X,"),
    ([1, 2, 3, 4, 5, 6], ["port", "2-4", "off"], [1, 5, 6], "X,OFF,OFF,OFF,X,X,"),
    ([2], ["port", "1,4-6", "toggle"], [1, 2, 4, 5, 6], "T,X,X,T,T,T,"),
    ([], ["port", "all", "on"], [1, 2, 3, 4, 5, 6], "ON,ON,ON,ON,ON,ON,"),
    ([3], ["port", "6,2,2", "on"], [2, 3, 6], "X,ON,X,X,X,ON,"),
]


@pytest.mark.parametrize("before,args,after,pattern", SEVERAL,
                         ids=[" ".join(a) for _, a, _, _ in SEVERAL])
def test_several_ports_switch_in_one_pattern(sim, before, args, after, pattern):
    run("-d", sim.serial, "pattern", ",".join("1" if i in before else "0" for i in range(1, 7)))
    trace = Trace(sim)
    data = run_json("-d", sim.serial, *args)
    assert powers(sim) == [i in after for i in range(1, 7)]
    wait_until(lambda: trace.patterns() != [])
    assert trace.patterns() == [pattern], "one pattern, keep entries for the other ports"
    named = sorted({p["port"] for p in data["ports"]})
    assert [p["power"] for p in data["ports"]] == [i in after for i in named]


def test_keep_entries_leave_the_other_ports_data_lines_alone(sim):
    run("-d", sim.serial, "port", "5", "on")
    run("-d", sim.serial, "port", "5", "data", "off")
    assert run("-d", sim.serial, "port", "1,3", "on")[0] == 0
    port5 = board(sim)["ports"][4]
    assert (port5["power"], port5["data"]) == (True, False), \
        "PORTn ON would have set port 5's data lines back to its power"


def test_several_ports_data_clear_and_show(sim):
    run("-d", sim.serial, "port", "all", "on")
    data = run_json("-d", sim.serial, "port", "2,4", "data", "off")
    assert [(p["port"], p["data"]) for p in data["ports"]] == [(2, False), (4, False)]
    assert [p["data"] for p in board(sim)["ports"]] == [True, False, True, False, True, True]
    rc, out, _ = run("-d", sim.serial, "port", "2,4", "data")
    assert (rc, out) == (0, "port 2 data off\nport 4 data off\n")
    assert run_json("-d", sim.serial, "port", "1-6", "clear")["ports"][0]["overcurrent"] is False
    rc, out, err = run("-d", sim.serial, "port", "1,2", "name", "x")
    assert rc == 2 and "one port at a time" in err


def test_exclusive_switching_refuses_several_ports_on_and_switches_nothing(sim):
    run("-d", sim.serial, "port", "6", "on")
    run("-d", sim.serial, "switching", "exclusive")
    try:
        for args in (["port", "2,3", "on"], ["port", "2,3", "cycle", "--off-time", "0"]):
            rc, out, err = run("-d", sim.serial, *args)
            assert rc == 1 and "-108" in err, (args, out, err)
            assert powers(sim) == [False] * 5 + [True], args
    finally:
        run("-d", sim.serial, "switching", "arbitrary")


def test_cycle_rounds_switch_off_and_on_each_time(sim):
    run("-d", sim.serial, "port", "1,2", "on")
    trace = Trace(sim)
    data = run_json("-d", sim.serial, "port", "2,5", "cycle", "--off-time", "0.05",
                    "--on-time", "0.05", "--repeat", "3")
    assert [p["power"] for p in data["ports"]] == [True, True]
    assert powers(sim) == [True, True, False, False, True, False]
    wait_until(lambda: len(trace.patterns()) >= 6)
    assert trace.patterns() == ["X,OFF,X,X,OFF,X,", "X,ON,X,X,ON,X,"] * 3


def test_single_port_cycle_rounds(sim):
    trace = Trace(sim)
    assert run("-d", sim.serial, "port", "4", "cycle", "--off-time", "0", "--on-time", "0",
               "--repeat", "2")[0] == 0
    wait_until(lambda: len(trace.patterns()) >= 4)
    # PORT4 OFF and ON, each a pattern of every port's state
    assert [p.split(",")[3] for p in trace.patterns()] == ["OFF", "ON", "OFF", "ON"]


CYCLE_ARGS_REFUSED = [["--repeat", "0"], ["--repeat", "x"], ["--on-time", "-1"]]


@pytest.mark.parametrize("extra", CYCLE_ARGS_REFUSED, ids=" ".join)
def test_cycle_options_refused_before_anything_is_switched(sim, extra):
    run("-d", sim.serial, "port", "3", "on")
    rc, _, _ = run("-d", sim.serial, "port", "3", "cycle", *extra)
    assert rc == 2 and powers(sim)[2] is True


INTERRUPTS = [
    # (ports on before, the ports cycled, what stderr says)
    ([2], "2,4", "ports 2,4 back as before (2 on, 4 off)"),
    ([3], "3", "port 3 back on as before"),
]


@pytest.mark.parametrize("long_off", [False, True], ids=["early", "after-the-timeout"])
@pytest.mark.parametrize("before,ports,said", INTERRUPTS, ids=[p for _, p, _ in INTERRUPTS])
def test_ctrl_c_puts_the_ports_back_as_they_were(sim, before, ports, said, long_off):
    # the off time is not counted in --timeout, even when Ctrl-C cuts it short after more
    # than that, and the putting back has a time of its own
    run("-d", sim.serial, "pattern", ",".join("1" if i in before else "0" for i in range(1, 7)))
    budget = ["--timeout", "0.5"] if long_off else []
    proc = subprocess.Popen([sys.executable, TESSARINCTL, "-d", sim.serial, *budget, "port",
                             ports, "cycle", "--off-time", "120"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        wait_until(lambda: powers(sim) == [False] * 6)  # the cycle's off phase
        if long_off:
            time.sleep(1.0)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 130
    assert err == "tessarinctl: interrupted: %s\n" % said
    assert powers(sim) == [i in before for i in range(1, 7)]


SETTINGS = [
    # (verb, value given, JSON field, the device's reply to its query afterwards, text)
    ("switching", "exclusive", "switching_behavior", "EXCL", "switching exclusive"),
    ("switching", "ARB", "switching_behavior", "ARB", "switching arbitrary"),
    ("controller", "ext", "switching_controller", "EXT", "controller external"),
    ("controller", "Command", "switching_controller", "CMD", "controller command"),
    ("input-logic", "high", "input_logic", "HIGH", "input-logic high"),
    ("input-action", "set", "input_action", "SET", "input-action set"),
    ("input-action", "toggle", "input_action", "TOGG", "input-action toggle"),
]
QUERIES = {"switching_behavior": "SWIT:BEH?", "switching_controller": "SWIT:CONT?",
           "input_logic": "SWIT:EXT:LOG?", "input_action": "SWIT:EXT:ACT?"}


@pytest.mark.parametrize("verb,value,field,reply,text", SETTINGS,
                         ids=["%s %s" % s[:2] for s in SETTINGS])
def test_every_setting_from_the_command_line(sim, verb, value, field, reply, text):
    assert run_json("-d", sim.serial, verb, value) == {"serial": sim.serial, field: reply}
    with sim.scpi() as scpi:
        assert scpi.query(QUERIES[field]) == reply
    assert run("-d", sim.serial, verb) == (0, text + "\n", "")
    assert run_json("-d", sim.serial, "status")[field] == reply
    run("-d", sim.serial, "reset")


def test_a_setting_the_device_does_not_take_is_a_usage_error(sim):
    rc, out, err = run("-d", sim.serial, "switching", "sometimes")
    assert rc == 2 and "arbitrary or exclusive" in err


def test_every_setting_from_the_library(sim):
    with tessarin.open(sim.serial) as dev:
        for field, _ in QUERIES.items():
            setting = getattr(type(dev), field)
            for short in setting.words:
                setattr(dev, field, setting.long_form(short))
                assert getattr(dev, field) == short
        dev.reset()
        with pytest.raises(ValueError):
            dev.input_logic = "HIGH;*RST;PORT1 ON"  # only a keyword of the table is sent
        assert dev.errors() == [] and powers(sim)[0] is False
        st = dev.status()
        assert (st.input_logic, st.input_action) == ("LOW", "TOGG")
        dev.switch([2, 6], True)
        dev.cycle([2, 6], off_time=0, on_time=0, repeat=2)
        dev.toggle([6])
        assert powers(sim) == [False, True, False, False, False, False]


def test_list_says_whose_simulator_it_is(sim):
    rows = run_json("list")["devices"]
    assert {(r["serial"], r["owner"], r["usb_path"]) for r in rows} == \
        {(sim.serial, getpass.getuser(), None)}
    rc, out, _ = run("list")
    assert rc == 0 and "sim pid %d of %s" % (sim.info["pid"], getpass.getuser()) in out


PORT_LISTS = [
    ("all", [1, 2, 3, 4, 5, 6]), ("ALL", [1, 2, 3, 4, 5, 6]), ("1,3,5", [1, 3, 5]),
    ("2-4", [2, 3, 4]), ("1,4-6", [1, 4, 5, 6]), ("6,1,1", [1, 6]), (" 3 ", [3]),
    ("4-2", ValueError), ("0,1", ValueError), ("1,7", ValueError), ("1,,2", ValueError),
    ("1-", ValueError), ("-1", ValueError), ("1;2", ValueError), ("", ValueError),
]


@pytest.mark.parametrize("text,ports", PORT_LISTS, ids=[t for t, _ in PORT_LISTS])
def test_port_lists(text, ports):
    from tessarin.portlist import parse_ports

    if ports is ValueError:
        with pytest.raises(ValueError):
            parse_ports(text)
    else:
        assert parse_ports(text) == ports
