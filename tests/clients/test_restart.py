"""Device resets behind the bridges, saved settings across runs of the program, a clean end."""
import os
import signal
import socket
import time

import pytest

RESTART_TIMEOUT_S = 30.0


def query_after_reset(sim, scpi, text, tries=4):
    """The bridge enumerates the restarted device again and carries the query to it. A query
    that met the device while it went down may be lost, so it is asked again after a timeout;
    should the client's connection have been closed over the reset, a new one must answer."""
    for attempt in range(tries):
        try:
            return scpi, scpi.query(text, timeout=RESTART_TIMEOUT_S / tries)
        except TimeoutError:
            if attempt == tries - 1:
                raise
        except EOFError:
            scpi.close()
            scpi = sim.scpi()
    raise AssertionError("unreachable")


def software_reset(event):
    return event.get("event") == "reset" and event.get("cause") == "software reset"


def starts(ctl):
    return ctl.ok("show")["resets"]["starts"]


def wait_for_start(ctl, before, timeout=RESTART_TIMEOUT_S):
    """Until the board has started the firmware again (the count of starts went up)."""
    deadline = time.monotonic() + timeout
    while starts(ctl) <= before:
        assert time.monotonic() < deadline, "the firmware did not start again"
        time.sleep(0.02)  # polls the board's count; the deadline is the real limit


def test_system_restart_then_identity_again(sim, idn):
    with sim.control() as ctl:
        scpi = sim.scpi()
        try:
            assert idn.match(scpi.query("*IDN?"))
            scpi.write("PORT4 ON")
            assert scpi.query("PORT4?") == "1"
            scpi.write("SYST:REST")
            # (the start of the program may be reported as a reset too, with another cause)
            ctl.wait_event(software_reset, timeout=RESTART_TIMEOUT_S)
            scpi, reply = query_after_reset(sim, scpi, "*IDN?")
            assert idn.match(reply).group(1) == sim.serial
            assert scpi.query("PORT4?") == "0", "unsaved settings do not survive a restart"
            # A second restart in a row works the same.
            scpi.write("SYST:REST")
            ctl.wait_event(software_reset, timeout=RESTART_TIMEOUT_S)
            scpi, reply = query_after_reset(sim, scpi, "*IDN?")
            assert idn.match(reply)
        finally:
            scpi.close()


def test_saved_settings_outlive_the_program(make_sim, tmp_path, firmware_version):
    eeprom = str(tmp_path / "kept-eeprom.bin")
    first = make_sim("first", serial="246810", eeprom=eeprom)
    with first.scpi() as scpi:
        scpi.write("PORT2 ON")
        scpi.write("PORT2:NAME 'Printer 2'")
        scpi.write("*SAV")
        assert scpi.query("*OPC?") == "1"
        scpi.write("PORT5 ON")  # not saved
        assert scpi.drain_errors() == []
    assert first.stop() == 0
    assert os.path.getsize(eeprom) > 0

    second = make_sim("second", serial="246810", eeprom=eeprom)
    with second.scpi() as scpi:
        assert scpi.query("*IDN?") == '"TESSARIN-246810,%s"' % firmware_version
        assert scpi.query("PORT2?;:PORT2:NAME?") == '1,"Printer 2"'
        assert scpi.query("PORT5?") == "0"


def test_power_cycle_through_the_control_socket_recalls(sim):
    with sim.control() as ctl, sim.scpi() as scpi:
        scpi.write("PORT1:NAME 'Scanner'")
        scpi.write("PORT1 ON")
        scpi.write("*SAV")
        assert scpi.query("*OPC?") == "1"
        scpi.write("PORT1 OFF")
        assert scpi.query("PORT1?") == "0"
        # The start of the program may be reported as a reset too, so the count of starts
        # tells when the power cycle has happened.
        before = starts(ctl)
        ctl.ok("power-cycle")
        wait_for_start(ctl, before)
        scpi, reply = query_after_reset(sim, scpi, "PORT1?;:PORT1:NAME?")
        try:
            assert reply == '1,"Scanner"'
        finally:
            scpi.close()


