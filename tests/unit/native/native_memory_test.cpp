// The chip's readable memory regions.
#include <gtest/gtest.h>

#include <vector>

#include "Hal/ImageRecord.h"
#include "Hal/Memory.h"
#include "ImageCheck.h"

namespace {

// The vector has its full length before the read because HAL_MemoryRead writes straight into it.
// Returning a vector lets two reads be compared with ==.
std::vector<uint8_t> readAt(uint32_t address, uint32_t length) {
    std::vector<uint8_t> data(length);
    HAL_MemoryRead(address, data.data(), length);
    return data;
}

uint32_t word(const std::vector<uint8_t>& b, size_t at) {
    // Little-endian: the bytes 26 39 F4 CB give 0xCBF43926. The top byte is widened to uint32_t
    // first, since a uint8_t promotes to int and a value from 0x80 up shifted by 24 would reach
    // the sign bit.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

TEST(NativeMemory, FlashStartsWithAVectorTable) {
    auto v = readAt(HAL_FLASH_BASE, 8);
    EXPECT_EQ(word(v, 0), HAL_SRAM_BASE + HAL_SRAM_SIZE);  // initial stack pointer
    uint32_t reset = word(v, 4);
    EXPECT_EQ(reset & 1u, 1u);  // thumb
    EXPECT_GE(reset, HAL_FLASH_BASE);
    EXPECT_LT(reset, HAL_FLASH_BASE + HAL_FLASH_SIZE);
}

TEST(NativeMemory, ImageCrcIsZlibsCrc32) {
    const char text[] = "123456789";
    auto const* bytes = reinterpret_cast<const uint8_t*>(text);
    EXPECT_EQ(HAL_ImageCrc32(0, bytes, 9), 0xCBF43926u);  // the CRC-32 check value
    // The result for "1234" is the start value for "56789", so a CRC taken in pieces must equal
    // the one taken at once.
    EXPECT_EQ(HAL_ImageCrc32(HAL_ImageCrc32(0, bytes, 4), bytes + 4, 5), 0xCBF43926u);
}

// The simulated flash holds an image of this build whose record the start-up check accepts.
TEST(NativeMemory, FlashImageCarriesARecordOfThisBuild) {
    auto r = readAt(HAL_FLASH_BASE + HAL_IMAGE_RECORD_OFFSET, sizeof(HalImageRecord));
    EXPECT_EQ(word(r, 0), HAL_IMAGE_RECORD_MAGIC);
    EXPECT_EQ(r[4] | r[5] << 8, TESSARIN_VERSION_MAJOR);
    EXPECT_EQ(r[6] | r[7] << 8, TESSARIN_VERSION_MINOR);
    EXPECT_EQ(r[8] | r[9] << 8, TESSARIN_VERSION_PATCH);
    EXPECT_EQ(r[12] | r[13] << 8, TESSARIN_USB_VID);
    EXPECT_EQ(r[14] | r[15] << 8, TESSARIN_USB_PID);
    uint32_t const length = word(r, 16);
    auto image = readAt(HAL_FLASH_BASE, length);
    // The CRC field lies inside the range it covers, so it counts as zero in the calculation. This
    // offset is taken from the start of the image, while the indexes into r count from the start
    // of the record.
    for (int i = 0; i < 4; ++i) image[HAL_IMAGE_RECORD_CRC_OFFSET + i] = 0;
    EXPECT_EQ(HAL_ImageCrc32(0, image.data(), length), word(r, 20));
    EXPECT_TRUE(ImageCheck::imageIntact());
}

TEST(NativeMemory, ContentIsReproducibleAndIndependentOfHowItIsRead) {
    auto whole = readAt(HAL_SRAM_BASE + 100, 64);
    auto part = readAt(HAL_SRAM_BASE + 132, 32);
    // whole covers offsets 100 to 163 and part 132 to 163, so the last 32 bytes of whole are the
    // same addresses.
    EXPECT_EQ(std::vector<uint8_t>(whole.begin() + 32, whole.end()), part);
    EXPECT_EQ(readAt(HAL_SRAM_BASE + 100, 64), whole);
}

TEST(NativeMemory, EndsOfRegionsAreReadable) {
    EXPECT_EQ(readAt(HAL_FLASH_BASE + HAL_FLASH_SIZE - 4, 4), std::vector<uint8_t>(4, 0xFF));
    EXPECT_EQ(readAt(HAL_OTP_BASE, HAL_OTP_SIZE), std::vector<uint8_t>(HAL_OTP_SIZE, 0xFF));
    EXPECT_EQ(readAt(HAL_SYSTEM_MEMORY_BASE + HAL_SYSTEM_MEMORY_SIZE - 1, 1).size(), 1u);
    EXPECT_EQ(readAt(HAL_SRAM_BASE + HAL_SRAM_SIZE - 16, 16).size(), 16u);
}

TEST(NativeMemoryDeathTest, ReadOutsideEveryRegionIsAProgrammingError) {
    uint8_t b[8];
    // The start address is still in flash, but only 4 of the 8 bytes are, so the check must
    // include the length.
    EXPECT_DEATH(HAL_MemoryRead(HAL_FLASH_BASE + HAL_FLASH_SIZE - 4, b, 8), "outside");
    EXPECT_DEATH(HAL_MemoryRead(0x40000000u, b, 1), "outside");
}

}  // namespace
