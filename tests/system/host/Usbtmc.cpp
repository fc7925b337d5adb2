// The test host's USBTMC function: bulk messages with their headers, class requests and the
// interrupt endpoint, as the Linux driver and the VISA libraries use them.
#include <chrono>
#include <thread>

#include "TestHost.h"

namespace testhost {

namespace {
// Sends USBTMC messages as bulk-OUT transfers with a 12-byte header and reads each answer by
// putting a request on bulk OUT first and then taking one bulk-IN transfer. Writes and read
// requests draw their tags from one counter, m_lastTag. Clear and abort run as class requests on
// the control endpoint, polled until the device is done and followed by draining or a halt clear
// where the imitated host does so. Interrupt data takes its own path: one transfer in flight,
// whose completion queues the data and submits the next, with the state in a Reader under its
// mutex.
constexpr uint8_t kBulkOut = 0x01;
constexpr uint8_t kBulkIn = 0x81;
constexpr uint8_t kInterruptIn = 0x84;

// The caller makes sure that four bytes exist at `at`. The top byte is widened before its shift,
// as 0x80 or more shifted by 24 would not fit a signed int. Bytes 00 10 00 00 give 4096.
uint32_t le32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
                                 (static_cast<uint32_t>(b[at + 3]) << 24));
}
}  // namespace

// The third byte is the tag's complement, by which a device can check the header: tag 1 goes with
// 0xFE. The size follows with its low byte first.
Bytes Usbtmc::header(uint8_t msgId, uint8_t tag, uint32_t transferSize, uint8_t attributes,
                     uint8_t termChar) {
    return Bytes{msgId,
                 tag,
                 static_cast<uint8_t>(~tag),
                 0,
                 static_cast<uint8_t>(transferSize),
                 static_cast<uint8_t>(transferSize >> 8),
                 static_cast<uint8_t>(transferSize >> 16),
                 static_cast<uint8_t>(transferSize >> 24),
                 attributes,
                 termChar,
                 0,
                 0};
}

uint8_t Usbtmc::nextTag() {
    // 255 is followed by 1, as USBTMC does not allow tag 0.
    m_lastTag = static_cast<uint8_t>(m_lastTag == 255 ? 1 : m_lastTag + 1);
    return m_lastTag;
}

Bytes Usbtmc::devDepMsgOut(uint8_t tag, std::string_view payload, bool eom) {
    // The size field counts the payload alone, neither header nor padding. A payload of 5 makes 17
    // bytes, padded to 20, and the field still says 5.
    Bytes transfer = header(usbtmc::kDevDepMsgOut, tag, static_cast<uint32_t>(payload.size()),
                            eom ? 0x01 : 0x00);
    transfer.insert(transfer.end(), payload.begin(), payload.end());
    while (transfer.size() % 4 != 0) transfer.push_back(0);
    return transfer;
}

UsbResult Usbtmc::write(std::string_view message, WriteOptions options) {
    // A chunk of 0 means the whole message in one transfer. With chunk 4, 10 bytes go out as 4, 4
    // and 2, and only the last may carry the end-of-message bit.
    size_t chunk = options.chunk == 0 ? std::max<size_t>(message.size(), 1) : options.chunk;
    size_t at = 0;
    bool first = true;
    UsbResult result;
    // The body runs before the test, so an empty message still sends one bare header.
    do {
        size_t n = std::min(chunk, message.size() - at);
        bool last = at + n >= message.size();
        // A tag given by the caller serves the first transfer only. It is stored in m_lastTag, so
        // that later chunks and requests count on from it.
        uint8_t tag = first && options.tag ? *options.tag : nextTag();
        if (first && options.tag) m_lastTag = tag;
        first = false;
        result = m_host.bulkOut(kBulkOut,
                                devDepMsgOut(tag, message.substr(at, n), last && options.eom));
        // The first failure ends the message: the remaining chunks, and with them the
        // end-of-message bit, are not sent.
        if (result.status != UsbStatus::Ok) return result;
        at += n;
    } while (at < message.size());
    return result;
}

