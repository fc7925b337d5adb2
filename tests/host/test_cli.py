"""Every tessarinctl command, over every way in to one simulator; results checked on the
board's control socket, not only in what the tool prints."""
import json
import os
import subprocess

import pytest

from conftest import board, powers, run, run_json, wait_until

WAYS = ["socket", "pty", "serial", "visa-socket", "visa-asrl"]


@pytest.fixture(scope="module", params=WAYS)
def dev(request, sim):
    """The -d argument of each way: HOST:PORT, a pty path, the serial number, two VISA
    resources."""
    scpi = "%s:%d" % (sim.info["scpi"]["address"], sim.scpi_port)
    return {"socket": scpi, "pty": sim.pty, "serial": sim.serial,
            "visa-socket": "TCPIP::%s::%d::SOCKET" % (sim.info["scpi"]["address"], sim.scpi_port),
            "visa-asrl": "ASRL%s::INSTR" % sim.pty}[request.param]


@pytest.fixture(autouse=True)
def defaults(sim):
    assert run("-d", sim.serial, "reset")[0] == 0


SWITCHING = [
    # (arguments after -d DEV, the board's port powers afterwards)
    (["port", "3", "on"], [0, 0, 1, 0, 0, 0]),
    (["port", "3", "toggle"], [0, 0, 1, 0, 0, 0]),
    (["port", "all", "on"], [1, 1, 1, 1, 1, 1]),
    (["pattern", "1,0,X,T,0,1"], [1, 0, 0, 1, 0, 1]),
    (["port", "2", "cycle", "--off-time", "0.1"], [0, 1, 0, 0, 0, 0]),
]


@pytest.mark.parametrize("args,after", SWITCHING, ids=[" ".join(a) for a, _ in SWITCHING])
def test_switching_reaches_the_board(sim, dev, args, after):
    rc, out, err = run("-d", dev, *args)
    assert (rc, err) == (0, ""), out
    assert powers(sim) == [bool(p) for p in after]


def test_port_off_and_all_off_and_all_toggle(sim, dev):
    run_json("-d", dev, "port", "all", "on")
    assert run_json("-d", dev, "port", "4", "off")["power"] is False
    assert powers(sim) == [True, True, True, False, True, True]
    assert [p["power"] for p in run_json("-d", dev, "port", "all", "toggle")["ports"]] == \
        [False, False, False, True, False, False]
    run_json("-d", dev, "port", "all", "off")
    assert powers(sim) == [False] * 6


def test_port_state_data_name_and_json_fields(sim, dev):
    state = run_json("-d", dev, "port", "5", "on")
    assert state == {"port": 5, "power": True, "data": True, "name": "-",
                     "overcurrent": False, "serial": sim.serial}
    assert run_json("-d", dev, "port", "5", "data", "off")["data"] is False
    assert board(sim)["ports"][4]["data"] is False and board(sim)["ports"][4]["power"] is True
    assert run("-d", dev, "port", "5", "data")[1] == "port 5 data off\n"
    assert run("-d", dev, "port", "5", "name", "Printer 5")[0] == 0
    assert run("-d", dev, "port", "5", "name")[1] == "Printer 5\n"
    assert run("-d", dev, "port", "5")[1] == \
        'port 5: on, data off, name "Printer 5", overcurrent no\n'
    run("-d", dev, "port", "5", "name", "-")


def test_overcurrent_flag_and_clear(sim, dev):
    with sim.control() as ctl:
        run_json("-d", dev, "port", "3", "on")
        ctl.ok("overcurrent", port=3, active=True)
        wait_until(lambda: run_json("-d", dev, "port", "3")["overcurrent"])
        ctl.ok("overcurrent", port=3, active=False)
        state = run_json("-d", dev, "port", "3")
        assert state["overcurrent"] is True, "latched after the overcurrent went"
        assert state["power"] is True, "the latch flags the port, it does not switch it off"
        assert run_json("-d", dev, "port", "3", "clear")["overcurrent"] is False


