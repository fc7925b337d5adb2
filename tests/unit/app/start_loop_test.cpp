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
