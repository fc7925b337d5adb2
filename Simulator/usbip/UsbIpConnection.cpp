/*
 * Serves one USB/IP client on its own thread: it answers device list and import requests, then
 * carries the kernel's URBs to the USB host port and their results back. run() loops over poll(),
 * handleInput() cuts the received bytes into messages, and replies queue in m_outQueue until
 * flush() sends them. Transfers complete through onComplete(), which finds its URB in m_urbs by
 * sequence number. m_mutex guards this shared state; run() holds it except while polling or making
 * slow device calls. URBs that outlive a device restart stay parked in m_urbs until reenumerate()
 * or a clear-halt resubmits them.
 */
#include "usbip/UsbIpConnection.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "io/Log.h"
#include "usbip/UsbIpDeviceRecord.h"

namespace {

constexpr uint8_t kSetAddress = 5;
constexpr uint8_t kSetConfiguration = 9;
constexpr uint8_t kClearFeature = 1;
constexpr uint8_t kSetInterface = 11;
// A connection that has not finished its operation request in this time is let go.
constexpr int kOpTimeoutMs = 30000;
// Wait between attempts to enumerate a restarted device, unless a wake-up or socket activity ends
// the poll sooner.
constexpr int kRetryMs = 200;

// Statuses other than Ok and Stall, a disconnect among them, reach the client as a protocol error.
int32_t statusOf(sim::UsbStatus status) {
    switch (status) {
    case sim::UsbStatus::Ok: return usbip::kStatusOk;
    case sim::UsbStatus::Stall: return usbip::kStatusStall;
    default: return usbip::kStatusProtocol;
    }
}

}  // namespace

UsbIpConnection::UsbIpConnection(UsbHostStack& stack, std::string busId,
                                 std::function<void()> ended, int fd)
    : m_stack(stack),
      m_busId(std::move(busId)),
      m_onEnded(std::move(ended)),
      m_fd(fd),
      m_peer(net::peerName(fd)) {}

UsbIpConnection::~UsbIpConnection() {
    stop();
    net::closeFd(m_fd);
}

// The thread's lambda holds a shared_ptr, so the object outlives run() even if its owner drops it.
// The connection must therefore already be owned by a shared_ptr when this is called.
void UsbIpConnection::start() {
    m_thread = std::thread([self = shared_from_this()] { self->run(); });
    pthread_setname_np(m_thread.native_handle(), "usbip link");
}

// The flag is set before the wake-up, so the thread finds it when poll() returns. The mutex must
// be free again before the join, since run() needs it to finish. A call from the connection's own
// thread skips the join, which would wait for itself.
void UsbIpConnection::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_bQuit = true;
    }
    m_wake.notify();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void UsbIpConnection::deviceEvent() { m_wake.notify(); }

// Does nothing without an import, because then there is none to end. Otherwise run() leaves its
// loop and closeImport() gives the device back.
void UsbIpConnection::boardDark() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_bImported) return;
        simlog::line("USB/IP " + m_peer + ": the board started nothing after its reset; import ended");
        m_bQuit = true;
    }
    m_wake.notify();
}

void UsbIpConnection::malformed(const std::string& what) {
    simlog::line("USB/IP " + m_peer + ": malformed request (" + what + "); connection closed");
}

// Being connected is not enough: a restarted device has a new connection id and counts as unusable
// until it has been enumerated and m_readyConnection has caught up.
bool UsbIpConnection::deviceUsable() const {
    sim::UsbHostPort& port = m_stack.port();
    return port.connected() && port.connectionId() == m_readyConnection;
}

// Expects m_mutex to be held. The wake-up matters when a completion queues the reply from another
// thread, as run() may be in a poll() that does not watch for POLLOUT.
void UsbIpConnection::answer(uint32_t seqnum, int32_t status, std::vector<uint8_t> data,
                             uint32_t actual) {
    m_outQueue.push_back(usbip::encodeRetSubmit(seqnum, status, data, actual));
    m_wake.notify();
}

