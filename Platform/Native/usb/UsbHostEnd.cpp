// The host end of the simulated USB bus: transfers go to the device end as soon as they are
// submitted, completions come back on the I/O thread, which otherwise blocks in poll().
#include "usb/UsbHostEnd.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "chip/Chip.h"
#include "usb/UsbDeviceEnd.h"

namespace sim {

using usbwire::Header;
using usbwire::Kind;

namespace {

// How long the I/O thread looks for the next message without sleeping after one arrived.
constexpr auto kIoSpin = std::chrono::microseconds(200);

}  // namespace

// Starts the I/O thread, the one place where the socket is read and where completions and the
// listener run. Callers on other threads change the shared state under m_mutex and may send
// directly; kick() wakes the thread for what they leave to it. The event descriptor must exist
// before the thread starts, because run() polls it from its first round.
UsbHostEnd::UsbHostEnd(SharedState* board)
    : m_pBoard(board), m_receiveBuffer(usbwire::kMaxMessage) {
    m_eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_thread = std::thread([this] { run(); });
    // A name that tools (and the bus tests) can find the I/O thread by.
    pthread_setname_np(m_thread.native_handle(), "usb host end");
}

// The flag and the kick bring run() out of poll(), and the join comes before the closes because
// the thread uses these descriptors until it returns. Must not be called from a completion or the
// listener: they run on the very thread being joined.
UsbHostEnd::~UsbHostEnd() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bQuit = true;
        kick();
    }
    m_thread.join();
    // Whoever still waits learns it from the sync helpers' time-out; nothing runs any more.
    m_pending.clear();
    if (m_fd >= 0) ::close(m_fd);
    if (m_nextFd >= 0) ::close(m_nextFd);
    ::close(m_eventFd);
    if (m_pBoard != nullptr) {
        // A device end in this process notices the closed channel at its next look.
        m_pBoard->usbHostSeq.fetch_add(1);
        wake(*m_pBoard);
    }
}

// Makes m_eventFd readable, which ends a poll() in run(). Several kicks before the thread looks
// add up in the counter and are cleared by one read, so they cost one wake-up.
void UsbHostEnd::kick() {
    uint64_t one = 1;
    ssize_t ignored = ::write(m_eventFd, &one, sizeof one);
    (void)ignored;
}

// Only parks the descriptor; run() makes the switch, since it may be polling the old one right
// now. A second call before that closes the first parked descriptor unused.
void UsbHostEnd::attach(int fd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_nextFd >= 0) ::close(m_nextFd);
    m_nextFd = fd;
    kick();
}

bool UsbHostEnd::connected() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bConnected;
}

uint64_t UsbHostEnd::connectionId() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nConnections;
}

void UsbHostEnd::setConnectionListener(std::function<void(bool connected)> listener) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listener = std::move(listener);
}

// Waits for a connection newer than afterId. If the current one is number 3, afterId 2 returns at
// once, while afterId 3 waits for the fourth.
bool UsbHostEnd::waitConnected(uint64_t afterId, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_bConnected && m_nConnections > afterId; });
}

uint8_t UsbHostEnd::address() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_address;
}

// Fails the open transfers, then waits for the ResetDone that carries this call's sequence number
// or a later one. Called from a completion or the listener it can only time out, because the
// thread it blocks is the one that reads the answer.
bool UsbHostEnd::busReset(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_bConnected) return false;
    for (auto& [id, pending] : m_pending) {
        // Queued instead of called: a completion may submit again, and that would lock m_mutex a
        // second time.
        m_deferred.push_back([done = std::move(pending.done)]() mutable {
            done(UsbResult{UsbStatus::Disconnected, {}, 0});
        });
    }
    m_pending.clear();
    kick();
    m_address = 0;
    uint64_t seq = ++m_resetSeq;
    uint64_t session = m_nConnections;
    queueSend(static_cast<uint8_t>(Kind::BusReset), 0, 0, 0, seq, {});
    // A disconnect followed by a quick reconnect can leave m_bConnected true by the time this
    // thread looks, so the connection count is compared too.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return m_resetSeen >= seq || !m_bConnected || m_nConnections != session;
    }) && m_resetSeen >= seq && m_bConnected;
}

