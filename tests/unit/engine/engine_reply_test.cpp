// Replies as the channel's main loop collects them: appended to the channel's buffer, replies in
// pieces followed by the message's later units, the per-call reply limits, and the flash write
// of a block after an unfinished one.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "DeviceBoot.h"
#include "DeviceFixture.h"
#include "FlashF446.h"
#include "Hal/Memory.h"

namespace {

constexpr uint32_t FlashBase = HAL_FLASH_BASE;

std::string memory(uint32_t address, uint32_t count) {
    std::string bytes(count, '\0');
    HAL_MemoryRead(address, reinterpret_cast<uint8_t*>(bytes.data()), count);
    return bytes;
}

// '#', digit count, count, bytes: the definite-length block of these bytes.
std::string block(const std::string& bytes) {
    std::string const count = std::to_string(bytes.size());
    return "#" + std::to_string(count.size()) + count + bytes;
}

std::string read(uint32_t count) {
    return "SERV:MEM:READ? " + std::to_string(FlashBase) + "," + std::to_string(count);
}

class Replies : public DeviceFixture {
protected:
    void unlock() {
        ASSERT_EQ(send("SERV:UNL " + std::to_string(devicetest::kUnlockCode)), "");
        ASSERT_EQ(errors(), std::vector<std::string>{});
    }

    // One parse call into a fresh buffer, FORMat handlers installed as the loop does.
    std::string call(ScpiParser& p, std::string_view message) {
        Runtime::installFormatHandlers(p);
        std::vector<uint8_t> bytes;
        p.parse(commands(), message, bytes);
        return std::string(bytes.begin(), bytes.end());
    }

    // Every call's bytes of one message and its polls.
    std::vector<std::string> calls(ScpiParser& p, std::string_view message) {
        std::vector<std::string> out = devicetest::executePieces(p, message, 1000);
        EXPECT_FALSE(p.m_getMoreBytes);
        return out;
    }

    static std::string joined(const std::vector<std::string>& pieces) {
        std::string all;
        for (auto const& piece : pieces) all += piece;
        return all;
    }
};

// The reply buffer belongs to the caller: parse appends and never clears, and a reply's
// separators depend on this message's bytes only.
TEST_F(Replies, ParseAppendsToTheCallersBuffer) {
    std::vector<uint8_t> buffer{'x', 'y', '\n'};
    Runtime::installFormatHandlers(parser());
    parser().parse(commands(), "*ESE 4;*ESE?;*OPC?", buffer);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "xy\n4,1\n");
    parser().parse(commands(), "*CLS", buffer);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "xy\n4,1\n") << "a set appends nothing";
}

// A reply in pieces is completed before the units behind it run, so the client reads exactly
// what one piece would have carried; one line feed ends the whole reply.
TEST_F(Replies, UnitsAfterAReplyInPiecesRunAfterItsLastPiece) {
    unlock();
    std::string const read450 = block(memory(FlashBase, 450));
    std::string const read300 = block(memory(FlashBase, 300));
    struct Case {
        std::string message;
        std::string reply;
        std::vector<int> errors;
    } const cases[] = {
        {read(450) + ";*OPC?", read450 + ",1\n", {}},
        {":" + read(450) + ";:" + read(300), read450 + read300 + "\n", {}},
        {read(450) + ";*ESE 5;*ESE?", read450 + ",5\n", {}},
        {read(450) + ";FOO;*OPC?", read450 + "\n", {-113}},
        {"*OPC?;" + read(450) + ";*OPC?", "1" + read450 + ",1\n", {}},
        {read(450) + ";:" + read(20), read450 + block(memory(FlashBase, 20)) + "\n", {}},
    };
    for (Case const& c : cases) {
        std::vector<std::string> const pieces = calls(parser(), c.message);
        EXPECT_GT(pieces.size(), 2u) << c.message;
        EXPECT_EQ(joined(pieces), c.reply) << c.message;
        EXPECT_EQ(errorCodes(), c.errors) << c.message;
    }
}

// The deferred units run on their channel only; the other channel's messages in between keep
// their own replies.
TEST_F(Replies, DeferredUnitsStayWithTheirChannel) {
    unlock();
    ScpiParser& cdc = parser(Cdc);
    ScpiParser& tmc = parser(Usbtmc);
    std::string const first = call(cdc, read(450) + ";*ESE?");
    ASSERT_TRUE(cdc.m_getMoreBytes);
    EXPECT_EQ(call(tmc, "*ESE 7;*ESE?"), "7\n");
    std::string rest;
    while (cdc.m_getMoreBytes) rest += call(cdc, "dummy");
    EXPECT_EQ(first + rest, block(memory(FlashBase, 450)) + ",7\n");
}

// Help listing units: each one piece of about 900 bytes.
std::string helpMessage() {
    std::string message = "SYST:HELP:HEAD?";
    for (int i = 0; i < 13; ++i) message += ";HEAD?";
    return message;
}

