// The USBTMC function of the whole firmware through the test host: messages over packets and
// transfers, replies over requests, framing errors, class requests, the interrupt endpoint, and
// what real hosts do after a time-out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimSupervisor.h"
#include "TestHost.h"

namespace {

using testhost::Bytes;
using testhost::bytesOf;
using testhost::textOf;
using testhost::UsbStatus;
namespace tmc = testhost::usbtmc;

constexpr uint32_t kWait = 30'000;  // real-time guard against a hang, not a time limit

class Usbtmc : public ::testing::Test {
protected:
    Usbtmc() : m_sup({.entry = "firmware"}), m_host(m_sup.usb()) {}
    void SetUp() override {
        m_sup.start();
        ASSERT_TRUE(m_host.waitForDevice(kWait)) << m_host.lastError();
        ASSERT_TRUE(m_sup.waitForUart("VBUS_DET_CTRL_Pin", kWait));
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "---- UART ----\n%s\n----\n", m_sup.uart().c_str());
        m_sup.stop();
    }
    testhost::Usbtmc& tmc() { return m_host.usbtmc(); }
    std::string ask(std::string_view q) { return tmc().query(q); }

    sim::Supervisor m_sup;
    testhost::TestHost m_host;
};

TEST_F(Usbtmc, QueryAnsweredInOneTransfer) {
    std::string const idn = ask("*IDN?\n");
    EXPECT_EQ(idn.rfind("TESSARIN-", 0), 0u) << idn;
    ASSERT_EQ(tmc().replies().size(), 1u);
    EXPECT_TRUE(tmc().replies()[0].eom());
}

}  // namespace
