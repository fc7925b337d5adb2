// Definite-length blocks through the whole firmware: whether bytes belong to a block does not
// depend on how the host's bytes fall into transfers and packets. Each message of a table is
// delivered whole, split in two at every byte position (USBTMC: two transfers, EOM on the
// second; CDC: two writes), and behind 0 to 63 empty lines, so every byte of it meets every
// offset in a 64-byte packet; all deliveries give the same reply, settings and error queue, and
// no byte inside a block ever runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SystemFixture.h"

namespace {

using testhost::UsbStatus;

constexpr uint32_t kWait = 20'000;  // real-time guard against a hang, not a time limit
constexpr std::size_t kPacket = 64;

struct BlockMessage {
    const char* name;
    std::string message;
    std::string reply;     // of the message itself, empty when it has no query
    std::string settings;  // *ESE?;*SRE? afterwards, from *ESE 9;*SRE 32
};

// The block payloads hold commands that would change the settings if they ran.
std::vector<BlockMessage> blockMessages() {
    return {
        {"LineFeedInsideBlock", "*ESE #18\n*ESE 99\n", "", "9,32"},
        {"CommandInsideBlock", "*ESE #16*ESE 3\n", "", "9,32"},
        {"BlockBehindValidUnitThenMore", "*CLS;*SRE #214*SRE 16;*ESE 4\n*ESE 5;*ESE?\n", "5", "5,32"},
        {"MnemonicWithBlock", "PORT1 #15ab;cd\n*SRE 8\n", "", "9,8"},
        {"HashBeforeBlock", "*ESE ##13*ES\n*SRE 2\n", "", "9,2"},
        {"IndefiniteFormIsText", "*ESE #0*ESE 3\n", "", "9,32"},
    };
}

struct Outcome {
    std::string reply;
    std::string settings;
    std::string errors;
    bool operator==(Outcome const&) const = default;
};

std::ostream& operator<<(std::ostream& out, Outcome const& o) {
    return out << "reply <" << o.reply << "> settings <" << o.settings << "> errors <" << o.errors
               << ">";
}

// How a message reaches the device: the bytes of each transfer (or write) in order.
std::vector<std::vector<std::string>> deliveries(std::string const& message) {
    std::vector<std::vector<std::string>> out{{message}};
    for (std::size_t at = 1; at < message.size(); ++at)
        out.push_back({message.substr(0, at), message.substr(at)});
    for (std::size_t lead = 1; lead < kPacket; ++lead) out.push_back({std::string(lead, '\n') + message});
    return out;
}

std::string withoutLineFeed(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

class BlockDelivery : public systemtest::SystemFixture,
                      public ::testing::WithParamInterface<BlockMessage> {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        ASSERT_TRUE(waitForTrace("VBUS_DET_CTRL_Pin"));
        cdc().startReader();
    }

    Outcome overUsbtmc(std::vector<std::string> const& transfers, bool expectReply) {
        usbtmc().write("*CLS;*ESE 9;*SRE 32\n");
        for (std::size_t k = 0; k < transfers.size(); ++k) {
            testhost::WriteOptions options;
            options.eom = k + 1 == transfers.size();
            EXPECT_EQ(usbtmc().write(transfers[k], options).status, UsbStatus::Ok);
        }
        Outcome o;
        if (expectReply) o.reply = withoutLineFeed(usbtmc().read());
        o.settings = withoutLineFeed(usbtmc().query("*ESE?;*SRE?\n"));
        o.errors = withoutLineFeed(usbtmc().query("SYST:ERR:ALL?\n"));
        return o;
    }

    Outcome overCdc(std::vector<std::string> const& writes, bool expectReply) {
        cdc().write("*CLS;*ESE 9;*SRE 32\n");
        cdc().takeText();
        for (std::string const& bytes : writes) EXPECT_EQ(cdc().write(bytes).status, UsbStatus::Ok);
        Outcome o;
        if (expectReply) {
            EXPECT_TRUE(cdc().waitForText("\n", kWait));
            o.reply = withoutLineFeed(cdc().takeText());
        }
        o.settings = cdc().ask("*ESE?;*SRE?\n", kWait);
        o.errors = cdc().ask("SYST:ERR:ALL?\n", kWait);
        return o;
    }

    template <typename Deliver>
    void expectSameEverywhere(BlockMessage const& m, Deliver deliver) {
        std::vector<std::vector<std::string>> const all = deliveries(m.message);
        Outcome const whole = deliver(all.front(), !m.reply.empty());
        EXPECT_EQ(whole.reply, m.reply);
        EXPECT_EQ(whole.settings, m.settings);
        for (std::size_t d = 1; d < all.size(); ++d) {
            Outcome const split = deliver(all[d], !m.reply.empty());
            std::string how = all[d].size() == 2 ? "split after byte " + std::to_string(all[d][0].size())
                                                  : std::to_string(all[d][0].size() - m.message.size()) +
                                                        " empty lines in front";
            ASSERT_EQ(split, whole) << how;
        }
    }
};

TEST_P(BlockDelivery, UsbtmcTransfersAndPacketsDoNotMatter) {
    expectSameEverywhere(GetParam(), [this](auto const& transfers, bool reply) {
        return overUsbtmc(transfers, reply);
    });
}

TEST_P(BlockDelivery, CdcPacketsDoNotMatter) {
    expectSameEverywhere(GetParam(), [this](auto const& writes, bool reply) {
        return overCdc(writes, reply);
    });
}

INSTANTIATE_TEST_SUITE_P(Messages, BlockDelivery, ::testing::ValuesIn(blockMessages()),
                         [](auto const& info) { return std::string(info.param.name); });

// The end of a USBTMC message ends a block short of its length: nothing of the block runs, the
// unit has its one error (its own, as no handler took the block), and the next message runs.
TEST_F(BlockDelivery, EndOfMessageEndsAnUnfinishedBlock) {
    usbtmc().write("*CLS;*ESE 9\n");
    ASSERT_EQ(usbtmc().write("*ESE #15ab").status, UsbStatus::Ok);  // five announced, two sent
    ASSERT_EQ(usbtmc().write("*ESE 10\n").status, UsbStatus::Ok);
    EXPECT_EQ(usbtmc().query("*ESE?\n"), "10\n");
    EXPECT_EQ(usbtmc().query("SYST:ERR:ALL?\n"),
              "\"-102,\"Syntax error;Number expected\"\"\n");
}

}  // namespace
