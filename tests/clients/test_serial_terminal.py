"""The simulator's serial terminal as scripts use a serial port: a writer that opens it, writes
and closes at once (`echo ... > /dev/pts/N`) has its command run when it wrote it; a reply waits
a little for the reader that opens the terminal next, and one nobody reads does not reach a
later reader."""
import re
import select
import subprocess
import time

from simulator import Pty

IDN = re.compile(r'^"TESSARIN-(\d{6}),1\.4\.1"$')
WAIT_S = 10.0  # generous: a bound against a hang, not a measure of speed


def echo_into(path, line):
    """What `echo LINE > PATH` does in a shell: open, write the line, close."""
    subprocess.run(["/bin/sh", "-c", 'echo "$1" > "$2"', "sh", line, path], check=True,
                   timeout=WAIT_S)


def until(predicate, what):
    deadline = time.monotonic() + WAIT_S
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)  # polls the device's state; bounded by the deadline above


def test_a_writer_that_closes_at_once_has_its_command_run(sim):
    with sim.scpi() as scpi:
        for state in ("ON", "OFF", "ON"):
            echo_into(sim.pty, "PORT6 %s" % state)
            expected = "1" if state == "ON" else "0"
            until(lambda: scpi.query("PORT6?") == expected,
                  "PORT6 %s written to the terminal did not run" % state)


def test_a_reply_waits_for_the_reader_that_opens_next(sim):
    echo_into(sim.pty, "*IDN?")
    with Pty(sim.pty) as pty:
        assert IDN.match(pty.read_line(WAIT_S))


def test_a_reply_nobody_reads_does_not_reach_a_later_reader(sim):
    start = sim.trace_size()
    echo_into(sim.pty, "SYST:HELP:HEAD?")
    # The device's trace tells when it has given up on the listing's reader.
    sim.wait_trace(rb"UsbHandleTransmitCdc cannot send \d+ Bytes", start, timeout=WAIT_S)
    with Pty(sim.pty) as pty:
        pty.write(b"*IDN?\n")
        assert IDN.match(pty.read_line(WAIT_S))


def test_a_reply_left_unread_in_a_closed_terminal_does_not_reach_the_next_one(sim):
    # A program that keeps the terminal open without reading: the reply arrives in it (the
    # terminal turns readable), then the program closes; a closing port drops its input.
    with Pty(sim.pty) as pty:
        pty.write(b"NPOR?\n")
        ready, _, _ = select.select([pty.fd], [], [], WAIT_S)
        assert ready, "no reply on the terminal"
    # The next program comes later: the bridge sees a terminal's last close at its next look
    # (every 0.1 s); one opened within that gap is the same open terminal to it.
    time.sleep(1.0)
    with Pty(sim.pty) as pty:
        pty.write(b"*IDN?\n")
        assert IDN.match(pty.read_line(WAIT_S))
