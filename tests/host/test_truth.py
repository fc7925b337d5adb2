"""tessarinctl and the library tell what happened: another client's errors are not blamed on the
next setting, a restart at any moment of a command is reported, raw replies never drift, port
numbers and usage errors are judged before anything is sent (in JSON too), and --timeout bounds
the whole command's waiting."""
import json
import os
import re
import subprocess
import sys

import pytest
import serial

from conftest import HOST, TESSARINCTL, board, run

sys.path.insert(0, HOST)
import tessarin  # noqa: E402


class OtherClient:
    """A client of the device's CDC serial port, beside the tools on the SCPI socket: the
    error queue is the device's, one for every client."""

    def __init__(self, sim):
        self.port = serial.Serial(sim.pty, 115200, timeout=10)

    def leave_error(self, message="PORT9 ON"):
        """Sends a refused message and waits until the device has run it."""
        self.port.write(message.encode() + b"\n*OPC?\n")
        assert self.port.readline() == b"1\n"

    def close(self):
        self.port.close()


@pytest.fixture
def other(sim):
    client = OtherClient(sim)
    yield client
    client.close()


@pytest.fixture(autouse=True)
def defaults(sim):
    assert run("-d", sim.serial, "reset")[0] == 0


# -- another client's error ---------------------------------------------------------------------

SETTINGS = [
    # (a setting, the board afterwards as (port 5 power, port 5 name, selected host))
    (["port", "5", "on"], (True, "-", 1)),
    (["port", "5", "off"], (False, "-", 1)),
    (["port", "5", "toggle"], (True, "-", 1)),
    (["port", "5", "cycle", "--off-time", "0.1"], (True, "-", 1)),
    (["port", "5", "data", "off"], (False, "-", 1)),
    (["port", "5", "name", "Five"], (False, "Five", 1)),
    (["pattern", "0,0,0,0,1,0"], (True, "-", 1)),
    (["host", "1"], (False, "-", 1)),
    (["scpi", "PORT5 ON"], (True, "-", 1)),
    (["scpi", "PORT5 ON;*OPC?"], (True, "-", 1)),  # raw queries too
    (["scpi", "PORT5?"], (False, "-", 1)),
]


@pytest.mark.parametrize("args,after", SETTINGS, ids=[" ".join(a) for a, _ in SETTINGS])
def test_an_error_left_by_another_client_is_reported_as_theirs(sim, other, args, after):
    other.leave_error("PORT9 ON")
    rc, out, err = run("-d", sim.serial, *args)
    assert rc == 0, (out, err)
    assert err == "tessarinctl: the device's error queue held errors from before this command " \
                  "(another client's; reading them took them from it): -114 Header suffix " \
                  "out of range\n"
    state = board(sim)
    assert (state["ports"][4]["power"], state["host"]["selected"]) == (after[0], after[2])
    assert run("-d", sim.serial, "port", "5", "name")[1].strip() == after[1]
    assert run("-d", sim.serial, *args)[2] == "", "the queue was read out"
    run("-d", sim.serial, "port", "5", "name", "-")


def wrap_writes(dev, after, action):
    """Runs action() on the device's session just after it has written `after`."""
    transport = dev.session._transport
    write = transport.write

    def hooked(message):
        write(message)
        if message == after:
            action()
    transport.write = hooked


def test_an_error_arriving_during_a_setting_is_judged_by_its_read_back(sim, other):
    reports = []
    dev = tessarin.open(sim.serial)
    dev.session.report = reports.append
    with dev.locked():
        wrap_writes(dev, "PORT5 ON", lambda: other.leave_error("PORT9 ON"))
        dev.port(5).on()  # done, as its read-back shows: the error is another's
    assert board(sim)["ports"][4]["power"] is True
    assert reports == ["PORT5 ON was done, as the device reads back, though the error queue "
                       "held errors after it: taken as another client's: -114 Header suffix "
                       "out of range"]
    with sim.control() as ctl:
        ctl.ok("host", host=2, present=False)
    try:
        with dev.locked():
            wrap_writes(dev, "USB:HOST:CONN HST2", lambda: other.leave_error("PORT9 ON"))
            with pytest.raises(tessarin.DeviceError) as info:
                dev.host = 2  # refused, and the read-back says so: both errors count
    finally:
        with sim.control() as ctl:
            ctl.ok("host", host=2, present=True)
    # the other client's command may run before or after ours
    assert sorted(n for n, _ in info.value.errors) == [-200, -114]


# -- a restart during a command -----------------------------------------------------------------

def restart_board(sim):
    """Resets the device and waits until it is on the bus again."""
    with sim.control() as ctl:
        ctl.ok("reset")
        ctl.wait_event(lambda e: e.get("event") == "reset", timeout=20)
        ctl.wait_event(lambda e: e.get("event") == "usb" and e["connected"], timeout=20)


