// The flash as a start finds it (see FlashImage.h).
#include "chip/FlashImage.h"

#include <cstdio>
#include <cstring>

#include "Hal/Memory.h"

namespace sim {

namespace {

uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Reads the first eight bytes unchecked, so the caller has to make sure of the size first.
bool soundVectorTable(std::span<const uint8_t> flash) {
    uint32_t const sp = le32(&flash[0]);
    uint32_t const reset = le32(&flash[4]);
    // The top address itself is allowed because the stack grows down from it; the base is not, as
    // it leaves no room.
    bool const spInSram = sp > HAL_SRAM_BASE && sp <= HAL_SRAM_BASE + HAL_SRAM_SIZE;
    // Bit 0 marks Thumb code. The subtraction wraps for addresses below flash, so they fail the
    // comparison too.
    bool const resetInFlash = (reset & 1u) != 0 && reset - HAL_FLASH_BASE < flash.size();
    return spInSram && resetInFlash;
}

// The CRC cannot cover its own value, so four zero bytes stand in for that field between the parts
// before and after it. `record.length` must reach past the field, or the last length wraps.
bool crcMatches(std::span<const uint8_t> flash, const HalImageRecord& record) {
    uint8_t const zero[4] = {};
    uint32_t crc = HAL_ImageCrc32(0, flash.data(), HAL_IMAGE_RECORD_CRC_OFFSET);
    crc = HAL_ImageCrc32(crc, zero, sizeof zero);
    uint32_t const after = HAL_IMAGE_RECORD_CRC_OFFSET + 4;
    crc = HAL_ImageCrc32(crc, flash.data() + after, record.length - after);
    return crc == record.crc;
}

std::string versionText(unsigned major, unsigned minor, unsigned patch) {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace

// Four digits, a colon and four digits need 10 bytes with the terminator, so the text always fits.
std::string usbText(uint16_t vid, uint16_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", vid, pid);
    return text;
}

// The verdict starts at NoVectorTable and rises as checks pass, so each early return already
// carries the right one.
FlashImage inspectFlash(std::span<const uint8_t> flash) {
    FlashImage image;
    if (flash.size() < HAL_IMAGE_RECORD_OFFSET + sizeof(HalImageRecord) || !soundVectorTable(flash))
        return image;
    image.verdict = FlashImage::Verdict::BadRecord;
    std::memcpy(&image.record, &flash[HAL_IMAGE_RECORD_OFFSET], sizeof image.record);
    HalImageRecord const& r = image.record;
    // Stays true when the length or CRC check fails below, so a caller can still tell what a
    // damaged image claims to be.
    image.hasRecord = r.magic == HAL_IMAGE_RECORD_MAGIC && r.layout == HAL_IMAGE_RECORD_LAYOUT;
    // The order matters: both length bounds have to hold before crcMatches() reads that many
    // bytes.
    bool const whole = image.hasRecord && r.length >= HAL_IMAGE_RECORD_OFFSET + sizeof r &&
                       r.length <= flash.size() && crcMatches(flash, r);
    if (!whole) return image;
    // Only version and USB IDs are compared, so an intact image with the same five values counts
    // as this build even if its code differs.
    bool const own = r.versionMajor == TESSARIN_VERSION_MAJOR &&
                     r.versionMinor == TESSARIN_VERSION_MINOR &&
                     r.versionPatch == TESSARIN_VERSION_PATCH && r.usbVid == TESSARIN_USB_VID &&
                     r.usbPid == TESSARIN_USB_PID;
    image.verdict = own ? FlashImage::Verdict::OwnBuild : FlashImage::Verdict::OtherBuild;
    return image;
}

const char* verdictText(FlashImage::Verdict verdict) {
    switch (verdict) {
    case FlashImage::Verdict::OwnBuild: return "";
    case FlashImage::Verdict::OtherBuild: return "another build";
    case FlashImage::Verdict::BadRecord: return "bad image record";
    case FlashImage::Verdict::NoVectorTable: return "no sound vector table";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

std::string recordVersion(const HalImageRecord& record) {
    return versionText(record.versionMajor, record.versionMinor, record.versionPatch);
}

std::string buildVersion() {
    return versionText(TESSARIN_VERSION_MAJOR, TESSARIN_VERSION_MINOR, TESSARIN_VERSION_PATCH);
}

// Shows the USB IDs of both sides because two builds of the same version may differ in nothing
// else.
std::string otherBuildLine(const HalImageRecord& record) {
    return "Flash holds TESSARIN " + recordVersion(record) + " (USB " +
           usbText(record.usbVid, record.usbPid) + "), not this simulator's " + buildVersion() +
           " (USB " + usbText(TESSARIN_USB_VID, TESSARIN_USB_PID) + "): not started";
}

}  // namespace sim
