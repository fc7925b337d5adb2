// Endpoint state over the requests and events that reset it, with the whole firmware: data
// toggles after a configuration or interface is selected again (the host starts its side at
// DATA0 then, and a device toggle left at DATA1 would lose the next packet).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SystemFixture.h"

namespace {

using testhost::UsbSetup;
using testhost::UsbStatus;
using systemtest::isIdn;

constexpr uint32_t kWait = 20'000;  // real-time guard against a hang, not a time limit
constexpr uint8_t kSetInterface = 11;
constexpr uint8_t kSetFeature = 3;
constexpr uint8_t kGetStatus = 0;
constexpr uint8_t kSetConfiguration = 9;

class UsbEndpointReset : public systemtest::SystemFixture {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        ASSERT_TRUE(waitForTrace("VBUS_DET_CTRL_Pin"));
        cdc().startReader();
    }
    // One query on each function: each leaves its bulk endpoints' toggles at DATA1 in at least
    // one direction (a reply of one short packet, a command of one packet).
    void queryBoth(std::string const& when) {
        EXPECT_TRUE(isIdn(usbtmc().query("*IDN?\n"))) << "USBTMC " << when;
        EXPECT_TRUE(isIdn(cdc().ask("*IDN?\r", kWait))) << "CDC " << when;
    }
};

struct Reselect {
    const char* name;
    std::vector<UsbSetup> requests;
};

TEST_F(UsbEndpointReset, QueriesAnsweredRightAfterTheEndpointsWereSelectedAgain) {
    Reselect const cases[] = {
        {"SET_CONFIGURATION of the current value", {UsbSetup{0x00, 9, 1, 0, 0}}},
        {"SET_INTERFACE of every interface",
         {UsbSetup{0x01, kSetInterface, 0, 0, 0}, UsbSetup{0x01, kSetInterface, 0, 1, 0},
          UsbSetup{0x01, kSetInterface, 0, 2, 0}}},
    };
    queryBoth("before");
    for (Reselect const& c : cases) {
        for (int round = 0; round < 2; ++round) {
            for (UsbSetup const& request : c.requests) {
                ASSERT_EQ(host().control(request).status, UsbStatus::Ok) << c.name;
            }
            queryBoth(std::string("after ") + c.name + " round " + std::to_string(round));
        }
    }
}

// A halt the host set ends with the configuration selected again (USB 2.0 9.4.5), on every
// endpoint but 0: it answers, and GET_STATUS says so. The simulated controller clears the halt
// at the endpoint's opening, as the chip driver does.
TEST_F(UsbEndpointReset, SetConfigurationEndsEveryHalt) {
    uint8_t const endpoints[] = {0x01, 0x81, 0x84, 0x02, 0x82, 0x83};
    queryBoth("before");
    cdc().stopReader();
    for (uint8_t const ep : endpoints) {
        ASSERT_EQ(host().control(UsbSetup{0x02, kSetFeature, 0, ep, 0}).status, UsbStatus::Ok)
            << std::hex << int(ep);
    }
    ASSERT_EQ(host().control(UsbSetup{0x00, kSetConfiguration, 1, 0, 0}).status, UsbStatus::Ok);
    for (uint8_t const ep : endpoints) {
        auto const status = host().control(UsbSetup{0x82, kGetStatus, 0, ep, 2});
        ASSERT_EQ(status.status, UsbStatus::Ok) << std::hex << int(ep);
        EXPECT_EQ(status.data, (testhost::Bytes{0, 0})) << "halted: " << std::hex << int(ep);
    }
    queryBoth("after SET_CONFIGURATION");
    usbtmc().startInterruptReader();
    ASSERT_EQ(usbtmc().readStatusByte(2).status, UsbStatus::Ok);
    auto const notification = usbtmc().nextNotification(kWait);
    ASSERT_TRUE(notification.has_value()) << "interrupt IN 0x84 answers";
    EXPECT_EQ((*notification)[0], 0x82);
}

}  // namespace
