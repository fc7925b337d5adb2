"""SYSTem:BOOTloader on the simulated board: the chip's DFU bootloader comes up on the bus in the
TESSARIN's place (USB/IP lists 0483:df11 under the same bus id), and a DfuSe leave brings the
TESSARIN back with its serial. What the chip starts afterwards is what its flash holds: only an
image of the simulator's own build runs; the board control's BOOT0, a held restart button and the
option bytes' protection are what a lab meets on the real board."""
import re
import struct
import time
import zlib

from simulator import REPLY_TIMEOUT_S

DFU_DNLOAD, DFU_UPLOAD, DFU_GETSTATUS, DFU_CLRSTATUS, DFU_ABORT = 1, 2, 3, 4, 6
DFU_IDLE, DFU_DNBUSY, DFU_DNLOAD_IDLE, DFU_MANIFEST, DFU_ERROR = 2, 4, 5, 7, 10
ERR_TARGET, ERR_ERASE = 1, 4
BOOTLOADER = (0x0483, 0xDF11)
FLASH = 0x08000000
SECTORS = [(0, 16384), (16384, 16384), (32768, 16384), (49152, 16384), (65536, 65536)] + [
    (131072 * n, 131072) for n in (1, 2, 3)]
TRANSFER = 2048
RECORD = struct.Struct("<IHHHHHHII")  # magic, version x3, layout, vid, pid, length, crc
RECORD_OFFSET = 0x1C4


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


def dfu_out(client, request, value=0, data=b""):
    setup = struct.pack("<BBHHH", 0x21, request, value, 0, len(data))
    seq = client.submit(0, 0, len(data), setup, data)
    got_seq, status, _ = client.read_ret_submit()
    assert (got_seq, status) == (seq, 0), "request %d (%d): status %d" % (request, value, status)


def dfu_download(client, block, data):
    dfu_out(client, DFU_DNLOAD, block, data)


def dfu_settled(client):
    """GETSTATUS until the device is no longer busy, as dfu-util polls: (bStatus, bState)."""
    while True:
        status, state = dfu_status(client)
        if state != DFU_DNBUSY:
            return status, state


def dfu_command(client, code, address=None):
    """A DfuSe command in block 0 (0x21 set address, 0x41 erase, 0x92 read unprotect)."""
    dfu_download(client, 0, bytes([code]) + (b"" if address is None else struct.pack("<I", address)))
    return dfu_settled(client)


def dfu_write(client, image, blocks=None):
    """What dfu-util -s 0x08000000 -D sends: an erase of each sector the image touches, then the
    image in 2,048-byte blocks from the address pointer; only the first `blocks` of them when
    given (a transfer cut there)."""
    for offset, _ in SECTORS:
        if offset < len(image):
            assert dfu_command(client, 0x41, FLASH + offset) == (0, DFU_DNLOAD_IDLE)
    assert dfu_command(client, 0x21, FLASH) == (0, DFU_DNLOAD_IDLE)
    pieces = [image[at:at + TRANSFER] for at in range(0, len(image), TRANSFER)]
    for n, piece in enumerate(pieces[:blocks]):
        dfu_download(client, 2 + n, piece)
        assert dfu_settled(client) == (0, DFU_DNLOAD_IDLE), "block %d" % (2 + n)


def dfu_leave(client):
    """The zero-length DNLOAD that leaves; the chip resets once GETSTATUS answered it, which ends
    the import as an unplug."""
    assert dfu_command(client, 0x21, FLASH) == (0, DFU_DNLOAD_IDLE)
    dfu_download(client, 2, b"")
    assert dfu_status(client) == (0, DFU_MANIFEST)
    client.sock.settimeout(REPLY_TIMEOUT_S)
    assert client.sock.recv(1) == b""


