// Arbitrary program messages, whole or cut into several parse calls, against a command set of
// every parameter kind (block-taking and piece-wise answered commands included).
//
// Input: byte 0 gives the number of cuts (low two bits), the next bytes the length of each
// piece but the last; the rest is the message stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ParserTestCommands.h"

namespace {

parsertest::TestCommandSet& commandSet() {
    static parsertest::TestCommandSet* set = new parsertest::TestCommandSet();
    return *set;
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    auto& set = commandSet();
    set.m_writeParts.clear();
    ScpiParser parser;

    std::size_t const cuts = data[0] & 3u;
    std::size_t pos = 1;
    std::size_t lengths[3] = {};
    for (std::size_t k = 0; k < cuts && pos < size; ++k) lengths[k] = data[pos++];
    std::string_view stream(reinterpret_cast<const char*>(data + pos), size - pos);

    auto send = [&](std::string_view message) {
        set.install(parser);
        auto const reply = parser.parse(set.commands, message);
        // One call answers with at most one help listing or read piece plus the short replies
        // of a 100-byte message.
        check(reply.size() < 4000);
    };
    for (std::size_t k = 0; k < cuts; ++k) {
        std::size_t const n = lengths[k] < stream.size() ? lengths[k] : stream.size();
        send(stream.substr(0, n));
        stream.remove_prefix(n);
    }
    send(stream);
    // Drain a reply that is still pending, as the main loop would.
    for (int polls = 0; parser.m_getMoreBytes && polls < 32; ++polls) send("dummy");
    check(Error::Count() <= 11);
    return 0;
}
