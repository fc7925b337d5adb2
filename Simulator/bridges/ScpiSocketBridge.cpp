#include "bridges/ScpiSocketBridge.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "io/Log.h"

namespace {

constexpr uint8_t kDevDepMsgOut = 1;
constexpr uint8_t kRequestDevDepMsgIn = 2;
constexpr uint8_t kDevDepMsgIn = 2;
// A query the device does not answer (a command error) holds the next message this long.
constexpr auto kReplyGrace = std::chrono::milliseconds(500);
// A client that leaves while its reply is on the way: the next client waits until the reply
// has been drained, at most this long.
constexpr auto kDrainLimit = std::chrono::milliseconds(3000);
// A client that has ended its side has what it sent carried out for this long, the rest is
// dropped (an unanswered query holds the next message for kReplyGrace each).
constexpr auto kLeftoverLimit = std::chrono::milliseconds(1000);
constexpr size_t kMaxToClient = 1u << 20;
// How long the bridge looks for the client's next message without sleeping after a reply.
constexpr auto kClientSpin = std::chrono::microseconds(200);

std::vector<uint8_t> header(uint8_t msgId, uint8_t tag, uint32_t size, uint8_t attributes) {
    std::vector<uint8_t> h(12, 0);
    h[0] = msgId;
    h[1] = tag;
    h[2] = static_cast<uint8_t>(~tag);
    h[4] = static_cast<uint8_t>(size);
    h[5] = static_cast<uint8_t>(size >> 8);
    h[6] = static_cast<uint8_t>(size >> 16);
    h[7] = static_cast<uint8_t>(size >> 24);
    h[8] = attributes;
    return h;
}

}  // namespace

bool scpiIsQuery(const std::string& message) {
    char quote = 0;
    for (char c : message) {
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '?') {
            return true;
        }
    }
    return false;
}

ScpiSocketBridge::ScpiSocketBridge(int listenFd) : m_listenFd(listenFd) {}

ScpiSocketBridge::~ScpiSocketBridge() {
    stop();
    net::closeFd(m_listenFd);
}

void ScpiSocketBridge::start() {
    m_thread = std::thread([this] { run(); });
    pthread_setname_np(m_thread.native_handle(), "scpi bridge");
}

void ScpiSocketBridge::stop() {
    if (!m_thread.joinable()) return;
    {
        std::lock_guard lock(m_mutex);
        m_bQuit = true;
    }
    m_wake.notify();
    m_thread.join();
    net::closeFd(m_clientFd);
}

uint8_t ScpiSocketBridge::nextTag() {
    if (++m_bTag == 0) m_bTag = 1;
    return m_bTag;
}

void ScpiSocketBridge::deviceReady(sim::UsbHostPort& port, const simusb::DeviceIdentity& identity) {
    std::lock_guard lock(m_mutex);
    if (const simusb::InterfaceInfo* tmc = identity.findInterface(0xFE, 0x03)) {
        if (const simusb::EndpointInfo* e = identity.findEndpoint(tmc->number, false, 2))
            m_epOut = e->address;
        if (const simusb::EndpointInfo* e = identity.findEndpoint(tmc->number, true, 2))
            m_epIn = e->address;
    } else {
        simlog::line("SCPI socket: the device has no USBTMC interface");
        return;
    }
    m_pPort = &port;
    ++m_session;
    m_bReady = true;
    m_bNeedRequest = true;
    m_nOutInFlight = 0;
    m_pending.clear();
    m_wake.notify();
}

void ScpiSocketBridge::deviceGone() {
    std::vector<sim::UsbHostPort::TransferId> pending;
    sim::UsbHostPort* port = nullptr;
    {
        std::lock_guard lock(m_mutex);
        ++m_session;  // completions of the old session are ignored from now on
        m_bReady = false;
        m_bNeedRequest = false;
        m_nOutInFlight = 0;
        m_bAwaitReply = false;  // the reply went with the device
        pending.swap(m_pending);
        port = m_pPort;
    }
    if (port != nullptr)
        for (auto id : pending) port->cancel(id);
}

void ScpiSocketBridge::submitRequest() {
    uint64_t const session = m_session;
    auto request = header(kRequestDevDepMsgIn, nextTag(), kTransferSize, 0);
    // The next message need not wait for the request to arrive: the endpoint keeps their order.
    m_pending.push_back(m_pPort->submitOut(
        m_epOut, std::move(request), false,
        [this, session](sim::UsbResult&& r) { onOut(session, false, std::move(r)); }));
    m_pending.push_back(m_pPort->submitIn(
        m_epIn, kTransferSize + 64,
        [this, session](sim::UsbResult&& r) { onReply(session, std::move(r)); }));
}