def process_running(pid):
    """True while the process exists and is not a zombie waiting to be reaped."""
    try:
        with open("/proc/%d/stat" % pid) as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "sigterm"])
def test_signal_ends_cleanly_and_leaves_nothing(make_sim, tmp_path, sig, idn):
    link = str(tmp_path / "tessarin-tty")
    eeprom = str(tmp_path / "eeprom.bin")
    sim = make_sim("clean", serial="135791", eeprom=eeprom, extra=["--pty-link", link])
    assert os.path.realpath(link) == os.path.realpath(sim.pty)
    children = sim.children()
    assert children, "no firmware process under the simulator"
    with sim.scpi() as scpi:
        assert idn.match(scpi.query("*IDN?"))
        scpi.write("PORT6:NAME 'Kept at exit'")
        scpi.write("*SAV")
        assert scpi.query("*OPC?") == "1"
    assert sim.stop(sig=sig) == 0
    # The pseudo-terminal ends with the last process holding its master (its number may be
    # taken by another program at once), so the link and the children are what to check.
    assert not os.path.lexists(link), "pty link left behind"
    assert not os.path.exists(sim.info_file), "info file left behind"
    for port in (sim.scpi_port, sim.usbip_port, sim.control_port):
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
    left = [pid for pid in children if process_running(pid)]
    assert not left, "firmware processes left running: %s" % left
    # The EEPROM image holds what was saved: the next run recalls it.
    with open(eeprom, "rb") as fh:
        assert fh.read().count(b"\xff") < os.path.getsize(eeprom), "EEPROM image still erased"
    again = make_sim("again", serial="135791", eeprom=eeprom)
    with again.scpi() as scpi:
        assert scpi.query("PORT6:NAME?") == '"Kept at exit"'


def wait_for_trace(sim, text, timeout=RESTART_TIMEOUT_S):
    """Until the firmware's trace (on the program's standard error) shows `text`."""
    deadline = time.monotonic() + timeout
    while True:
        with open(sim.stderr_path, "rb") as fh:
            if text in fh.read():
                return
        assert time.monotonic() < deadline, "no %r in the trace" % text
        time.sleep(0.001)  # polls the file; the deadline is the real limit


def test_stop_during_a_save_keeps_the_old_or_the_new_settings(make_sim, tmp_path):
    """SIGTERM at many moments after the firmware took *SAV: the save under way finishes (or
    never began), so the next start recalls one of the two, never an empty store."""
    eeprom = str(tmp_path / "saving-eeprom.bin")
    first = make_sim("base", serial="424242", eeprom=eeprom)
    with first.scpi() as scpi:
        scpi.write("PORT6:NAME 'Run base'")
        scpi.write("*SAV")
        assert scpi.query("*OPC?") == "1"
    assert first.stop() == 0
    candidates = ('"Run base"',)
    for run, delay_ms in enumerate([0, 1, 2, 3, 4, 5, 6, 8, 10, 12, 14, 16, 18, 20, 25]):
        sim = make_sim("save%d" % run, serial="424242", eeprom=eeprom)
        with sim.scpi() as scpi:
            name = scpi.query("PORT6:NAME?")
            assert name in candidates, "run %d recalled %s, not one of %s" % (run, name, candidates)
            scpi.write("PORT6:NAME 'Run %d'" % run)
            scpi.write("*SAV")
            wait_for_trace(sim, b"<*SAV>")  # the firmware has the command
            time.sleep(delay_ms / 1000.0)  # the moment of the stop, not a wait for anything
            assert sim.stop() == 0
        candidates = (name, '"Run %d"' % run)
    last = make_sim("last", serial="424242", eeprom=eeprom)
    with last.scpi() as scpi:
        assert scpi.query("PORT6:NAME?") in candidates
