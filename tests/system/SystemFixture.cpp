// The system-test fixture: board, supervisor, test host.
#include "SystemFixture.h"

#include <iostream>

namespace systemtest {

void SystemFixture::SetUp() {
    FixtureOptions o = options();
    sim::SupervisorOptions s;
    s.entry = o.entry;
    s.realTime = o.realTime;
    m_pSupervisor = std::make_unique<sim::Supervisor>(s);
    // Runs before start(), so the firmware finds the board already prepared.
    if (o.prepareBoard) o.prepareBoard(m_pSupervisor->board());
    m_pHost = std::make_unique<testhost::TestHost>(m_pSupervisor->usb());
    m_pSupervisor->start();
    if (o.enumerate) {
        // A failed assertion leaves SetUp and skips the test body, but GoogleTest still calls
        // TearDown, which stops the supervisor.
        ASSERT_TRUE(m_pHost->waitForDevice(kBootTimeoutMs)) << m_pHost->lastError();
    }
}

void SystemFixture::TearDown() {
    // The pointers are checked because SetUp may have ended before creating them.
    if (m_pHost) {
        m_pHost->usbtmc().stopInterruptReader();
        m_pHost->cdc().stopReader();
    }
    if (HasFailure() && m_pSupervisor) {
        std::cerr << "--- trace output of the firmware ---\n"
                  << m_pSupervisor->uart() << "\n--- end of trace output ---\n";
    }
    // The host goes before the supervisor whose host end it uses.
    m_pHost.reset();
    if (m_pSupervisor) m_pSupervisor->stop();
    m_pSupervisor.reset();
}

// Needs the host that SetUp creates; the result is false if no device is found in time.
bool SystemFixture::waitForRestart(uint32_t timeoutMs) {
    return m_pHost->waitForDevice(timeoutMs);
}

// TearDown stops both readers, so a test that calls this need not.
void SystemFixture::startReaders() {
    m_pHost->cdc().startReader();
    m_pHost->usbtmc().startInterruptReader();
}

}  // namespace systemtest
