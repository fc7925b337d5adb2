// The main loop's command service of one channel and its trace echo: replies of a pass in one
// piece, FORMat per channel, the reply bound of a pass, the echo limit and the masked unlock code.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "DeviceBoot.h"
#include "DeviceFixture.h"
#include "FlashF446.h"
#include "RemoteChannel.h"
#include "SecretMask.h"
#include "Start.h"

namespace {

using devicetest::DeviceFixture;

class Loop : public DeviceFixture {
protected:
    void receive(RemoteChannel& channel, std::string text) {
        channel.BuildCommand(reinterpret_cast<unsigned char*>(text.data()), text.size(), false);
    }
    // Serves the channel as loop passes do until its queue is empty and no piece is pending;
    // the FIFO is drained after each pass (the transport took it). One string per pass.
    std::vector<std::string> passes(RemoteChannel& channel, int maxPasses = 200) {
        std::vector<std::string> out;
        for (int i = 0; i < maxPasses && (!channel.m_CommandQueue.empty() || channel.m_bMoreReply); ++i) {
            Runtime::serviceChannel(channel, commands());
            TransmitFifo& f = *channel.m_pTransmitFifo;
            EXPECT_LE(f.unsentBytes(), TransmitFifoSize);
            out.emplace_back(reinterpret_cast<char*>(f.m_Buffer) + f.m_nStart, f.unsentBytes());
            f.Reset();
        }
        return out;
    }
    RemoteChannelCdc m_cdc;
    RemoteChannelCdc m_other;
};

TEST_F(Loop, CommandsQueuedForOnePassLeaveAsOnePieceInOrder) {
    receive(m_cdc, "NPOR?\n*OPC?\n");
    EXPECT_EQ(passes(m_cdc), std::vector<std::string>{"6\n1\n"});
}

TEST_F(Loop, ChannelWithUnsentReplyIsNotServed) {
    receive(m_cdc, "NPOR?\n");
    unsigned char pending[] = "x";
    m_cdc.Push(pending, 1);
    Runtime::serviceChannel(m_cdc, commands());
    EXPECT_EQ(m_cdc.m_CommandQueue.size(), 1u);
    EXPECT_EQ(m_cdc.m_pTransmitFifo->unsentBytes(), 1u);
}

TEST_F(Loop, EachChannelKeepsItsOwnFormat) {
    receive(m_cdc, "FORM:DATA PACK\n");
    passes(m_cdc);
    receive(m_other, "FORM:DATA?\n");
    receive(m_cdc, "FORM:DATA?\n");
    EXPECT_EQ(passes(m_other), std::vector<std::string>{"ASC\n"});
    EXPECT_EQ(passes(m_cdc), std::vector<std::string>{"PACK\n"});
}

TEST_F(Loop, NineteenHelpListingsNeverOverrunTheFifo) {
    std::string const listing = devicetest::execute(parser(), "SYST:HELP:HEAD?");
    for (int i = 0; i < 19; ++i) receive(m_cdc, "SYST:HELP:HEAD?\n");
    std::string all;
    for (std::string const& piece : passes(m_cdc)) all += piece;
    EXPECT_EQ(all.size(), 19 * listing.size());
    EXPECT_EQ(errorCodes(), std::vector<int>{});
}

TEST_F(Loop, OneMessageOfFourteenListingsStreamsInBoundedPieces) {
    std::string message = "SYST:HELP:HEAD?";
    for (int i = 0; i < 13; ++i) message += ";HEAD?";
    receive(m_cdc, message + "\n");
    std::vector<std::string> const pieces = passes(m_cdc);
    std::size_t total = 0;
    for (std::string const& piece : pieces) {
        EXPECT_LE(piece.size(), TransmitFifoSize);
        total += piece.size();
    }
    EXPECT_GT(pieces.size(), 3u);
    EXPECT_GE(total, 12000u);
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.back().back(), '\n');
    EXPECT_FALSE(m_cdc.m_bMoreReply);
}

TEST_F(Loop, EchoUpTo99Bytes) {
    for (std::size_t n : {99u, 100u}) {
        board().clearUart();
        std::string text = "*OPC?" + std::string(n - 5, ' ');
        bool const echoed = Runtime::echoCommand(m_cdc, reinterpret_cast<const unsigned char*>(text.data()), n);
        EXPECT_EQ(echoed, n <= 99) << n;
        EXPECT_EQ(board().uart().find("CDC" + std::to_string(m_cdc.m_Id) + ": <*OPC?") != std::string::npos, n <= 99) << n;
    }
}