// Hands out an id even without a connection; the failure then reaches the completion through the
// I/O thread like any other result, so it never runs inside the submitting call. The device's
// Complete message names the same id, which is how handle() finds the entry.
UsbHostPort::TransferId UsbHostEnd::submit(uint8_t kind, uint8_t ep, uint8_t flags,
                                           uint32_t length, const std::vector<uint8_t>& payload,
                                           Pending pending) {
    TransferId id = m_nextId++;
    if (!m_bConnected || m_fd < 0) {
        m_deferred.push_back([done = std::move(pending.done)]() mutable {
            done(UsbResult{UsbStatus::Disconnected, {}, 0});
        });
        kick();
        return id;
    }
    m_pending.emplace(id, std::move(pending));
    queueSend(kind, ep, flags, length, id, payload);
    return id;
}

UsbHostPort::TransferId UsbHostEnd::submitControl(const UsbSetup& setup, std::vector<uint8_t> out,
                                                  UsbCompletion done) {
    std::vector<uint8_t> payload(8);
    setup.toBytes(payload.data());
    if (!setup.isIn()) {
        // The data stage is what wLength announces, whatever the caller handed over.
        out.resize(setup.wLength);
        payload.insert(payload.end(), out.begin(), out.end());
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return submit(static_cast<uint8_t>(Kind::Control), 0, 0, setup.wLength, payload,
                  Pending{std::move(done), 0, true, setup});
}

UsbHostPort::TransferId UsbHostEnd::submitOut(uint8_t ep, std::vector<uint8_t> data,
                                              bool zeroPacket, UsbCompletion done) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Bit 7 is cleared here and set in submitIn, because handle() reads the direction from it when
    // it fills in the result.
    return submit(static_cast<uint8_t>(Kind::Out), ep & 0x7F,
                  zeroPacket ? usbwire::kZeroPacket : 0, static_cast<uint32_t>(data.size()), data,
                  Pending{std::move(done), static_cast<uint8_t>(ep & 0x7F), false, {}});
}

UsbHostPort::TransferId UsbHostEnd::submitIn(uint8_t ep, uint32_t length, UsbCompletion done) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return submit(static_cast<uint8_t>(Kind::In), ep | 0x80, 0, length, {},
                  Pending{std::move(done), static_cast<uint8_t>(ep | 0x80), false, {}});
}

// True means the completion will not run: the entry is gone, and a Complete already on its way
// finds nothing. False means the id is no longer pending, so its completion has run or is queued,
// or the id was never given out.
bool UsbHostEnd::cancel(TransferId id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_pending.find(id);
    if (it == m_pending.end()) return false;
    uint8_t ep = it->second.ep;
    m_pending.erase(it);
    queueSend(static_cast<uint8_t>(Kind::Cancel), ep, 0, 0, id, {});
    return true;
}

// Sends at once on the caller's thread where the socket has room. Without a channel the message is
// dropped.
void UsbHostEnd::queueSend(uint8_t kind, uint8_t ep, uint8_t flags, uint32_t length, uint64_t id,
                           const std::vector<uint8_t>& payload) {
    if (m_fd < 0) return;
    Header h;
    h.kind = kind;
    h.ep = ep;
    h.flags = flags;
    h.length = length;
    h.id = id;
    bool wasEmpty = m_outbox.empty();
    usbwire::encode(h, payload.data(), payload.size(), m_outbox);
    flush();
    // The rest waits for room; the I/O thread then polls for it.
    if (wasEmpty && !m_outbox.empty()) kick();
}

// A SOCK_SEQPACKET socket takes a piece whole or not at all, so there is no partial send to
// resume. A piece leaves the queue only once it is sent, which keeps the order.
void UsbHostEnd::flush() {
    bool sent = false;
    while (!m_outbox.empty() && m_fd >= 0) {
        const std::vector<uint8_t>& piece = m_outbox.front();
        ssize_t n = ::send(m_fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;  // full: the I/O thread waits for room; gone: it reads end of file
        m_outbox.pop_front();
        sent = true;
    }
    if (sent && m_pBoard != nullptr) {
        m_pBoard->usbHostSeq.fetch_add(1);
        wake(*m_pBoard);
    }
}

// Ends the session with m_mutex held. The failed completions are queued ahead of the listener
// call, so the listener hears of the loss after them. Unsent messages are dropped so that they
// cannot reach the next session, and a second call finds m_bConnected false and does not report
// the loss again.
void UsbHostEnd::sessionLost() {
    for (auto& [id, pending] : m_pending) {
        m_deferred.push_back([done = std::move(pending.done)]() mutable {
            done(UsbResult{UsbStatus::Disconnected, {}, 0});
        });
    }
    m_pending.clear();
    m_outbox.clear();
    if (m_bConnected) {
        m_bConnected = false;
        m_address = 0;
        // The listener is fetched when the work runs, so one replaced in the meantime is not
        // called, and it runs unlocked so that it may call back into the host end.
        m_deferred.push_back([this] {
            std::function<void(bool)> listener;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                listener = m_listener;
            }
            if (listener) listener(false);
        });
    }
    m_changed.notify_all();
}

