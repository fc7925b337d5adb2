// The content a new flash file gets: the target image this build tree made, when there is one
// and it is an image of the simulator's own build, else the synthetic image of a new chip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace newflash {

// `targetImage`: where the build tree's target image lands (a .bin, raw from 0x08000000).
// Always sim::kFlashSize bytes: the image padded with erased flash (0xFF).
std::vector<uint8_t> content(const std::string& targetImage);

}  // namespace newflash
