/*
 * Keeps the device enumerated and its bridges running while nobody has claimed the bus. Port
 * callbacks, claim() and release() change flags under m_mutex and notify; the thread in run()
 * compares those flags with the port's state and calls deviceReady() or deviceGone() with the
 * mutex released. Bridges and listeners are added before start(), because their lists are read
 * without the lock.
 */
#include "bus/UsbHostStack.h"

#include <pthread.h>

#include "io/Log.h"

UsbHostStack::UsbHostStack(sim::UsbHostPort& port) : m_port(port) {}

UsbHostStack::~UsbHostStack() { stop(); }

void UsbHostStack::addBridge(UsbFunctionBridge* bridge) { m_bridges.push_back(bridge); }

void UsbHostStack::addListener(std::function<void(bool)> listener) {
    m_listeners.push_back(std::move(listener));
}

void UsbHostStack::start() {
    m_port.setConnectionListener([this](bool connected) { onConnection(connected); });
    m_thread = std::thread([this] { run(); });
    pthread_setname_np(m_thread.native_handle(), "usb bus");
}

void UsbHostStack::stop() {
    if (!m_thread.joinable()) return;
    m_port.setConnectionListener(nullptr);
    {
        std::lock_guard lock(m_mutex);
        m_bQuit = true;
    }
    m_changed.notify_all();
    m_thread.join();
    // run() leaves its loop without calling deviceGone(), so that is done here, after the join,
    // when no deviceReady() can still be running.
    if (m_bBridgesRunning)
        for (UsbFunctionBridge* b : m_bridges) b->deviceGone();
    m_bBridgesRunning = false;
}

void UsbHostStack::onConnection(bool connected) {
    {
        std::lock_guard lock(m_mutex);
        m_bDirty = true;
    }
    m_changed.notify_all();
    for (auto& listener : m_listeners) listener(connected);
}

bool UsbHostStack::claim() {
    std::unique_lock lock(m_mutex);
    if (m_bClaimed) return false;
    m_bClaimed = true;
    m_bDirty = true;
    // With 7 seen, an idle thread wakes into pass 8, which may still have to call deviceGone();
    // only the start of pass 9 proves that this call has returned. A bridge must not call claim()
    // from its callbacks, since the wait needs run() to go on.
    uint64_t const seen = m_nPasses;
    m_changed.notify_all();
    // The stack's thread has let the bridges go once it finished a pass after the claim.
    m_changed.wait(lock, [&] { return m_nPasses > seen + 1 || m_bQuit; });
    return true;
}

void UsbHostStack::release() {
    {
        std::lock_guard lock(m_mutex);
        m_bClaimed = false;
        m_bDirty = true;
    }
    m_changed.notify_all();
}

std::shared_ptr<const simusb::DeviceIdentity> UsbHostStack::identity(uint32_t waitMs) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::milliseconds(waitMs),
                       [&] { return m_pIdentity != nullptr || m_bQuit; });
    return m_pIdentity;
}

void UsbHostStack::publishIdentity(const simusb::DeviceIdentity& identity) {
    {
        std::lock_guard lock(m_mutex);
        m_pIdentity = std::make_shared<const simusb::DeviceIdentity>(identity);
    }
    m_changed.notify_all();
}

void UsbHostStack::run() {
    std::unique_lock lock(m_mutex);
    while (!m_bQuit) {
        ++m_nPasses;
        m_changed.notify_all();
        if (!m_bDirty) {
            // A failed enumeration is retried a few times, then waits for the next plug-in.
            bool const bRetry = m_nFailures > 0 && m_nFailures < 5;
            // One connection gets five tries in a row: failures 1 to 4 pause for up to 200 ms,
            // less when something notifies, and failure 5 takes the other branch.
            if (bRetry) {
                m_changed.wait_for(lock, std::chrono::milliseconds(200));
                m_bDirty = true;
            } else {
                m_changed.wait(lock, [&] { return m_bDirty || m_bQuit; });
            }
            continue;
        }
        m_bDirty = false;
        // Read before enumerating, so a replug during it leaves m_runningConnection different from
        // the port's number and a later pass restarts the bridges.
        uint64_t const connection = m_port.connectionId();
        bool const bWanted = !m_bClaimed && m_port.connected();
        if (m_bBridgesRunning && (!bWanted || connection != m_runningConnection)) {
            m_bBridgesRunning = false;
            lock.unlock();
            for (UsbFunctionBridge* b : m_bridges) b->deviceGone();
            lock.lock();
            m_bDirty = true;  // look again: the device may be back already
            continue;
        }
        if (!bWanted || m_bBridgesRunning) continue;
        if (connection != m_failedConnection) m_nFailures = 0;
        lock.unlock();
        simusb::DeviceIdentity identity;
        std::string error;
        bool ok = simusb::enumerate(m_port, kAddress, 0, identity, error);
        // The value to select is known only from the descriptors just read, so enumerate() was
        // told 0, no configuration.
        if (ok) ok = simusb::setConfiguration(m_port, identity.configurationValue(), error);
        lock.lock();
        if (!ok) {
            m_failedConnection = connection;
            ++m_nFailures;
            if (m_port.connected() && !m_bQuit)
                simlog::line("USB enumeration failed (" + error + ")");
            continue;
        }
        m_nFailures = 0;
        m_pIdentity = std::make_shared<const simusb::DeviceIdentity>(identity);
        // A claim can arrive while the lock is released for enumeration; the bridges must then
        // stay stopped, as claim() returns on that promise.
        if (m_bClaimed || m_bQuit) {
            m_bDirty = true;
            continue;
        }
        m_bBridgesRunning = true;
        m_runningConnection = connection;
        lock.unlock();
        for (UsbFunctionBridge* b : m_bridges) b->deviceReady(m_port, identity);
        lock.lock();
    }
    ++m_nPasses;
    m_changed.notify_all();
}
