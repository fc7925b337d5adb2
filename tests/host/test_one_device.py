"""One device is one device, however it is addressed and wherever it comes back: one lock
by serial number for every way of writing its address, lock files that do not pile up, and a
long-lived Device that finds its device again when it returns at another address."""
import glob
import os
import subprocess
import sys
import threading

import pytest

import tessarin
from conftest import HOST, board, run
from tessarin.errors import LockTimeout
from tessarin.lock import DeviceLock


def hold_lock(device):
    """Another process holding the lock of `device` (as written) until its standard input
    closes; it takes the lock without talking to the device."""
    holder = subprocess.Popen(
        [sys.executable, "-c", "import sys; sys.path.insert(0, %r)\n"
         "import tessarin\ndev = tessarin.Device(%r, connect=False)\n"
         "dev.session.lock.acquire()\nprint('held', flush=True)\nsys.stdin.read()\n"
         % (HOST, device)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "held\n"
    return holder


def forms(sim, tmp_path):
    """Every way of writing the simulator's address: name, form."""
    port = sim.scpi_port
    link = tmp_path / "tty-link"
    if not link.exists():
        os.symlink(sim.pty, link)
    return {"serial": sim.serial, "address": "127.0.0.1:%d" % port,
            "localhost": "localhost:%d" % port,
            "visa-localhost": "TCPIP0::localhost::%d::SOCKET" % port,
            "visa": "TCPIP::127.0.0.1::%d::SOCKET" % port,
            "pty": sim.pty, "pty-link": str(link), "asrl-link": "ASRL%s::INSTR" % link}


PAIRS = [
    # (the holder's form, the command's form)
    ("serial", "localhost"), ("serial", "visa-localhost"), ("serial", "pty-link"),
    ("localhost", "serial"), ("visa-localhost", "address"), ("pty-link", "pty"),
    ("asrl-link", "serial"), ("address", "visa"),
]


@pytest.mark.parametrize("held_as, used_as", PAIRS, ids=["%s-%s" % p for p in PAIRS])
def test_one_lock_whatever_way_the_address_is_written(sim, tmp_path, held_as, used_as):
    written = forms(sim, tmp_path)
    assert run("-d", sim.serial, "port", "2", "off")[0] == 0
    holder = hold_lock(written[held_as])
    try:
        rc, out, err = run("-d", written[used_as], "--wait-lock", "0.2", "port", "2", "on")
    finally:
        holder.stdin.close()
        holder.wait(timeout=20)
    assert (rc, out) == (3, ""), err
    assert "is in use by another process (pid %d: " % holder.pid in err, err
    assert board(sim)["ports"][1]["power"] is False


def lock_files(runtime):
    return sorted(os.path.basename(p) for p in glob.glob(os.path.join(runtime, "lock-*")))


def test_lock_files_of_addresses_no_device_names_do_not_pile_up(runtime, sim):
    before = lock_files(runtime)
    for port in (1, 2, 3):  # nothing listens there: discovery cannot name a serial
        rc, _, err = run("-d", "127.0.0.1:%d" % port, "--wait-lock", "1", "status")
        assert rc == 3 and "cannot reach" in err, err
    assert run("-d", sim.serial, "port", "2")[0] == 0
    assert lock_files(runtime) == sorted(set(before) | {"lock-" + sim.serial})


def test_a_removed_lock_file_is_never_held_twice(runtime):
    """The holder of an address's lock removes its file as it lets go: a waiter that got the
    removed file takes the lock of the file now at the path, which a newcomer also opens."""
    first = DeviceLock("tcp:192.0.2.1:5025", 10.0)
    first.acquire()
    waiter = DeviceLock("tcp:192.0.2.1:5025", 10.0)
    got = threading.Thread(target=waiter.acquire)
    got.start()
    first.release()
    got.join(20)
    assert waiter.depth == 1
    newcomer = DeviceLock("tcp:192.0.2.1:5025", 0.2)
    with pytest.raises(LockTimeout):
        newcomer.acquire()
    waiter.release()
    newcomer.acquire()
    newcomer.release()


def test_a_long_lived_device_finds_its_device_come_back_elsewhere(sims):
    first = sims.start("moving", "512361")
    dev = tessarin.open("512361")
    dev.port(1).on()
    old = dev.address
    sims.stop(first)
    again = sims.start("moving-again", "512361")  # a new process: other ports
    try:
        assert dev.port(1).power is False, "the new simulator starts with its ports off"
        dev.port(3).on()
        assert board(again)["ports"][2]["power"] is True
        assert dev.address != old and dev.address.endswith(":%d" % again.scpi_port)
    finally:
        dev.close()
        sims.stop(again)
