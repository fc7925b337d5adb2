// The CDC-ACM function as a byte pipe between the device and a pair of descriptors: a
// pseudo-terminal's master (PtyBridge) or standard input and output (StdioBridge). A bulk-IN
// transfer is kept pending, so replies leave the device as soon as they exist; on a
// pseudo-terminal only while a terminal has it open, as a host's serial driver reads only
// while its port is open (the device then keeps a reply for its next reader, for a while).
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
        // A pseudo-terminal master: a hang-up means no terminal has it open. Bytes a writer
        // left before it closed still go to the device; the device's output is not read then,
        // and what the bridge already held of it is dropped, as a closing port drops its input.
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
    void onIn(uint64_t session, uint64_t inSeq, sim::UsbResult&& result);
    // The last terminal closed: its unread output goes, and the pending IN transfer is taken
    // back (lock held on entry and on return, released around the cancel).
    void terminalClosed(std::unique_lock<std::mutex>& lock);
    void takeBackIn(std::unique_lock<std::mutex>& lock);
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
    bool m_bInPending = false;
    uint64_t m_inSeq = 0;  // number of the IN transfer submitted last; a taken-back one is stale
    sim::UsbHostPort::TransferId m_inId = 0;
    bool m_bOutBusy = false;
    std::vector<sim::UsbHostPort::TransferId> m_pending;
    std::string m_fromHost;  // bytes read from the descriptor, not yet sent
    std::string m_toHost;    // device output not yet written
    bool m_bInputEnded = false;
    bool m_bFinishedSent = false;
    bool m_bTerminalOpen = true;
    bool m_bHadTerminal = true;  // open at the last look: its close is still to be handled
    bool m_bDropNoted = false;
    bool m_bAwaitReply = false;
    std::chrono::steady_clock::time_point m_replyDeadline;
    std::chrono::steady_clock::time_point m_lastActivity;
};
