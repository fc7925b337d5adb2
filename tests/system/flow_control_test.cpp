// Flow control by the endpoint: a channel whose command queue cannot take a received packet
// leaves its OUT endpoint unarmed (the host's packets wait) and takes the rest of the packet as
// the queue frees up, so no line is lost for lack of queue room, over USBTMC and CDC alike;
// endpoint 0 answers at once meanwhile, whatever the queue holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SystemFixture.h"

namespace {

using testhost::UsbStatus;

constexpr uint32_t kWait = 20'000;  // real-time guard against a hang, not a time limit
const std::string kNoErrors = "\"0,\"No error\"\"\n";

std::size_t count(std::string const& text, std::string const& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// "*ESE 1" ... "*ESE n", each with its line feed.
std::vector<std::string> settingLines(int n, std::string const& tail = "") {
    std::vector<std::string> lines;
    for (int i = 1; i <= n; ++i) lines.push_back("*ESE " + std::to_string(i) + tail + "\n");
    return lines;
}

std::string joined(std::vector<std::string> const& lines) {
    std::string all;
    for (std::string const& line : lines) all += line;
    return all;
}

enum class Way : uint8_t { UsbtmcOneTransfer, UsbtmcTransferPerLine, CdcOneWrite, CdcWritePerLine };

struct Burst {
    const char* name;
    Way way;
    std::vector<std::string> lines;
};

std::vector<Burst> bursts() {
    return {
        {"SixtySettingLinesInOneUsbtmcTransfer", Way::UsbtmcOneTransfer, settingLines(60)},
        {"FortyUsbtmcTransfersBackToBack", Way::UsbtmcTransferPerLine, settingLines(40)},
        {"SixtySettingLinesInOneCdcWrite", Way::CdcOneWrite, settingLines(60)},
        {"FortyCdcWritesBackToBack", Way::CdcWritePerLine, settingLines(40)},
        // Each *SAV writes the settings to the EEPROM: the loop falls far behind the host.
        {"TwentyFiveSlowSavesOverCdc", Way::CdcOneWrite, settingLines(25, ";*SAV")},
    };
}

class FlowControl : public systemtest::SystemFixture,
                    public ::testing::WithParamInterface<Burst> {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        ASSERT_TRUE(waitForTrace("VBUS_DET_CTRL_Pin"));
        usbtmc().write("*CLS\n");
        cdc().startReader();
    }
    bool overUsbtmc(Way way) { return way == Way::UsbtmcOneTransfer || way == Way::UsbtmcTransferPerLine; }
    // Submits every transfer at once, as a host that writes without waiting does, then waits
    // until the device has taken them all.
    bool writeBackToBack(uint8_t ep, std::vector<testhost::Bytes> transfers) {
        auto left = std::make_shared<std::atomic<int>>(static_cast<int>(transfers.size()));
        auto failed = std::make_shared<std::atomic<bool>>(false);
        for (testhost::Bytes& t : transfers) {
            host().port().submitOut(ep, std::move(t), false, [left, failed](sim::UsbResult&& r) {
                if (r.status != UsbStatus::Ok) *failed = true;
                --*left;
            });
        }
        return supervisor().waitUntil([&] { return left->load() == 0; }, kWait) && !failed->load();
    }
};

// Every line runs (each has its echo in the trace, the last one's value stays) and nothing was
// refused for lack of queue room.
TEST_P(FlowControl, EveryLineRuns) {
    Burst const& b = GetParam();
    std::vector<std::string> const sends =
        b.way == Way::UsbtmcOneTransfer || b.way == Way::CdcOneWrite ? std::vector<std::string>{joined(b.lines)}
                                                                      : b.lines;
    std::vector<testhost::Bytes> transfers;
    for (std::string const& bytes : sends) {
        transfers.push_back(overUsbtmc(b.way)
                                ? testhost::Usbtmc::devDepMsgOut(usbtmc().nextTag(), bytes)
                                : testhost::bytesOf(bytes));
    }
    ASSERT_TRUE(writeBackToBack(overUsbtmc(b.way) ? 0x01 : 0x02, std::move(transfers)));
    std::string const last = std::to_string(b.lines.size());
    if (overUsbtmc(b.way)) {
        EXPECT_EQ(usbtmc().query("*ESE?\n"), last + "\n");
    } else {
        EXPECT_EQ(cdc().ask("*ESE?\n", kWait), last);
    }
    EXPECT_EQ(usbtmc().query("SYST:ERR:ALL?\n"), kNoErrors);
    std::string const log = trace();
    std::string const channel = overUsbtmc(b.way) ? "USBTMC2: <" : "CDC1: <";
    for (std::string const& line : b.lines) {
        EXPECT_EQ(count(log, channel + line.substr(0, line.size() - 1) + ">"), 1u) << line;
    }
    EXPECT_FALSE(log.find("Command queue full") != std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Bursts, FlowControl, ::testing::ValuesIn(bursts()),
                         [](auto const& info) { return std::string(info.param.name); });

TEST_F(FlowControl, ThirtyQueriesInOneTransferGiveThirtyReplies) {
    usbtmc().write("*ESE 7\n");
    std::string message;
    for (int i = 0; i < 30; ++i) message += "*ESE?\n";
    ASSERT_EQ(usbtmc().write(message).status, UsbStatus::Ok);
    std::string replies;
    while (count(replies, "\n") < 30) {
        std::string const more = usbtmc().read();
        if (more.empty()) break;
        replies += more;
    }
    EXPECT_EQ(replies, joined(std::vector<std::string>(30, "7\n")));
    EXPECT_EQ(usbtmc().query("SYST:ERR:ALL?\n"), kNoErrors);
}

// ---------------------------------------------------------------- endpoint 0 in virtual time

// Lockstep: board time passes only when the test lets it, so "answered within 50 ms" is a
// statement about board time, however slowly the machine runs the firmware.
class EndpointZeroInBoardTime : public ::testing::Test {
protected:
    EndpointZeroInBoardTime() : m_sup({.entry = "firmware", .lockstep = true}) {}
    // Runs `body` while a helper thread lets board time pass in steps of 1 ms.
    template <typename Body>
    auto paced(Body body) {
        std::atomic<bool> done{false};
        std::thread pacer([&] {
            while (!done.load() && m_sup.advanceNs(1'000'000)) {}
        });
        auto result = body();
        done = true;
        pacer.join();
        return result;
    }
    void SetUp() override {
        m_host = std::make_unique<testhost::TestHost>(m_sup.usb());
        m_sup.start();
        ASSERT_TRUE(paced([&] { return m_host->waitForDevice(kWait); })) << m_host->lastError();
        ASSERT_TRUE(paced([&] { return m_sup.waitForUart("VBUS_DET_CTRL_Pin", kWait); }));
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "--- trace ---\n" << m_sup.uart() << "\n--- end ---\n";
        m_host.reset();
        m_sup.stop();
    }
    // A completion flag that outlives this test's frame (completions run on the I/O thread).
    using Flag = std::shared_ptr<std::atomic<bool>>;
    static Flag flag() { return std::make_shared<std::atomic<bool>>(false); }
    bool waitFor(Flag const& done) {
        return m_sup.waitUntil([&] { return done->load(); }, kWait);
    }

    sim::Supervisor m_sup;
    std::unique_ptr<testhost::TestHost> m_host;
};

TEST_F(EndpointZeroInBoardTime, GetStatusAnsweredWithin50msWhileSlowCommandsAreWorkedOff) {
    // A part of the slower kind: each page's write cycle 10 ms, so the saves take seconds.
    m_sup.board().setEepromWriteCycleUs(10'000);
    std::string message = joined(std::vector<std::string>(18, "*SAV\n"));
    message += "*ESE #42000" + std::string(2000, 'x') + "\n*ESE 9\n";
    testhost::Bytes const transfer = testhost::Usbtmc::devDepMsgOut(1, message);
    Flag const written = flag();
    m_sup.usb().submitOut(0x01, transfer, false,
                          [written](sim::UsbResult&& r) { *written = r.status == UsbStatus::Ok; });
    ASSERT_TRUE(m_sup.advanceNs(100'000'000));  // the first saves are under way
    int asked = 0;
    for (; asked < 1000 && !written->load(); ++asked) {
        Flag const answered = flag();
        m_sup.usb().submitControl(testhost::UsbSetup{0x80, 0, 0, 0, 2}, {},
                                  [answered](sim::UsbResult&& r) {
                                      *answered = r.status == UsbStatus::Ok && r.data.size() == 2;
                                  });
        ASSERT_TRUE(m_sup.advanceNs(50'000'000));
        // The firmware stands at the end of the 50 ms: an answer it gave is on its way, one it
        // did not give never comes.
        ASSERT_TRUE(waitFor(answered)) << "GET_STATUS " << asked << " unanswered after 50 ms";
    }
    EXPECT_GE(asked, 5) << "the work took less than 250 ms of board time";
    ASSERT_TRUE(written->load()) << "the transfer never completed";
    testhost::TestHost& host = *m_host;
    EXPECT_EQ(paced([&] { return host.usbtmc().query("*ESE?\n"); }), "9\n");
    EXPECT_EQ(count(m_sup.uart(), "USBTMC2: <*SAV>"), 18u);
}

}  // namespace
