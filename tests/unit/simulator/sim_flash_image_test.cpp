// What a start of the simulated chip finds in its flash, and what a new flash file gets: only a
// whole image of the simulator's own build runs its firmware.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board/SimBoard.h"
#include "chip/FlashImage.h"
#include "desk/NewFlash.h"

namespace {

using Verdict = sim::FlashImage::Verdict;

// Each call builds a fresh buffer of kFlashSize bytes, so a test can damage its copy without
// touching the result of another call.
std::vector<uint8_t> synthetic() {
    std::vector<uint8_t> flash(sim::kFlashSize);
    sim::fillSyntheticFlash(flash.data());
    return flash;
}

// Copies the record out, so edits to the result reach the flash when seal or a memcpy writes them
// back, not before.
HalImageRecord recordOf(const std::vector<uint8_t>& flash) {
    HalImageRecord r;
    std::memcpy(&r, &flash[HAL_IMAGE_RECORD_OFFSET], sizeof r);
    return r;
}

// Writes the record back with the CRC the post-link step would give it.
void seal(std::vector<uint8_t>& flash, HalImageRecord r) {
    // The crc field is zeroed in flash before the sum is taken, so the result does not depend on
    // the old CRC; the second copy then stores it. The sum reads r.length bytes, so the length
    // must not exceed the buffer. That is why the case with a length past the flash copies its
    // record in without sealing.
    r.crc = 0;
    std::memcpy(&flash[HAL_IMAGE_RECORD_OFFSET], &r, sizeof r);
    r.crc = HAL_ImageCrc32(0, flash.data(), r.length);
    std::memcpy(&flash[HAL_IMAGE_RECORD_OFFSET], &r, sizeof r);
}

// Used on the Cortex-M vector table, where offset 0 holds the initial stack pointer and offset 4
// the reset vector. The CRC is not renewed here.
void word(std::vector<uint8_t>& flash, uint32_t offset, uint32_t value) {
    std::memcpy(&flash[offset], &value, 4);
}

struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    Verdict verdict;
};

// The version and product id rows are resealed, so their CRC matches and the identity alone
// decides. The vector rows leave the CRC stale and still expect NoVectorTable, so the vector table
// has to be judged before the record. 0x08000200 has bit 0 clear and so is not a Thumb address,
// while 0x08080001 has it set and fails by its range.
TEST(SimFlashImage, OnlyAWholeImageOfThisBuildRuns) {
    const std::vector<Case> cases = {
        {"the new chip's image", [](auto&) {}, Verdict::OwnBuild},
        {"another version", [](auto& f) { auto r = recordOf(f); r.versionMinor += 1; seal(f, r); },
         Verdict::OtherBuild},
        {"another product id", [](auto& f) { auto r = recordOf(f); r.usbPid ^= 1; seal(f, r); },
         Verdict::OtherBuild},
        {"a byte of code flipped", [](auto& f) { f[sim::kDamagedFlashOffset] ^= 0xFF; },
         Verdict::BadRecord},
        {"no magic", [](auto& f) { f[HAL_IMAGE_RECORD_OFFSET] = 0; }, Verdict::BadRecord},
        {"a length past the flash",
         [](auto& f) { auto r = recordOf(f); r.length = sim::kFlashSize + 4; std::memcpy(&f[HAL_IMAGE_RECORD_OFFSET], &r, sizeof r); },
         Verdict::BadRecord},
        {"the image's second half missing",
         [](auto& f) { std::fill(f.begin() + 48 * 1024, f.end(), 0xFF); }, Verdict::BadRecord},
        {"stack pointer in flash", [](auto& f) { word(f, 0, 0x08001000); }, Verdict::NoVectorTable},
        {"stack pointer at SRAM's start", [](auto& f) { word(f, 0, HAL_SRAM_BASE); },
         Verdict::NoVectorTable},
        {"reset vector not Thumb", [](auto& f) { word(f, 4, 0x08000200); }, Verdict::NoVectorTable},
        {"reset vector outside flash", [](auto& f) { word(f, 4, 0x08080001); },
         Verdict::NoVectorTable},
        {"erased flash", [](auto& f) { std::fill(f.begin(), f.end(), 0xFF); }, Verdict::NoVectorTable},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> flash = synthetic();
        c.change(flash);
        EXPECT_EQ(sim::inspectFlash(flash).verdict, c.verdict) << c.what;
    }
}

TEST(SimFlashImage, AnotherBuildIsNamedByItsVersion) {
    std::vector<uint8_t> flash = synthetic();
    HalImageRecord r = recordOf(flash);
    // Sealing keeps the record valid under the new version, so the text below is made from a whole
    // image.
    r.versionMajor = 1, r.versionMinor = 4, r.versionPatch = 0;
    seal(flash, r);
    sim::FlashImage const image = sim::inspectFlash(flash);
    ASSERT_TRUE(image.hasRecord);
    EXPECT_EQ(sim::recordVersion(image.record), "1.4.0");
    char ids[16];
    // Both halves of the expected line carry the same ids, because the version is all that was
    // changed in the record.
    std::snprintf(ids, sizeof ids, "%04x:%04x", TESSARIN_USB_VID, TESSARIN_USB_PID);
    EXPECT_EQ(sim::otherBuildLine(image.record),
              "Flash holds TESSARIN 1.4.0 (USB " + std::string(ids) + "), not this simulator's " +
                  sim::buildVersion() + " (USB " + ids + "): not started");
}

class SimNewFlash : public testing::Test {
protected:
    void TearDown() override { std::remove(m_path.c_str()); }
    // Mode "wb" truncates, so a second write in one test replaces the first file. A failed ASSERT
    // here leaves this helper but not the calling test.
    void write(const std::vector<uint8_t>& bytes) {
        FILE* f = std::fopen(m_path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    std::string m_path = testing::TempDir() + "sim-new-flash-target.bin";
};

TEST_F(SimNewFlash, TakesTheTargetImageOfThisBuildPadded) {
    // An image of this build that differs from the synthetic one: shorter, its own bytes.
    std::vector<uint8_t> image = synthetic();
    image.resize(40 * 1024);
    image[20000] ^= 0x5A;
    HalImageRecord r = recordOf(image);
    // The length must match the shortened image before sealing, as the CRC runs over r.length
    // bytes: 40 * 1024 = 40960, which includes the changed byte at 20000.
    r.length = static_cast<uint32_t>(image.size());
    seal(image, r);
    write(image);
    std::vector<uint8_t> const flash = newflash::content(m_path);
    ASSERT_EQ(flash.size(), sim::kFlashSize);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    // The bytes past the image must read 0xFF, as erased flash does.
    EXPECT_TRUE(std::all_of(flash.begin() + image.size(), flash.end(), [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(SimNewFlash, OtherwiseTheSyntheticImage) {
    std::vector<uint8_t> other = synthetic();
    HalImageRecord r = recordOf(other);
    r.versionPatch += 1;
    seal(other, r);
    // Cut to its recorded length after sealing, the file is a whole image with a valid CRC, so it
    // is refused for its patch version and not for damage.
    other.resize(r.length);
    write(other);
    EXPECT_EQ(newflash::content(m_path), synthetic()) << "another build's image";
    write(std::vector<uint8_t>(sim::kFlashSize + 1, 0xFF));
    EXPECT_EQ(newflash::content(m_path), synthetic()) << "larger than the flash";
    std::remove(m_path.c_str());
    EXPECT_EQ(newflash::content(m_path), synthetic()) << "no target image";
}

}  // namespace
