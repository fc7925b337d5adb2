/*
 * Carries bytes both ways between a USB serial function and a pair of descriptors, under one
 * mutex. The bridge thread reads input into one buffer and sends it as OUT transfers, one at a
 * time. IN completions fill a second buffer, written out at once or when the descriptor takes
 * more. Every completion carries the session number it was submitted under, so one that outlives
 * its device is ignored. Input not yet sent survives a device restart and goes to the next
 * session.
 */
#include "bridges/CdcBridge.h"

#include <errno.h>
#include <poll.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "bridges/ScpiSocketBridge.h"
#include "io/Log.h"

namespace {

// In line-paced mode a query with no newline coming back holds the next line this long.
constexpr auto kReplyGrace = std::chrono::milliseconds(200);
// After the input ended: this long without output means the device has said everything.
constexpr auto kQuietAtEnd = std::chrono::milliseconds(300);
constexpr int kTerminalRecheckMs = 100;
// IN transfers on a pseudo-terminal are one packet long, so taking one back at a close loses
// nothing the device counts as sent.
constexpr uint32_t kTerminalInLength = 64;
constexpr uint32_t kStreamInLength = 4096;

}  // namespace

CdcBridge::CdcBridge(Options options) : m_options(std::move(options)) {
    m_lastActivity = std::chrono::steady_clock::now();
}

CdcBridge::~CdcBridge() { stop(); }

void CdcBridge::start() {
    m_thread = std::thread([this] { run(); });
    pthread_setname_np(m_thread.native_handle(), "cdc bridge");
}

// Must not run on the bridge thread or with m_mutex held, since it joins a thread that needs that
// lock. The wake-up ends a poll() that may have no time-out. A second call finds nothing to join
// and returns.
void CdcBridge::stop() {
    if (!m_thread.joinable()) return;
    {
        std::lock_guard lock(m_mutex);
        m_bQuit = true;
    }
    m_wake.notify();
    m_thread.join();
    // Standard input and output may be shared with the shell that started us.
    net::setNonBlocking(m_options.readFd, false);
    if (m_options.writeFd != m_options.readFd) net::setNonBlocking(m_options.writeFd, false);
}

// The control requests go out before the lock is taken; the transfer state is reset only after
// them, so pump() submits nothing for this device until then.
void CdcBridge::deviceReady(sim::UsbHostPort& port, const simusb::DeviceIdentity& identity) {
    const simusb::InterfaceInfo* data = identity.findInterface(0x0A, 0x00);
    const simusb::InterfaceInfo* comm = identity.findInterface(0x02, 0x02);
    if (data == nullptr || comm == nullptr) {
        simlog::line("CDC bridge: the device has no CDC-ACM function");
        return;
    }
    // Line coding and DTR/RTS as a terminal program's open sends them.
    sim::UsbSetup lineCoding;
    lineCoding.bmRequestType = 0x21;
    lineCoding.bRequest = 0x20;
    lineCoding.wIndex = comm->number;
    lineCoding.wLength = 7;
    // The rate is little-endian: 0x0001C200 is 115200 baud, then one stop bit, no parity and 8
    // data bits.
    port.control(lineCoding, {0x00, 0xC2, 0x01, 0x00, 0, 0, 8});
    sim::UsbSetup lineState;
    lineState.bmRequestType = 0x21;
    lineState.bRequest = 0x22;
    // Bit 0 is DTR and bit 1 is RTS, so 3 raises both.
    lineState.wValue = 3;
    lineState.wIndex = comm->number;
    port.control(lineState);

    std::lock_guard lock(m_mutex);
    // When no endpoint is found the address keeps its earlier value, at first 0x02 for OUT and
    // 0x82 for IN.
    if (const simusb::EndpointInfo* e = identity.findEndpoint(data->number, false, 2))
        m_epOut = e->address;
    if (const simusb::EndpointInfo* e = identity.findEndpoint(data->number, true, 2))
        m_epIn = e->address;
    m_pPort = &port;
    ++m_session;
    m_bReady = true;
    m_bNeedIn = true;
    m_bInPending = false;
    m_bOutBusy = false;
    m_pending.clear();
    m_lastActivity = std::chrono::steady_clock::now();
    m_wake.notify();
}