def test_host_status_and_list(sim, dev, firmware_version):
    assert run_json("-d", dev, "host", "2")["host"] == 2
    assert board(sim)["host"]["selected"] == 2
    assert run("-d", dev, "host")[1] == "host 2\n"
    st = run_json("-d", dev, "status")
    assert set(st) == {"serial", "identity", "firmware", "address", "way", "ports", "host",
                       "switching_behavior", "switching_controller", "input_logic",
                       "input_action"}
    assert (st["serial"], st["host"], st["firmware"]) == (sim.serial, 2, firmware_version)
    assert len(st["ports"]) == 6 and st["switching_behavior"] == "ARB"
    run("-d", dev, "host", "1")
    rows = run_json("list")["devices"]
    assert {(r["serial"], r["way"]) for r in rows} == {(sim.serial, "socket"),
                                                      (sim.serial, "serial")}


def test_save_recall_reset(sim, dev):
    run("-d", dev, "port", "6", "on")
    assert run_json("-d", dev, "save")["ok"] is True
    run("-d", dev, "reset")
    assert powers(sim)[5] is False
    assert run("-d", dev, "recall")[0] == 0
    assert powers(sim)[5] is True
    run("-d", dev, "reset")
    run("-d", dev, "save")


def test_scpi_prints_replies_including_a_block(sim, dev, firmware_version):
    rc, out, err = run("-d", dev, "scpi", "*IDN?", "PORT1 ON", "SYST:HELP:HEAD?", "PORT1?")
    assert (rc, err) == (0, "")
    lines = out.split("\n")
    assert lines[0] == '"TESSARIN-%s,%s"' % (sim.serial, firmware_version)
    assert lines[1].startswith("#3") and "PORT<idx>:NAME?" in out
    assert lines[-2:] == ["1", ""], "the block is read whole; the next reply is in step"
    data = run_json("-d", dev, "scpi", "PORT1?;:PORT2?", "PORT2 ON")
    assert data["results"] == [{"command": "PORT1?;:PORT2?", "replies": ["1,0"]},
                               {"command": "PORT2 ON", "replies": []}]



def test_a_refused_scpi_message_gives_one_json_object(dev):
    rc, out, _ = run("--json", "-d", dev, "scpi", "*OPC?", "PORT9 ON")
    error = json.loads(out)["error"]  # one object, what was done before inside it
    assert (rc, error["kind"], error["results"]) == (
        1, "refused", [{"command": "*OPC?", "replies": ["1"]}])


def test_restart_waits_until_the_device_answers(sim, dev, firmware_version):
    starts = board(sim)["resets"]["starts"]
    run("-d", dev, "port", "1", "on")
    identity = "TESSARIN-%s,%s" % (sim.serial, firmware_version)
    assert run_json("-d", dev, "restart")["identity"] == identity
    assert board(sim)["resets"]["starts"] == starts + 1
    assert run_json("-d", dev, "port", "1")["power"] is False


def test_an_update_needs_the_usb_way_in(sim, dev, tmp_path):
    """A simulator reached over its socket, its pty or VISA has no USB location: the update is
    refused before anything is sent, and the device goes on running its firmware."""
    from hostsupport import build_image
    image = tmp_path / "tessarin.bin"
    image.write_bytes(build_image())
    bin_dir = tmp_path / "bin"  # a dfu-util that must not run: the check is before it
    bin_dir.mkdir(exist_ok=True)
    (bin_dir / "dfu-util").write_text("#!/bin/sh\nexit 99\n")
    (bin_dir / "dfu-util").chmod(0o755)
    rc, out, err = run("-d", dev, "firmware", "update", image, "--yes", stdin=subprocess.DEVNULL,
                       env=dict(os.environ, PATH="%s:%s" % (bin_dir, os.environ["PATH"])))
    assert (rc, out) == (1, "")
    assert "which has no USB location: the update needs the USB way in" in err, err
    resets = board(sim)["resets"]
    assert (resets["bootloader"], resets["running"]) == (0, True)
