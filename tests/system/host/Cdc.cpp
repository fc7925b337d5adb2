// The test host's CDC-ACM function: line requests, bulk data, a reader that keeps IN requests
// pending and keeps every packet as it arrived.
#include <chrono>
#include <memory>

#include "TestHost.h"

namespace testhost {

namespace {
constexpr uint8_t kBulkOut = 0x02;
constexpr uint8_t kBulkIn = 0x82;
// Each IN request asks for one packet's worth, so packet boundaries survive in the reader's list.
constexpr uint32_t kPacket = 64;
}  // namespace

UsbResult Cdc::setLineCoding(uint32_t baud, uint8_t stopBits, uint8_t parity, uint8_t dataBits) {
    // The rate goes out low byte first: 115200 is 0x0001C200 and becomes 00 C2 01 00. With the
    // three single bytes that makes the 7 announced in the setup.
    Bytes coding{static_cast<uint8_t>(baud), static_cast<uint8_t>(baud >> 8),
                 static_cast<uint8_t>(baud >> 16), static_cast<uint8_t>(baud >> 24), stopBits,
                 parity, dataBits};
    return m_host.control(UsbSetup{0x21, 0x20, 0, controlInterface, 7}, std::move(coding));
}

UsbResult Cdc::setControlLineState(uint16_t value) {
    return m_host.control(UsbSetup{0x21, 0x22, value, controlInterface, 0});
}

UsbResult Cdc::write(std::string_view bytes) { return writeBytes(bytesOf(bytes)); }

UsbResult Cdc::writeBytes(Bytes bytes, bool zeroPacket) {
    return m_host.bulkOut(kBulkOut, std::move(bytes), zeroPacket);
}

// Joins the packets from index taken onwards. The caller must hold the reader's mutex, as the
// completions append to the same list.
std::string Cdc::Reader::unread() const {
    std::string out;
    for (size_t i = taken; i < packets.size(); ++i) out += textOf(packets[i]);
    return out;
}

size_t Cdc::Reader::unreadBytes() const {
    size_t n = 0;
    for (size_t i = taken; i < packets.size(); ++i) n += packets[i].size();
    return n;
}

// Each completion stores its packet and submits the next request, so the number pending stays
// constant until bReading turns false. The completion locks the same mutex, so it must not run
// inside submitIn on the calling thread.
void Cdc::submitOne(const std::shared_ptr<Reader>& reader, sim::UsbHostPort& port) {
    // Held while submitting, so that the completion finds its id recorded.
    std::lock_guard<std::mutex> lock(reader->mutex);
    if (!reader->bReading) return;
    // The callback is built before submitIn returns the id, so both share this slot, filled in
    // under the lock.
    auto slot = std::make_shared<sim::UsbHostPort::TransferId>(0);
    *slot = port.submitIn(kBulkIn, kPacket, [reader, &port, slot](UsbResult&& r) {
        {
            std::lock_guard<std::mutex> inner(reader->mutex);
            std::erase(reader->ids, *slot);
            if (!reader->bReading) return;
            // One failed transfer ends reading for the whole reader; startReader can begin again.
            if (r.status != UsbStatus::Ok) {
                reader->bReading = false;
                reader->changed.notify_all();
                return;
            }
            reader->packets.push_back(std::move(r.data));
            reader->changed.notify_all();
        }
        // Outside the inner scope because submitOne takes the mutex itself.
        submitOne(reader, port);
    });
    reader->ids.push_back(*slot);
}

void Cdc::startReader(int pending) {
    {
        std::lock_guard<std::mutex> lock(m_pReader->mutex);
        // A running reader keeps its packets and requests, which lets ask() call this each time.
        if (m_pReader->bReading) return;
        m_pReader->bReading = true;
        m_pReader->packets.clear();
        m_pReader->taken = 0;
        m_pReader->ids.clear();
    }
    for (int i = 0; i < pending; ++i) submitOne(m_pReader, m_host.port());
}

void Cdc::stopReader() {
    std::vector<sim::UsbHostPort::TransferId> ids;
    {
        std::lock_guard<std::mutex> lock(m_pReader->mutex);
        m_pReader->bReading = false;
        // The ids are moved out so that cancel runs without the mutex, which a completion needs.
        ids.swap(m_pReader->ids);
    }
    for (auto id : ids) m_host.port().cancel(id);
}

std::vector<Bytes> Cdc::packets() {
    std::lock_guard<std::mutex> lock(m_pReader->mutex);
    return m_pReader->packets;
}

std::string Cdc::text() {
    std::lock_guard<std::mutex> lock(m_pReader->mutex);
    return m_pReader->unread();
}

std::string Cdc::takeText() {
    std::lock_guard<std::mutex> lock(m_pReader->mutex);
    std::string out = m_pReader->unread();
    // Only the mark moves; packets() still returns everything since the reader started.
    m_pReader->taken = m_pReader->packets.size();
    return out;
}

bool Cdc::waitForText(std::string_view text, std::optional<uint32_t> timeoutMs) {
    Reader& r = *m_pReader;
    std::unique_lock<std::mutex> lock(r.mutex);
    // The predicate searches all unread text, so a match may span packets or have arrived before
    // the call. Nothing is consumed.
    return r.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs.value_or(m_host.timeoutMs)),
                              [&] { return r.unread().find(text) != std::string::npos; });
}

bool Cdc::waitForBytes(size_t count, std::optional<uint32_t> timeoutMs) {
    Reader& r = *m_pReader;
    std::unique_lock<std::mutex> lock(r.mutex);
    return r.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs.value_or(m_host.timeoutMs)),
                              [&] { return r.unreadBytes() >= count; });
}

std::string Cdc::ask(std::string_view line, std::optional<uint32_t> timeoutMs) {
    startReader();
    // Drops unread text, so an earlier reply isn't taken for this one.
    takeText();
    if (write(line).status != UsbStatus::Ok) return "";
    if (!waitForText("\n", timeoutMs)) return "";
    std::string reply = takeText();
    // Strips one line feed: "6\n" gives "6". An empty result can also mean a failed write or a
    // timeout.
    if (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reply;
}

}  // namespace testhost
