// Arbitrary program messages against the device's real command set on the simulated board.
//
// Input: lines; each line is one program message handed to a channel's parser, as the main loop
// does with each received command. A line that starts with byte 0x01 goes to the second channel,
// whose parser runs under the reply limits of a USBTMC channel (units deferred beyond 2000 bytes
// of a call, no call beyond 3988 bytes).
// A reply in pieces is polled to its end before the next line. Every input starts on a new board
// with the firmware state of a fresh start. Messages that would reset the chip (restart,
// bootloader, factory preset) are left out: they end the process by design.
//
// Checked after every message: the port power and data pins mirror their settings, the EEPROM
// stream is closed, the error queue holds at most its 10 + 1 entries, a reply piece is bounded.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "DeviceBoot.h"
#include "ParseTable.h"
#include "board/SimBoard.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool resetsTheChip(std::string_view message) {
    std::string upper(message);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* word : {"REST", "BOOT", "FPR"})
        if (upper.find(word) != std::string::npos) return true;
    return false;
}

void checkPinsMirrorSettings() {
    for (uint32_t i = 0; i < 6; ++i) {
        bool const power = ParseTable::portstate.getValue(IndexVector{i}, 0) != 0;
        bool const data = ParseTable::portdatastate.getValue(IndexVector{i}, 0) != 0;
        check(sim::board().portPower(static_cast<int>(i) + 1) == power);
        check(sim::board().portData(static_cast<int>(i) + 1) == data);
    }
}

// The longest single piece: a 100-byte message of short replies, or one memory read piece.
constexpr std::size_t MaxPiece = 4000;
// A read of the whole flash arrives in 2622 pieces of 200 bytes.
constexpr int MaxPolls = 3000;
constexpr std::size_t SoftLimit = 2000;
constexpr std::size_t HardLimit = 3988;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::board().reset();
    devicetest::boot();
    ScpiParser parsers[2];
    parsers[1].m_nReplySoftLimit = SoftLimit;
    parsers[1].m_nReplyHardLimit = HardLimit;

    std::string_view stream(reinterpret_cast<const char*>(data), size);
    while (!stream.empty()) {
        std::size_t const end = stream.find('\n');
        std::string_view line = stream.substr(0, end);
        stream.remove_prefix(end == std::string_view::npos ? stream.size() : end + 1);

        ScpiParser* parser = &parsers[0];
        if (!line.empty() && line.front() == '\x01') {
            parser = &parsers[1];
            line.remove_prefix(1);
        }
        if (resetsTheChip(line)) continue;

        std::size_t const limit = parser == &parsers[1] ? HardLimit : MaxPiece;
        for (std::string const& piece : devicetest::executePieces(*parser, line, MaxPolls))
            check(piece.size() <= limit);
        check(!parser->m_getMoreBytes);
        checkPinsMirrorSettings();
        check(!EEPROM::Stream::m_open);
        check(Error::Count() <= 11);
    }
    return 0;
}
