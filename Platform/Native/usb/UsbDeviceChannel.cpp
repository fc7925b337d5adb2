// The simulated device controller's channel to the host end of the bus: what it sends (a
// transfer's completion, connect and reset notices) and what it reads (bus resets, toggle
// resets, control, bulk and interrupt transfers, cancels), and the poll hook that reads at the
// firmware's delivery points.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "chip/Chip.h"
#include "usb/UsbDeviceEndParts.h"

namespace sim::devend {

using usbwire::Header;
using usbwire::Kind;

void send(Kind kind, uint64_t id, uint8_t ep, uint8_t status, uint32_t length,
          const std::vector<uint8_t>* payload) {
    Device& d = dev();
    if (d.fd < 0) return;
    Header h;
    h.kind = static_cast<uint8_t>(kind);
    h.ep = ep;
    h.status = status;
    h.length = length;
    h.id = id;
    const uint8_t* data = payload != nullptr ? payload->data() : nullptr;
    size_t size = payload != nullptr ? payload->size() : 0;
    // A host end that went away is noticed when the channel reads end of file.
    (void)usbwire::sendBlocking(d.fd, h, data, size);
}

void complete(uint64_t id, UsbStatus status, uint32_t actual,
              const std::vector<uint8_t>* data) {
    send(Kind::Complete, id, 0, static_cast<uint8_t>(status), actual, data);
}

void dropHostTransfers() {
    Device& d = dev();
    for (uint32_t n = 0; n < kEndpoints; ++n) {
        d.hostIn[n].clear();
        d.hostOut[n].clear();
    }
    d.control.clear();
}

void detachChannel() {
    Device& d = dev();
    if (d.fd >= 0) ::close(d.fd);
    d.fd = -1;
    d.assembler.clear();
    dropHostTransfers();
}

namespace {

void handleMessage(const Header& h, std::vector<uint8_t>& payload) {
    Device& d = dev();
    uint8_t n = h.ep & 0x7F;
    switch (static_cast<Kind>(h.kind)) {
    case Kind::BusReset:
        // The host completed everything of the old session itself, and starts every endpoint
        // afresh.
        dropHostTransfers();
        d.events.clear();
        resetEndpoints();
        for (uint32_t i = 0; i < kEndpoints; ++i) {
            d.inToggle[i] = {};
            d.outToggle[i] = {};
        }
        pushEvent({Event::Reset, 0, h.id});
        break;
    case Kind::ResetToggle:
        for (uint32_t i = 1; i < kEndpoints; ++i) {
            if (h.ep == 0 || h.ep == (0x80 | i)) d.inToggle[i].host = false;
            if (h.ep == 0 || h.ep == i) d.outToggle[i].host = false;
        }
        break;
    case Kind::Control: {
        if (payload.size() < 8) break;
        HostControl c;
        c.id = h.id;
        std::copy(payload.begin(), payload.begin() + 8, c.setup);
        c.fields = UsbSetup::fromBytes(c.setup);
        c.out.assign(payload.begin() + 8, payload.end());
        d.control.push_back(std::move(c));
        break;
    }
    case Kind::Out:
        if (n < kEndpoints) {
            d.hostOut[n].push_back({h.id, std::move(payload), (h.flags & usbwire::kZeroPacket) != 0});
        }
        break;
    case Kind::In:
        if (n < kEndpoints) d.hostIn[n].push_back({h.id, h.length, {}});
        break;
    case Kind::Cancel: {
        // An unlinked transfer just goes; the device keeps what it has armed.
        auto byId = [&](const auto& t) { return t.id == h.id; };
        std::erase_if(d.control, byId);
        for (uint32_t i = 0; i < kEndpoints; ++i) {
            std::erase_if(d.hostIn[i], byId);
            std::erase_if(d.hostOut[i], byId);
        }
        break;
    }
    default: break;
    }
}

void readChannel() {
    Device& d = dev();
    while (d.fd >= 0) {
        ssize_t got = ::recv(d.fd, d.receiveBuffer.data(), d.receiveBuffer.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got <= 0) {
            detachChannel();
            break;
        }
        if (d.assembler.feed(d.receiveBuffer.data(), static_cast<size_t>(got))) {
            handleMessage(d.assembler.header(), d.assembler.payload());
        }
    }
    service();
}

// A bulk IN transfer armed that the host has not come for yet.
bool dataWaitsForHost() {
    Device& d = dev();
    if (d.hpcd == nullptr) return false;
    for (uint8_t n = 1; n < kEndpoints; ++n) {
        const PCD_EPTypeDef& ep = d.hpcd->IN_ep[n];
        if (ep.is_open && ep.type == EP_TYPE_BULK && d.in[n].armed && d.hostIn[n].empty()) {
            return true;
        }
    }
    return false;
}

// With free-running board time, a firmware that waits for the host (a transmit retried every
// millisecond until it gives up) would run through all its patience before the host's thread
// was scheduled once, whenever the machine is busy. So while board time passes (a delay, not
// the busy loop) and a bulk IN transfer waits for the host, the host gets that time as real
// time, at most 1 ms per look, and the wait ends as soon as it sends something.
void waitForHost(Device& d) {
    SharedState& s = state();
    uint64_t const now = s.nowNs.load();
    uint64_t const passed = now > d.lastLookNs ? now - d.lastLookNs : 0;
    d.lastLookNs = now;
    if (s.realTime.load() || passed < kWaitingAfterNs || !dataWaitsForHost()) return;
    uint64_t const ns = std::min(passed, kHostWaitMaxNs);
    timespec const timeout{0, static_cast<long>(ns)};
    pollfd p{d.fd, POLLIN, 0};
    if (::ppoll(&p, 1, &timeout, nullptr) > 0) readChannel();
}

// The poll hook: work that arrived from the host since the last delivery point.
void poll(void*) {
    Device& d = dev();
    if (d.fd < 0) return;
    waitForHost(d);
    if (d.fd < 0) return;
    uint32_t seq = state().usbHostSeq.load();
    if (seq != d.seenSeq) {
        d.seenSeq = seq;
        readChannel();
    }
    if (!d.events.empty()) setIrqBit(state().irqPending, OTG_FS_IRQn, true);
}

}  // namespace

void ensureHook() {
    Device& d = dev();
    if (d.hooked) return;
    d.hooked = true;
    addPollHook(&poll, nullptr);
}

}  // namespace sim::devend

namespace sim {

using namespace devend;

void attachUsbChannel(int fd) {
    Device& d = dev();
    detachChannel();
    d.fd = fd;
    if (fd < 0) return;
    ensureHook();
    d.seenSeq = state().usbHostSeq.load();
    if (d.started) send(Kind::Connect, 0);
    readChannel();
}

}  // namespace sim