// The state changes under the lock, but the cancels run after its release, so a completion that
// needs m_mutex can proceed meanwhile. The new session number makes such a completion stale.
void CdcBridge::deviceGone() {
    std::vector<sim::UsbHostPort::TransferId> pending;
    sim::UsbHostPort* port = nullptr;
    {
        std::lock_guard lock(m_mutex);
        ++m_session;
        m_bReady = false;
        m_bNeedIn = false;
        m_bInPending = false;
        m_bOutBusy = false;
        m_bAwaitReply = false;
        pending.swap(m_pending);
        port = m_pPort;
        m_lastActivity = std::chrono::steady_clock::now();
    }
    if (port != nullptr)
        for (auto id : pending) port->cancel(id);
    m_wake.notify();
}

// Two checks reject stale completions: the session for a device that has gone, the sequence number
// for a transfer taken back within the same session.
void CdcBridge::onIn(uint64_t session, uint64_t inSeq, sim::UsbResult&& result) {
    std::lock_guard lock(m_mutex);
    if (session != m_session || inSeq != m_inSeq) return;
    m_bInPending = false;
    if (result.status == sim::UsbStatus::Disconnected) {
        m_bReady = false;
        return;
    }
    if (result.status == sim::UsbStatus::Ok && !result.data.empty()) {
        m_lastActivity = std::chrono::steady_clock::now();
        bool const bKeep = !m_options.bTerminal || m_bTerminalOpen;
        // A packet is kept whole or dropped whole. With 65000 bytes held, 500 more fit under the
        // limit of 65536, while 4096 more do not.
        if (bKeep && m_toHost.size() + result.data.size() <= kMaxBuffered) {
            m_toHost.append(reinterpret_cast<const char*>(result.data.data()), result.data.size());
        } else if (bKeep && !m_bDropNoted) {
            m_bDropNoted = true;
            simlog::line("CDC bridge: output not taken, dropping device output");
        }
        // A newline anywhere in the data ends the wait for a reply, even when the data itself was
        // dropped.
        if (std::find(result.data.begin(), result.data.end(), '\n') != result.data.end())
            m_bAwaitReply = false;
    } else if (result.status == sim::UsbStatus::Stall) {
        simlog::line("CDC bridge: bulk IN stalled");
    }
    if (result.status != sim::UsbStatus::Stall) {
        m_bNeedIn = true;
        pump();  // the next IN transfer at once (completions may submit)
    }
    // Writing here saves a trip through the bridge thread. The descriptor is non-blocking, so the
    // lock is not held for a slow reader; what is left over waits for POLLOUT in run().
    if (!m_toHost.empty() && m_bTerminalOpen) writeOutput();
    m_wake.notify();
}

void CdcBridge::onOut(uint64_t session, sim::UsbResult&& result) {
    std::lock_guard lock(m_mutex);
    if (session != m_session) return;
    m_bOutBusy = false;
    if (result.status == sim::UsbStatus::Disconnected) m_bReady = false;
    // Ids are not removed as transfers complete, so the list is trimmed: at 65 entries the oldest
    // 49 go and the newest 16 stay.
    if (m_pending.size() > 64) m_pending.erase(m_pending.begin(), m_pending.end() - 16);
    m_lastActivity = std::chrono::steady_clock::now();
    m_wake.notify();
}

