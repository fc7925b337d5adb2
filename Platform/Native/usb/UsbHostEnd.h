// The host end of the simulated USB bus as the board owns it: a UsbHostPort that is handed a
// fresh channel at every firmware start and keeps its listener, its transfer ids and its
// connection count across them.
#pragma once

#include <sys/eventfd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "chip/CoreYield.h"
#include "usb/UsbHostPort.h"
#include "usb/UsbWire.h"

namespace sim {

struct SharedState;

class UsbHostEnd final : public UsbHostPort {
public:
    // `board`: whose firmware to wake when something was sent to it.
    explicit UsbHostEnd(SharedState* board);
    ~UsbHostEnd() override;
    UsbHostEnd(const UsbHostEnd&) = delete;
    UsbHostEnd& operator=(const UsbHostEnd&) = delete;

    // The channel to a newly started firmware (the host end owns the descriptor); the previous
    // one, if still open, is closed first (an unplug).
    void attach(int fd);

    bool connected() const override;
    uint64_t connectionId() const override;
    void setConnectionListener(std::function<void(bool connected)> listener) override;
    bool waitConnected(uint64_t afterId, uint32_t timeoutMs) override;
    bool busReset(uint32_t timeoutMs) override;
    uint8_t address() const override;
    TransferId submitControl(const UsbSetup& setup, std::vector<uint8_t> out,
                             UsbCompletion done) override;
    TransferId submitOut(uint8_t ep, std::vector<uint8_t> data, bool zeroPacket,
                         UsbCompletion done) override;
    TransferId submitIn(uint8_t ep, uint32_t length, UsbCompletion done) override;
    bool cancel(TransferId id) override;

private:
    struct Pending {
        UsbCompletion done;
        uint8_t ep = 0;
        bool isControl = false;
        UsbSetup setup;
    };

    void run();
    // With m_mutex held.
    TransferId submit(uint8_t kind, uint8_t ep, uint8_t flags, uint32_t length,
                      const std::vector<uint8_t>& payload, Pending pending);
    void queueSend(uint8_t kind, uint8_t ep, uint8_t flags, uint32_t length, uint64_t id,
                   const std::vector<uint8_t>& payload);
    void flush();
    void sessionLost();
    void closeChannel();
    void handle(const usbwire::Header& header, std::vector<uint8_t>& payload);
    // After a control transfer that succeeded: the host controller's part of it (the address,
    // the interfaces' endpoints, data toggles back to DATA0).
    void controlDone(const UsbSetup& setup, const std::vector<uint8_t>& data);
    void kick();

    SharedState* m_pBoard;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread m_thread;
    int m_eventFd = -1;
    int m_fd = -1;
    int m_nextFd = -1;
    bool m_bQuit = false;
    bool m_bConnected = false;
    uint64_t m_nConnections = 0;
    uint8_t m_address = 0;
    uint64_t m_nextId = 1;
    uint64_t m_resetSeq = 0;
    uint64_t m_resetSeen = 0;
    std::map<TransferId, Pending> m_pending;
    // Endpoint addresses per interface number, from the last whole configuration descriptor.
    std::map<uint8_t, std::vector<uint8_t>> m_interfaceEndpoints;
    std::deque<std::function<void()>> m_deferred;
    std::deque<std::vector<uint8_t>> m_outbox;
    std::function<void(bool)> m_listener;
    usbwire::Assembler m_assembler;
    std::vector<uint8_t> m_receiveBuffer;
    std::chrono::steady_clock::time_point m_spinUntil;  // the I/O thread's; see run()
    SpinGate m_spinGate;
};

}  // namespace sim
