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

constexpr uint32_t kWait = 20'000;  // real-time guard against a hang, not a time limit
constexpr uint8_t kSetInterface = 11;

class UsbEndpointReset : public systemtest::SystemFixture {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        ASSERT_TRUE(waitForTrace("VBUS_DET_CTRL_Pin"));
        cdc().startReader();
    }
    bool isIdn(std::string const& reply) { return reply.find("TESSARIN-") != std::string::npos; }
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

}  // namespace
