"""The board as a test bench drives it: pins set over the JSON control socket or the console,
seen in SCPI."""
import json
import os
import time

REPLY_TIMEOUT_S = 10.0


def wait_for_reply(scpi, query, want, timeout=REPLY_TIMEOUT_S):
    """Asks until the device gives the wanted reply: the input monitor samples in its own pass,
    so the board change and the reply are not in one step."""
    deadline = time.monotonic() + timeout
    while True:
        got = scpi.query(query)
        if got == want or time.monotonic() > deadline:
            return got


def test_help_and_show_answer(sim):
    with sim.control() as ctl:
        assert ctl.ok("help")
        shown = ctl.ok("show")
        assert len(shown) > 2, "show reports nothing: %r" % shown


def test_overcurrent_on_port3_is_latched(sim):
    with sim.control() as ctl, sim.scpi() as scpi:
        assert scpi.query("PORT3:OCUR?") == "0"
        ctl.ok("overcurrent", port=3, active=True)
        assert wait_for_reply(scpi, "PORT3:OCUR?", "1") == "1"
        assert scpi.query("PORT2:OCUR?") == "0"
        ctl.ok("overcurrent", port=3, active=False)
        assert scpi.query("PORT3:OCUR?") == "1", "the flag is latched until cleared"
        scpi.write("PORT3:OCUR:CLR")
        assert wait_for_reply(scpi, "PORT3:OCUR?", "0") == "0"
        assert scpi.drain_errors() == []


def test_unplugged_host2_cannot_be_selected(sim):
    with sim.control() as ctl, sim.scpi() as scpi:
        ctl.ok("host", host=2, present=False)
        scpi.write("USB:HOST:CONN HST2")
        assert scpi.query("SYST:ERR?") == '"-200,"Execution error;Host2 not connected""'
        assert scpi.query("USB:HOST:CONN?") == "HST1"
        ctl.ok("host", host=2, present=True)
        scpi.write("USB:HOST:CONN HST2")
        ev = ctl.wait_event(lambda e: e.get("event") == "host")
        assert ev["selected"] == 2
        assert scpi.query("USB:HOST:CONN?") == "HST2"
        assert scpi.drain_errors() == []


def wait_port(ctl, port, power, data):
    """The event that shows the port in this state. A switching is normally one event, but
    the firmware writes the power and the data pin one after the other, and when it is
    descheduled between the two (a loaded machine) the half-switched port is an event too."""
    return ctl.wait_event(lambda e: e.get("event") == "port" and e.get("port") == port and
                          e["power"] is power and e["data"] is data)


def test_external_input_edge_switches_a_port(sim):
    with sim.control() as ctl, sim.scpi() as scpi:
        # Fresh device: the external inputs switch, active low, each edge toggles.
        assert scpi.query("SWIT:CONT?;:SWIT:EXT:LOG?;:SWIT:EXT:ACT?") == "EXT,LOW,TOGG"
        ctl.ok("input", input="3", level="low")
        wait_port(ctl, 3, True, True)
        assert scpi.query("PORT3?") == "1"
        # With action SET the port follows the level; each change is an event (a level
        # change within 100 ms of the last is taken once the blocking time is over).
        scpi.write("SWIT:EXT:ACT SET")
        assert scpi.query("SWIT:EXT:ACT?") == "SET"
        for level, on in (("high", False), ("low", True), ("high", False)):
            ctl.ok("input", input="3", level=level)
            wait_port(ctl, 3, on, on)
        assert scpi.query("PORT3?") == "0"
        assert scpi.query("PORT2?") == "0"


def test_port_command_is_reported_as_an_event(sim):
    with sim.control() as ctl, sim.scpi() as scpi:
        scpi.write("PORT6 ON")
        wait_port(ctl, 6, True, True)
        scpi.write("PORT6:DATA OFF")
        wait_port(ctl, 6, True, False)


def test_request_id_is_echoed_and_events_reach_every_client(sim):
    with sim.control() as first, sim.control() as second, sim.scpi() as scpi:
        reply = first.request("show")
        assert reply["id"] == first.next_id - 1
        scpi.write("PORT1 ON")
        for ctl in (first, second):
            ev = ctl.wait_event(lambda e: e.get("event") == "port" and e.get("port") == 1)
            assert ev["power"] is True


def test_console_answers_and_reports_events(sim):
    """The console on standard input: tables for help and show, a clear error for a bad line
    (nothing changes), output pin changes as JSON event lines."""
    sim.console("help")
    sim.wait_stdout(rb"^  overcurrent <1-6> <on\|off> +raise or clear")
    mark = sim.stdout_size()
    sim.console("overcurrent 9 on")
    error = json.loads(sim.wait_stdout(rb'^\{"ok":false.*$', mark).group(0))
    assert "error" in error, error
    mark = sim.stdout_size()
    sim.console("show")
    table = sim.wait_stdout(rb"^port power data overcurrent\n(.*\n){6}host mux:", mark).group(0)
    assert b"ACTIVE" not in table, "the refused line changed an overcurrent input"
    mark = sim.stdout_size()
    with sim.scpi() as scpi:
        scpi.write("PORT6 ON")
        assert scpi.query("PORT6?") == "1"
    event = json.loads(sim.wait_stdout(rb'^\{"event":"port","port":6.*$', mark).group(0))
    assert event["power"] is True, event


def _thread_wakeups(pid, name):
    """Voluntary context switches of the process's thread with the given name."""
    task_dir = "/proc/%d/task" % pid
    for task in os.listdir(task_dir):
        with open(os.path.join(task_dir, task, "comm")) as fh:
            if fh.read().strip() != name:
                continue
        with open(os.path.join(task_dir, task, "status")) as fh:
            for line in fh:
                if line.startswith("voluntary_ctxt_switches:"):
                    return int(line.split()[1])
    raise AssertionError("no thread %r" % name)


def test_board_events_thread_sleeps_until_the_board_changes(sim):
    """The events thread blocks on the board's change mark: a quiet board does not wake it
    (it used to look every 50 ms), and a change still reaches the client."""
    with sim.control() as ctl, sim.scpi() as scpi:
        assert scpi.query("PORT4?") == "0"
        before = _thread_wakeups(sim.proc.pid, "board events")
        time.sleep(1.0)  # a quiet window: the count of wake-ups in it is what is checked
        woken = _thread_wakeups(sim.proc.pid, "board events") - before
        assert woken <= 2, woken
        scpi.write("PORT4 ON")
        ev = ctl.wait_event(lambda e: e.get("event") == "port" and e.get("port") == 4)
        assert ev["power"] is True
