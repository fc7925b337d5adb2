// The CDC function of the whole firmware through the test host: line ends of terminals, lines
// over packets, replies in 64-byte packets, the serial-line requests, and the channels' own
// parser settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SystemFixture.h"

namespace {

using testhost::Bytes;
using testhost::UsbStatus;
using systemtest::isIdn;

constexpr uint32_t kWait = 20'000;  // real-time guard against a hang, not a time limit

class Cdc : public systemtest::SystemFixture {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        ASSERT_TRUE(waitForTrace("VBUS_DET_CTRL_Pin"));
        cdc().startReader();
    }
};

TEST_F(Cdc, TerminalLineEndsAllWork) {
    for (const char* end : {"\r", "\n", "\r\n"}) {
        std::string const reply = cdc().ask(std::string("*IDN?") + end, kWait);
        EXPECT_TRUE(isIdn(reply)) << "line end " << int(end[0]) << ": " << reply;
    }
    // "\r\n" made one command and one empty line: nothing more arrives behind the replies.
    EXPECT_EQ(cdc().ask("NPOR?\r\n", kWait), "6");
}

TEST_F(Cdc, LineOverTwoPacketsIsOneCommand) {
    std::string const first = "*IDN?" + std::string(59, ' ');
    ASSERT_EQ(first.size(), 64u);
    cdc().takeText();
    ASSERT_EQ(cdc().write(first).status, UsbStatus::Ok);
    ASSERT_EQ(cdc().write("\r").status, UsbStatus::Ok);
    ASSERT_TRUE(cdc().waitForText("\n", kWait));
    EXPECT_TRUE(isIdn(cdc().takeText()));
}

TEST_F(Cdc, ReplyOf130BytesLeavesAs64And64And2) {
    // Two names make the reply: "<62 n>";"<62 n>" and the line feed (a message has 100 bytes
    // at most, a reply has no such limit).
    std::string const name(62, 'n');
    cdc().write("PORT1:NAME \"" + name + "\"\r");
    cdc().write("PORT2:NAME \"" + name + "\"\r");
    EXPECT_EQ(cdc().ask("*OPC?\r", kWait), "1");
    std::size_t const before = cdc().packets().size();
    cdc().takeText();
    cdc().write("PORT1:NAME?;:PORT2:NAME?\r");
    ASSERT_TRUE(cdc().waitForBytes(130, kWait));
    std::vector<Bytes> const packets = cdc().packets();
    std::vector<std::size_t> sizes;
    // Each full piece is its own transfer, ended by a zero-length packet.
    for (std::size_t i = before; i < packets.size(); ++i) sizes.push_back(packets[i].size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 0, 64, 0, 2}));
}

TEST_F(Cdc, SerialLineRequestsAreAcceptedAndIgnored) {
    EXPECT_EQ(cdc().setLineCoding(115200, 0, 0, 8).status, UsbStatus::Ok);
    EXPECT_EQ(cdc().setControlLineState(3).status, UsbStatus::Ok);
    EXPECT_TRUE(isIdn(cdc().ask("*IDN?\r", kWait)));
    EXPECT_EQ(cdc().setControlLineState(0).status, UsbStatus::Ok);
}

TEST_F(Cdc, EachChannelKeepsItsOwnDataFormat) {
    cdc().write("FORM:DATA PACK;BORD SWAP\r");
    EXPECT_EQ(cdc().ask("FORM:DATA?\r", kWait), "PACK");
    EXPECT_EQ(usbtmc().query("FORM:DATA?\n"), "ASC\n");
    EXPECT_EQ(usbtmc().query("FORM:BORD?\n"), "NORM\n");
    EXPECT_EQ(cdc().ask("FORM:BORD?\r", kWait), "SWAP");
}

TEST_F(Cdc, BothFunctionsServedInTheSamePasses) {
    usbtmc().write("*IDN?\n");
    cdc().write("NPOR?\r");
    ASSERT_TRUE(cdc().waitForText("\n", kWait));
    EXPECT_EQ(cdc().takeText(), "6\n");
    EXPECT_TRUE(isIdn(usbtmc().read()));
}

}  // namespace