bool ScpiSocketBridge::takeMessage(std::string& message) {
    size_t const end = m_fromClient.find('\n');
    if (end != std::string::npos) {
        message = m_fromClient.substr(0, end + 1);
        m_fromClient.erase(0, end + 1);
        return true;
    }
    if (m_fromClient.size() >= kMaxMessage) {
        message = m_fromClient.substr(0, kMaxMessage);
        m_fromClient.clear();
        m_bDiscarding = true;
        simlog::line("SCPI socket: line longer than " + std::to_string(kMaxMessage) +
                     " bytes cut; the rest of it is dropped");
        return true;
    }
    return false;
}

void ScpiSocketBridge::pump() {
    if (!m_bReady) {
        // Nothing can be carried out now; a closed client is let go.
        if (m_bPeerClosed) dropClient(nullptr);
        return;
    }
    if (m_bNeedRequest) {
        m_bNeedRequest = false;
        submitRequest();
    }
    auto const now = std::chrono::steady_clock::now();
    if (m_bAwaitReply && now >= m_replyDeadline) m_bAwaitReply = false;
    if (m_clientFd >= 0 && m_bDeparted && now >= m_leftoverDeadline &&
        (!m_fromClient.empty() || !m_bPeerClosed)) {
        dropClient("gone; what it left unsent is dropped");
        return;
    }
    if (m_nOutInFlight > 0 || m_bAwaitReply) return;
    std::string message;
    if (!takeMessage(message)) {
        if (m_bPeerClosed && m_toClient.empty()) dropClient(nullptr);
        return;
    }
    std::vector<uint8_t> out = header(kDevDepMsgOut, nextTag(),
                                      static_cast<uint32_t>(message.size()), 0x01);
    out.insert(out.end(), message.begin(), message.end());
    out.resize((out.size() + 3) & ~size_t{3}, 0);
    uint64_t const session = m_session;
    ++m_nOutInFlight;
    if (scpiIsQuery(message)) {
        m_bAwaitReply = true;
        m_bReplyStarted = false;
        m_replyOwner = m_nClient;
        m_replyDeadline = std::chrono::steady_clock::now() + kReplyGrace;
    }
    m_pending.push_back(m_pPort->submitOut(
        m_epOut, std::move(out), false,
        [this, session](sim::UsbResult&& r) { onOut(session, true, std::move(r)); }));
}

void ScpiSocketBridge::onOut(uint64_t session, bool bMessage, sim::UsbResult&& result) {
    std::lock_guard lock(m_mutex);
    if (session != m_session) return;
    if (bMessage && m_nOutInFlight > 0) --m_nOutInFlight;
    if (result.status == sim::UsbStatus::Disconnected) m_bReady = false;
    if (m_pending.size() > 64) m_pending.erase(m_pending.begin(), m_pending.end() - 16);
    // A query's message sent: nothing moves until its reply, whose completion wakes the thread
    // (its time-out is already in the thread's poll). Not waking it here saves a wake-up a query.
    if (bMessage && m_bAwaitReply && result.status == sim::UsbStatus::Ok) return;
    m_wake.notify();
}

void ScpiSocketBridge::onReply(uint64_t session, sim::UsbResult&& result) {
    std::lock_guard lock(m_mutex);
    if (session != m_session) return;
    if (result.status == sim::UsbStatus::Disconnected) {
        m_bReady = false;
        return;
    }
    const std::vector<uint8_t>& d = result.data;
    if (result.status == sim::UsbStatus::Ok && d.size() >= 12 && d[0] == kDevDepMsgIn) {
        uint32_t const size = d[4] | (d[5] << 8) | (d[6] << 16) | (uint32_t{d[7]} << 24);
        size_t const n = std::min<size_t>(size, d.size() - 12);
        // Only the client that asked gets the reply; one that left has it drained.
        if (m_clientFd >= 0 && m_replyOwner == m_nClient && m_toClient.size() + n <= kMaxToClient)
            m_toClient.append(reinterpret_cast<const char*>(d.data()) + 12, n);
        if ((d[8] & 0x01) != 0) {
            m_bAwaitReply = false;
        } else if (m_bAwaitReply) {
            m_bReplyStarted = true;
            m_replyDeadline = std::max(m_replyDeadline, std::chrono::steady_clock::now() + kReplyGrace);
        }
    } else if (result.status != sim::UsbStatus::Ok) {
        simlog::line(std::string("SCPI socket: bulk IN ") + sim::usbStatusName(result.status));
    }
    // The next request at once, and the reply straight to the client when its socket takes
    // it: completions may submit, and a send never blocks here.
    if (m_clientFd >= 0 && !m_toClient.empty()) writeClient();
    if (m_bReady) submitRequest();  // before any next message: the thread needs our lock
    m_wake.notify();
}