// Expects m_mutex to be held and `urb` to be the entry stored in m_urbs, since the id and
// generation written here are needed later for cancelling and matching.
void UsbIpConnection::submit(Urb& urb) {
    if (!deviceUsable()) {
        urb.bInFlight = false;  // parked until the device is back
        return;
    }
    sim::UsbHostPort& port = m_stack.port();
    // A resubmitted URB keeps its sequence number but gets a new generation. If URB 7 was sent as
    // generation 3 and again as 5, a late result carrying 3 is dropped.
    uint64_t const generation = ++m_nGeneration;
    uint32_t const seqnum = urb.seqnum;
    // A weak pointer, so a pending transfer does not keep a finished connection alive; its result
    // is then discarded.
    std::weak_ptr<UsbIpConnection> weak = shared_from_this();
    auto done = [weak, seqnum, generation](sim::UsbResult&& r) {
        if (auto self = weak.lock()) self->onComplete(seqnum, generation, std::move(r));
    };
    urb.generation = generation;
    urb.bInFlight = true;
    if (urb.bControl) {
        urb.id = port.submitControl(urb.setup, urb.out, std::move(done));
    } else if (urb.bIn) {
        urb.id = port.submitIn(urb.ep, urb.length, std::move(done));
    } else {
        urb.id = port.submitOut(urb.ep, urb.out, urb.bZero, std::move(done));
    }
}

void UsbIpConnection::onComplete(uint32_t seqnum, uint64_t generation, sim::UsbResult&& r) {
    std::lock_guard lock(m_mutex);
    auto it = m_urbs.find(seqnum);
    // Unlinked, or a transfer of an earlier submission: the kernel no longer has it.
    if (it == m_urbs.end() || !it->second.bInFlight || it->second.generation != generation) return;
    Urb& urb = it->second;
    urb.bInFlight = false;
    bool const bStreamIn = urb.bIn && !urb.bControl;
    // A bulk or interrupt IN cut off by a disconnect gets no reply and stays in m_urbs. Control
    // and OUT transfers are answered with an error instead, so they are not repeated on the
    // restarted device.
    if (r.status == sim::UsbStatus::Disconnected && bStreamIn) {
        m_wake.notify();  // parked: resubmitted to the restarted device
        return;
    }
    if (urb.bInterrupt && r.status != sim::UsbStatus::Ok) {
        // An interrupt-IN URB never ends in an error (the USBTMC driver would stop listening):
        // it waits for a clear-halt or the next enumeration.
        return;
    }
    int32_t status = statusOf(r.status);
    if (urb.bAnswerOk && r.status != sim::UsbStatus::Disconnected) status = usbip::kStatusOk;
    // Remembers the configuration the kernel chose, so that reenumerate() can select the same one
    // after a restart.
    if (urb.bControl && r.status == sim::UsbStatus::Ok && urb.setup.bmRequestType == 0x00 &&
        urb.setup.bRequest == kSetConfiguration)
        m_configuration = static_cast<uint8_t>(urb.setup.wValue);
    bool const bClearHalt = urb.bControl && urb.setup.bmRequestType == 0x02 &&
                            urb.setup.bRequest == kClearFeature && urb.setup.wValue == 0;
    // Copied out before the erase below, which destroys the URB that `urb` refers to. The mask
    // keeps the direction bit and the endpoint number, so 0x0082 gives 0x82.
    int const clearedEp = urb.setup.wIndex & 0x8F;
    std::vector<uint8_t> data;
    uint32_t actual = r.actual;
    if (urb.bIn) {
        data = std::move(r.data);
        // The client never gets more than it asked for: 80 bytes for a 64-byte URB are cut to 64,
        // and the actual length is taken after the cut.
        if (data.size() > urb.length) data.resize(urb.length);
        actual = static_cast<uint32_t>(data.size());
    } else {
        actual = std::min(actual, urb.length);
    }
    m_urbs.erase(it);
    answer(seqnum, status, std::move(data), actual);
    // Comes after the answer, so the reply to the clear-halt is queued ahead of any result from
    // the transfers it restarts.
    if (bClearHalt) resubmitParked(clearedEp);
}

// A negative `ep` selects every parked URB, as after a restart; otherwise only those of that
// endpoint address, direction bit included.
void UsbIpConnection::resubmitParked(int ep) {
    for (auto& [seqnum, urb] : m_urbs) {
        if (urb.bInFlight) continue;
        if (ep >= 0 && urb.ep != ep) continue;
        submit(urb);
    }
}

