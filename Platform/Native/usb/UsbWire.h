// The channel between the two ends of the simulated USB bus: one SOCK_SEQPACKET socket pair per
// firmware start. The host end sends whole transfers (URBs) as soon as they are submitted; the
// device end keeps them per endpoint, moves their packets at its delivery points and sends one
// completion per transfer. Packet rules therefore live in one place, the device end.
//
// Every message is a Header followed by its payload. A payload longer than kMaxPiece travels in
// consecutive messages of the same kind, all but the last flagged kMore (a socket message must
// fit the socket buffer).
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sim::usbwire {

enum class Kind : uint8_t {
    // host -> device
    BusReset = 1,  // id = reset sequence number
    Control,       // id; payload: the 8 setup bytes, then the data stage of a control OUT
    Out,           // id, ep; payload: the data; flags kZeroPacket
    In,            // id, ep, length
    Cancel,        // id, ep
    // The host's data toggle of endpoint `ep` (with direction bit; 0 = every endpoint but 0)
    // goes back to DATA0, as a host controller's does when the kernel resets the endpoint.
    ResetToggle,
    // device -> host
    Connect = 0x81,  // pull-up on: the device is plugged in
    Disconnect,      // pull-up off
    ResetDone,       // id = the reset sequence number the device has seen
    Complete,        // id, status, length = bytes moved; payload: IN data
};

inline constexpr uint8_t kMore = 0x01;
inline constexpr uint8_t kZeroPacket = 0x02;

// Status of a Complete: the values of UsbStatus.
struct Header {
    uint8_t kind = 0;
    uint8_t ep = 0;
    uint8_t status = 0;
    uint8_t flags = 0;
    uint32_t length = 0;
    uint64_t id = 0;
};
static_assert(sizeof(Header) == 16);

inline constexpr size_t kMaxPiece = 32 * 1024;
inline constexpr size_t kMaxMessage = sizeof(Header) + kMaxPiece;

// Encodes one message (split into pieces) into `out`, one vector per socket message.
template <typename Container>
void encode(Header header, const uint8_t* payload, size_t size, Container& out) {
    size_t done = 0;
    do {
        size_t piece = size - done > kMaxPiece ? kMaxPiece : size - done;
        Header h = header;
        if (done + piece < size) h.flags |= kMore;
        std::vector<uint8_t> message(sizeof(Header) + piece);
        std::memcpy(message.data(), &h, sizeof(Header));
        if (piece > 0) std::memcpy(message.data() + sizeof(Header), payload + done, piece);
        out.push_back(std::move(message));
        done += piece;
    } while (done < size);
}

// Blocking send of a whole message; false when the other end is gone.
inline bool sendBlocking(int fd, Header header, const uint8_t* payload, size_t size) {
    std::vector<std::vector<uint8_t>> pieces;
    encode(header, payload, size, pieces);
    for (const auto& piece : pieces) {
        for (;;) {
            ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
            if (n >= 0) break;
            if (errno == EINTR) continue;
            return false;
        }
    }
    return true;
}

// Gathers the pieces of messages as they are received.
class Assembler {
public:
    // Feeds one received socket message; true when a whole message is ready in header()/payload().
    bool feed(const uint8_t* data, size_t size) {
        if (size < sizeof(Header)) return false;
        Header h;
        std::memcpy(&h, data, sizeof(Header));
        if (!m_bPartial) {
            m_header = h;
            m_payload.clear();
        }
        m_payload.insert(m_payload.end(), data + sizeof(Header), data + size);
        m_bPartial = (h.flags & kMore) != 0;
        if (m_bPartial) return false;
        m_header.flags = static_cast<uint8_t>(h.flags & ~kMore);
        return true;
    }
    const Header& header() const { return m_header; }
    std::vector<uint8_t>& payload() { return m_payload; }
    void clear() {
        m_bPartial = false;
        m_payload.clear();
    }

private:
    Header m_header;
    std::vector<uint8_t> m_payload;
    bool m_bPartial = false;
};

}  // namespace sim::usbwire