// Needs m_mutex held; both run() and onIn() call it. Each call submits at most one IN and one OUT
// transfer, and the flags keep a second of either kind from starting before the first is done or
// taken back.
void CdcBridge::pump() {
    if (!m_bReady) return;
    uint64_t const session = m_session;
    if (m_bNeedIn && (!m_options.bTerminal || m_bTerminalOpen)) {
        m_bNeedIn = false;
        m_bInPending = true;
        uint64_t const inSeq = ++m_inSeq;
        m_inId = m_pPort->submitIn(
            m_epIn, m_options.bTerminal ? kTerminalInLength : kStreamInLength,
            [this, session, inSeq](sim::UsbResult&& r) { onIn(session, inSeq, std::move(r)); });
        m_pending.push_back(m_inId);
    }
    if (m_bAwaitReply && std::chrono::steady_clock::now() >= m_replyDeadline) m_bAwaitReply = false;
    if (m_bOutBusy || m_bAwaitReply || m_fromHost.empty()) return;
    size_t n = std::min(m_fromHost.size(), kMaxChunk);
    if (m_options.bLinePaced) {
        // With "*IDN?\nOUTP ON\n" waiting, the newline is at 5, so n drops from 14 to 6 and only
        // the query goes out. A line longer than kMaxChunk goes in pieces, each tested for a query
        // by itself.
        size_t const end = m_fromHost.find('\n');
        if (end != std::string::npos && end + 1 < n) n = end + 1;
        std::string const line = m_fromHost.substr(0, n);
        if (scpiIsQuery(line)) {
            m_bAwaitReply = true;
            m_replyDeadline = std::chrono::steady_clock::now() + kReplyGrace;
        }
    }
    std::vector<uint8_t> out(m_fromHost.begin(), m_fromHost.begin() + static_cast<std::ptrdiff_t>(n));
    m_fromHost.erase(0, n);
    m_bOutBusy = true;
    m_pending.push_back(m_pPort->submitOut(
        m_epOut, std::move(out), false,
        [this, session](sim::UsbResult&& r) { onOut(session, std::move(r)); }));
}

