// The host end of the bus outlives the firmware: whatever ends a firmware run looks like an
// unplug to the attached host (pending transfers fail, the listener hears it), and the
// restarted firmware is a new device that is enumerated again through the same host end.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "SystemFixture.h"

namespace {

using testhost::UsbStatus;

struct Restart {
    const char* name;
    std::function<void(systemtest::SystemFixture&, sim::Supervisor&, testhost::TestHost&)> cause;
};

class Replug : public systemtest::SystemFixture,
               public ::testing::WithParamInterface<Restart> {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        ASSERT_TRUE(waitForTrace("VBUS_DET_CTRL_Pin"));
    }
    bool answers() {
        std::string idn = usbtmc().query("*IDN?\n");
        return idn.find("TESSARIN-") != std::string::npos;
    }
};

TEST_P(Replug, HostEndSeesTheUnplugAndEnumeratesTheNewDevice) {
    sim::UsbHostPort& port = host().port();
    std::mutex mutex;
    std::vector<bool> events;
    port.setConnectionListener([&](bool connected) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(connected);
    });
    ASSERT_TRUE(answers());
    uint64_t before = port.connectionId();
    // A read the host keeps pending on each function, as the Linux drivers do.
    std::mutex resultMutex;
    std::vector<UsbStatus> pending;
    auto keep = [&](sim::UsbResult&& r) {
        std::lock_guard<std::mutex> lock(resultMutex);
        pending.push_back(r.status);
    };
    port.submitIn(0x84, 2, keep);
    port.submitIn(0x82, 64, keep);

    GetParam().cause(*this, supervisor(), host());

    ASSERT_TRUE(waitForRestart()) << host().lastError();
    EXPECT_EQ(port.connectionId(), before + 1);
    {
        std::lock_guard<std::mutex> lock(resultMutex);
        EXPECT_EQ(pending, (std::vector<UsbStatus>{UsbStatus::Disconnected, UsbStatus::Disconnected}));
    }
    EXPECT_NE(port.address(), 0);  // the host gave the new device its address
    EXPECT_TRUE(answers());
    EXPECT_NE(cdc().ask("*IDN?\r").find("TESSARIN-"), std::string::npos);
    port.setConnectionListener(nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(events, (std::vector<bool>{false, true}));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, Replug,
    ::testing::Values(
        Restart{"SystemRestart",
                [](systemtest::SystemFixture&, sim::Supervisor&, testhost::TestHost& h) {
                    h.usbtmc().write("SYST:REST\n");
                }},
        Restart{"ResetPin",
                [](systemtest::SystemFixture&, sim::Supervisor& s, testhost::TestHost&) {
                    s.pressReset();
                }},
        Restart{"PowerCycle",
                [](systemtest::SystemFixture&, sim::Supervisor& s, testhost::TestHost&) {
                    s.powerCycle();
                }}),
    [](const ::testing::TestParamInfo<Restart>& info) { return std::string(info.param.name); });

}  // namespace
