// The test host's CDC-ACM function: line requests, bulk data, a reader that keeps IN requests
// pending and keeps every packet as it arrived.
#include <chrono>
#include <memory>

#include "TestHost.h"

namespace testhost {

namespace {
constexpr uint8_t kBulkOut = 0x02;
constexpr uint8_t kBulkIn = 0x82;
constexpr uint32_t kPacket = 64;
}  // namespace

UsbResult Cdc::setLineCoding(uint32_t baud, uint8_t stopBits, uint8_t parity, uint8_t dataBits) {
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

void Cdc::submitOne() {
    // Held while submitting, so that the completion finds its id recorded.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bReading) return;
    auto slot = std::make_shared<sim::UsbHostPort::TransferId>(0);
    *slot = m_host.port().submitIn(kBulkIn, kPacket, [this, slot](UsbResult&& r) {
        {
            std::lock_guard<std::mutex> inner(m_mutex);
            std::erase(m_ids, *slot);
            if (!m_bReading) return;
            if (r.status != UsbStatus::Ok) {
                m_bReading = false;
                m_changed.notify_all();
                return;
            }
            m_packets.push_back(std::move(r.data));
            m_changed.notify_all();
        }
        submitOne();
    });
    m_ids.push_back(*slot);
}

void Cdc::startReader(int pending) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bReading) return;
        m_bReading = true;
        m_packets.clear();
        m_taken = 0;
        m_ids.clear();
    }
    for (int i = 0; i < pending; ++i) submitOne();
}

void Cdc::stopReader() {
    std::vector<sim::UsbHostPort::TransferId> ids;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bReading = false;
        ids.swap(m_ids);
    }
    for (auto id : ids) m_host.port().cancel(id);
}

std::vector<Bytes> Cdc::packets() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_packets;
}

std::string Cdc::text() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string out;
    for (size_t i = m_taken; i < m_packets.size(); ++i) out += textOf(m_packets[i]);
    return out;
}

std::string Cdc::takeText() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string out;
    for (size_t i = m_taken; i < m_packets.size(); ++i) out += textOf(m_packets[i]);
    m_taken = m_packets.size();
    return out;
}

bool Cdc::waitForText(std::string_view text, std::optional<uint32_t> timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs.value_or(m_host.timeoutMs)),
                              [&] {
                                  std::string all;
                                  for (size_t i = m_taken; i < m_packets.size(); ++i) {
                                      all += textOf(m_packets[i]);
                                  }
                                  return all.find(text) != std::string::npos;
                              });
}

bool Cdc::waitForBytes(size_t count, std::optional<uint32_t> timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs.value_or(m_host.timeoutMs)),
                              [&] {
                                  size_t n = 0;
                                  for (size_t i = m_taken; i < m_packets.size(); ++i) {
                                      n += m_packets[i].size();
                                  }
                                  return n >= count;
                              });
}

std::string Cdc::ask(std::string_view line, std::optional<uint32_t> timeoutMs) {
    startReader();
    takeText();
    if (write(line).status != UsbStatus::Ok) return "";
    if (!waitForText("\n", timeoutMs)) return "";
    std::string reply = takeText();
    if (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reply;
}

}  // namespace testhost