void UsbHostEnd::closeChannel() {
    sessionLost();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    // Half a message from the old channel must not be joined to the first bytes of the next.
    m_assembler.clear();
}

// Acts on one complete message, on the I/O thread with m_mutex held; whatever calls user code goes
// to m_deferred.
void UsbHostEnd::handle(const Header& h, std::vector<uint8_t>& payload) {
    switch (static_cast<Kind>(h.kind)) {
    case Kind::Connect:
        if (m_bConnected) break;
        m_bConnected = true;
        m_nConnections++;
        m_address = 0;
        m_deferred.push_back([this] {
            std::function<void(bool)> listener;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                listener = m_listener;
            }
            if (listener) listener(true);
        });
        m_changed.notify_all();
        break;
    // The socket stays open, so a later Connect on it starts a new session with a higher count.
    case Kind::Disconnect: sessionLost(); break;
    case Kind::ResetDone:
        if (h.id > m_resetSeen) m_resetSeen = h.id;
        m_changed.notify_all();
        break;
    case Kind::Complete: {
        auto it = m_pending.find(h.id);
        if (it == m_pending.end()) break;  // cancelled, or of a session that ended
        Pending pending = std::move(it->second);
        m_pending.erase(it);
        auto status = static_cast<UsbStatus>(h.status);
        const UsbSetup& s = pending.setup;
        // Comes before the completion is queued and before the payload is moved away, so the
        // address and the toggle resets are in place when the caller submits its next transfer.
        if (pending.isControl && status == UsbStatus::Ok) controlDone(s, payload);
        UsbResult result{status, std::move(payload), h.length};
        // Control transfers are stored with ep 0, so their direction comes from the setup packet.
        // For IN, actual is the number of bytes received; for OUT it is the count the device
        // reported, and the data is emptied.
        if (pending.ep & 0x80 || (pending.isControl && s.isIn())) {
            result.actual = static_cast<uint32_t>(result.data.size());
        } else {
            result.data.clear();
        }
        m_deferred.push_back([done = std::move(pending.done), r = std::move(result)]() mutable {
            done(std::move(r));
        });
        break;
    }
    default: break;
    }
}

void UsbHostEnd::controlDone(const UsbSetup& s, const std::vector<uint8_t>& data) {
    uint16_t const request = static_cast<uint16_t>(s.bmRequestType << 8 | s.bRequest);
    auto resetToggle = [this](uint8_t ep) {
        queueSend(static_cast<uint8_t>(Kind::ResetToggle), ep, 0, 0, 0, {});
    };
    switch (request) {
    case 0x0005:  // SET_ADDRESS: the address the device was given
        m_address = static_cast<uint8_t>(s.wValue & 0x7F);
        break;
    case 0x8006:  // GET_DESCRIPTOR(CONFIGURATION), read whole: which endpoints each interface has
        // Bytes 2 and 3 hold the total length, low byte first: 0x20 0x00 means 32, so a first read
        // of only the 9-byte header is passed over.
        if ((s.wValue >> 8) == 2 && data.size() >= 4 &&
            data.size() >= static_cast<size_t>(data[2] | data[3] << 8)) {
            m_interfaceEndpoints.clear();
            int iface = -1;
            // Each descriptor starts with its own length, which is the step to the next. A length
            // below 2 ends the walk; a zero would otherwise keep it in place forever.
            for (size_t at = 0; at + 2 <= data.size() && data[at] >= 2; at += data[at]) {
                // Type 4 is an interface and type 5 an endpoint, with the number or address in
                // byte 2. An endpoint belongs to the interface last seen before it.
                if (data[at + 1] == 4 && at + 2 < data.size()) iface = data[at + 2];
                if (data[at + 1] == 5 && at + 2 < data.size() && iface >= 0) {
                    m_interfaceEndpoints[static_cast<uint8_t>(iface)].push_back(data[at + 2]);
                }
            }
        }
        break;
    case 0x0009:  // SET_CONFIGURATION: every endpoint starts afresh (USB 2.0 9.1.1.5)
        resetToggle(0);
        break;
    case 0x010B: {  // SET_INTERFACE: the endpoints of that interface (USB 2.0 9.4.10)
        auto it = m_interfaceEndpoints.find(static_cast<uint8_t>(s.wIndex));
        if (it != m_interfaceEndpoints.end()) {
            for (uint8_t ep : it->second) resetToggle(ep);
        }
        break;
    }
    case 0x0201:  // CLEAR_FEATURE(ENDPOINT_HALT) (USB 2.0 9.4.5)
        // Endpoint 0 is left out. The mask keeps direction and number, so wIndex 0x0081 resets
        // 0x81.
        if (s.wValue == 0 && (s.wIndex & 0x0F) != 0) {
            resetToggle(static_cast<uint8_t>(s.wIndex & 0x8F));
        }
        break;
    default: break;
    }
}