// Called with m_mutex held and returns with it held, but gives it up during enumeration so that
// completions and stop() can proceed. The connection id is read beforehand: if the device restarts
// again meanwhile, the stored id no longer matches and run() comes back here.
void UsbIpConnection::reenumerate() {
    sim::UsbHostPort& port = m_stack.port();
    uint64_t const connection = port.connectionId();
    uint8_t const configuration = m_configuration;
    m_mutex.unlock();
    simusb::DeviceIdentity identity;
    std::string error;
    bool const ok = simusb::enumerate(port, UsbHostStack::kAddress, configuration, identity, error);
    m_mutex.lock();
    if (!ok) {
        // Logs once per run of failures, at the fifth, while the attempts go on.
        if (++m_nEnumFailures == 5)
            simlog::line("USB/IP: the restarted device does not enumerate (" + error + ")");
        return;
    }
    m_nEnumFailures = 0;
    m_stack.publishIdentity(identity);
    if (m_pIdentity && (identity.idVendor() != m_pIdentity->idVendor() ||
                        identity.idProduct() != m_pIdentity->idProduct())) {
        // Another device (the chip's bootloader, or the firmware after it): the kernel's
        // drivers cannot carry on with it, so the import ends as an unplug would, and the
        // new device is offered under the same bus id.
        char text[64];
        std::snprintf(text, sizeof text, "%04x:%04x came back as %04x:%04x",
                      m_pIdentity->idVendor(), m_pIdentity->idProduct(), identity.idVendor(),
                      identity.idProduct());
        simlog::line("USB/IP " + m_peer + ": device reset; " + text + "; import ended");
        m_bQuit = true;
        return;
    }
    // Must precede resubmitParked(), because submit() would otherwise find the device unusable and
    // park everything again.
    m_readyConnection = connection;
    m_pIdentity = std::make_shared<const simusb::DeviceIdentity>(identity);
    simlog::line("USB/IP: device reset; the restarted device is configured again for the import");
    resubmitParked(-1);
}

// False makes run() close the connection once the refusal has been sent. The claim comes first, so
// that a second client is turned away before it can disturb the enumerated device, and a failure
// after it releases only a claim made here.
bool UsbIpConnection::handleImport(const std::string& busId) {
    std::vector<uint8_t> reply;
    if (busId != m_busId) {
        simlog::line("USB/IP " + m_peer + ": import of unknown bus id \"" + busId + "\" refused");
        usbip::putOpCommon(reply, usbip::kOpRepImport, 1);
        m_outQueue.push_back(std::move(reply));
        return false;
    }
    usbip::DeviceInfo info;
    m_mutex.unlock();
    bool bClaimed = m_stack.claim();
    bool ok = bClaimed && usbip::deviceRecord(m_stack, m_busId, info, 3000);
    simusb::DeviceIdentity identity;
    std::string error = bClaimed ? "" : "already imported";
    uint64_t connection = m_stack.port().connectionId();
    // Addressed, not configured: vhci handles SET_ADDRESS itself, the kernel configures.
    if (ok) {
        ok = simusb::enumerate(m_stack.port(), UsbHostStack::kAddress, 0, identity,
                               error);
    }
    m_mutex.lock();
    if (!ok) {
        if (bClaimed) m_stack.release();
        simlog::line("USB/IP " + m_peer + ": import refused (" +
                     (error.empty() ? std::string("no device") : error) + ")");
        usbip::putOpCommon(reply, usbip::kOpRepImport, 1);
        m_outQueue.push_back(std::move(reply));
        return false;
    }
    m_bImported = true;
    m_readyConnection = connection;
    m_pIdentity = std::make_shared<const simusb::DeviceIdentity>(identity);
    // Every later command must carry this id: bus 1, device 1 gives 0x00010001.
    m_devid = (info.busNum << 16) | info.devNum;
    usbip::putOpCommon(reply, usbip::kOpRepImport, 0);
    usbip::putDevice(reply, info, false);
    m_outQueue.push_back(std::move(reply));
    simlog::line("USB/IP " + m_peer + ": device " + busId + " imported");
    return true;
}

