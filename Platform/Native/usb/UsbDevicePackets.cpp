// The simulated device controller's packet rules: the transfers the host end submitted move
// packet by packet into and out of the endpoints the firmware armed, with the data toggles of
// a real bus, and what the firmware must hear of it becomes an event for the interrupt.
#include <algorithm>
#include <vector>

#include "usb/UsbDeviceEndParts.h"

namespace sim::devend {

namespace {

// One packet of endpoint n (n > 0) is acknowledged: true when the receiver keeps it, false
// when its toggle repeats the last one (the receiver drops it). The sender's toggle flips on
// the acknowledgement, the receiver's only on a packet it kept.
bool exchangeToggle(Toggles& t, bool deviceSends) {
    bool const kept = t.device == t.host;
    if (deviceSends) {
        t.device = !t.device;
        if (kept) t.host = !t.host;
    } else {
        t.host = !t.host;
        if (kept) t.device = !t.device;
    }
    return kept;
}

// One packet of IN endpoint n's armed transfer leaves; the host keeps at most `room` bytes of
// it. True when it was short (the end of a host transfer).
bool takeInPacket(uint8_t n, std::vector<uint8_t>& into, size_t room) {
    Device& d = dev();
    PCD_EPTypeDef& ep = d.hpcd->IN_ep[n];
    uint32_t mps = ep.maxpacket != 0 ? ep.maxpacket : 64;
    uint32_t size = std::min(mps, ep.xfer_len - ep.xfer_count);
    bool const hostKeeps = n == 0 || exchangeToggle(d.inToggle[n], true);
    size_t kept = hostKeeps ? std::min<size_t>(size, room) : 0;
    if (kept > 0 && ep.xfer_buff != nullptr) {
        into.insert(into.end(), ep.xfer_buff + ep.xfer_count, ep.xfer_buff + ep.xfer_count + kept);
    }
    ep.xfer_count += size;
    d.in[n].started = true;
    if (ep.xfer_count >= ep.xfer_len) {
        d.in[n].armed = false;
        pushEvent({Event::DataIn, n});
    }
    // A packet the host dropped ends nothing for it.
    return hostKeeps && size < mps;
}

// One packet of `size` bytes lands in OUT endpoint n's armed transfer. A packet larger than the
// room left is cut to the room (the chip would overrun the buffer).
void giveOutPacket(uint8_t n, const uint8_t* data, size_t size) {
    Device& d = dev();
    PCD_EPTypeDef& ep = d.hpcd->OUT_ep[n];
    uint32_t mps = ep.maxpacket != 0 ? ep.maxpacket : 64;
    // A dropped packet leaves the armed transfer as it was.
    if (n != 0 && !exchangeToggle(d.outToggle[n], false)) return;
    size_t copied = std::min<size_t>(size, ep.xfer_len - ep.xfer_count);
    if (copied > 0 && ep.xfer_buff != nullptr) {
        std::copy(data, data + copied, ep.xfer_buff + ep.xfer_count);
    }
    ep.xfer_count += static_cast<uint32_t>(copied);
    if (size < mps || ep.xfer_count >= ep.xfer_len) {
        d.out[n].armed = false;
        pushEvent({Event::DataOut, n});
    }
}

bool serviceIn(uint8_t n) {
    Device& d = dev();
    PCD_EPTypeDef& ep = d.hpcd->IN_ep[n];
    bool progress = false;
    while (!d.hostIn[n].empty() && ep.is_open) {
        HostIn& r = d.hostIn[n].front();
        if (ep.is_stall) {
            complete(r.id, UsbStatus::Stall, static_cast<uint32_t>(r.data.size()), &r.data);
            d.hostIn[n].pop_front();
            progress = true;
            continue;
        }
        if (!d.in[n].armed) break;
        bool shortPacket = takeInPacket(n, r.data, r.length - r.data.size());
        progress = true;
        if (shortPacket || r.data.size() >= r.length) {
            complete(r.id, UsbStatus::Ok, static_cast<uint32_t>(r.data.size()), &r.data);
            d.hostIn[n].pop_front();
        }
    }
    return progress;
}

bool serviceOut(uint8_t n) {
    Device& d = dev();
    PCD_EPTypeDef& ep = d.hpcd->OUT_ep[n];
    bool progress = false;
    while (!d.hostOut[n].empty() && ep.is_open) {
        HostOut& r = d.hostOut[n].front();
        uint32_t mps = ep.maxpacket != 0 ? ep.maxpacket : 64;
        if (ep.is_stall) {
            complete(r.id, UsbStatus::Stall, static_cast<uint32_t>(r.sent));
            d.hostOut[n].pop_front();
            progress = true;
            continue;
        }
        bool wantsZero = r.data.empty() || (r.zeroPacket && r.data.size() % mps == 0);
        if (r.sent >= r.data.size() && (!wantsZero || r.zeroSent)) {
            complete(r.id, UsbStatus::Ok, static_cast<uint32_t>(r.sent));
            d.hostOut[n].pop_front();
            progress = true;
            continue;
        }
        if (!d.out[n].armed) break;
        size_t size = std::min<size_t>(mps, r.data.size() - r.sent);
        giveOutPacket(n, r.data.data() + r.sent, size);
        r.sent += size;
        if (size == 0) r.zeroSent = true;
        progress = true;
    }
    return progress;
}

bool serviceControl() {
    Device& d = dev();
    PCD_EPTypeDef& in0 = d.hpcd->IN_ep[0];
    PCD_EPTypeDef& out0 = d.hpcd->OUT_ep[0];
    bool progress = false;
    while (!d.control.empty()) {
        HostControl& c = d.control.front();
        UsbStatus stalled = UsbStatus::Ok;
        switch (c.stage) {
        case HostControl::Setup: {
            // SETUP is always taken: it ends whatever endpoint 0 was doing and clears its stall.
            d.in[0] = {};
            d.out[0] = {};
            in0.is_stall = 0;
            out0.is_stall = 0;
            Event e{Event::Setup, 0};
            std::copy(c.setup, c.setup + 8, e.setup);
            pushEvent(e);
            if (c.fields.wLength == 0) {
                c.stage = HostControl::StatusIn;
            } else {
                c.stage = c.fields.isIn() ? HostControl::DataIn : HostControl::DataOut;
            }
            progress = true;
            continue;
        }
        case HostControl::DataIn:
            if (in0.is_stall) {
                stalled = UsbStatus::Stall;
                break;
            }
            if (!d.in[0].armed) return progress;
            if (takeInPacket(0, c.in, c.fields.wLength - c.in.size()) ||
                c.in.size() >= c.fields.wLength) {
                c.stage = HostControl::StatusOut;
            }
            progress = true;
            continue;
        case HostControl::DataOut: {
            if (out0.is_stall) {
                stalled = UsbStatus::Stall;
                break;
            }
            if (!d.out[0].armed) return progress;
            uint32_t mps = out0.maxpacket != 0 ? out0.maxpacket : 64;
            size_t size = std::min<size_t>(mps, c.out.size() - c.sent);
            giveOutPacket(0, c.out.data() + c.sent, size);
            c.sent += size;
            if (c.sent >= c.out.size()) c.stage = HostControl::StatusIn;
            progress = true;
            continue;
        }
        case HostControl::StatusIn: {
            if (in0.is_stall) {
                stalled = UsbStatus::Stall;
                break;
            }
            if (!d.in[0].armed) return progress;
            std::vector<uint8_t> ignored;
            takeInPacket(0, ignored, 0);
            complete(c.id, UsbStatus::Ok, static_cast<uint32_t>(c.sent));
            d.control.pop_front();
            progress = true;
            continue;
        }
        case HostControl::StatusOut:
            if (out0.is_stall) {
                stalled = UsbStatus::Stall;
                break;
            }
            if (!d.out[0].armed) return progress;
            giveOutPacket(0, nullptr, 0);
            complete(c.id, UsbStatus::Ok, static_cast<uint32_t>(c.in.size()), &c.in);
            d.control.pop_front();
            progress = true;
            continue;
        }
        // A stall in any stage ends the transfer; what the data stage brought is kept.
        complete(c.id, stalled, static_cast<uint32_t>(c.fields.isIn() ? c.in.size() : c.sent),
                 &c.in);
        d.control.pop_front();
        progress = true;
    }
    return progress;
}

}  // namespace

void service() {
    Device& d = dev();
    if (d.hpcd == nullptr || d.fd < 0) return;
    for (int guard = 0; guard < 100000; ++guard) {
        bool progress = serviceControl();
        for (uint8_t n = 1; n < kEndpoints; ++n) {
            progress |= serviceIn(n);
            progress |= serviceOut(n);
        }
        if (!progress) return;
    }
}

}  // namespace sim::devend