VERBS = [
    ("on", lambda dev: dev.port(3).on()),
    ("toggle", lambda dev: dev.port(3).toggle()),
    ("data", lambda dev: setattr(dev.port(3), "data", True)),
    ("name", lambda dev: setattr(dev.port(3), "name", "Three")),
    ("clear", lambda dev: dev.port(3).clear_overcurrent()),
    ("pattern", lambda dev: setattr(dev, "pattern", [0, 0, 1, 0, 0, 0])),
    ("host", lambda dev: setattr(dev, "host", 1)),
    ("scpi setting", lambda dev: dev.scpi("PORT3 ON")),
    ("scpi query", lambda dev: dev.scpi("PORT3 ON;*OPC?")),
]


@pytest.mark.parametrize("verb,action", VERBS, ids=[v for v, _ in VERBS])
def test_a_restart_after_any_change_is_reported(sim, verb, action):
    dev = tessarin.open(sim.serial, keep_open=True)
    try:
        with pytest.raises(tessarin.DeviceRestarted) as info:
            with dev.locked():
                action(dev)
                restart_board(sim)
                dev.port(1).state()  # the device answers again, as it was at its start
        assert str(info.value).startswith("device %s restarted during the command (after "
                                          % sim.serial), info.value
        with dev.locked():
            action(dev)  # the same session goes on, and a command without a restart passes
    finally:
        dev.close()
        run("-d", sim.serial, "port", "3", "name", "-")


