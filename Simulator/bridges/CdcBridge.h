// The CDC-ACM function as a byte pipe between the device and a pair of descriptors: a
// pseudo-terminal's master (PtyBridge) or standard input and output (StdioBridge). A bulk-IN
// transfer is always kept pending, so replies leave the device as soon as they exist.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/UsbHostStack.h"
#include "io/Net.h"

class CdcBridge : public UsbFunctionBridge {
public:
    struct Options {
        int readFd = -1;
        int writeFd = -1;
        // A pseudo-terminal master: a hang-up means no terminal has it open; the device's
        // output is then dropped instead of waiting for the next one who opens it.
        bool bTerminal = false;
        // One line at a time, a query's reply (or a short while) before the next line: what
        // a person at a terminal does, for scripts that pipe many lines at once.
        bool bLinePaced = false;
        // Called once after the input ended and everything sent was answered.
        std::function<void()> onFinished;
    };

    static constexpr size_t kMaxChunk = 1024;
    static constexpr size_t kMaxBuffered = 64 * 1024;

    explicit CdcBridge(Options options);
    ~CdcBridge() override;

    void start();
    void stop();

    void deviceReady(sim::UsbHostPort& port, const simusb::DeviceIdentity& identity) override;
    void deviceGone() override;

private:
    void run();
    void pump();
    void onIn(uint64_t session, sim::UsbResult&& result);
    void onOut(uint64_t session, sim::UsbResult&& result);
    void readInput();
    void writeOutput();
    bool finished() const;

    Options m_options;
    net::Wakeup m_wake;
    std::thread m_thread;

    std::mutex m_mutex;
    bool m_bQuit = false;
    sim::UsbHostPort* m_pPort = nullptr;
    bool m_bReady = false;
    uint64_t m_session = 0;
    uint8_t m_epOut = 0x02;
    uint8_t m_epIn = 0x82;
    bool m_bNeedIn = false;
    bool m_bOutBusy = false;
    std::vector<sim::UsbHostPort::TransferId> m_pending;
    std::string m_fromHost;  // bytes read from the descriptor, not yet sent
    std::string m_toHost;    // device output not yet written
    bool m_bInputEnded = false;
    bool m_bFinishedSent = false;
    bool m_bTerminalOpen = true;
    bool m_bDropNoted = false;
    bool m_bAwaitReply = false;
    std::chrono::steady_clock::time_point m_replyDeadline;
    std::chrono::steady_clock::time_point m_lastActivity;
};