// Adds no header, padding or tag and leaves m_lastTag alone, so the caller supplies the complete
// transfer.
UsbResult Usbtmc::writeRaw(Bytes bytes, bool zeroPacket) {
    return m_host.bulkOut(kBulkOut, std::move(bytes), zeroPacket);
}

UsbResult Usbtmc::requestIn(uint32_t transferSize, std::optional<uint8_t> termChar,
                            std::optional<uint8_t> tag) {
    uint8_t t = tag ? *tag : nextTag();
    if (tag) m_lastTag = t;
    // Attribute bit 0x02 says whether the termination character counts, which keeps a requested
    // character 0 apart from none.
    return m_host.bulkOut(kBulkOut, header(usbtmc::kRequestDevDepMsgIn, t, transferSize,
                                           termChar ? 0x02 : 0x00, termChar.value_or(0)));
}

// Only reads: the matching requestIn has to come first. Raw data and status are kept even when no
// header can be parsed.
UsbtmcReply Usbtmc::readIn(uint32_t length, std::optional<uint32_t> timeoutMs) {
    UsbResult r = m_host.bulkIn(kBulkIn, length, timeoutMs);
    UsbtmcReply reply;
    reply.status = r.status;
    reply.raw = r.data;
    if (r.data.size() >= 12) {
        reply.valid = true;
        reply.msgId = r.data[0];
        reply.bTag = r.data[1];
        reply.bTagInverse = r.data[2];
        reply.transferSize = le32(r.data, 4);
        reply.attributes = r.data[8];
        // Limited by what arrived as well as by the header. A claimed size of 100 in a transfer of
        // 52 bytes yields 40, and a size of 5 in 20 bytes drops the 3 alignment bytes.
        size_t n = std::min<size_t>(reply.transferSize, r.data.size() - 12);
        reply.payload.assign(r.data.begin() + 12, r.data.begin() + 12 + static_cast<long>(n));
    }
    return reply;
}

// Repeats request and reply until one carries the end-of-message bit. Failure or the request limit
// returns the text so far, so callers tell these apart through m_replies. The read length is
// rounded up to whole 64-byte packets: 5000 becomes 5056.
std::string Usbtmc::read(uint32_t transferSize, int maxRequests) {
    m_replies.clear();
    std::string out;
    // A reply transfer holds the header, the payload and up to 3 alignment bytes.
    uint32_t length = std::max<uint32_t>(4096, (transferSize + 12 + 3 + 63) / 64 * 64);
    for (int i = 0; i < maxRequests; ++i) {
        if (requestIn(transferSize).status != UsbStatus::Ok) return out;
        UsbtmcReply reply = readIn(length);
        m_replies.push_back(reply);
        if (reply.status != UsbStatus::Ok || !reply.valid) return out;
        out += textOf(reply.payload);
        if (reply.eom()) return out;
    }
    return out;
}

std::string Usbtmc::query(std::string_view text, uint32_t transferSize) {
    // Cleared here too, so that a failed write does not leave the replies of an earlier query
    // behind.
    m_replies.clear();
    if (write(text).status != UsbStatus::Ok) return "";
    return read(transferSize);
}

// ---------------------------------------------------------------- class requests

UsbResult Usbtmc::classIn(uint8_t request, uint16_t value, uint16_t length, bool toEndpoint,
                          uint16_t index) {
    // 0xFFFF stands for "no index given" and selects the interface. Endpoint requests pass the
    // endpoint address instead.
    uint16_t wIndex = index != 0xFFFF ? index : interfaceNumber;
    return m_host.control(UsbSetup{static_cast<uint8_t>(toEndpoint ? 0xA2 : 0xA1), request, value,
                                   wIndex, length});
}