void ScpiSocketBridge::dropClient(const char* why) {
    if (m_clientFd < 0) return;
    if (why != nullptr) simlog::line(std::string("SCPI socket: client ") + why);
    net::closeFd(m_clientFd);
    // A reply the device is sending is drained before the next client; one that has not begun
    // keeps its grace (a query the device does not answer holds no one for longer).
    if (m_bAwaitReply && m_bReplyStarted)
        m_replyDeadline = std::max(m_replyDeadline, std::chrono::steady_clock::now() + kDrainLimit);
    // Whatever the client left unsent is dropped; a reply still coming is drained.
    m_fromClient.clear();
    m_toClient.clear();
    m_bDiscarding = false;
    m_bPeerClosed = false;
    m_bDeparted = false;
}

void ScpiSocketBridge::noteDeparture() {
    if (m_bDeparted) return;
    m_bDeparted = true;
    m_leftoverDeadline = std::chrono::steady_clock::now() + kLeftoverLimit;
}

void ScpiSocketBridge::readClient() {
    char buffer[4096];
    ssize_t const n = ::recv(m_clientFd, buffer, sizeof buffer, 0);
    if (n == 0) {
        // Messages the client sent before it closed are still carried out (for a while).
        m_bPeerClosed = true;
        noteDeparture();
        if (!m_bDiscarding && !m_fromClient.empty() && m_fromClient.back() != '\n')
            m_fromClient += '\n';
        return;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) dropClient("connection lost");
        return;
    }
    std::string_view data(buffer, static_cast<size_t>(n));
    if (m_bDiscarding) {
        size_t const end = data.find('\n');
        if (end == std::string_view::npos) return;
        data.remove_prefix(end + 1);
        m_bDiscarding = false;
    }
    m_fromClient.append(data);
}

void ScpiSocketBridge::writeClient() {
    ssize_t const n = ::send(m_clientFd, m_toClient.data(), m_toClient.size(), MSG_NOSIGNAL);
    if (n > 0) {
        m_toClient.erase(0, static_cast<size_t>(n));
        m_spinUntil = std::chrono::steady_clock::now() + kClientSpin;
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        dropClient("gone while a reply was on its way");
    }
}

void ScpiSocketBridge::run() {
    std::unique_lock lock(m_mutex);
    while (!m_bQuit) {
        pump();
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {m_wake.fd(), POLLIN, 0};
        int listenIndex = -1, clientIndex = -1;
        if (m_clientFd < 0) {
            // The next client once the last one's reply is drained.
            if (!(m_bReady && m_bAwaitReply)) {
                listenIndex = static_cast<int>(count);
                fds[count++] = {m_listenFd, POLLIN, 0};
            }
        } else if (!m_bPeerClosed || !m_toClient.empty()) {
            short events = 0;
            // Reading stops while a whole message waits: the socket buffers, not the bridge.
            if (!m_bPeerClosed && m_fromClient.find('\n') == std::string::npos &&
                m_fromClient.size() < kMaxMessage)
                events |= POLLIN;
            if (!m_toClient.empty()) events |= POLLOUT;
            // The client's end of stream is seen even while its lines wait (once: it stays).
            if (!m_bDeparted) events |= POLLRDHUP;
            clientIndex = static_cast<int>(count);
            fds[count++] = {m_clientFd, events, 0};
        }
        int timeout = -1;
        auto wakeAt = [&](std::chrono::steady_clock::time_point at) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                at - std::chrono::steady_clock::now());
            int const ms = static_cast<int>(std::max<int64_t>(1, left.count() + 1));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        };
        if (m_bReady && m_bAwaitReply) wakeAt(m_replyDeadline);
        if (m_clientFd >= 0 && m_bDeparted && std::chrono::steady_clock::now() < m_leftoverDeadline)
            wakeAt(m_leftoverDeadline);
        auto const spinUntil = m_spinUntil;
        lock.unlock();
        // Right after a reply went out the client's next message is likely to follow within
        // microseconds: look for it without sleeping for a short while, so it does not pay for
        // this thread's wake-up. An idle bridge sleeps in poll().
        int ready = 0;
        while (clientIndex >= 0 && m_spinGate.isOpen() && std::chrono::steady_clock::now() < spinUntil) {
            ready = ::poll(fds, count, 0);
            if (ready != 0) break;
            if (!m_spinGate.yieldBetweenLooks()) break;  // a thread woken on this core runs first
        }
        if (ready == 0) ready = ::poll(fds, count, timeout);
        lock.lock();
        if (ready <= 0) continue;
        if (fds[0].revents) m_wake.drain();
        if (listenIndex >= 0 && (fds[listenIndex].revents & POLLIN)) {
            m_clientFd = net::acceptClient(m_listenFd);
            if (m_clientFd >= 0) ++m_nClient;
        } else if (clientIndex >= 0 && m_clientFd >= 0) {
            short const re = fds[clientIndex].revents;
            if (re & POLLRDHUP) noteDeparture();
            if (re & POLLOUT) writeClient();
            if (m_clientFd >= 0 && (re & (POLLIN | POLLHUP | POLLERR))) readClient();
        }
    }
}
