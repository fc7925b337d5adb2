// What the simulated chip finds in its flash at a start. The simulator cannot run ARM code: it
// runs its native firmware for an image of its own build only, so each start looks at the
// vector table (as the chip does) and at the image record (as the firmware and the host do).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "Hal/ImageRecord.h"

namespace sim {

struct FlashImage {
    enum class Verdict : uint8_t {
        OwnBuild,       // a whole image of this simulator's build: the firmware runs
        OtherBuild,     // a whole image of another version or other USB IDs: not started
        BadRecord,      // a sound vector table, but no record or one that does not match
        NoVectorTable,  // stack pointer not in SRAM or reset vector not a Thumb address in flash
    };
    Verdict verdict = Verdict::NoVectorTable;
    bool hasRecord = false;  // magic and layout found: `record` is what the image says
    HalImageRecord record{};
};

// Looks at the whole flash (kFlashSize bytes) as the chip reads it.
FlashImage inspectFlash(std::span<const uint8_t> flash);
// "no sound vector table", "bad image record", "another build"; "" for the own build.
const char* verdictText(FlashImage::Verdict verdict);
// "1.4.0" of a record, and this build's.
std::string recordVersion(const HalImageRecord& record);
std::string buildVersion();
// "1209:0001": USB vendor and product ID as the trace lines and the control interface show them.
std::string usbText(uint16_t vid, uint16_t pid);
// The trace line of a start that finds another build's image (without its line end).
std::string otherBuildLine(const HalImageRecord& record);

}  // namespace sim
