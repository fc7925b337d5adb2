/*
 * Builds the content of a new flash image from the given file if inspectFlash() finds OwnBuild in
 * it, else from the synthetic image.
 */
#include "desk/NewFlash.h"

#include <fstream>
#include <iterator>

#include "board/SimBoard.h"
#include "chip/FlashImage.h"

namespace newflash {

std::vector<uint8_t> content(const std::string& targetImage) {
    std::vector<uint8_t> flash;
    std::ifstream in(targetImage, std::ios::binary);
    if (in) flash.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A missing file leaves `flash` empty; an oversized one is rejected, not cut.
    if (!flash.empty() && flash.size() <= sim::kFlashSize) {
        flash.resize(sim::kFlashSize, 0xFF);
        if (sim::inspectFlash(flash).verdict == sim::FlashImage::Verdict::OwnBuild) return flash;
    }
    flash.assign(sim::kFlashSize, 0xFF);
    sim::fillSyntheticFlash(flash.data());
    return flash;
}

}  // namespace newflash
