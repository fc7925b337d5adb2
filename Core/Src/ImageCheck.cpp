// The start-up check of the firmware's own image.
#include "ImageCheck.h"

#include "Hal/ImageRecord.h"
#include "Hal/Memory.h"

namespace {

constexpr uint32_t ChunkBytes = 256;

}  // namespace

namespace ImageCheck {

bool imageIntact() {
    HalImageRecord record;
    HAL_MemoryRead(HAL_FLASH_BASE + HAL_IMAGE_RECORD_OFFSET, reinterpret_cast<uint8_t*>(&record),
                   sizeof record);
    if (record.magic != HAL_IMAGE_RECORD_MAGIC || record.layout != HAL_IMAGE_RECORD_LAYOUT)
        return false;
    if (record.length < HAL_IMAGE_RECORD_OFFSET + sizeof record || record.length > HAL_FLASH_SIZE)
        return false;
    uint32_t crc = 0;
    uint8_t chunk[ChunkBytes];
    for (uint32_t at = 0; at < record.length; at += ChunkBytes) {
        uint32_t const n = record.length - at < ChunkBytes ? record.length - at : ChunkBytes;
        HAL_MemoryRead(HAL_FLASH_BASE + at, chunk, n);
        // The CRC field counts as zero: the post-link step computed it so.
        for (uint32_t i = 0; i < n; ++i) {
            if (at + i - HAL_IMAGE_RECORD_CRC_OFFSET < 4u) chunk[i] = 0;
        }
        crc = HAL_ImageCrc32(crc, chunk, n);
    }
    return crc == record.crc;
}

}  // namespace ImageCheck