// Returns true without consuming anything when the request is still incomplete; handleInput()
// recognises that by the unchanged size of m_in. A device list leaves the connection open, so an
// import may follow on it.
bool UsbIpConnection::handleOp() {
    if (m_in.size() < usbip::kOpCommonSize) return true;
    usbip::OpCommon const op = usbip::parseOpCommon(m_in.data());
    if (op.version != usbip::kVersion) {
        malformed("version " + std::to_string(op.version));
        return false;
    }
    if (op.code == usbip::kOpReqDevlist) {
        m_in.erase(m_in.begin(), m_in.begin() + usbip::kOpCommonSize);
        usbip::DeviceInfo info;
        m_mutex.unlock();
        bool const bHave = usbip::deviceRecord(m_stack, m_busId, info, 3000);
        m_mutex.lock();
        std::vector<uint8_t> reply;
        usbip::putOpCommon(reply, usbip::kOpRepDevlist, 0);
        uint32_t const n = bHave ? 1 : 0;
        // The number of devices as four big-endian bytes, 00 00 00 01 or all zero.
        for (int shift = 24; shift >= 0; shift -= 8) reply.push_back(static_cast<uint8_t>(n >> shift));
        if (bHave) usbip::putDevice(reply, info, true);
        m_outQueue.push_back(std::move(reply));
        return true;
    }
    if (op.code == usbip::kOpReqImport) {
        if (m_in.size() < usbip::kOpCommonSize + usbip::kBusIdSize) return true;
        std::string const busId = usbip::parseBusId(m_in.data() + usbip::kOpCommonSize);
        m_in.erase(m_in.begin(), m_in.begin() + usbip::kOpCommonSize + usbip::kBusIdSize);
        return handleImport(busId);
    }
    malformed("operation 0x" + [&] {
        char text[8];
        std::snprintf(text, sizeof text, "%04x", op.code);
        return std::string(text);
    }());
    return false;
}

bool UsbIpConnection::handleCommand(const usbip::Command& c, const uint8_t* payload) {
    if (c.devid != m_devid) {
        malformed("devid " + std::to_string(c.devid));
        return false;
    }
    if (c.command == usbip::kCmdUnlink) {
        int32_t status = usbip::kStatusOk;  // already answered
        auto it = m_urbs.find(c.unlinkSeqnum);
        if (it != m_urbs.end()) {
            // Erasing the entry makes onComplete() ignore a result that still arrives, so the
            // client gets RET_UNLINK alone for this URB.
            if (it->second.bInFlight) m_stack.port().cancel(it->second.id);
            m_urbs.erase(it);
            status = usbip::kStatusUnlinked;
        }
        m_outQueue.push_back(usbip::encodeRetUnlink(c.seqnum, status));
        return true;
    }
    if (m_urbs.count(c.seqnum) != 0) {
        malformed("seqnum " + std::to_string(c.seqnum) + " already pending");
        return false;
    }
    Urb urb;
    urb.seqnum = c.seqnum;
    urb.bIn = c.isIn();
    urb.length = c.transferBufferLength;
    urb.bZero = (c.transferFlags & usbip::kFlagZeroPacket) != 0;
    if (c.ep == 0) {
        urb.bControl = true;
        urb.setup = sim::UsbSetup::fromBytes(c.setup);
        sim::UsbSetup& s = urb.setup;
        if (s.isIn()) {
            // The device is asked for no more than the client's buffer holds: wLength 255 with an
            // 18-byte buffer becomes 18.
            s.wLength = static_cast<uint16_t>(std::min<uint32_t>(s.wLength, urb.length));
        } else {
            urb.out.assign(payload, payload + c.transferBufferLength);
            // Makes the data stage exactly wLength bytes, padding with zeros or cutting as needed.
            urb.out.resize(s.wLength, 0);
        }
        if (s.bmRequestType == 0x00 && s.bRequest == kSetAddress) {
            answer(c.seqnum, usbip::kStatusOk, {}, 0);  // the device is addressed already
            return true;
        }
        // Clear-halt and SET_INTERFACE are answered as successful even if the device stalls them;
        // only a disconnect still shows as an error.
        urb.bAnswerOk = (s.bmRequestType == 0x02 && s.bRequest == kClearFeature && s.wValue == 0) ||
                        (s.bmRequestType == 0x01 && s.bRequest == kSetInterface);
    } else {
        // The wire carries number and direction apart, the descriptors combine them: endpoint 2 IN
        // becomes 0x82.
        urb.ep = static_cast<uint8_t>(c.ep | (urb.bIn ? 0x80 : 0x00));
        const simusb::EndpointInfo* e = m_pIdentity ? m_pIdentity->endpoint(urb.ep) : nullptr;
        if (e == nullptr) {
            answer(c.seqnum, usbip::kStatusStall, {}, 0);  // no such endpoint
            return true;
        }
        urb.bInterrupt = (e->attributes & 3) == 3;
        if (!urb.bIn) urb.out.assign(payload, payload + c.transferBufferLength);
    }
    // Stored before submitting, so that the completion can find it by sequence number.
    Urb& stored = m_urbs[c.seqnum] = std::move(urb);
    submit(stored);
    return true;
}