def test_a_restart_during_a_cycles_off_time_exits_3(sim):
    with sim.control() as ctl:
        assert run("-d", sim.serial, "port", "4", "on")[0] == 0
        ctl.wait_event(lambda e: e.get("event") == "port" and e["port"] == 4
                       and e["power"] is True, timeout=20)
        tool = subprocess.Popen([sys.executable, TESSARINCTL, "-d", sim.serial, "port", "4",
                                 "cycle", "--off-time", "3"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ctl.wait_event(lambda e: e.get("event") == "port" and e["port"] == 4
                       and e["power"] is False, timeout=20)
        ctl.ok("reset")
        out, err = tool.communicate(timeout=60)
    assert (tool.returncode, out) == (3, "")
    assert err == "tessarinctl: device %s restarted during the command (after PORT4 OFF, PORT4 " \
                  "ON): its ports and settings are as it recalled them at its start, not as " \
                  "the command left them\n" % sim.serial


def test_resets_and_status_commands_are_no_restart(sim):
    rc, out, err = run("-d", sim.serial, "scpi", "*RST", "*CLS", "STAT:PRES", "STAT:DEV:EVE?",
                       "PORT1 ON")
    assert (rc, err) == (0, ""), out



def test_a_raw_write_of_the_restart_sign_is_no_restart(sim):
    assert run("-d", sim.serial, "scpi", "STAT:OPER:NTR 0", "PORT1 ON;:STAT:OPER:NTR 7")[:2] \
        == (0, "")


def test_another_clients_sign_is_not_taken_for_its_own(sim, other, monkeypatch):
    """A restart, then another client writes the register of the sign (here with the value
    every tool once wrote): the command cannot tell, and says so rather than success."""
    monkeypatch.setattr(tessarin.restart, "new_mark", lambda: 1234)
    dev = tessarin.open(sim.serial, keep_open=True)
    try:
        with pytest.raises(tessarin.RestartUnknown) as info:
            with dev.locked():
                dev.port(4).on()
                restart_board(sim)
                other.port.write(b"STAT:OPER:NTR 23100\n*OPC?\n")
                assert other.port.readline() == b"1\n"
        assert str(info.value).startswith(
            "device %s may have restarted during the command (after PORT4 ON), or another "
            "client changed STAT:OPER:NTR" % sim.serial), info.value
    finally:
        dev.close()


class Meddled:
    """An attribute of the device model that lets another client send a message just before
    it is read (the read-back of a command)."""

    def __init__(self, other, message, real):
        self.other, self.message, self.real = other, message, real

    def __get__(self, obj, owner):
        if obj is not None:
            self.other.port.write(self.message.encode() + b"\n*OPC?\n")
            assert self.other.port.readline() == b"1\n"
        return self.real.__get__(obj, owner)

    def __set__(self, obj, value):
        self.real.__set__(obj, value)


NOT_DONE = [
    # (arguments, what reads back otherwise, another client's message, what it patches)
    (["port", "3", "on"], "port 3 reads off after PORT3 ON", "PORT3 OFF", "state"),
    (["port", "3,4", "on"], "ports 3,4 read off after switching ports 3,4 on", "PPAT 0,0,0,0,0,0",
     "state"),
    (["switching", "exclusive"], "switching reads ARB after SWIT:BEH EXCL", "SWIT:BEH ARB",
     "switching_behavior"),
]


@pytest.mark.parametrize("args,what,message,name", NOT_DONE, ids=[a[0] + a[1] for a, *_ in NOT_DONE])
def test_a_change_undone_by_another_is_told_apart_from_a_restart(sim, other, monkeypatch, capsys,
                                                                 args, what, message, name):
    from tessarin import cli
    from tessarin.device import Device, Port
    owner = Port if name == "state" else Device
    monkeypatch.setattr(owner, name, Meddled(other, message, owner.__dict__[name]))
    rc = cli.main(["--json", "-d", sim.serial] + args)
    out, err = capsys.readouterr()
    said = "%s: the device did not restart, so an external input or another client changed " \
           "it meanwhile" % what
    assert (rc, json.loads(out)["error"], err) == (
        3, {"kind": "not-done", "message": said}, "tessarinctl: %s\n" % said)

# -- raw replies --------------------------------------------------------------------------------

def test_raw_replies_never_drift(sim, firmware_version):
    identity = '"TESSARIN-%s,%s"' % (sim.serial, firmware_version)
    with tessarin.open(sim.serial) as dev, dev.locked():
        dev.port(2).on()
        dev.port(2).name = "Two"
        for message, replies in [("*OPC?;*IDN?", ["1," + identity]), ("*OPC?", ["1"]),
                                 ("*OPC?;*OPC?", ["1,1"]), ("PORT2:NAME?", ['"Two"']),
                                 ("PORT3 ON", []), ("PORT2?;:PORT3?", ["1,1"])]:
            assert dev.scpi(message) == replies, message
        for refused in ("PORT9?", "FOO?", "*OPC?;FOO?"):
            with pytest.raises(tessarin.DeviceError):
                dev.scpi(refused)
            assert dev.scpi("PORT2:NAME?") == ['"Two"'], refused
        with pytest.raises(tessarin.TessarinError, match="holds a line feed"):
            dev.scpi("*OPC?\n*OPC?")
        assert dev.port(2).state().power is True
        dev.port(2).name = "-"
    rc, out, err = run("-d", sim.serial, "scpi", "*OPC?;*IDN?", "PORT2:NAME?", "PORT2?")
    assert (rc, out, err) == (0, "1,%s\n\"-\"\n1\n" % identity, "")


# -- usage, decided before anything is sent -----------------------------------------------------

UNREACHABLE = "127.0.0.1:1"  # a device argument that cannot be reached: nothing may try it

USAGE = [
    # (arguments, the text after "error: " in argparse's message)
    (["port", "0", "on"], "argument N|LIST|all: ports are 1 to 6, not 0"),
    (["port", "7", "on"], "argument N|LIST|all: ports are 1 to 6, not 7"),
    (["port", "-1", "cycle"], "argument N|LIST|all: ports are 1 to 6, not -1"),
    (["port", "9", "name", "x"], "argument N|LIST|all: ports are 1 to 6, not 9"),
    (["port", "1", "data", "maybe"], "argument on|off: expected on or off, not 'maybe'"),
    (["frobnicate"], None),
    ([], "the following arguments are required: COMMAND"),
    (["--timeout", "soon", "status"], "argument --timeout: expected seconds, not 'soon'"),
]


@pytest.mark.parametrize("args,message", USAGE, ids=[" ".join(a) or "none" for a, _ in USAGE])
def test_usage_errors_in_text_and_json(runtime, args, message):
    rc, out, err = run("-d", UNREACHABLE, *args)
    assert (rc, out) == (2, "")
    assert err.startswith("usage: tessarinctl")
    if message:
        assert err.endswith(": error: %s\n" % message), err
    rc, out, err = run("-d", UNREACHABLE, "--json", *args)
    assert rc == 2 and err.startswith("usage: tessarinctl")
    error = json.loads(out)["error"]
    assert error["kind"] == "usage" and (message is None or error["message"] == message)


# -- waiting ------------------------------------------------------------------------------------

def test_a_busy_device_is_reported_and_timeout_bounds_the_command(sim):
    holder = sim.scpi()  # the simulator's SCPI socket serves one client at a time
    try:
        holder.query("*OPC?")
        address = "%s:%d" % (sim.info["scpi"]["address"], sim.scpi_port)
        rc, out, err = run("--timeout", "3", "-d", address, "port", "1")
    finally:
        holder.close()
    lines = err.splitlines()
    assert (rc, out, len(lines)) == (3, "", 2), err
    assert lines[0] == "tessarinctl: waiting for %s, which does not answer yet (a simulator's " \
                       "SCPI socket serves one client at a time: another one may hold it)" % address
    # the tool gives up within the 3 s it may wait (before, it waited 30 s more to reconnect)
    assert re.match(r"tessarinctl: device (%s|%s) did not answer within the 3 s the command "
                    r"may wait: " % (sim.serial, re.escape(address)), lines[1]), lines[1]


def test_a_runtime_folder_that_cannot_be_made_is_a_json_error(tmp_path):
    not_a_folder = tmp_path / "file"
    not_a_folder.write_text("")
    env = dict(os.environ, XDG_RUNTIME_DIR=str(not_a_folder))
    rc, out, err = run("--json", "-d", UNREACHABLE, "port", "1", env=env)
    assert rc == 3 and "Traceback" not in err, err
    assert json.loads(out)["error"]["message"]
