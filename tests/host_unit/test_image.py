"""Firmware images and their record (tessarin.image, `tessarinctl firmware info`): a sound
image is read back as the build wrote it, and each way a file can fail to be a TESSARIN image
for this board is refused with its own reason."""
import json
import os
import struct
import zlib

import pytest

from hostsupport import IMAGE_LENGTH as LENGTH, IMAGE_RESET as RESET, build_image as build, run
from tessarin import image, usbid

VID, PID = usbid.VID, usbid.PID
def flipped(data, at):
    return data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1:]


def test_sound_image_reads_back_as_built():
    data = build()
    record = image.check(data, VID, PID)
    assert record.version_text == "3.14.15"
    assert (record.vid, record.pid, record.length) == (VID, PID, LENGTH)
    assert (record.stack, record.reset) == (image.SRAM_END, RESET)
    # zlib's CRC-32 with the field read as zero: the convention the firmware computes too
    field = data[image.CRC_OFFSET:image.CRC_OFFSET + 4]
    zeroed = data[:image.CRC_OFFSET] + bytes(4) + data[image.CRC_OFFSET + 4:]
    assert struct.unpack("<I", field)[0] == record.crc == zlib.crc32(zeroed)


BAD = [
    ("elf", b"\x7fELF" + build()[4:], "an ELF file"),
    ("hex", b":020000040800F2\n:10000000" + b"00" * 16 + b"\n", "an Intel HEX file"),
    ("empty", b"", "truncated: 0 bytes"),
    ("vectors only", build()[:image.RECORD_OFFSET + 10], "truncated: 462 bytes, too short"),
    ("cut", build()[:LENGTH - 1], "truncated: 2047 bytes of the 2048"),
    ("padded", build() + b"\xff" * 16, "padded: 2064 bytes, the record names 2048"),
    ("no record", flipped(build(), image.RECORD_OFFSET), "no TESSARIN image record at offset 0x1c4"),
    ("layout", build(layout=2), "image record layout 2"),
    ("code bit", flipped(build(), 1000), "the image is damaged"),
    ("record bit", flipped(build(), image.RECORD_OFFSET + 4), "the image is damaged"),
    ("other vid", build(vid=0x1234), "built for USB 1234:%04x" % PID),
    ("other pid", build(pid=0xABCD), "built for USB %04x:abcd" % VID),
    ("stack in flash", build(stack=0x08001000), "stack pointer 0x08001000 is not in SRAM"),
    ("stack above sram", build(stack=image.SRAM_END + 4), "is not in SRAM"),
    ("reset arm state", build(reset=RESET - 1), "reset vector 0x08000400 is not a Thumb"),
    ("reset past image", build(reset=image.FLASH_BASE + LENGTH + 1), "inside the image"),
    ("reset in sram", build(reset=0x20000001), "inside the image"),
]


@pytest.mark.parametrize("data,reason", [c[1:] for c in BAD], ids=[c[0] for c in BAD])
def test_refused_with_its_reason(data, reason):
    with pytest.raises(image.BadImage) as refused:
        image.check(data, VID, PID)
    assert reason in str(refused.value)
    assert "\n" not in str(refused.value)


def test_firmware_info_prints_the_record_and_refuses_in_one_line(tmp_path):
    good, bad = tmp_path / "tessarin.bin", tmp_path / "cut.bin"
    good.write_bytes(build())
    bad.write_bytes(build()[:-4])
    rc, out, err = run("firmware", "info", good)
    assert (rc, err) == (0, "")
    assert out == ("TESSARIN firmware 3.14.15, USB %04x:%04x, 2048 bytes, CRC-32 0x%08x, "
                   "stack 0x20020000, reset 0x08000401\n" % (VID, PID, image.check(
                       build(), VID, PID).crc))
    rc, out, _ = run("--json", "firmware", "info", good)
    assert (rc, json.loads(out)["version"], json.loads(out)["length"]) == (0, "3.14.15", 2048)
    rc, out, err = run("firmware", "info", bad)
    assert (rc, out) == (1, "")
    assert err == "tessarinctl: %s: truncated: 2044 bytes of the 2048 the record names\n" % bad
    rc, out, _ = run("--json", "firmware", "info", bad)
    assert (rc, json.loads(out)["error"]["kind"]) == (1, "bad-image")


def test_the_built_target_image(request):
    """The image this tree's target build made, when there is one (the target tier builds it)."""
    path = os.environ.get("TESSARIN_TARGET_IMAGE", "")
    if not os.path.isfile(path):
        pytest.skip("no target image (TESSARIN_TARGET_IMAGE; ctest -L target builds it)")
    with open(path, "rb") as fh:
        data = fh.read()
    vid = int(request.config.getoption("--usb-vid"), 16)
    pid = int(request.config.getoption("--usb-pid"), 16)
    record = image.check(data, vid, pid)
    assert record.length == len(data)
    assert record.stack == image.SRAM_END
