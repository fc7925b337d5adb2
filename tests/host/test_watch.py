"""tessarinctl watch and Device.watch() against simulators: every kind of change shows, with
its time stamp and serial; restarts with their cause; a device gone and back; the JSON fields;
and the device left as it was found (no error read, no mark written)."""
import json
import socket

import pytest

import tessarin
from conftest import board, run, run_json
from streams import Running

FIELDS = {"time", "serial", "kind", "text", "field", "port", "old", "new", "cause"}


@pytest.fixture
def watching(sim):
    run("-d", sim.serial, "reset")
    with sim.control() as ctl:
        ctl.ok("host", host=2, present=True)
    w = Running("-d", sim.serial, "watch", "--json", "--interval", "0.3")
    first = json.loads(w.line())
    assert (first["kind"], first["serial"]) == ("seen", sim.serial)
    yield w
    w.stop()


def control(sim, cmd, **fields):
    with sim.control() as ctl:
        ctl.ok(cmd, **fields)


CHANGES = [
    # (what is done, the change expected: fields that must match)
    (lambda s: run("-d", s.serial, "port", "3", "on"),
     {"kind": "port", "port": 3, "field": "power", "old": False, "new": True}),
    (lambda s: run("-d", s.serial, "port", "3", "data", "on"),
     {"kind": "port", "port": 3, "field": "data", "old": False, "new": True}),
    (lambda s: run("-d", s.serial, "port", "4", "name", "Printer"),
     {"kind": "port", "port": 4, "field": "name", "old": "-", "new": "Printer"}),
    (lambda s: control(s, "overcurrent", port=5, active=True),
     {"kind": "port", "port": 5, "field": "overcurrent", "old": False, "new": True}),
    (lambda s: run("-d", s.serial, "host", "2"),
     {"kind": "host", "field": "host", "old": 1, "new": 2}),
    (lambda s: run("-d", s.serial, "switching", "exclusive"),
     {"kind": "setting", "field": "switching_behavior", "old": "ARB", "new": "EXCL"}),
    (lambda s: control(s, "reset"), {"kind": "restart", "cause": "pin"}),
    (lambda s: run("-d", s.serial, "restart"), {"kind": "restart", "cause": "software"}),
]


@pytest.mark.parametrize("act,expected", CHANGES, ids=[str(e) for _, e in CHANGES])
def test_every_kind_of_change_is_one_json_line(sim, watching, act, expected):
    act(sim)
    line = watching.until(lambda text: (json.loads(text)["kind"], json.loads(text)["field"]) ==
                          (expected["kind"], expected.get("field")))
    change = json.loads(line)
    assert set(change) == FIELDS
    assert {k: change[k] for k in expected} == expected
    assert change["serial"] == sim.serial and change["time"].endswith("Z")
    control(sim, "overcurrent", port=5, active=False)
    run("-d", sim.serial, "port", "5", "clear")
    run("-d", sim.serial, "port", "4", "name", "-")


def test_text_lines_carry_time_and_serial_and_ctrl_c_ends_with_0(sim):
    run("-d", sim.serial, "reset")
    w = Running("-d", sim.serial, "watch", "--interval", "0.3")
    try:
        assert " %s watching TESSARIN-%s" % (sim.serial, sim.serial) in w.line()
        run("-d", sim.serial, "port", "2", "on")
        stamp, serial, text = w.until(lambda t: "port 2" in t).split(" ", 2)
        assert (serial, text) == (sim.serial, "port 2 power on (was off)")
        assert stamp[:2] == "20" and stamp.endswith("Z")
        assert w.interrupt() == 0
    finally:
        w.stop()


def test_watch_leaves_the_error_queue_and_the_restart_filter_alone(sim):
    address = (sim.info["scpi"]["address"], sim.scpi_port)
    with socket.create_connection(address) as other:  # another client's error, left unread
        other.sendall(b"*CLS;:STAT:OPER:NTR 0\nPORT9 ON\n*OPC?\n")
        other.makefile().readline()
    w = Running("-d", sim.serial, "watch", "--interval", "0.2")
    try:
        w.line()
        control(sim, "overcurrent", port=1, active=True)  # a change that no command makes
        w.until(lambda t: "port 1 overcurrent latched" in t)
    finally:
        w.stop()
    with socket.create_connection(address) as raw:
        raw.sendall(b"SYST:ERR:COUN?;:STAT:OPER:NTR?\n")
        reply = raw.makefile().readline().strip()
    assert reply == "1,0", "the other client's error and the filter stay as they were"
    control(sim, "overcurrent", port=1, active=False)
    run("-d", sim.serial, "port", "1", "clear")


def test_gone_and_back_with_a_new_simulator_of_the_same_serial(sims):
    old = sims.start("gone", "523456")
    w = Running("-d", "523456", "--timeout", "2", "watch", "--json", "--interval", "0.3")
    try:
        assert json.loads(w.line())["kind"] == "seen"
        sims.stop(old)
        gone = json.loads(w.until(lambda t: json.loads(t)["kind"] == "gone"))
        assert "looked for again" in gone["text"]
        sims.start("back", "523456")
        kinds = [json.loads(w.line())["kind"] for _ in range(2)]
        assert kinds == ["back", "restart"]
    finally:
        w.stop()


def test_all_watches_every_device(sims, sim):
    sims.start("second", "534567")
    running = {s.serial for s in sims.started if s.alive()}
    w = Running("--all", "watch", "--json", "--interval", "0.3")
    try:
        seen = {json.loads(w.line())["serial"] for _ in running}
        assert seen == running
    finally:
        w.stop()


def test_library_iterator(sim):
    run("-d", sim.serial, "reset")
    with tessarin.open(sim.serial) as dev:
        changes = dev.watch(interval=0.2)
        assert next(changes).kind == "seen"
        run_json("-d", sim.serial, "port", "6", "on")
        change = next(changes)
        assert (change.port, change.field, change.new) == (6, "power", True)
        assert board(sim)["ports"][5]["power"] is True
        changes.close()


@pytest.mark.parametrize("condition,cause", [("4", "watchdog"), ("0", "unknown"),
                                             ("68", "watchdog")])
def test_a_device_on_usb_restarted_when_its_device_number_changes(tmp_path, condition, cause):
    from tessarin.discovery import Found
    from tessarin.restarts import UsbRestarts

    (tmp_path / "devnum").write_text("7\n")
    asked = []
    restarts = UsbRestarts(Found("512345", "sysfs:%s" % tmp_path))

    def query(message):
        asked.append(message)
        return condition
    assert restarts.seen(query) == [] and asked == [], "same number: nothing asked"
    (tmp_path / "devnum").write_text("8\n")
    assert restarts.seen(None) == [], "not reachable: not judged yet"
    assert restarts.seen(query) == [cause] and asked == ["STAT:DEV:COND?"]
    assert restarts.seen(query) == [] and restarts.totals == {cause: 1}


@pytest.mark.parametrize("args", [["--all", "status"], ["--all", "-d", "512345", "watch"],
                                  ["watch", "--interval", "0"], ["watch", "--interval", "nan"]])
def test_usage_errors(runtime, args):
    rc, out, err = run(*args)
    assert (rc, out) == (2, ""), err
