// One TCP connection of the USB/IP export: operation requests first, then, after an import, the
// kernel's URB stream. Every URB is answered exactly once unless the kernel unlinks it first.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/UsbEnumeration.h"
#include "bus/UsbHostStack.h"
#include "io/Net.h"
#include "usbip/UsbIpCodec.h"

class UsbIpConnection : public std::enable_shared_from_this<UsbIpConnection> {
public:
    // Serves the device on `stack` under `busId`; `ended` is called (on the connection's
    // thread) once the connection has ended. Takes the descriptor.
    UsbIpConnection(UsbHostStack& stack, std::string busId, std::function<void()> ended, int fd);
    ~UsbIpConnection();

    void start();
    void stop();
    bool ended() const { return m_bEnded; }
    // A plug-in or unplug on the bus (any thread, must not block).
    void deviceEvent();
    // The board started nothing after a reset: no device comes back, so an import ends as an
    // unplug would (any thread, must not block).
    void boardDark();

private:
    struct Urb {
        uint32_t seqnum = 0;
        uint8_t ep = 0;  // endpoint address with the direction bit; 0 for control
        bool bIn = false;
        bool bControl = false;
        bool bInterrupt = false;
        bool bAnswerOk = false;  // the kernel's stub semantics: effect applied, status 0
        sim::UsbSetup setup;
        std::vector<uint8_t> out;
        bool bZero = false;
        uint32_t length = 0;
        bool bInFlight = false;
        uint64_t generation = 0;
        sim::UsbHostPort::TransferId id = 0;
    };

    void run();
    bool handleInput();  // false: close the connection
    bool handleOp();
    bool handleImport(const std::string& busId);
    bool handleCommand(const usbip::Command& command, const uint8_t* payload);
    void submit(Urb& urb);
    void onComplete(uint32_t seqnum, uint64_t generation, sim::UsbResult&& result);
    void answer(uint32_t seqnum, int32_t status, std::vector<uint8_t> data, uint32_t actual);
    bool deviceUsable() const;
    void reenumerate();
    void resubmitParked(int ep);
    void flush();
    void closeImport();
    void malformed(const std::string& what);

    UsbHostStack& m_stack;
    std::string m_busId;
    std::function<void()> m_onEnded;
    int m_fd;
    std::string m_peer;
    net::Wakeup m_wake;
    std::thread m_thread;
    std::atomic<bool> m_bEnded{false};

    std::mutex m_mutex;
    bool m_bQuit = false;
    std::vector<uint8_t> m_in;
    std::deque<std::vector<uint8_t>> m_outQueue;
    size_t m_outOffset = 0;
    bool m_bImported = false;
    uint32_t m_devid = 0;
    std::shared_ptr<const simusb::DeviceIdentity> m_pIdentity;
    std::map<uint32_t, Urb> m_urbs;
    uint64_t m_nGeneration = 0;
    uint64_t m_readyConnection = 0;  // the device connection enumerated for this import
    uint8_t m_configuration = 0;     // last configuration the kernel set
    uint32_t m_nEnumFailures = 0;
};