// Clearing the flag first makes each close handled once; run() sets it again when it next sees a
// terminal.
void CdcBridge::terminalClosed(std::unique_lock<std::mutex>& lock) {
    m_bHadTerminal = false;
    // Output that reached the pseudo-terminal but was not read stays there for whoever opens
    // it next; a serial port drops its unread input when it closes, so this one does too.
    int const slave = ::ioctl(m_options.readFd, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The flush is done on the terminal side, where the bytes written to the master wait as input.
    // If that side can't be opened the flush is skipped, but the IN transfer is still taken back.
    if (slave >= 0) {
        ::tcflush(slave, TCIFLUSH);
        ::close(slave);
    }
    if (m_bInPending) takeBackIn(lock);
}

// All state is changed before the lock is released, so a completion arriving in the gap is already
// stale. If transfer 5 was pending, the count goes to 6 here and pump() numbers the next one 7.
void CdcBridge::takeBackIn(std::unique_lock<std::mutex>& lock) {
    sim::UsbHostPort::TransferId const id = m_inId;
    sim::UsbHostPort* port = m_pPort;
    m_bInPending = false;
    ++m_inSeq;  // a completion already on its way is stale: its bytes go with the terminal
    m_bNeedIn = true;
    lock.unlock();
    if (port != nullptr) port->cancel(id);
    lock.lock();
}

// Makes a single read. Callers check kMaxBuffered beforehand, so the buffer can pass it by less
// than one read: 65535 bytes held may become 69631.
void CdcBridge::readInput() {
    char buffer[4096];
    ssize_t const n = ::read(m_options.readFd, buffer, sizeof buffer);
    if (n > 0) {
        m_fromHost.append(buffer, static_cast<size_t>(n));
        m_lastActivity = std::chrono::steady_clock::now();
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (m_options.bTerminal) {
            m_bTerminalOpen = false;  // EIO: the last terminal closed
        } else {
            m_bInputEnded = true;
            m_lastActivity = std::chrono::steady_clock::now();
        }
    }
}

void CdcBridge::writeOutput() {
    if (m_options.bTerminal) {
        // Written while no terminal has it open, the output would wait in the pseudo-terminal
        // for whoever opens it next.
        pollfd probe{m_options.writeFd, 0, 0};
        if (::poll(&probe, 1, 0) > 0 && (probe.revents & POLLHUP)) {
            m_bTerminalOpen = false;
            return;
        }
    }
    ssize_t const n = ::write(m_options.writeFd, m_toHost.data(), m_toHost.size());
    if (n > 0) {
        m_toHost.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        if (m_options.bTerminal) {
            m_bTerminalOpen = false;
        } else {
            m_toHost.clear();  // nobody reads our output any more
        }
    }
}

// A device that is not ready counts as unfinished, so input is not declared answered during a
// restart. With the last activity at 1000 ms, this turns true at 1300 ms at the earliest.
bool CdcBridge::finished() const {
    return m_bInputEnded && m_fromHost.empty() && !m_bOutBusy && !m_bAwaitReply &&
           m_toHost.empty() && m_bReady &&
           std::chrono::steady_clock::now() - m_lastActivity >= kQuietAtEnd;
}

// Holds the lock except while it sleeps in poll() and while a transfer is cancelled, so
// completions get their turn there.
void CdcBridge::run() {
    net::setNonBlocking(m_options.readFd);
    if (m_options.writeFd != m_options.readFd) net::setNonBlocking(m_options.writeFd);
    std::unique_lock lock(m_mutex);
    while (!m_bQuit) {
        if (m_options.bTerminal && !m_bTerminalOpen && m_bHadTerminal) terminalClosed(lock);
        pump();
        if (!m_bFinishedSent && finished()) {
            m_bFinishedSent = true;
            // Runs on this thread with m_mutex held, so the callback must not call back into the
            // bridge's locking methods.
            if (m_options.onFinished) m_options.onFinished();
        }
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {m_wake.fd(), POLLIN, 0};
        int timeout = -1;
        int inIndex = -1, outIndex = -1;
        if (m_options.bTerminal && !m_bTerminalOpen) {
            // No terminal has the pseudo-terminal open (the master reports a hang-up without
            // end): look again now and then, and drop what the device says meanwhile.
            m_toHost.clear();
            timeout = kTerminalRecheckMs;
        } else {
            // At the limit the descriptor is left out of the poll, so further input waits in the
            // kernel until the device has taken some.
            if (!m_bInputEnded && m_fromHost.size() < kMaxBuffered) {
                inIndex = static_cast<int>(count);
                fds[count++] = {m_options.readFd, POLLIN, 0};
            }
            if (!m_toHost.empty()) {
                if (m_options.writeFd == m_options.readFd && inIndex >= 0) {
                    fds[inIndex].events |= POLLOUT;
                    outIndex = inIndex;
                } else {
                    outIndex = static_cast<int>(count);
                    fds[count++] = {m_options.writeFd, POLLOUT, 0};
                }
            }
        }
        auto const now = std::chrono::steady_clock::now();
        auto msUntil = [&](std::chrono::steady_clock::time_point t) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(t - now);
            // Rounds up and never gives 0, which would spin, or a negative value, which would
            // sleep without end: 0.4 ms left gives 1, and so does a deadline 5 ms past.
            return static_cast<int>(std::max<int64_t>(1, left.count() + 1));
        };
        if (m_bAwaitReply && m_bReady) timeout = msUntil(m_replyDeadline);
        if (m_bInputEnded && !m_bFinishedSent) {
            int const t = msUntil(m_lastActivity + kQuietAtEnd);
            timeout = timeout < 0 ? t : std::min(timeout, t);
        }
        lock.unlock();
        int const ready = ::poll(fds, count, timeout);
        lock.lock();
        if (ready < 0) continue;
        if (fds[0].revents) m_wake.drain();
        // The flag is looked at afresh, because a completion's write may have found the terminal
        // closed while the lock was released.
        if (m_options.bTerminal && !m_bTerminalOpen) {
            pollfd probe{m_options.readFd, POLLIN, 0};
            if (::poll(&probe, 1, 0) >= 0) {
                // A writer that opened, wrote and closed since the last look (`echo ... >`):
                // its bytes are still there to read, and go to the device now.
                if ((probe.revents & POLLIN) && m_fromHost.size() < kMaxBuffered) readInput();
                if (!(probe.revents & POLLHUP)) {
                    m_bTerminalOpen = true;
                    // Arms terminalClosed() for the next hang-up.
                    m_bHadTerminal = true;
                    m_bDropNoted = false;
                }
            }
            continue;
        }
        if (outIndex >= 0 && (fds[outIndex].revents & POLLOUT)) writeOutput();
        if (inIndex >= 0 && (fds[inIndex].revents & (POLLIN | POLLHUP | POLLERR))) {
            // A hang-up together with POLLIN means bytes are still unread: they are read first,
            // and a later round notes the close.
            if (m_options.bTerminal && (fds[inIndex].revents & POLLHUP) &&
                !(fds[inIndex].revents & POLLIN)) {
                m_bTerminalOpen = false;
            } else {
                readInput();
            }
        }
        // Output that can't be delivered is discarded, as otherwise finished() would wait for it
        // to empty.
        if (outIndex >= 0 && (fds[outIndex].revents & (POLLERR | POLLHUP)) && !m_options.bTerminal)
            m_toHost.clear();
    }
}
