// Standard texts of the SCPI error numbers, sorted by number for a binary search.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "ScpiError.h"

namespace {

// One row of the source table, read only by the constant expressions below. Each number has to fit
// int16_t, as the values of errnumber do.
struct ErrorText {
    int16_t number;
    char const* text;
};

// Rows stand in strictly ascending order, from -902 to 0. pack() keeps that order and textOf()
// searches it by halves, so a new row has to go in at its sorted place; a row out of order could
// make its own number, or others, come back as "unknown error". Two numbers may share a wording:
// "Out of memory" stands at -321, -291 and -225, and is stored once for each.
constexpr ErrorText Texts[] = {
    {-902, "Firmware update failed."},
    {-901, "Too many unrecoverable errors: restored last firmware version."},
    {-900, "Unrecoverable error: restarted firmware."},
    {-800, "Operation complete"},
    {-700, "Request control"},
    {-600, "User request"},
    {-500, "Power on"},
    {-440, "Query UNTERMINATED after indefinite response"},
    {-430, "Query DEADLOCKED"},
    {-420, "Query UNTERMINATED"},
    {-410, "Query INTERRUPTED"},
    {-400, "Query error"},
    {-365, "Time out error"},
    {-363, "Input buffer overrun"},
    {-362, "Framing error in program message"},
    {-361, "Parity error in program message"},
    {-360, "Communication error"},
    {-350, "Queue overflow"},
    {-340, "Calibration failed"},
    {-330, "Self-test failed"},
    {-321, "Out of memory"},
    {-320, "Storage fault"},
    {-315, "Configuration memory lost"},
    {-314, "Save/recall memory lost"},
    {-313, "Calibration memory lost"},
    {-312, "PUD memory lost"},
    {-311, "Memory error"},
    {-310, "System error"},
    {-300, "Device specific error"},
    {-294, "Incompatible type"},
    {-293, "Referenced name already exists"},
    {-292, "Referenced name does not exist"},
    {-291, "Out of memory"},
    {-290, "Memory use error"},
    {-286, "Program runtime error"},
    {-285, "Program syntax error"},
    {-284, "Program currently running"},
    {-283, "Illegal variable name"},
    {-282, "Illegal program name"},
    {-281, "Cannot create program"},
    {-280, "Program error"},
    {-278, "Macro header not found"},
    {-277, "Macro redefinition not allowed"},
    {-276, "Macro recursion error"},
    {-275, "Macro definition too long"},
    {-274, "Macro parameter error"},
    {-273, "Illegal macro label"},
    {-272, "Macro execution error"},
    {-271, "Macro syntax error"},
    {-270, "Macro error"},
    {-261, "Math error in expression"},
    {-260, "Expression error"},
    {-258, "Media protected"},
    {-257, "File name error"},
    {-256, "File name not found"},
    {-255, "Directory full"},
    {-254, "Media full"},
    {-253, "Corrupt media"},
    {-252, "Missing media"},
    {-251, "Missing mass storage"},
    {-250, "Mass storage error"},
    {-241, "Hardware missing"},
    {-240, "Hardware error"},
    {-233, "Invalid version"},
    {-231, "Data questionable"},
    {-230, "Data corrupt or stale"},
    {-226, "Lists not same length"},
    {-225, "Out of memory"},
    {-224, "Illegal parameter value"},
    {-223, "Too much data"},
    {-222, "Data out of range"},
    {-221, "Settings conflict"},
    {-220, "Parameter error"},
    {-215, "Arm deadlock"},
    {-214, "Trigger deadlock"},
    {-213, "Init ignored"},
    {-212, "Arm ignored"},
    {-211, "Trigger ignored"},
    {-210, "Trigger error"},
    {-203, "Command protected"},
    {-202, "Settings lost due to rtl"},
    {-201, "Invalid while in local"},
    {-200, "Execution error"},
    {-184, "Macro parameter error"},
    {-183, "Invalid inside macro definition"},
    {-181, "Invalid outside macro definition"},
    {-180, "Macro error"},
    {-178, "Expression data not allowed"},
    {-171, "Invalid expression"},
    {-170, "Expression error"},
    {-168, "Block data not allowed"},
    {-161, "Invalid block data"},
    {-160, "Block data error"},
    {-158, "String data not allowed"},
    {-151, "Invalid string data"},
    {-150, "String data error"},
    {-148, "Character data not allowed"},
    {-144, "Character data too long"},
    {-141, "Invalid character data"},
    {-140, "Character data error"},
    {-138, "Suffix not allowed"},
    {-134, "Suffix too long"},
    {-131, "Invalid suffix"},
    {-130, "Suffix error"},
    {-128, "Numeric data not allowed"},
    {-124, "Too many digits"},
    {-123, "Exponent too large"},
    {-121, "Invalid character in number"},
    {-120, "Numeric data error"},
    {-115, "Unexpected number of parameters"},
    {-114, "Header suffix out of range"},
    {-113, "Undefined header"},
    {-112, "Program mnemonic too long"},
    {-111, "Header separator error"},
    {-110, "Command header error"},
    {-109, "Missing parameter"},
    {-108, "Parameter not allowed"},
    {-105, "GET not allowed"},
    {-104, "Data type error"},
    {-103, "Invalid separator"},
    {-102, "Syntax error"},
    {-101, "Invalid character"},
    {-100, "Command error"},
    {0, "No error"},
};

// Pins the number of rows, so a row lost or added by accident stops the build. Whoever adds or
// removes one on purpose changes this number too.
static_assert(std::size(Texts) == 124);

// The table above exists only while compiling: the image holds the numbers, 16-bit offsets and
// one block of the texts, 4 bytes an entry instead of a number padded to a pointer's 8.
constexpr std::size_t Count = std::size(Texts);

// Size of the text block: each text plus its closing zero, so "No error" counts 9 bytes. It has to
// count exactly what pack() writes, because the result is the length of the array that pack()
// fills.
constexpr std::size_t textBytes() {
    std::size_t n = 0;
    for (ErrorText const& e : Texts) n += std::string_view(e.text).size() + 1;
    return n;
}

// Parallel arrays: offsets[i] is where the text of numbers[i] starts within text. The numbers lie
// side by side, so the binary search can run over them without touching offsets or texts.
struct PackedTexts {
    int16_t numbers[Count];
    uint16_t offsets[Count];
    char text[textBytes()];
};

// Every offset is below textBytes(), so this bound keeps the narrowing to uint16_t in pack()
// lossless. Texts that outgrow it stop the build instead of wrapping to a wrong start.
static_assert(textBytes() <= UINT16_MAX);

// Copies the rows in table order, with at as the next free byte of the block. The first text,
// "Firmware update failed.", has 23 characters and a zero, so the first offset is 0 and the second
// is 24.
constexpr PackedTexts pack() {
    // The braces zero everything first; before C++20 a constexpr function may not leave a local
    // variable uninitialised.
    PackedTexts p{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < Count; ++i) {
        p.numbers[i] = Texts[i].number;
        // Taken before the copy, while at still points to the first character of this text.
        p.offsets[i] = static_cast<uint16_t>(at);
        for (char c : std::string_view(Texts[i].text)) p.text[at++] = c;
        // The closing zero lets textOf() hand out a pointer into the block as an ordinary C
        // string.
        p.text[at++] = '\0';
    }
    return p;
}

// Being constexpr, this is computed by the compiler, so lookups work even during the start-up of
// other static objects.
constexpr PackedTexts Packed = pack();

}  // namespace

// Finds the first stored number that is not less than the wanted one, then checks for equality.
// For -222 that gives "Data out of range"; for -199 the search stops at -184, which differs, so
// the fallback text is returned. The result is never null and points to static storage, so the
// caller must not free it. The comparison is done in int, so a number outside 16 bits is not cut
// down to a false match.
char const* Error::textOf(int number) {
    auto const it = std::lower_bound(std::begin(Packed.numbers), std::end(Packed.numbers), number);
    // The end test has to come first: a number above 0, such as 1, runs past the last entry, and
    // there is nothing to dereference there.
    if (it == std::end(Packed.numbers) || *it != number) return "unknown error";
    return Packed.text + Packed.offsets[it - std::begin(Packed.numbers)];
}
