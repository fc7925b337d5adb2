// The simulator's USB host stack on the board's connector, above the host port: hears plug-ins
// and unplugs, enumerates the device for the built-in bridges (and again after every device
// reset), and hands the bus to the USB/IP export while a Linux host has the device imported.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "usb/UsbHostPort.h"
#include "bus/UsbEnumeration.h"

// A host-side function driver of the simulator (SCPI socket, pseudo-terminal, standard I/O).
class UsbFunctionBridge {
public:
    virtual ~UsbFunctionBridge() = default;
    // The device is configured: start the transfers. Runs on the stack's thread.
    virtual void deviceReady(sim::UsbHostPort& port, const simusb::DeviceIdentity& identity) = 0;
    // The device went away or the bus goes to another host: take every pending transfer back.
    // When this returns, no completion of the old session changes the bridge any more.
    virtual void deviceGone() = 0;
};

class UsbHostStack {
public:
    static constexpr uint8_t kAddress = 1;

    explicit UsbHostStack(sim::UsbHostPort& port);
    ~UsbHostStack();
    UsbHostStack(const UsbHostStack&) = delete;
    UsbHostStack& operator=(const UsbHostStack&) = delete;

    // Before start().
    void addBridge(UsbFunctionBridge* bridge);
    // Every plug-in (true) and unplug (false), on the host end's I/O thread: must not block.
    void addListener(std::function<void(bool)> listener);

    void start();
    void stop();

    sim::UsbHostPort& port() { return m_port; }
    bool connected() const { return m_port.connected(); }

    // The export takes the bus: the bridges let go first. False when it is taken already.
    bool claim();
    void release();

    // What the device said about itself at its last enumeration (nullptr before the first);
    // waits up to `waitMs` for one.
    std::shared_ptr<const simusb::DeviceIdentity> identity(uint32_t waitMs = 0);
    void publishIdentity(const simusb::DeviceIdentity& identity);

private:
    void run();
    void onConnection(bool connected);

    sim::UsbHostPort& m_port;
    std::vector<UsbFunctionBridge*> m_bridges;
    std::vector<std::function<void(bool)>> m_listeners;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread m_thread;
    bool m_bQuit = false;
    bool m_bDirty = true;
    bool m_bClaimed = false;
    bool m_bBridgesRunning = false;
    uint64_t m_runningConnection = 0;
    uint64_t m_failedConnection = 0;
    uint32_t m_nFailures = 0;
    uint64_t m_nPasses = 0;  // loop passes that saw the current claim state
    std::shared_ptr<const simusb::DeviceIdentity> m_pIdentity;
};
