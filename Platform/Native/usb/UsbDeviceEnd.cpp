// The simulated OTG FS device controller: the device end of the bus. Transfers the host end
// submitted wait here per endpoint; their packets move whenever the firmware has armed the
// endpoint (at delivery points and at the HAL call that arms it), and what the firmware must
// hear of it waits as events for HAL_PCD_IRQHandler, which runs only while the USB interrupt is
// enabled. Everything runs on the firmware's thread.
#include "usb/UsbDeviceEnd.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "chip/Chip.h"
#include "usb/UsbHostPort.h"
#include "usb/UsbWire.h"

struct USB_OTG_GlobalTypeDef {
    uint32_t reserved;
};
USB_OTG_GlobalTypeDef HalUsbOtgFs{0};

namespace sim {

namespace {

using usbwire::Header;
using usbwire::Kind;

// FIFO RAM of the F446's OTG FS controller: 1.25 KiB.
constexpr uint32_t kFifoWords = 320;
constexpr uint32_t kEndpoints = PCD_MAX_ENDPOINTS;
// Free-running board time: the most real time the host gets per look while the firmware waits
// for it (see waitForHost), and the board time that must have passed for a look to count as
// waiting (the busy loop's looks are microseconds of board time apart).
constexpr uint64_t kHostWaitMaxNs = 1'000'000;
constexpr uint64_t kWaitingAfterNs = 500'000;

struct HostIn {
    uint64_t id;
    uint32_t length;
    std::vector<uint8_t> data;
};

struct HostOut {
    uint64_t id;
    std::vector<uint8_t> data;
    bool zeroPacket;
    size_t sent = 0;
    bool zeroSent = false;
};

struct HostControl {
    enum Stage : uint8_t { Setup, DataIn, DataOut, StatusIn, StatusOut };
    uint64_t id;
    uint8_t setup[8];
    UsbSetup fields;
    std::vector<uint8_t> out;  // data stage of a control OUT
    std::vector<uint8_t> in;   // data stage of a control IN, as received
    size_t sent = 0;
    Stage stage = Setup;
};

struct Event {
    enum Kind : uint8_t { Reset, Setup, DataOut, DataIn } kind;
    uint8_t ep = 0;
    uint64_t resetSeq = 0;
    uint8_t setup[8] = {};
};

struct EpState {
    bool armed = false;
    bool started = false;  // IN: a packet of the armed transfer has left
};

// Data toggles of the endpoints but 0 (endpoint 0 starts each transfer afresh with SETUP):
// the device's, changed where the firmware opens or clears an endpoint, and the host's, reset
// by the host end. Each acknowledged packet flips both; a packet whose toggle is not the one
// the receiver expects is acknowledged and discarded as a retransmission (USB 2.0 8.6.4).
struct Toggles {
    bool device = false;  // true = DATA1
    bool host = false;
};

struct Device {
    PCD_HandleTypeDef* hpcd = nullptr;
    const PcdCallbacks* callbacks = nullptr;
    int fd = -1;
    bool started = false;  // pull-up on
    bool hooked = false;
    uint32_t seenSeq = 0;
    EpState in[kEndpoints];
    EpState out[kEndpoints];
    Toggles inToggle[kEndpoints];
    Toggles outToggle[kEndpoints];
    std::deque<HostIn> hostIn[kEndpoints];
    std::deque<HostOut> hostOut[kEndpoints];
    std::deque<HostControl> control;
    std::deque<Event> events;
    usbwire::Assembler assembler;
    std::vector<uint8_t> receiveBuffer = std::vector<uint8_t>(usbwire::kMaxMessage);
    uint16_t rxFifoWords = 0;
    uint16_t txFifoWords[kEndpoints] = {};
    uint64_t lastLookNs = 0;  // board time at the last poll hook
};

Device& dev() {
    static Device* d = new Device;
    return *d;
}

// ---------------------------------------------------------------- the channel

void send(Kind kind, uint64_t id, uint8_t ep = 0, uint8_t status = 0, uint32_t length = 0,
          const std::vector<uint8_t>* payload = nullptr) {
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
              const std::vector<uint8_t>* data = nullptr) {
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

PCD_EPTypeDef* endpoint(uint8_t epAddr) {
    Device& d = dev();
    uint8_t n = epAddr & 0x7F;
    if (d.hpcd == nullptr || n >= kEndpoints) return nullptr;
    return (epAddr & 0x80) ? &d.hpcd->IN_ep[n] : &d.hpcd->OUT_ep[n];
}

EpState& epState(uint8_t epAddr) {
    Device& d = dev();
    uint8_t n = epAddr & 0x7F;
    return (epAddr & 0x80) ? d.in[n] : d.out[n];
}

Toggles& toggles(uint8_t epAddr) {
    Device& d = dev();
    uint8_t n = epAddr & 0x7F;
    return (epAddr & 0x80) ? d.inToggle[n] : d.outToggle[n];
}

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

void pushEvent(Event e) {
    dev().events.push_back(e);
    setIrqBit(state().irqPending, OTG_FS_IRQn, true);
}

// ---------------------------------------------------------------- packets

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

// ---------------------------------------------------------------- bus events from the host

void resetEndpoints() {
    Device& d = dev();
    if (d.hpcd == nullptr) return;
    for (uint32_t n = 0; n < kEndpoints; ++n) {
        for (PCD_EPTypeDef* ep : {&d.hpcd->IN_ep[n], &d.hpcd->OUT_ep[n]}) {
            uint8_t isIn = ep == &d.hpcd->IN_ep[n];
            *ep = PCD_EPTypeDef{};
            ep->num = static_cast<uint8_t>(n);
            ep->is_in = isIn;
            if (n == 0) {
                ep->is_open = 1;
                ep->type = EP_TYPE_CTRL;
                ep->maxpacket = static_cast<uint16_t>(d.hpcd->Init.ep0_mps);
            }
        }
        d.in[n] = {};
        d.out[n] = {};
    }
    d.hpcd->address = 0;
}

void detachChannel() {
    Device& d = dev();
    if (d.fd >= 0) ::close(d.fd);
    d.fd = -1;
    d.assembler.clear();
    dropHostTransfers();
}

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

void ensureHook() {
    Device& d = dev();
    if (d.hooked) return;
    d.hooked = true;
    addPollHook(&poll, nullptr);
}

bool usbEnabled() { return irqBitSet(state().irqEnabled, OTG_FS_IRQn); }

// After an operation that may let packets move: move them, then a delivery point.
HAL_StatusTypeDef moved() {
    service();
    halPoint();
    return HAL_OK;
}

}  // namespace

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

void setPcdCallbacks(const PcdCallbacks* callbacks) { dev().callbacks = callbacks; }

bool usbRunsOwnHandler() { return dev().callbacks != nullptr; }

void usbOwnHandler() { HAL_PCD_IRQHandler(dev().hpcd); }

}  // namespace sim

// ---------------------------------------------------------------- the HAL operations

using sim::dev;

HAL_StatusTypeDef HAL_PCD_Init(PCD_HandleTypeDef* hpcd) {
    if (hpcd == nullptr || hpcd->Instance != USB_OTG_FS) return HAL_ERROR;
    if (hpcd->Init.dev_endpoints > PCD_MAX_ENDPOINTS) return HAL_ERROR;
    auto& d = dev();
    d.hpcd = hpcd;
    // The simulated core reports revision 3.20a, which has no endpoint-0 completion quirk.
    hpcd->core_id = 0x4F54320Au;
    d.started = false;
    d.events.clear();
    sim::dropHostTransfers();
    d.rxFifoWords = 0;
    for (auto& words : d.txFifoWords) words = 0;
    sim::resetEndpoints();
    sim::ensureHook();
    sim::halPoint();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_PCD_DeInit(PCD_HandleTypeDef* hpcd) {
    HAL_PCD_Stop(hpcd);
    dev().hpcd = nullptr;
    return HAL_OK;
}

namespace {

HAL_StatusTypeDef checkFifoRoom() {
    auto& d = dev();
    uint32_t total = d.rxFifoWords;
    for (uint16_t words : d.txFifoWords) total += words;
    return total <= sim::kFifoWords ? HAL_OK : HAL_ERROR;
}

}  // namespace

HAL_StatusTypeDef HAL_PCDEx_SetRxFiFo(PCD_HandleTypeDef*, uint16_t words) {
    dev().rxFifoWords = words;
    return checkFifoRoom();
}

HAL_StatusTypeDef HAL_PCDEx_SetTxFiFo(PCD_HandleTypeDef*, uint8_t fifo, uint16_t words) {
    if (fifo >= PCD_MAX_ENDPOINTS) return HAL_ERROR;
    dev().txFifoWords[fifo] = words;
    return checkFifoRoom();
}

HAL_StatusTypeDef HAL_PCD_Start(PCD_HandleTypeDef* hpcd) {
    auto& d = dev();
    if (d.hpcd == nullptr || hpcd != d.hpcd) return HAL_ERROR;
    if (!d.started) {
        d.started = true;
        sim::send(sim::usbwire::Kind::Connect, 0);
    }
    sim::halPoint();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_PCD_Stop(PCD_HandleTypeDef* hpcd) {
    auto& d = dev();
    if (d.hpcd == nullptr || hpcd != d.hpcd) return HAL_ERROR;
    if (d.started) {
        d.started = false;
        sim::send(sim::usbwire::Kind::Disconnect, 0);
        sim::dropHostTransfers();
    }
    sim::halPoint();
    return HAL_OK;
}

void HAL_PCD_IRQHandler(PCD_HandleTypeDef*) {
    auto& d = dev();
    PCD_HandleTypeDef* hpcd = d.hpcd;
    if (hpcd == nullptr) {
        d.events.clear();
        return;
    }
    const sim::PcdCallbacks* cb = d.callbacks;
    // Events raised by the callbacks themselves are reported in the same pass, as the chip
    // would enter the handler again at once; a callback that disables the interrupt ends it.
    for (int guard = 0; guard < 10000 && !d.events.empty() && sim::usbEnabled(); ++guard) {
        sim::Event e = d.events.front();
        d.events.pop_front();
        switch (e.kind) {
        case sim::Event::Reset:
            hpcd->Init.speed = PCD_SPEED_FULL;
            if (cb) {
                if (cb->reset) cb->reset(hpcd);
            } else {
                HAL_PCD_ResetCallback(hpcd);
            }
            sim::send(sim::usbwire::Kind::ResetDone, e.resetSeq);
            break;
        case sim::Event::Setup:
            std::copy(e.setup, e.setup + 8, reinterpret_cast<uint8_t*>(hpcd->Setup));
            if (cb) {
                if (cb->setup) cb->setup(hpcd);
            } else {
                HAL_PCD_SetupStageCallback(hpcd);
            }
            break;
        case sim::Event::DataOut:
            if (cb) {
                if (cb->dataOut) cb->dataOut(hpcd, e.ep);
            } else {
                HAL_PCD_DataOutStageCallback(hpcd, e.ep);
            }
            break;
        case sim::Event::DataIn:
            if (cb) {
                if (cb->dataIn) cb->dataIn(hpcd, e.ep);
            } else {
                HAL_PCD_DataInStageCallback(hpcd, e.ep);
            }
            break;
        }
    }
    if (!d.events.empty()) sim::setIrqBit(sim::state().irqPending, OTG_FS_IRQn, true);
}

HAL_StatusTypeDef HAL_PCD_SetAddress(PCD_HandleTypeDef* hpcd, uint8_t address) {
    if (hpcd == nullptr || hpcd != dev().hpcd) return HAL_ERROR;
    hpcd->address = address;
    sim::halPoint();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_PCD_EP_Open(PCD_HandleTypeDef* hpcd, uint8_t ep_addr, uint16_t ep_mps,
                                  uint8_t ep_type) {
    PCD_EPTypeDef* ep = sim::endpoint(ep_addr);
    if (ep == nullptr || hpcd != dev().hpcd || ep_mps == 0 || ep_mps > 64) return HAL_ERROR;
    ep->is_open = 1;
    ep->maxpacket = ep_mps;
    ep->type = ep_type;
    ep->is_stall = 0;
    ep->num = ep_addr & 0x7F;
    ep->is_in = (ep_addr & 0x80) ? 1 : 0;
    sim::epState(ep_addr) = {};
    // Activating an endpoint sets DATA0 (SD0PID).
    sim::toggles(ep_addr).device = false;
    return sim::moved();
}

HAL_StatusTypeDef HAL_PCD_EP_Close(PCD_HandleTypeDef* hpcd, uint8_t ep_addr) {
    PCD_EPTypeDef* ep = sim::endpoint(ep_addr);
    if (ep == nullptr || hpcd != dev().hpcd) return HAL_ERROR;
    ep->is_open = 0;
    ep->is_stall = 0;
    sim::epState(ep_addr) = {};
    sim::halPoint();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_PCD_EP_Receive(PCD_HandleTypeDef* hpcd, uint8_t ep_addr, uint8_t* buf,
                                     uint32_t len) {
    PCD_EPTypeDef* ep = sim::endpoint(ep_addr & 0x7F);
    if (ep == nullptr || hpcd != dev().hpcd) return HAL_ERROR;
    ep->xfer_buff = buf;
    ep->xfer_len = buf != nullptr ? len : 0;
    ep->xfer_count = 0;
    sim::epState(ep_addr & 0x7F) = {true, false};
    return sim::moved();
}

HAL_StatusTypeDef HAL_PCD_EP_Transmit(PCD_HandleTypeDef* hpcd, uint8_t ep_addr,
                                      const uint8_t* buf, uint32_t len) {
    uint8_t addr = static_cast<uint8_t>(ep_addr | 0x80);
    PCD_EPTypeDef* ep = sim::endpoint(addr);
    if (ep == nullptr || hpcd != dev().hpcd) return HAL_ERROR;
    if (sim::epState(addr).armed) return HAL_BUSY;
    ep->xfer_buff = const_cast<uint8_t*>(buf);
    ep->xfer_len = buf != nullptr ? len : 0;
    ep->xfer_count = 0;
    sim::epState(addr) = {true, false};
    return sim::moved();
}

uint32_t HAL_PCD_EP_GetRxCount(PCD_HandleTypeDef const* hpcd, uint8_t ep_addr) {
    uint8_t n = ep_addr & 0x7F;
    if (hpcd == nullptr || n >= PCD_MAX_ENDPOINTS) return 0;
    return hpcd->OUT_ep[n].xfer_count;
}

HAL_StatusTypeDef HAL_PCD_EP_SetStall(PCD_HandleTypeDef* hpcd, uint8_t ep_addr) {
    PCD_EPTypeDef* ep = sim::endpoint(ep_addr);
    if (ep == nullptr || hpcd != dev().hpcd) return HAL_ERROR;
    ep->is_stall = 1;
    // An IN transfer in progress is disabled with the stall and its FIFO flushed: it never
    // completes, and never goes out after the halt is cleared. A completion already reported
    // stays. An armed OUT endpoint keeps its receive; it takes nothing while stalled.
    if ((ep_addr & 0x80) && (ep_addr & 0x7F) != 0) sim::epState(ep_addr) = {};
    return sim::moved();
}

HAL_StatusTypeDef HAL_PCD_EP_ClrStall(PCD_HandleTypeDef* hpcd, uint8_t ep_addr) {
    PCD_EPTypeDef* ep = sim::endpoint(ep_addr);
    if (ep == nullptr || hpcd != dev().hpcd) return HAL_ERROR;
    ep->is_stall = 0;
    // Back to DATA0, halted or not.
    if ((ep_addr & 0x7F) != 0) sim::toggles(ep_addr).device = false;
    return sim::moved();
}

HAL_StatusTypeDef HAL_PCD_EP_Flush(PCD_HandleTypeDef* hpcd, uint8_t ep_addr) {
    PCD_EPTypeDef* ep = sim::endpoint(ep_addr);
    if (ep == nullptr || hpcd != dev().hpcd) return HAL_ERROR;
    sim::epState(ep_addr) = {};
    if (!(ep_addr & 0x80)) {
        uint8_t n = ep_addr & 0x7F;
        std::erase_if(dev().events,
                      [n](const sim::Event& e) { return e.kind == sim::Event::DataOut && e.ep == n; });
    }
    sim::halPoint();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_PCD_EP_Withdraw(PCD_HandleTypeDef* hpcd, uint8_t ep_addr) {
    uint8_t addr = static_cast<uint8_t>(ep_addr | 0x80);
    PCD_EPTypeDef* ep = sim::endpoint(addr);
    if (ep == nullptr || hpcd != dev().hpcd) return HAL_ERROR;
    sim::EpState& st = sim::epState(addr);
    if (!st.armed || st.started) return HAL_ERROR;
    st = {};
    sim::halPoint();
    return HAL_OK;
}

// Defaults for builds without the firmware's USB device (its USB configuration defines them).
__attribute__((weak)) void HAL_PCD_SetupStageCallback(PCD_HandleTypeDef*) {}
__attribute__((weak)) void HAL_PCD_DataOutStageCallback(PCD_HandleTypeDef*, uint8_t) {}
__attribute__((weak)) void HAL_PCD_DataInStageCallback(PCD_HandleTypeDef*, uint8_t) {}
__attribute__((weak)) void HAL_PCD_ResetCallback(PCD_HandleTypeDef*) {}