// Handles every complete message in m_in, since one read may bring several or only a part. After
// an import the same loop goes on with the 48-byte header format, in case URBs arrived right
// behind the request.
bool UsbIpConnection::handleInput() {
    for (;;) {
        if (!m_bImported) {
            size_t const before = m_in.size();
            if (!handleOp()) return false;
            if (m_bImported) continue;
            if (m_in.size() == before) return true;  // waits for more bytes
            continue;
        }
        if (m_in.size() < usbip::kHeaderSize) return true;
        std::string error;
        std::optional<usbip::Command> c = usbip::parseCommand(m_in.data(), error);
        if (!c) {
            malformed(error);
            return false;
        }
        size_t const total = usbip::kHeaderSize + c->outLength();
        if (m_in.size() < total) return true;
        if (!handleCommand(*c, m_in.data() + usbip::kHeaderSize)) return false;
        m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(total));
    }
}

// A partial send keeps its place in m_outOffset: if 100 of 320 bytes go out, the next call starts
// at byte 100. When the socket is full, run() waits for POLLOUT.
void UsbIpConnection::flush() {
    while (!m_outQueue.empty()) {
        const std::vector<uint8_t>& front = m_outQueue.front();
        ssize_t const n = ::send(m_fd, front.data() + m_outOffset, front.size() - m_outOffset,
                                 MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            m_bQuit = true;
            return;
        }
        m_outOffset += static_cast<size_t>(n);
        if (m_outOffset == front.size()) {
            m_outQueue.pop_front();
            m_outOffset = 0;
        }
    }
}

// Clears m_urbs before cancelling, so that results arriving meanwhile find no entry and queue no
// replies. The device is released only after its transfers are cancelled, so the next claimant
// does not meet them.
void UsbIpConnection::closeImport() {
    std::vector<sim::UsbHostPort::TransferId> ids;
    for (auto& [seqnum, urb] : m_urbs)
        if (urb.bInFlight) ids.push_back(urb.id);
    m_urbs.clear();
    bool const bImported = m_bImported;
    m_bImported = false;
    m_mutex.unlock();
    for (auto id : ids) m_stack.port().cancel(id);
    if (bImported) {
        m_stack.release();
        simlog::line("USB/IP " + m_peer + ": import ended");
    }
    m_mutex.lock();
}

void UsbIpConnection::run() {
    std::unique_lock lock(m_mutex);
    auto const opDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOpTimeoutMs);
    bool bClosing = false;  // answered what it could, then close
    while (!m_bQuit) {
        if (m_bImported && !deviceUsable() && m_stack.port().connected()) {
            reenumerate();
        }
        flush();
        if (m_bQuit || (bClosing && m_outQueue.empty())) break;
        // POLLOUT is requested only while replies wait, as a writable socket would otherwise end
        // every poll() at once. A closing connection no longer asks for input.
        pollfd fds[2] = {{m_wake.fd(), POLLIN, 0},
                         {m_fd, static_cast<short>((bClosing ? 0 : POLLIN) |
                                                   (m_outQueue.empty() ? 0 : POLLOUT)),
                          0}};
        int timeout = -1;
        if (!m_bImported) {
            // The deadline counts from the start of the connection and device list requests do not
            // extend it: 12 s in, 18 s remain. After an import it no longer applies.
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                opDeadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
        } else if (!deviceUsable() && m_stack.port().connected()) {
            timeout = kRetryMs;  // enumeration of the restarted device failed: try again
        }
        lock.unlock();
        int const ready = ::poll(fds, 2, timeout);
        lock.lock();
        // With an import, a timeout is just the retry tick, and the loop goes round to
        // reenumerate().
        if (ready == 0 && !m_bImported) {
            simlog::line("USB/IP " + m_peer + ": no request within " +
                         std::to_string(kOpTimeoutMs / 1000) + " s; connection closed");
            break;
        }
        if (ready < 0) continue;
        if (fds[0].revents) m_wake.drain();
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            uint8_t buffer[16384];
            ssize_t const n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n > 0) {
                m_in.insert(m_in.end(), buffer, buffer + n);
                if (!handleInput()) bClosing = true;
            }
        }
    }
    closeImport();
    lock.unlock();
    ::shutdown(m_fd, SHUT_RDWR);
    // Set before the callback, which runs without m_mutex held. The descriptor is only shut down
    // here; the destructor closes it.
    m_bEnded = true;
    if (m_onEnded) m_onEnded();
}