// Under a soft limit the remaining units wait for the next polls; every call stays within the
// hard limit and the bytes are those of an unlimited run.
TEST_F(Replies, SoftLimitSpreadsAReplyOverPollsWithoutChangingIt) {
    std::string const unlimited = joined(calls(parser(Usbtmc), helpMessage()));
    ASSERT_GT(unlimited.size(), 3988u * 2);

    ScpiParser& p = parser(Cdc);
    p.m_nReplySoftLimit = 2000;
    p.m_nReplyHardLimit = 3988;
    std::vector<std::string> const pieces = calls(p, helpMessage());
    EXPECT_GT(pieces.size(), 3u);
    for (std::string const& piece : pieces) EXPECT_LT(piece.size(), 3988u);
    EXPECT_EQ(joined(pieces), unlimited);
    EXPECT_EQ(errors(), std::vector<std::string>{});

    // The limits count each call's own bytes: the next message starts afresh.
    EXPECT_EQ(joined(calls(p, "*ESE 1;*ESE?")), "1\n");
}

// A unit whose reply passes the hard limit is taken back and refused with -223; the rest of the
// message is dropped and the reply still ends.
TEST_F(Replies, HardLimitRefusesTheUnitThatPassesIt) {
    std::string const identity = joined(calls(parser(Usbtmc), "*IDN?"));
    ScpiParser& p = parser(Cdc);
    p.m_nReplyHardLimit = 500;
    struct Case {
        std::string message;
        std::string reply;
    } const cases[] = {
        {"*IDN?;SYST:HELP:HEAD?;*OPC?", identity},
        {"SYST:HELP:HEAD?;*IDN?", "\n"},
        {"*ESE 3;SYST:HELP:HEAD?;*ESE 9", "\n"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(joined(calls(p, c.message)), c.reply) << c.message;
        std::vector<std::string> const entries = errors();
        ASSERT_EQ(entries.size(), 1u) << c.message;
        EXPECT_EQ(entries[0], "-223,\"Too much data\"") << c.message;
    }
    EXPECT_EQ(joined(calls(p, "*ESE?")), "3\n") << "units after the refused one did not run";

    // A piece counts as well: a read piece of 205 bytes does not fit 150.
    unlock();
    p.m_nReplyHardLimit = 150;
    EXPECT_EQ(joined(calls(p, read(450) + ";*OPC?")), "\n");
    EXPECT_EQ(errorCodes(), std::vector<int>{-223});
    p.m_nReplyHardLimit = SIZE_MAX;
    EXPECT_EQ(joined(calls(p, read(300))), block(memory(FlashBase, 300)) + "\n")
        << "a later read starts afresh";
}

// The longest replies of one unit: the error queue read whole, with long details.
TEST_F(Replies, LongestSingleUnitReplyIsTheWholeErrorQueue) {
    // The longest header a message can carry (a message holds at most 100 bytes).
    std::string const header(98, 'Q');
    for (int i = 10; i < 22; ++i) run(header + std::to_string(i));
    std::string const all = send("SYST:ERR:ALL?");
    EXPECT_GT(all.size(), 1000u);
    EXPECT_LT(all.size(), 1500u) << "fits one reply piece of the channel";
    RecordProperty("bytes", static_cast<int>(all.size()));
}

// What the flash stream is asked to do.
class RecordingFlash : public FLASH_I::Target {
public:
    bool Open(uint32_t address, uint32_t size, bool) override {
        m_opens.push_back({address, size});
        m_bOpen = true;
        return true;
    }
    bool Close() override {
        m_bOpen = false;
        return true;
    }
    bool Write(const uint8_t* data, uint32_t length) override {
        m_written.append(reinterpret_cast<const char*>(data), length);
        return m_bOpen;
    }
    bool IsOpen() override { return m_bOpen; }

    struct OpenCall {
        uint32_t address;
        uint32_t size;
        bool operator==(const OpenCall&) const = default;
    };
    std::vector<OpenCall> m_opens;
    std::string m_written;
    bool m_bOpen = false;
};

// A write after an unfinished block (completed later, or cancelled by the loop's poll) opens the
// flash for exactly its own bytes.
TEST_F(Replies, FlashWriteCountsOnlyItsOwnBlock) {
    RecordingFlash flash;
    FLASH_I::setTarget(&flash);
    unlock();
    struct Case {
        const char* name;
        std::vector<std::string> before;  // the unfinished block, then what ends it
    } const cases[] = {
        {"completed", {"SERV:MEM:WRIT 100,#210hello", "world"}},
        {"cancelled", {"SERV:MEM:WRIT 100,#210hello", "dummy"}},
    };
    for (Case const& c : cases) {
        for (std::string const& message : c.before) run(message);
        flash.m_opens.clear();
        flash.m_written.clear();
        EXPECT_EQ(send("SERV:MEM:WRIT 200,1,2,3"), "") << c.name;
        EXPECT_EQ(flash.m_opens, (std::vector<RecordingFlash::OpenCall>{{200, 3}})) << c.name;
        EXPECT_EQ(flash.m_written, std::string("\x01\x02\x03", 3)) << c.name;
        EXPECT_FALSE(flash.m_bOpen) << c.name << ": the write of 3 bytes is complete";
        EXPECT_EQ(send("*OPC?"), "1\n") << c.name << ": no later bytes are swallowed";
        EXPECT_EQ(errors(), std::vector<std::string>{}) << c.name;
    }
    FLASH_I::setTarget(nullptr);
}

}  // namespace
