// Text utilities of the command engine; ASCII ("C") character classes only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ScpiParser/Types.h"

// Moves past a run of digits and stores its value, saturating at 2147483647. Fails (position
// unchanged, output 0) unless the position holds a digit.
bool Number(const char*& position, const char* end, int32_t* out = nullptr);
// An optional '-' followed by digits only. A value outside the signed 32-bit range still
// matches; *overflow tells it (the output is then saturated) so conversions can refuse it.
bool isInteger(std::string_view text, int32_t* out = nullptr, bool* overflow = nullptr);
bool isHexNumber(std::string_view text);
bool isBinNumber(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
std::string toString(ByteView view);
std::string str_toupper(std::string text);
std::string strip(const std::string& text, char c);
// The same as a view into the text.
std::string_view stripped(std::string_view text, char c);
// Cuts at ':'; empty pieces are dropped except the last one.
std::vector<std::string> split(const std::string& text);
std::string replace(std::string text, const std::string& search, const std::string& replacement);
bool matchNameBlanksAllowed(const std::string& text);
bool isMinMaxDef(std::string_view text);
// The header of a definite length block (IEEE 488.2 7.7.6.2): '#', the number of digits of the
// count, the count. One digit tells the length, so the count stays below 10^9 (every block of
// this device does).
void appendBlockHeader(std::vector<uint8_t>& out, uint32_t count);
