"""SYSTem:BOOTloader on the simulated board: the chip's DFU bootloader comes up on the bus in the
TESSARIN's place (USB/IP lists 0483:df11 under the same bus id), and a DfuSe leave brings the
TESSARIN back with its serial."""
import re
import struct
import time

from simulator import REPLY_TIMEOUT_S

DFU_DNLOAD, DFU_GETSTATUS = 1, 3
DFU_MANIFEST = 7
BOOTLOADER = (0x0483, 0xDF11)


def listed(sim, ids):
    """Waits until DEVLIST shows the device with these (vid, pid) under the simulator's bus id."""
    deadline = time.monotonic() + REPLY_TIMEOUT_S
    while True:
        with sim.usbip() as client:
            devices = client.devlist()
        if any((d["vid"], d["pid"]) == ids and d["busid"] == sim.busid for d in devices):
            return
        assert time.monotonic() < deadline, "DEVLIST never showed %04x:%04x: %r" % (ids + (devices,))
        time.sleep(0.05)  # polls for the device to come up; deadline above


def dfu_status(client):
    status, data = client.control_in(0xA1, DFU_GETSTATUS, 0, 0, 6)
    assert status == 0 and len(data) == 6, (status, data)
    return data[0], data[4]  # bStatus, bState


def dfu_download(client, block, data):
    setup = struct.pack("<BBHHH", 0x21, DFU_DNLOAD, block, 0, len(data))
    seq = client.submit(0, 0, len(data), setup, data)
    got_seq, status, _ = client.read_ret_submit()
    assert (got_seq, status) == (seq, 0), "DNLOAD block %d: status %d" % (block, status)


def test_bootloader_request_then_leave_brings_the_tessarin_back(make_sim, usb_id):
    sim = make_sim(serial="512377")
    firmware = tuple(usb_id)
    scpi = sim.scpi()  # stays open: the socket waits for the TESSARIN as over a restart
    assert scpi.query("*IDN?").startswith('"TESSARIN-512377,')
    with sim.control() as ctl:
        scpi.write("SYST:BOOT")
        ev = ctl.wait_event(lambda e: e.get("event") == "reset")
        assert ev["cause"] == "bootloader", ev
    listed(sim, BOOTLOADER)

    # What dfu-util sends to leave: set the address pointer, then a zero-length DNLOAD whose
    # GETSTATUS answers dfuMANIFEST; the chip then resets and starts the firmware.
    client = sim.usbip_import()
    try:
        assert client.serial_number() != "512377"  # the bootloader's own, from the unique ID
        dfu_download(client, 0, b"\x21" + struct.pack("<I", 0x08000000))
        while dfu_status(client)[1] != 5:  # dfuDNBUSY, then dfuDNLOAD-IDLE
            pass
        dfu_download(client, 2, b"")
        assert dfu_status(client) == (0, DFU_MANIFEST)
        # The firmware comes up in the bootloader's place: the import ends as an unplug.
        client.sock.settimeout(REPLY_TIMEOUT_S)
        assert client.sock.recv(1) == b""
    finally:
        client.close()
    listed(sim, firmware)

    with scpi:
        reply = scpi.query("*IDN?", timeout=REPLY_TIMEOUT_S)
        assert re.match(r'^"TESSARIN-512377,', reply), reply
