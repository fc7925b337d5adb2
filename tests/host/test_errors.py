"""The error paths of tessarinctl, each with its exit status and message: no device, several,
refusals, usage, a device restarted mid-command, the lock held by another process; and two
processes on one device never interleaving."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import HOST, TESSARINCTL, board, run


def test_no_device_and_a_dead_simulators_info_file(runtime):
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()
    stale = runtime / ("sim-%d.json" % gone.pid)
    stale.write_text(json.dumps({"serial": "123456", "pid": gone.pid, "pty": "/dev/null",
                                 "scpi": {"address": "127.0.0.1", "port": 1}}))
    try:
        assert run("list") == (0, "", "")
        rc, out, err = run("status")
        assert (rc, out) == (3, "")
        assert err == "tessarinctl: no TESSARIN found (no kernel node, no running simulator)\n"
        assert run("-d", "123456", "status")[2] == \
            "tessarinctl: no device with serial number 123456\n"
    finally:
        stale.unlink()


def test_unreachable_address_and_usage_errors(runtime):
    rc, _, err = run("-d", "127.0.0.1:1", "status")
    assert rc == 3 and err.startswith("tessarinctl: cannot reach 127.0.0.1:1:")
    for args in (["-d", "no-such-thing", "status"], ["port", "x", "on"],
                 ["port", "1", "data", "maybe"], ["host", "3"], ["frobnicate"]):
        rc, out, err = run(*args)
        assert (rc, out) == (2, ""), args
        assert "usage: tessarinctl" in err


REFUSALS = [
    # (arguments, stderr), exit status 1 for each
    (["scpi", "PORT9 ON"], "device refused PORT9 ON: -114 Header suffix out of range"),
    (["scpi", 'PORT1:NAME "a.b"'], 'device refused PORT1:NAME "a.b": -102 Syntax error;illegal string format'),
    (["scpi", "FOO?"], "device refused FOO?: -113 Undefined header;FOO"),
    (["scpi", "SERV:UNL 1234"], None),  # a wrong code is no refusal, and is never printed
]


@pytest.mark.parametrize("args,message", REFUSALS, ids=[" ".join(a) for a, _ in REFUSALS])
def test_refused_settings(sim, args, message):
    rc, out, err = run("-d", sim.serial, *args)
    if message is None:
        assert (rc, "1234" in out + err) == (0, False)
        return
    assert (rc, out, err) == (1, "", "tessarinctl: %s\n" % message)


def test_refusal_in_json_and_host_not_connected(sim):
    with sim.control() as ctl:
        ctl.ok("host", host=2, present=False)
        try:
            rc, out, err = run("--json", "-d", sim.serial, "host", "2")
        finally:
            ctl.ok("host", host=2, present=True)
    assert rc == 1 and err == "tessarinctl: device refused USB:HOST:CONN HST2: " \
                              "-200 Execution error;Host2 not connected\n"
    assert json.loads(out)["error"] == {
        "kind": "refused", "number": -200, "text": "Execution error;Host2 not connected",
        "command": "USB:HOST:CONN HST2",
        "errors": [{"number": -200, "text": "Execution error;Host2 not connected"}],
        "message": "device refused USB:HOST:CONN HST2: -200 Execution error;Host2 not connected"}
    assert board(sim)["host"]["selected"] == 1


def test_several_devices_and_two_addressed_by_serial(sims, sim):
    other = sims.start("other", "654321")
    twin = None
    try:
        rc, out, err = run("status")
        assert (rc, out) == (3, "")
        assert err.startswith("tessarinctl: 2 devices found, choose one with -d: ")
        assert "512345 (socket" in err and "654321 (socket" in err
        assert run("-d", "654321", "port", "2", "on")[0] == 0
        assert run("-d", "512345", "port", "2", "off")[0] == 0
        assert board(other)["ports"][1]["power"] is True
        assert board(sim)["ports"][1]["power"] is False
        twin = sims.start("twin", "654321")  # serial numbers fold the chip ID: they can clash
        rc, out, err = run("-d", "654321", "status")
        assert rc == 3 and err.startswith("tessarinctl: 2 devices have serial number 654321: ")
        assert err.count("654321 (socket 127.0.0.1:") == 2
        assert run("-d", "%s:%d" % ("127.0.0.1", twin.scpi_port), "port", "2")[0] == 0
    finally:
        for s in (other, twin):
            if s is not None:
                assert sims.stop(s) == 0


def firmware_pid(sim):
    (pid,) = sim.children()
    return pid


def test_restart_during_a_command_is_reported_and_the_library_reconnects(sim):
    sys.path.insert(0, HOST)
    import tessarin

    dev = tessarin.open(sim.serial, timeout=2.0, keep_open=True)
    with sim.control() as ctl:
        os.kill(firmware_pid(sim), signal.SIGSTOP)  # the command below gets no answer ...
        try:
            import threading
            # ... and the device is reset while the session waits for it
            timer = threading.Timer(0.3, lambda: ctl.ok("reset"))
            timer.start()
            with pytest.raises(tessarin.DeviceRestarted) as info:
                dev.port(1).power
            timer.join()
        finally:
            for pid in sim.children():
                os.kill(pid, signal.SIGCONT)
        assert "device %s stopped answering during PORT1?" % sim.serial in str(info.value)
        dev.port(2).on()  # the same object works on: it reconnected by serial number
        assert board(sim)["ports"][1]["power"] is True
        dev.port(2).off()
    dev.close()


def test_a_command_meeting_a_restart_waits_for_the_device(sim):
    """The firmware stops, then is reset while tessarinctl waits for its first reply: the
    command goes on once the restarted device answers, and its result is the device's."""
    with sim.control() as ctl:
        os.kill(firmware_pid(sim), signal.SIGSTOP)
        try:
            tool = subprocess.Popen([sys.executable, TESSARINCTL, "--timeout", "2", "-d",
                                     sim.serial, "port", "3", "on"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            time.sleep(0.5)  # lets the tool send its first query to the stopped firmware
            ctl.ok("reset")
        finally:
            for pid in sim.children():
                os.kill(pid, signal.SIGCONT)
        out, err = tool.communicate(timeout=60)
    # a wait of more than a second for the first reply is reported, and nothing else
    assert (tool.returncode, [e for e in err.splitlines() if "does not answer yet" not in e]) \
        == (0, [])
    assert out == 'port 3: on, data on, name "-", overcurrent no\n'
    assert board(sim)["ports"][2]["power"] is True
    run("-d", sim.serial, "port", "3", "off")


def test_restart_during_a_cycle_exit_status(sim):
    """The firmware stops during a cycle's off time and is reset before the tool's reply
    time-out: the ON went with the old firmware, and the tool says so (exit status 3)."""
    with sim.control() as ctl:
        assert run("-d", sim.serial, "port", "3", "on")[0] == 0
        ctl.wait_event(lambda e: e.get("event") == "port" and e["port"] == 3
                       and e["power"] is True, timeout=20)
        tool = subprocess.Popen([sys.executable, TESSARINCTL, "--timeout", "6", "-d",
                                 sim.serial, "port", "3", "cycle", "--off-time", "0.5"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ctl.wait_event(lambda e: e.get("event") == "port" and e["port"] == 3
                       and e["power"] is False, timeout=20)
        os.kill(firmware_pid(sim), signal.SIGSTOP)
        try:
            # the ON goes to the stopped firmware after 0.5 s; the tool waits 6 s for replies
            time.sleep(2.5)
            ctl.ok("reset")
        finally:
            for pid in sim.children():
                os.kill(pid, signal.SIGCONT)
        out, err = tool.communicate(timeout=60)
    assert (tool.returncode, out) == (3, "")
    assert err.startswith("tessarinctl: ") and "restarted" in err and "PORT3" in err, err
    assert board(sim)["ports"][2]["power"] is False


def hold_lock(serial):
    """Another process holding the device's lock until its standard input closes."""
    holder = subprocess.Popen(
        [sys.executable, "-c", "import sys; sys.path.insert(0, %r)\n"
         "import tessarin\ndev = tessarin.open(%r)\nwith dev.locked():\n"
         "    print('held', flush=True)\n    sys.stdin.read()\n" % (HOST, serial)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "held\n"
    return holder


def test_lock_time_out(sim):
    holder = hold_lock(sim.serial)
    try:
        rc, out, err = run("--wait-lock", "0.3", "-d", sim.serial, "port", "1", "on")
    finally:
        holder.stdin.close()
        holder.wait(timeout=20)
    assert (rc, out) == (3, "")
    assert err.startswith("tessarinctl: device %s is in use by another process (pid %d: "
                          % (sim.serial, holder.pid))
    assert err.endswith("gave up after 0.3 s (--wait-lock SECONDS waits longer)\n")
    assert board(sim)["ports"][0]["power"] is False
    assert run("--wait-lock", "0.3", "-d", sim.serial, "port", "1")[0] == 0, "released"


def test_two_processes_take_turns(sim):
    """A switches port 4 off, waits and on again; B, started while A waits, switches it off.
    Under the lock B's command comes after A's whole cycle, so the port ends off."""
    with sim.control() as ctl:
        assert run("-d", sim.serial, "port", "4", "on")[0] == 0
        ctl.wait_event(lambda e: e.get("event") == "port" and e["port"] == 4
                       and e["power"] is True, timeout=20)
        a = subprocess.Popen([sys.executable, TESSARINCTL, "-d", sim.serial, "port", "4",
                              "cycle", "--off-time", "1"], stdout=subprocess.PIPE, text=True)
        ctl.wait_event(lambda e: e.get("event") == "port" and e["port"] == 4
                       and e["power"] is False, timeout=20)
        rc, _, err = run("-d", sim.serial, "port", "4", "off")
        a.communicate(timeout=30)
        assert (a.returncode, rc, err) == (0, 0, "")
        ctl.wait_event(lambda e: e.get("event") == "port" and e["port"] == 4
                       and e["power"] is True, timeout=20)
        ctl.wait_event(lambda e: e.get("event") == "port" and e["port"] == 4
                       and e["power"] is False, timeout=20)
    assert board(sim)["ports"][3]["power"] is False
