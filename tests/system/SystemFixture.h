// GoogleTest fixture for system tests: the whole firmware ("firmware" board entry) on a
// supervised simulated board, plugged into the test host and enumerated.
//
//     class Usbtmc : public systemtest::SystemFixture {};
//     TEST_F(Usbtmc, Identifies) {
//         EXPECT_EQ(usbtmc().query("*IDN?\n").substr(0, 10), "\"TESSARIN-");
//     }
//
// Options come from options() (override it), or change them in the test's constructor. The
// trace output (UART) of a failing test is printed with its failure.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "board/Supervisor.h"
#include "TestHost.h"

namespace systemtest {

inline constexpr uint32_t kBootTimeoutMs = 20000;

// An *IDN? reply: the identification's manufacturer field is in it.
inline bool isIdn(std::string const& reply) { return reply.find("TESSARIN-") != std::string::npos; }

struct FixtureOptions {
    std::string entry = "firmware";
    bool realTime = false;    // board time follows the clock; else virtual time, free-running
    bool enumerate = true;    // wait for the device and enumerate it in SetUp
    // Runs on the fresh board before the firmware starts (EEPROM contents, pins, ...).
    std::function<void(sim::SimBoard&)> prepareBoard;
};

class SystemFixture : public ::testing::Test {
protected:
    virtual FixtureOptions options() const { return {}; }

    void SetUp() override;
    void TearDown() override;

    sim::Supervisor& supervisor() { return *m_pSupervisor; }
    sim::SimBoard& board() { return m_pSupervisor->board(); }
    testhost::TestHost& host() { return *m_pHost; }
    testhost::Usbtmc& usbtmc() { return m_pHost->usbtmc(); }
    testhost::Cdc& cdc() { return m_pHost->cdc(); }

    // Everything the firmware wrote to its trace UART since the board started.
    std::string trace() { return m_pSupervisor->uart(); }
    bool waitForTrace(std::string_view text, uint32_t timeoutMs = kBootTimeoutMs) {
        return m_pSupervisor->waitForUart(text, timeoutMs);
    }
    // After a reset the firmware caused (or pressReset/powerCycle): waits until the device is
    // plugged in again and enumerates it. The readers of the functions are not restarted.
    bool waitForRestart(uint32_t timeoutMs = kBootTimeoutMs);
    // Starts (again) the reader of the CDC data endpoint and of the USBTMC interrupt endpoint.
    void startReaders();

private:
    std::unique_ptr<sim::Supervisor> m_pSupervisor;
    std::unique_ptr<testhost::TestHost> m_pHost;
};

}  // namespace systemtest