// Each round takes over a newly attached channel, runs the queued work, waits for traffic or a
// kick, then reads and writes the socket. The lock is released for the work and for the wait.
void UsbHostEnd::run() {
    for (;;) {
        int fd = -1;
        bool wantOut = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bQuit) return;
            if (m_nextFd >= 0) {
                // A new firmware start: whatever was plugged in before is gone.
                closeChannel();
                m_fd = m_nextFd;
                m_nextFd = -1;
            }
            fd = m_fd;
            wantOut = !m_outbox.empty();
        }
        // Completions and listener calls run here, outside the lock.
        for (;;) {
            // Taken one at a time with the lock released in between, so work that queues more work
            // is served in the same pass.
            std::function<void()> work;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_deferred.empty()) break;
                work = std::move(m_deferred.front());
                m_deferred.pop_front();
            }
            work();
        }
        pollfd fds[2] = {{m_eventFd, POLLIN, 0},
                         {fd, static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0)), 0}};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Something may have been queued since the loop above let go of the lock; start over
            // before waiting.
            if (!m_deferred.empty() || m_nextFd >= 0 || m_bQuit) continue;
        }
        // Right after traffic the next message is likely to follow within microseconds (the
        // completion of a transfer just submitted, the next one of a client in a hurry): look
        // for it without sleeping for a short while, so it does not pay for this thread's
        // wake-up. An idle host end sleeps in poll().
        int ready = 0;
        while (fd >= 0 && m_spinGate.isOpen() && std::chrono::steady_clock::now() < m_spinUntil) {
            ready = ::poll(fds, 2, 0);
            if (ready != 0) break;
            if (!m_spinGate.yieldBetweenLooks()) break;  // a thread woken on this core runs first
        }
        // Waits without a time limit, so a change made on another thread that needs this one has
        // to be followed by kick().
        if (ready == 0) ready = ::poll(fds, fd >= 0 ? 2 : 1, -1);
        if (ready < 0) continue;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            // Resets the counter; left readable, it would make every later poll() return at once.
            ssize_t ignored = ::read(m_eventFd, &count, sizeof count);
            (void)ignored;
        }
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (fd != m_fd) continue;
        // A hang-up is also handled by reading, so messages sent before the other end closed are
        // still delivered before recv() reports the end.
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            for (;;) {
                ssize_t got = ::recv(m_fd, m_receiveBuffer.data(), m_receiveBuffer.size(),
                                     MSG_DONTWAIT);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                // Zero is the end of the channel, and other errors are treated the same way: the
                // session ends and the loop waits for the next attach.
                if (got <= 0) {
                    closeChannel();
                    break;
                }
                if (m_assembler.feed(m_receiveBuffer.data(), static_cast<size_t>(got))) {
                    handle(m_assembler.header(), m_assembler.payload());
                }
                m_spinUntil = std::chrono::steady_clock::now() + kIoSpin;
            }
        }
        // Tried whether or not POLLOUT was reported; the send does not block, so a full socket
        // just leaves the queue as it is.
        if (m_fd >= 0 && !m_outbox.empty()) flush();
    }
}

// ---------------------------------------------------------------- in-process

std::unique_ptr<UsbHostPort> makeInProcessUsbHost() {
    int sv[2];
    // SOCK_SEQPACKET keeps message boundaries, which flush() and the receive loop rely on. Each
    // end of the pair then belongs to the side it is handed to.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
    auto host = std::make_unique<UsbHostEnd>(&state());
    host->attach(sv[0]);
    attachUsbChannel(sv[1]);
    return host;
}

}  // namespace sim
