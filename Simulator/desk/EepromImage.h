// The EEPROM and flash image files of the simulated board: checked, reserved and locked before the board
// maps it, so that a bad path ends the program with a reason instead of a crash, and a second
// simulator never shares a chip with the first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace eepromimage {

// Opens `path` read-write as an image of sim::kEepromSize bytes and takes a write lock on it.
// A missing or empty file is a new chip: it is written out erased (0xFF), so its space is
// reserved before use; a file that cannot be completed is removed again (or left empty).
// Anything else (not a regular file, another size, locked by another process) is refused and
// left as it was. Returns the descriptor (close-on-exec), or -1 with the reason in `error`.
int open(const std::string& path, std::string& error);
// The same for an image of `fresh.size()` bytes (the simulated flash): a new one gets `fresh`.
int open(const std::string& path, const std::vector<uint8_t>& fresh, std::string& error);

}  // namespace eepromimage