UsbResult Usbtmc::getCapabilities() { return classIn(usbtmc::kGetCapabilities, 0, 0x18); }
UsbResult Usbtmc::initiateClear() { return classIn(usbtmc::kInitiateClear, 0, 1); }
UsbResult Usbtmc::checkClearStatus() { return classIn(usbtmc::kCheckClearStatus, 0, 2); }
// The tag of the transfer to abort travels in wValue, the endpoint in wIndex.
UsbResult Usbtmc::initiateAbortBulkOut(uint8_t tag) {
    return classIn(usbtmc::kInitiateAbortBulkOut, tag, 2, true, kBulkOut);
}
UsbResult Usbtmc::checkAbortBulkOutStatus() {
    return classIn(usbtmc::kCheckAbortBulkOutStatus, 0, 8, true, kBulkOut);
}
UsbResult Usbtmc::initiateAbortBulkIn(uint8_t tag) {
    return classIn(usbtmc::kInitiateAbortBulkIn, tag, 2, true, kBulkIn);
}
UsbResult Usbtmc::checkAbortBulkInStatus() {
    return classIn(usbtmc::kCheckAbortBulkInStatus, 0, 8, true, kBulkIn);
}
UsbResult Usbtmc::indicatorPulse() { return classIn(usbtmc::kIndicatorPulse, 0, 1); }
UsbResult Usbtmc::readStatusByte(uint8_t tag) { return classIn(usbtmc::kReadStatusByte, tag, 3); }
UsbResult Usbtmc::renControl(bool on) { return classIn(usbtmc::kRenControl, on ? 1 : 0, 1); }
UsbResult Usbtmc::goToLocal() { return classIn(usbtmc::kGoToLocal, 0, 1); }
UsbResult Usbtmc::localLockout() { return classIn(usbtmc::kLocalLockout, 0, 1); }

bool Usbtmc::linuxClear() {
    UsbResult start = initiateClear();
    if (start.status != UsbStatus::Ok || start.data.empty() || start.data[0] != usbtmc::kSuccess) {
        return false;
    }
    bool done = false;
    // Ends after 100 polls. A device that stays pending without data is given about 5 seconds.
    for (int i = 0; i < 100 && !done; ++i) {
        UsbResult check = checkClearStatus();
        if (check.status != UsbStatus::Ok || check.data.size() < 2) return false;
        if (check.data[0] == usbtmc::kSuccess) {
            done = true;
        } else if (check.data[0] != usbtmc::kPending) {
            return false;
        } else if (check.data[1] & 0x01) {
            // The device holds bulk-IN data back: read it away until a short transfer.
            for (int j = 0; j < 100; ++j) {
                // A full 4096 bytes means more may follow. A short or failed read only ends the
                // draining, and the next poll decides about the clear.
                UsbResult drained = m_host.bulkIn(kBulkIn, 4096, 5000);
                if (drained.status != UsbStatus::Ok || drained.data.size() < 4096) break;
            }
        } else {
            // The driver's poll interval while the device is busy.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // The halt is cleared only once the device reports success; a clear that ran out of polls
    // leaves the endpoint alone.
    return done && m_host.clearHalt(kBulkOut).status == UsbStatus::Ok;
}

namespace {
bool succeeded(const UsbResult& r) {
    return r.status == UsbStatus::Ok && !r.data.empty() && r.data[0] == usbtmc::kSuccess;
}
}  // namespace

// Shared by clear and bulk-OUT abort, which differ only in the status request and the pace. Only a
// pending status keeps the loop going, for at most 100 polls.
bool Usbtmc::pollThenClearHalt(UsbResult (Usbtmc::*check)(), uint32_t intervalMs) {
    for (int i = 0; i < 100; ++i) {
        UsbResult status = (this->*check)();
        if (succeeded(status)) return m_host.clearHalt(kBulkOut).status == UsbStatus::Ok;
        if (status.status != UsbStatus::Ok || status.data.empty() ||
            status.data[0] != usbtmc::kPending) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));  // the host's pace
    }
    return false;
}

bool Usbtmc::pythonClear() {
    return succeeded(initiateClear()) && pollThenClearHalt(&Usbtmc::checkClearStatus, 100);
}

namespace {
// Reads bulk IN away until a short transfer or a quiet endpoint, as the Linux driver drains.
void drain(TestHost& host) {
    for (int i = 0; i < 100; ++i) {
        UsbResult r = host.bulkIn(kBulkIn, 4096, 300);
        // A non-empty multiple of 64 may have more behind it: 128 bytes lead to another read, 100
        // bytes end the draining.
        if (r.status != UsbStatus::Ok || r.data.size() % 64 != 0 || r.data.empty()) return;
    }
}
}  // namespace

