"""What a device is locked by, and where its lock file lies: the serial number however the
device is addressed (two devices that share one share its lock), else the one place
an address reaches, however it is written; a key never leads out of the runtime folder."""
import os

import pytest

from tessarin.addresses import place, places, serial_in
from tessarin.lock import DeviceLock, device_key, lock_path


KEYS = [
    # (serial, address, the key)
    ("246802", "/dev/usbtmc0", "246802"),
    ("246802", "USB0::0x1209::0x0001::246802::INSTR", "246802"),
    # two devices that share a serial share its lock, whatever else is found at the moment
    ("654321", "127.0.0.1:5025", "654321"),
    ("654321", "127.0.0.1:5026", "654321"),
    (None, "127.0.0.1:5025", "tcp:127.0.0.1:5025"),
    ("", "TCPIP0::127.0.0.1::5025::SOCKET", "tcp:127.0.0.1:5025"),
    (None, "ASRL/dev/null::INSTR", "path:/dev/null"),
]


@pytest.mark.parametrize("serial,address,key", KEYS, ids=[k[0] or k[-1] for k in KEYS])
def test_the_device_key(serial, address, key):
    assert device_key(serial, address) == key


SPELLINGS = ["127.0.0.1:5025", "localhost:5025", "TCPIP0::localhost::5025::SOCKET",
             "tcpip::127.0.0.1::5025::socket", " 127.0.0.1:5025 "]


@pytest.mark.parametrize("address", SPELLINGS)
def test_every_spelling_of_a_socket_is_one_place(address):
    assert "tcp:127.0.0.1:5025" in places(address)


def test_a_link_is_the_node_it_points_to(tmp_path):
    node = tmp_path / "usbtmc0"
    node.touch()
    link = tmp_path / "tessarin" / "246802-usbtmc"
    link.parent.mkdir()
    os.symlink("../usbtmc0", link)
    assert place(str(link)) == place("ASRL%s::INSTR" % link) == "path:" + os.path.realpath(node)


SERIALS = [
    # (address, the serial number it carries in itself)
    ("USB0::0x1209::0x0001::246802::INSTR", "246802"),
    ("usb::0x1209::0x0001::246802::0::INSTR", "246802"),
    ("/dev/tessarin/246802-usbtmc", "246802"),
    ("/dev/tessarin/246802-serial", "246802"),
    ("/dev/tessarin/24680-usbtmc", None),
    ("/dev/tessarin/246802-other", None),
    ("/dev/usbtmc0", None),
    ("127.0.0.1:5025", None),
    ("246802", None),  # a bare serial number is discovery's to find
]


@pytest.mark.parametrize("address,serial", SERIALS, ids=[a for a, _ in SERIALS])
def test_the_serial_an_address_carries(address, serial):
    assert serial_in(address) == serial


LOCK_FILES = [
    # (key, the lock file's name)
    ("246802", "lock-246802"),
    ("654321:sim:100", "lock-654321_sim_100"),
    ("tcp:::1:5025", "lock-tcp___1_5025"),
    ("path:/dev/ttyACM0", "lock-path__dev_ttyACM0"),
    ("../../etc/passwd", "lock-.._.._etc_passwd"),
]


@pytest.mark.parametrize("key,name", LOCK_FILES, ids=[k for k, _ in LOCK_FILES])
def test_the_lock_file_of_a_key(runtime, key, name):
    assert lock_path(key) == os.path.join(str(runtime), name)


def test_a_long_key_is_cut_short_and_stays_its_own(runtime):
    tail = "/x" * 60
    a, b = lock_path("path:/a" + tail), lock_path("path:/b" + tail)
    assert a != b, "keys alike but for their start get files of their own"
    assert len(os.path.basename(a)) == len("lock-") + 60 + 9
    assert os.path.dirname(a) == os.path.dirname(lock_path("246802"))


@pytest.mark.parametrize("key", ["246802", "tcp:127.0.0.1:5025"])
def test_a_lock_file_removed_as_it_is_opened_is_opened_again(runtime, monkeypatch, key):
    # Another holder lets its lock go and removes the file between our open() and fstat(): the
    # file then has no name. That is no attack, and the lock of a file nobody else can open is
    # none: the lock is taken on the file now at the path.
    lock = DeviceLock(key, 1.0)
    real_fstat = os.fstat
    removed = []

    def fstat_after_removal(fd):
        if not removed:
            removed.append(True)
            os.unlink(lock.path)
        return real_fstat(fd)
    monkeypatch.setattr(os, "fstat", fstat_after_removal)
    lock.acquire()
    try:
        assert removed and os.path.exists(lock.path)
        held = real_fstat(lock._fd)
        at_path = os.stat(lock.path)
        assert (held.st_dev, held.st_ino) == (at_path.st_dev, at_path.st_ino)
    finally:
        lock.release()
