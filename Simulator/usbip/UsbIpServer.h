// The USB/IP export of the simulated device: a Linux host lists it (OP_REQ_DEVLIST) and imports
// it (OP_REQ_IMPORT) with `usbip attach`; then the kernel's URBs (CMD_SUBMIT, CMD_UNLINK) run
// against the host end of the simulated bus. One import at a time; while it lasts the built-in
// bridges step aside. A device reset keeps the import: the server enumerates the restarted
// device itself (address, the configuration the kernel chose) and resubmits the IN URBs the
// kernel keeps pending, so the kernel's drivers and /dev nodes stay. A reset after which another
// device comes up (other vendor or product ID) ends the import: the kernel sees an unplug, and
// the new device is offered under the same bus id. So does a reset after which the board
// starts nothing (no image it can start): no device comes back.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/UsbHostStack.h"
#include "io/Net.h"
#include "usbip/UsbIpCodec.h"

class UsbIpConnection;

class UsbIpServer {
public:
    static constexpr size_t kMaxConnections = 8;

    UsbIpServer(UsbHostStack& stack, int listenFd, std::string busId);  // takes the descriptor
    ~UsbIpServer();
    UsbIpServer(const UsbIpServer&) = delete;
    UsbIpServer& operator=(const UsbIpServer&) = delete;

    void start();
    void stop();

    const std::string& busId() const { return m_busId; }
    // The board started nothing (Supervisor's dark state): every import ends. Must not block.
    void boardDark();

private:
    void run();
    void reap();

    UsbHostStack& m_stack;
    int m_listenFd;
    std::string m_busId;
    net::Wakeup m_wake;
    std::thread m_thread;
    std::mutex m_mutex;
    bool m_bQuit = false;
    std::vector<std::shared_ptr<UsbIpConnection>> m_connections;
};
