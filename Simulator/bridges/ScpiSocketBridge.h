// The USBTMC function on a TCP socket with raw-socket SCPI semantics: every line a client sends
// is one program message, sent to the device as one DEV_DEP_MSG_OUT; a REQUEST_DEV_DEP_MSG_IN
// is kept pending at the device, and replies go to the client as they complete. One client at
// a time; the next one is accepted when the previous one has gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/UsbHostStack.h"
#include "chip/CoreYield.h"
#include "io/Net.h"

class ScpiSocketBridge : public UsbFunctionBridge {
public:
    // A message longer than this without a line feed is sent cut to this length (the device
    // rejects it by its own rules) and the rest of the line is dropped.
    static constexpr size_t kMaxMessage = 4096;
    static constexpr uint32_t kTransferSize = 4096;

    explicit ScpiSocketBridge(int listenFd);  // takes the descriptor
    ~ScpiSocketBridge() override;

    void start();
    void stop();

    void deviceReady(sim::UsbHostPort& port, const simusb::DeviceIdentity& identity) override;
    void deviceGone() override;

private:
    void run();
    void pump();  // submits what the state allows; with m_mutex held
    void submitRequest();
    bool takeMessage(std::string& message);
    void onReply(uint64_t session, sim::UsbResult&& result);
    void onOut(uint64_t session, bool bMessage, sim::UsbResult&& result);
    void readClient();
    void writeClient();
    void dropClient(const char* why);
    void noteDeparture();
    uint8_t nextTag();

    int m_listenFd;
    int m_clientFd = -1;
    net::Wakeup m_wake;
    std::thread m_thread;

    std::mutex m_mutex;
    bool m_bQuit = false;
    sim::UsbHostPort* m_pPort = nullptr;
    bool m_bReady = false;
    uint64_t m_session = 0;
    uint8_t m_epOut = 0x01;
    uint8_t m_epIn = 0x81;
    uint8_t m_bTag = 0;
    bool m_bNeedRequest = false;
    uint32_t m_nOutInFlight = 0;  // messages (not requests) the device has not taken yet
    std::vector<sim::UsbHostPort::TransferId> m_pending;  // ids to take back at deviceGone
    // A query was sent: the next message waits for its reply (or a short while when the
    // device answers nothing, e.g. after an error), so the device's command queue never
    // fills up behind an unanswered reply.
    bool m_bAwaitReply = false;
    std::chrono::steady_clock::time_point m_replyDeadline;
    uint64_t m_nClient = 0;     // clients accepted so far; the current one is number m_nClient
    uint64_t m_replyOwner = 0;  // the client whose query is being answered
    std::string m_fromClient;
    bool m_bDiscarding = false;  // dropping the rest of an over-long line
    bool m_bPeerClosed = false;  // the client sent its last bytes (all of them read)
    // The client has ended its side (seen even while its lines wait): what it left is carried
    // out until this deadline and the rest dropped, so the next client is not kept waiting.
    bool m_bDeparted = false;
    std::chrono::steady_clock::time_point m_leftoverDeadline;
    bool m_bReplyStarted = false;  // part of the awaited reply has come (it is drained)
    std::string m_toClient;
    std::chrono::steady_clock::time_point m_spinUntil;  // see run()
    sim::SpinGate m_spinGate;                           // the thread's; see run()
};

// True when a program message has a '?' outside quoted strings (it will be answered).
bool scpiIsQuery(const std::string& message);