def dfu_upload(client, length):
    """What dfu-util -U reads: `length` bytes of the flash from its start."""
    assert dfu_command(client, 0x21, FLASH) == (0, DFU_DNLOAD_IDLE)
    dfu_out(client, DFU_ABORT)
    data = b""
    while len(data) < length:
        status, piece = client.control_in(0xA1, DFU_UPLOAD, 2 + len(data) // TRANSFER, 0, TRANSFER)
        assert status == 0 and piece, "UPLOAD at %d: status %d" % (len(data), status)
        data += piece
    dfu_out(client, DFU_ABORT)  # out of dfuUPLOAD-IDLE, as dfu-util ends an upload
    return data[:length]


def image_of(client):
    """The image the flash holds, as long as its record says."""
    head = dfu_upload(client, RECORD_OFFSET + RECORD.size)
    return dfu_upload(client, RECORD.unpack_from(head, RECORD_OFFSET)[7])


def with_version(image, version):
    """The image with another version in its record and the CRC made to match (zlib's CRC-32
    over the image with the CRC field zero)."""
    fields = list(RECORD.unpack_from(image, RECORD_OFFSET))
    fields[1:4] = version
    fields[8] = 0
    out = bytearray(image)
    RECORD.pack_into(out, RECORD_OFFSET, *fields)
    fields[8] = zlib.crc32(bytes(out)) & 0xFFFFFFFF
    RECORD.pack_into(out, RECORD_OFFSET, *fields)
    return bytes(out), fields[8]


def enter_bootloader(sim, ctl, scpi):
    """SYST:BOOT through the SCPI socket; the bootloader imported over USB/IP."""
    scpi.write("SYST:BOOT")
    ev = ctl.wait_event(lambda e: e.get("event") == "reset")
    assert ev["cause"] == "bootloader", ev
    listed(sim, BOOTLOADER)
    return sim.usbip_import()


def shown(ctl, condition):
    """The board control's show once condition(show) holds (the board starts on its own time)."""
    deadline = time.monotonic() + REPLY_TIMEOUT_S
    while True:
        show = ctl.ok("show")
        if condition(show):
            return show
        assert time.monotonic() < deadline, "show never matched: %r" % show
        time.sleep(0.05)  # polls the board; deadline above


def power_cycle_to_the_bootloader(sim, ctl):
    ctl.ok("power-cycle")
    listed(sim, BOOTLOADER)
    return sim.usbip_import()


def write_and_leave(sim, client, image, ids):
    """The image written and the bootloader left; the device with `ids` comes up instead."""
    try:
        dfu_write(client, image)
        dfu_leave(client)
    finally:
        client.close()
    listed(sim, ids)


def tessarin_answers(sim, serial):
    with sim.scpi() as scpi:
        reply = scpi.query("*IDN?", timeout=REPLY_TIMEOUT_S)
        assert reply.startswith('"TESSARIN-%s,' % serial), reply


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


def test_an_image_of_another_build_is_not_started_and_says_so(make_sim, firmware_version):
    sim = make_sim(serial="512378")
    major, minor, patch = (int(n) for n in firmware_version.split("."))
    other = "%d.%d.%d" % (major, minor, patch + 1)
    with sim.control() as ctl, sim.scpi() as scpi:
        flash = ctl.ok("show")["flash"]
        assert (flash["version"], flash["ownBuild"], flash["why"]) == (firmware_version, True, None)
        client = enter_bootloader(sim, ctl, scpi)
        try:
            image, crc = with_version(image_of(client), (major, minor, patch + 1))
            dfu_write(client, image)
            dfu_leave(client)
        finally:
            client.close()
        sim.wait_trace(rb"^Flash holds TESSARIN %s \(USB [0-9a-f]{4}:[0-9a-f]{4}\), not this "
                       rb"simulator's %s \(USB [0-9a-f]{4}:[0-9a-f]{4}\): not started\r?$"
                       % (other.encode(), firmware_version.encode()))
        show = ctl.ok("show")
        assert show["flash"] == {"version": other, "usb": flash["usb"], "length": len(image),
                                 "crc": "0x%08x" % crc, "ownBuild": False, "why": "another build"}
        assert show["resets"]["dark"] and not show["resets"]["running"], show["resets"]
        assert not show["usb"]["connected"], "off the bus"


def test_a_cut_transfer_stays_dark_until_boot0_brings_the_bootloader(make_sim, usb_id):
    sim = make_sim(serial="512379")
    with sim.control() as ctl, sim.scpi() as scpi:
        client = enter_bootloader(sim, ctl, scpi)
        try:
            image = image_of(client)
            dfu_write(client, image, blocks=len(image) // TRANSFER // 2)
            # The power goes in the middle: the firmware's own check keeps the board off the
            # bus, and the host meets an unplug rather than a device that never answers.
            ctl.ok("power-cycle")
            client.sock.settimeout(REPLY_TIMEOUT_S)
            assert client.sock.recv(1) == b"", "the import ends"
        finally:
            client.close()
        for again in (False, True):  # seen dark after the cut, and after a later power cycle
            if again:
                ctl.ok("power-cycle")
            show = shown(ctl, lambda s: s["resets"]["dark"])
            assert show["flash"]["why"] == "bad image record", show["flash"]
            assert not show["usb"]["connected"], "the firmware's own check keeps it off the bus"
        ctl.ok("boot0", level="high")
        assert ctl.ok("show")["boot"] == {"boot0": "high", "button": "released"}
        client = power_cycle_to_the_bootloader(sim, ctl)
        ctl.ok("boot0", level="low")  # the jumper off before the leave
        write_and_leave(sim, client, image, tuple(usb_id))
    tessarin_answers(sim, "512379")


def test_protection_refuses_until_unprotect_and_a_held_button_recovers(make_sim, usb_id):
    sim = make_sim(serial="512380")
    with sim.control() as ctl, sim.scpi() as scpi:
        client = enter_bootloader(sim, ctl, scpi)
        try:
            image = image_of(client)
            ctl.ok("write-protection", sector=0, active=True)
            assert dfu_command(client, 0x41, FLASH) == (ERR_ERASE, DFU_ERROR)
            dfu_out(client, DFU_CLRSTATUS)
            ctl.ok("write-protection", sector=0, active=False)
            ctl.ok("read-protection", active=True)
            assert ctl.ok("show")["protection"] == {"read": True, "sectors": []}
            assert dfu_command(client, 0x21, FLASH) == (ERR_TARGET, DFU_ERROR)
            dfu_out(client, DFU_CLRSTATUS)
            # :unprotect:force: the flash goes with the protection, and the chip resets.
            dfu_download(client, 0, b"\x92")
            dfu_status(client)
            client.sock.settimeout(REPLY_TIMEOUT_S)
            assert client.sock.recv(1) == b""
        finally:
            client.close()
        show = shown(ctl, lambda s: s["resets"]["dark"])
        assert show["protection"] == {"read": False, "sectors": []}
        assert show["flash"]["why"] == "no sound vector table", show["flash"]
        ctl.ok("button", action="hold")
        client = power_cycle_to_the_bootloader(sim, ctl)
        assert ctl.ok("show")["boot"]["button"] == "held"
        ctl.ok("button", action="release")  # let go before the leave
        write_and_leave(sim, client, image, tuple(usb_id))
    tessarin_answers(sim, "512380")


def test_a_board_that_starts_nothing_says_so_at_start(make_sim, tmp_path):
    """A simulator whose flash holds nothing it can start comes up at once (the board will not
    enumerate before a reset), says why in its banner, and board control is there to bring the
    bootloader back."""
    first = make_sim("first")
    assert first.stop() == 0
    path = tmp_path / "first-flash.bin"
    flash = bytearray(path.read_bytes())
    flash[:8] = b"\xff" * 8
    path.write_bytes(flash)
    sim = make_sim("second", extra=["--flash", str(path)])
    sim.wait_stdout(re.escape(("(the board started nothing: its flash %s holds no image it can "
                               "start (no sound vector table); board control `boot0 high` and a "
                               "power cycle start the chip's bootloader)" % path).encode()))
    with sim.control() as ctl:
        assert ctl.ok("show")["resets"]["dark"]