bool Usbtmc::linuxAbortBulkIn(uint8_t tag) {
    UsbResult start = initiateAbortBulkIn(tag);
    if (start.status != UsbStatus::Ok || start.data.size() < 2) return false;
    // A failed status counts as done here, without draining or polling.
    if (start.data[0] == usbtmc::kFailed) return true;
    if (start.data[0] != usbtmc::kSuccess) return false;
    drain(m_host);
    for (int i = 0; i < 100; ++i) {
        UsbResult check = checkAbortBulkInStatus();
        if (check.status != UsbStatus::Ok || check.data.size() < 2) return false;
        if (check.data[0] == usbtmc::kSuccess) return true;
        // Pending is worth another round only while bit 0 reports data still waiting in the
        // device.
        if (check.data[0] != usbtmc::kPending || !(check.data[1] & 0x01)) return false;
        drain(m_host);
    }
    return false;
}

bool Usbtmc::linuxAbortBulkOut(uint8_t tag) {
    return succeeded(initiateAbortBulkOut(tag)) &&
           pollThenClearHalt(&Usbtmc::checkAbortBulkOutStatus, 50);
}

// ---------------------------------------------------------------- interrupt IN

void Usbtmc::submitInterrupt(const std::shared_ptr<Reader>& reader, sim::UsbHostPort& port,
                             uint32_t length) {
    // Held while submitting, so that the completion finds the id recorded.
    std::lock_guard<std::mutex> lock(reader->mutex);
    // Checked under the lock, so a stop that falls between a completion and the next submission
    // prevents that submission.
    if (!reader->bReading) return;
    // The completion shares ownership of the reader, but holds the port by reference, so the port
    // must outlive the transfer. It takes the same mutex and so cannot run inside submitIn on this
    // thread.
    reader->id = port.submitIn(kInterruptIn, length, [reader, &port, length](UsbResult&& r) {
        {
            std::lock_guard<std::mutex> inner(reader->mutex);
            // The transfer is over, so a later stop must not cancel its id.
            reader->id = 0;
            if (!reader->bReading) return;
            if (r.status != UsbStatus::Ok) {
                // As the Linux driver: an error ends the reading.
                reader->bReading = false;
                reader->changed.notify_all();
                return;
            }
            reader->notifications.push_back(std::move(r.data));
            reader->changed.notify_all();
        }
        // Outside the inner block, because submitInterrupt locks the same non-recursive mutex.
        submitInterrupt(reader, port, length);
    });
}

void Usbtmc::startInterruptReader() {
    {
        std::lock_guard<std::mutex> lock(m_pReader->mutex);
        // A second start changes nothing, which keeps a single transfer in flight.
        if (m_pReader->bReading) return;
        m_pReader->bReading = true;
        m_pReader->notifications.clear();
    }
    const EndpointInfo* ep = m_host.device().findEndpoint(kInterruptIn);
    uint32_t length = ep != nullptr && ep->maxPacket != 0 ? ep->maxPacket : 8;
    submitInterrupt(m_pReader, m_host.port(), length);
}

void Usbtmc::stopInterruptReader() {
    sim::UsbHostPort::TransferId id;
    {
        std::lock_guard<std::mutex> lock(m_pReader->mutex);
        m_pReader->bReading = false;
        id = m_pReader->id;
        m_pReader->id = 0;
    }
    // Called with the mutex released, since a completion needs it. An id of 0 means nothing is in
    // flight.
    if (id != 0) m_host.port().cancel(id);
}

std::optional<Bytes> Usbtmc::nextNotification(std::optional<uint32_t> timeoutMs) {
    Reader& r = *m_pReader;
    std::unique_lock<std::mutex> lock(r.mutex);
    // Returns at once if something is queued already, even after the reader was stopped. The
    // predicate guards against spurious wake-ups.
    if (!r.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs.value_or(m_host.timeoutMs)),
                            [&] { return !r.notifications.empty(); })) {
        return std::nullopt;
    }
    Bytes b = std::move(r.notifications.front());
    r.notifications.pop_front();
    return b;
}

size_t Usbtmc::queuedNotifications() {
    std::lock_guard<std::mutex> lock(m_pReader->mutex);
    return m_pReader->notifications.size();
}

}  // namespace testhost
