"""The image record of a TESSARIN firmware image (tessarin.bin): what the image says about
itself, at offset 0x1C4, right after the STM32F446's 113-word vector table. Little-endian:

    0  magic "TSRN"            12  USB vendor id (u16)
    4  version major (u16)     14  USB product id (u16)
    6  version minor (u16)     16  image length in bytes (u32)
    8  version patch (u16)     20  CRC-32 (u32)
   10  record layout, 1 (u16)

The CRC is zlib's (IEEE 802.3: polynomial 0x04C11DB7 reflected, initial value and final xor
0xFFFFFFFF) over the whole image with the CRC field read as zero. The target build writes the
length and CRC after the link (scripts/image-record.py); the firmware checks them at start
(Core/Src/ImageCheck.cpp, Platform/Hal/include/Hal/ImageRecord.h). This module has no device
in it: `check` refuses a file before anything touches one."""
import struct
import zlib
from dataclasses import dataclass
from typing import Any, Dict, Tuple

RECORD_OFFSET = 113 * 4
RECORD = struct.Struct("<4sHHHHHHII")
MAGIC = b"TSRN"
LAYOUT = 1
CRC_OFFSET = RECORD_OFFSET + 20
FLASH_BASE = 0x08000000
FLASH_SIZE = 512 * 1024
SRAM_BASE = 0x20000000
SRAM_END = SRAM_BASE + 128 * 1024


class BadImage(ValueError):
    """The file is not a TESSARIN image for this board; the message says why, in one line."""


@dataclass(frozen=True)
class Image:
    version: Tuple[int, int, int]
    vid: int
    pid: int
    length: int
    crc: int
    stack: int
    reset: int

    @property
    def version_text(self) -> str:
        return "%d.%d.%d" % self.version

    def as_dict(self) -> Dict[str, Any]:
        return {"version": self.version_text, "usb_id": "%04x:%04x" % (self.vid, self.pid),
                "length": self.length, "crc": "0x%08x" % self.crc,
                "stack_pointer": "0x%08x" % self.stack, "reset_vector": "0x%08x" % self.reset}

    def text(self) -> str:
        return ("TESSARIN firmware %s, USB %04x:%04x, %d bytes, CRC-32 0x%08x, "
                "stack 0x%08x, reset 0x%08x" % (self.version_text, self.vid, self.pid,
                                                 self.length, self.crc, self.stack,
                                                 self.reset))


def image_crc(data: bytes) -> int:
    """The CRC-32 of `data` with the record's CRC field read as zero."""
    return zlib.crc32(data[:CRC_OFFSET] + bytes(4) + data[CRC_OFFSET + 4:])


def finish(data: bytes) -> bytes:
    """The linked image with its record's length and CRC written (the post-link step)."""
    fields = list(RECORD.unpack_from(data, RECORD_OFFSET))
    if fields[0] != MAGIC:
        raise BadImage("no image record at offset 0x%x" % RECORD_OFFSET)
    fields[7], fields[8] = len(data), 0
    image = bytearray(data)
    RECORD.pack_into(image, RECORD_OFFSET, *fields)
    struct.pack_into("<I", image, CRC_OFFSET, image_crc(bytes(image)))
    return bytes(image)


def record_bytes(data: bytes) -> bytes:
    return data[RECORD_OFFSET:RECORD_OFFSET + RECORD.size]


def check(data: bytes, vid: int, pid: int) -> Image:
    """The record of a raw image for the board with USB IDs `vid`:`pid`, or BadImage."""
    if data.startswith(b"\x7fELF"):
        raise BadImage("an ELF file, not the raw image: give tessarin.bin")
    if data[:1] == b":" and all(b in b"0123456789ABCDEFabcdef:\r\n" for b in data[:64]):
        raise BadImage("an Intel HEX file, not the raw image: give tessarin.bin")
    if len(data) < RECORD_OFFSET + RECORD.size:
        raise BadImage("truncated: %d bytes, too short for the vector table and the image "
                       "record" % len(data))
    magic, major, minor, patch, layout, v, p, length, crc = RECORD.unpack_from(
        data, RECORD_OFFSET)
    if magic != MAGIC:
        raise BadImage("no TESSARIN image record at offset 0x%x" % RECORD_OFFSET)
    if layout != LAYOUT:
        raise BadImage("image record layout %d, not %d" % (layout, LAYOUT))
    if length > FLASH_SIZE:
        raise BadImage("the record's length %d is more than the flash holds" % length)
    if len(data) < length:
        raise BadImage("truncated: %d bytes of the %d the record names" % (len(data), length))
    if len(data) > length:
        raise BadImage("padded: %d bytes, the record names %d" % (len(data), length))
    actual = image_crc(data)
    if actual != crc:
        raise BadImage("CRC-32 0x%08x, the record says 0x%08x: the image is damaged" % (
            actual, crc))
    if (v, p) != (vid, pid):
        raise BadImage("built for USB %04x:%04x, not this device's %04x:%04x" % (
            v, p, vid, pid))
    stack, reset = struct.unpack_from("<II", data, 0)
    if not SRAM_BASE < stack <= SRAM_END:
        raise BadImage("stack pointer 0x%08x is not in SRAM (0x%08x-0x%08x)" % (
            stack, SRAM_BASE, SRAM_END))
    if not reset & 1 or not FLASH_BASE <= reset & ~1 < FLASH_BASE + length:
        raise BadImage("reset vector 0x%08x is not a Thumb address inside the image "
                       "(0x%08x-0x%08x)" % (reset, FLASH_BASE, FLASH_BASE + length))
    return Image((major, minor, patch), v, p, length, crc, stack, reset)