// Bytes inside a definite-length block never run as commands, whatever unit carries the block
// and however it ends: the complete block of a unit whose set handler does not take it leaves
// only that unit's own error; the end of a message ends a block short of its length (-161).
struct BlockCase {
    const char* name;
    std::vector<std::pair<std::string, bool>> buffers;  // bytes, end of message
    const char* settings;                               // *ESE?;*SRE? afterwards
    std::vector<int> errors;
};

class BlockBytes : public Loop, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(BlockBytes, NeverRunAsCommands) {
    BlockCase const& c = GetParam();
    receive(m_cdc, "*ESE 9;*SRE 32\n");
    passes(m_cdc);
    for (auto const& [bytes, eom] : c.buffers) {
        std::string copy = bytes;
        m_cdc.BuildCommand(reinterpret_cast<unsigned char*>(copy.data()), copy.size(), eom);
        passes(m_cdc);
    }
    receive(m_cdc, "*ESE?;*SRE?\n");
    EXPECT_EQ(passes(m_cdc), std::vector<std::string>{c.settings});
    EXPECT_EQ(errorCodes(), c.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockBytes,
    ::testing::Values(
        BlockCase{"EseBlock", {{"*ESE #16*ESE 3\n", false}}, "9,32\n", {-102}},
        BlockCase{"SreBlock", {{"*SRE #16*SRE 3\n", false}}, "9,32\n", {-102}},
        BlockCase{"PortBlock", {{"PORT1 #16*ESE 3\n", false}}, "9,32\n", {-102}},
        BlockCase{"BehindValidUnit", {{"*CLS;*ESE #16*ESE 3\n", false}}, "9,32\n", {-102}},
        BlockCase{"BehindUndefinedUnit", {{"FOO;*ESE #16*ESE 3\n", false}}, "9,32\n", {-113}},
        BlockCase{"LineFeedInsideBlock", {{"*ESE #18\n*ESE 99\n", false}}, "9,32\n", {-102}},
        BlockCase{"BlockOverBuffers", {{"*ESE #", false}, {"16*ESE", false}, {" 3\n", false}}, "9,32\n", {-102}},
        BlockCase{"BlockBehindIndefiniteForm", {{"SERV:MEM:WRIT 0,#0#16*ESE 3\n", false}}, "9,32\n", {-109}},
        BlockCase{"QueryWithBlock", {{"*ESE? #16*ESE 3\n", false}}, "9,32\n", {-102}},
        BlockCase{"BlockCutByEndOfMessage", {{"*ESE #15ab", true}, {"*ESE 10\n", false}}, "10,32\n", {-102}},
        BlockCase{"HandlerBlockCutByEndOfMessage", {{"SERV:MEM:WRIT 0,#15ab", true}, {"*ESE 10\n", false}}, "10,32\n", {-203}},
        BlockCase{"BlockCutRightAfterHeader", {{"*ESE #15", true}, {"*ESE 10\n", false}}, "10,32\n", {-102}}),
    [](auto const& info) { return std::string(info.param.name); });

// A flash that takes every write: the service write accepts its block, so the end of the message
// that cuts the block short is the unit's one error.
class AcceptingFlash : public FLASH_I::Target {
public:
    bool Open(uint32_t, uint32_t, bool) override { return m_bOpen = true; }
    bool Close() override { return !(m_bOpen = false); }
    bool Write(const uint8_t* data, uint32_t length) override {
        m_written.append(reinterpret_cast<const char*>(data), length);
        return m_bOpen;
    }
    bool IsOpen() override { return m_bOpen; }
    std::string m_written;
    bool m_bOpen = false;
};

TEST_F(Loop, BlockTakenByItsHandlerAndCutByEndOfMessageIsInvalidBlockData) {
    AcceptingFlash flash;
    FLASH_I::setTarget(&flash);
    receive(m_cdc, "SERV:UNL " + std::to_string(devicetest::kUnlockCode) + "\n*ESE 9\n");
    passes(m_cdc);
    std::string cut = "SERV:MEM:WRIT 100,#15ab";
    m_cdc.BuildCommand(reinterpret_cast<unsigned char*>(cut.data()), cut.size(), true);
    passes(m_cdc);
    receive(m_cdc, "*ESE 10;*ESE?\n");
    EXPECT_EQ(passes(m_cdc), std::vector<std::string>{"10\n"});
    EXPECT_EQ(flash.m_written, "") << "nothing of a cut block is written";
    EXPECT_EQ(errorCodes(), std::vector<int>{-161});
    FLASH_I::setTarget(nullptr);
}

struct MaskCase {
    const char* in;
    const char* out;
};

class Mask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(Mask, UnlockArgumentsHidden) {
    std::string text = GetParam().in;
    Secrets::maskUnlockCode(text);
    EXPECT_EQ(text, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Mask,
    ::testing::Values(MaskCase{"SERV:UNL 7085", "SERV:UNL ****"},
                      MaskCase{"serv:unlock 7085", "serv:unlock ****"},
                      MaskCase{":SERVice:UNLock  1234 ", ":SERVice:UNLock  **** "},
                      MaskCase{"*IDN?;:SERV:UNL 42;*OPC?", "*IDN?;:SERV:UNL **;*OPC?"},
                      MaskCase{"SERV:MODE?;UNL 9", "SERV:MODE?;UNL *"},
                      MaskCase{"SERV:UNL \"a;b\";NPOR?", "SERV:UNL *****;NPOR?"},
                      MaskCase{"PORT1:NAME \"UNL 5\"", "PORT1:NAME \"UNL 5\""},
                      MaskCase{"SERV:UNLOCKED 5", "SERV:UNLOCKED 5"},
                      MaskCase{"NPOR?", "NPOR?"},
                      // Any white space ends the header, as the parser's undefined header shows it.
                      MaskCase{"SERV:UNL\t7085", "SERV:UNL\t****"},
                      MaskCase{"SERV:UNL\v7085", "SERV:UNL\v****"},
                      MaskCase{"SERV:UNL\f7085;*OPC?", "SERV:UNL\f****;*OPC?"},
                      MaskCase{"SERV:UNL\r\n7085", "SERV:UNL\r\n****"},
                      MaskCase{"\tSERV:UNL\n70\t85\n", "\tSERV:UNL\n**\t**\n"}));

// A unit that starts with the unlock header keeps its code out of the trace and the error queue,
// whatever white space follows the header: a TAB (or vertical tab, form feed) is no header
// separator, so the whole unit is an undefined header whose detail text once carried the code.
class UnlockCode : public Loop, public testing::WithParamInterface<std::tuple<const char*, const char*, const char*>> {};

TEST_P(UnlockCode, NeverInTheTraceOrTheErrorQueue) {
    auto const [header, space, before] = GetParam();
    std::string const code = "86420";
    std::string const masked = std::string(header) + space + "*****";
    trace();
    receive(m_cdc, before + std::string(header) + space + code + "\n");
    passes(m_cdc);
    std::string const lines = trace();
    std::vector<std::string> const entries = errors();
    EXPECT_NE(lines.find("CDC" + std::to_string(m_cdc.m_Id) + ": <" + before + masked + ">"), std::string::npos)
        << lines;
    EXPECT_EQ(lines.find(code), std::string::npos) << lines;
    for (std::string const& entry : entries) EXPECT_EQ(entry.find(code), std::string::npos) << entry;
    if (std::string_view(space).find(' ') == std::string_view::npos) {
        // No blank: the whole unit is one undefined header, named with its code masked.
        EXPECT_EQ(entries, std::vector<std::string>{"-113,\"Undefined header;" + masked + "\""});
        EXPECT_NE(lines.find("Signal error: Undefined header \"" + masked + "\""), std::string::npos)
            << lines;
    }
}

INSTANTIATE_TEST_SUITE_P(
    HeadersAndWhiteSpace, UnlockCode,
    testing::Combine(testing::Values("SERV:UNL", "SERVICE:UNLOCK", "serv:unlock", ":SERVice:UNLock", "Serv:Unl"),
                     testing::Values(" ", "\t", "\v", "\f", "\t ", " \t"),
                     testing::Values("", "*ESE 1;", "*IDN?;")),
    [](const testing::TestParamInfo<std::tuple<const char*, const char*, const char*>>& info) {
        std::string name;
        for (const char* part : {std::get<2>(info.param), std::get<0>(info.param), std::get<1>(info.param)}) {
            for (const char* ch = part; *ch != 0; ++ch) {
                switch (*ch) {
                case ' ': name += "Blank"; break;
                case '\t': name += "Tab"; break;
                case '\v': name += "VerticalTab"; break;
                case '\f': name += "FormFeed"; break;
                case ';': name += "_"; break;
                default:
                    if (std::isalnum(static_cast<unsigned char>(*ch))) name += *ch;
                }
            }
        }
        return name;
    });

TEST_F(Loop, UnlockCodeAfterAPathIsMaskedInTheHeaderItCompletes) {
    // The second unit is looked up as SERV:UNL<TAB>code.
    receive(m_cdc, "SERV:UNL 1;UNL\t86420\n");
    passes(m_cdc);
    EXPECT_EQ(errors(), std::vector<std::string>{"-113,\"Undefined header;SERV:UNL\t*****\""});
    EXPECT_EQ(trace().find("86420"), std::string::npos);
}

}  // namespace
