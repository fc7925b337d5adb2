// The image record: what a firmware image says about itself, at a fixed place right after the
// vector table (flash offset 0x1C4). The target build's post-link step
// (scripts/image-record.py) writes the length and the CRC; the firmware checks them at start,
// the host (host/tessarin/image.py) before it lets an image near a device. All fields are
// little-endian.
#pragma once

#include <cstdint>

inline constexpr uint32_t HAL_IMAGE_RECORD_OFFSET = 113u * 4u;  // the F446's 113 vectors
inline constexpr uint32_t HAL_IMAGE_RECORD_MAGIC = 0x4E525354u;  // "TSRN" in flash order
inline constexpr uint16_t HAL_IMAGE_RECORD_LAYOUT = 1u;

struct HalImageRecord {
    uint32_t magic;
    uint16_t versionMajor;
    uint16_t versionMinor;
    uint16_t versionPatch;
    uint16_t layout;  // HAL_IMAGE_RECORD_LAYOUT
    uint16_t usbVid;
    uint16_t usbPid;
    uint32_t length;  // bytes from the flash's start: the whole image
    uint32_t crc;     // CRC-32 over `length` bytes with this field read as zero
};
static_assert(sizeof(HalImageRecord) == 24, "the record's layout is fixed");

inline constexpr uint32_t HAL_IMAGE_RECORD_CRC_OFFSET = HAL_IMAGE_RECORD_OFFSET + 20u;

// The CRC-32 of zlib and IEEE 802.3 (polynomial 0x04C11DB7, reflected, initial value and final
// xor 0xFFFFFFFF), continued over `length` more bytes: start with 0, pass the last result on.
// Four bits at a time: a table of 16 words, not of 256.
inline uint32_t HAL_ImageCrc32(uint32_t crc, const uint8_t* data, uint32_t length) {
    static constexpr uint32_t nibble[16] = {
        0x00000000u, 0x1DB71064u, 0x3B6E20C8u, 0x26D930ACu, 0x76DC4190u, 0x6B6B51F4u,
        0x4DB26158u, 0x5005713Cu, 0xEDB88320u, 0xF00F9344u, 0xD6D6A3E8u, 0xCB61B38Cu,
        0x9B64C2B0u, 0x86D3D2D4u, 0xA00AE278u, 0xBDBDF21Cu};
    crc = ~crc;
    for (uint32_t i = 0; i < length; ++i) {
        crc ^= data[i];
        crc = (crc >> 4) ^ nibble[crc & 0xFu];
        crc = (crc >> 4) ^ nibble[crc & 0xFu];
    }
    return ~crc;
}
