// The simulated OTG FS device controller: the device end of the bus. Transfers the host end
// submitted wait here per endpoint; their packets move whenever the firmware has armed the
// endpoint (at delivery points and at the HAL call that arms it), and what the firmware must
// hear of it waits as events for HAL_PCD_IRQHandler, which runs only while the USB interrupt is
// enabled. Everything runs on the firmware's thread. This file holds the controller's state and
// its HAL operations; the packet rules are UsbDevicePackets.cpp's, the channel to the host end
// UsbDeviceChannel.cpp's.
#include "usb/UsbDeviceEnd.h"

#include <algorithm>

#include "chip/Chip.h"
#include "usb/UsbDeviceEndParts.h"

struct USB_OTG_GlobalTypeDef {
    uint32_t reserved;
};
USB_OTG_GlobalTypeDef HalUsbOtgFs{0};

namespace sim::devend {

Device& dev() {
    static Device* d = new Device;
    return *d;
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

void pushEvent(Event e) {
    dev().events.push_back(e);
    setIrqBit(state().irqPending, OTG_FS_IRQn, true);
}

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

bool usbEnabled() { return irqBitSet(state().irqEnabled, OTG_FS_IRQn); }

HAL_StatusTypeDef moved() {
    service();
    halPoint();
    return HAL_OK;
}

}  // namespace sim::devend

namespace sim {

using namespace devend;

void setPcdCallbacks(const PcdCallbacks* callbacks) { dev().callbacks = callbacks; }

bool usbRunsOwnHandler() { return dev().callbacks != nullptr; }

void usbOwnHandler() { HAL_PCD_IRQHandler(dev().hpcd); }

}  // namespace sim

// ---------------------------------------------------------------- the HAL operations

using namespace sim::devend;

HAL_StatusTypeDef HAL_PCD_Init(PCD_HandleTypeDef* hpcd) {
    if (hpcd == nullptr || hpcd->Instance != USB_OTG_FS) return HAL_ERROR;
    if (hpcd->Init.dev_endpoints > PCD_MAX_ENDPOINTS) return HAL_ERROR;
    auto& d = dev();
    d.hpcd = hpcd;
    // The simulated core reports revision 3.20a, which has no endpoint-0 completion quirk.
    hpcd->core_id = 0x4F54320Au;
    d.started = false;
    d.events.clear();
    dropHostTransfers();
    d.rxFifoWords = 0;
    for (auto& words : d.txFifoWords) words = 0;
    resetEndpoints();
    ensureHook();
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
    return total <= kFifoWords ? HAL_OK : HAL_ERROR;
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
        send(sim::usbwire::Kind::Connect, 0);
    }
    sim::halPoint();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_PCD_Stop(PCD_HandleTypeDef* hpcd) {
    auto& d = dev();
    if (d.hpcd == nullptr || hpcd != d.hpcd) return HAL_ERROR;
    if (d.started) {
        d.started = false;
        send(sim::usbwire::Kind::Disconnect, 0);
        dropHostTransfers();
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
    for (int guard = 0; guard < 10000 && !d.events.empty() && usbEnabled(); ++guard) {
        Event e = d.events.front();
        d.events.pop_front();
        switch (e.kind) {
        case Event::Reset:
            hpcd->Init.speed = PCD_SPEED_FULL;
            if (cb) {
                if (cb->reset) cb->reset(hpcd);
            } else {
                HAL_PCD_ResetCallback(hpcd);
            }
            send(sim::usbwire::Kind::ResetDone, e.resetSeq);
            break;
        case Event::Setup:
            std::copy(e.setup, e.setup + 8, reinterpret_cast<uint8_t*>(hpcd->Setup));
            if (cb) {
                if (cb->setup) cb->setup(hpcd);
            } else {
                HAL_PCD_SetupStageCallback(hpcd);
            }
            break;
        case Event::DataOut:
            if (cb) {
                if (cb->dataOut) cb->dataOut(hpcd, e.ep);
            } else {
                HAL_PCD_DataOutStageCallback(hpcd, e.ep);
            }
            break;
        case Event::DataIn:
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
    PCD_EPTypeDef* ep = endpoint(ep_addr);
    if (ep == nullptr || hpcd != dev().hpcd || ep_mps == 0 || ep_mps > 64) return HAL_ERROR;
    ep->is_open = 1;
    ep->maxpacket = ep_mps;
    ep->type = ep_type;
    ep->is_stall = 0;
    ep->num = ep_addr & 0x7F;
    ep->is_in = (ep_addr & 0x80) ? 1 : 0;
    epState(ep_addr) = {};
    // Activating an endpoint sets DATA0 (SD0PID).
    toggles(ep_addr).device = false;
    return moved();
}

HAL_StatusTypeDef HAL_PCD_EP_Close(PCD_HandleTypeDef* hpcd, uint8_t ep_addr) {
    PCD_EPTypeDef* ep = endpoint(ep_addr);
    if (ep == nullptr || hpcd != dev().hpcd) return HAL_ERROR;
    ep->is_open = 0;
    ep->is_stall = 0;
    epState(ep_addr) = {};
    sim::halPoint();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_PCD_EP_Receive(PCD_HandleTypeDef* hpcd, uint8_t ep_addr, uint8_t* buf,
                                     uint32_t len) {
    PCD_EPTypeDef* ep = endpoint(ep_addr & 0x7F);
    if (ep == nullptr || hpcd != dev().hpcd) return HAL_ERROR;
    ep->xfer_buff = buf;
    ep->xfer_len = buf != nullptr ? len : 0;
    ep->xfer_count = 0;
    epState(ep_addr & 0x7F) = {true, false};
    return moved();
}

HAL_StatusTypeDef HAL_PCD_EP_Transmit(PCD_HandleTypeDef* hpcd, uint8_t ep_addr,
                                      const uint8_t* buf, uint32_t len) {
    uint8_t addr = static_cast<uint8_t>(ep_addr | 0x80);
    PCD_EPTypeDef* ep = endpoint(addr);
    if (ep == nullptr || hpcd != dev().hpcd) return HAL_ERROR;
    if (epState(addr).armed) return HAL_BUSY;
    ep->xfer_buff = const_cast<uint8_t*>(buf);
    ep->xfer_len = buf != nullptr ? len : 0;
    ep->xfer_count = 0;
    epState(addr) = {true, false};
    return moved();
}

uint32_t HAL_PCD_EP_GetRxCount(PCD_HandleTypeDef const* hpcd, uint8_t ep_addr) {
    uint8_t n = ep_addr & 0x7F;
    if (hpcd == nullptr || n >= PCD_MAX_ENDPOINTS) return 0;
    return hpcd->OUT_ep[n].xfer_count;
}

HAL_StatusTypeDef HAL_PCD_EP_SetStall(PCD_HandleTypeDef* hpcd, uint8_t ep_addr) {
    PCD_EPTypeDef* ep = endpoint(ep_addr);
    if (ep == nullptr || hpcd != dev().hpcd) return HAL_ERROR;
    ep->is_stall = 1;
    // An IN transfer in progress is disabled with the stall and its FIFO flushed: it never
    // completes, and never goes out after the halt is cleared. A completion already reported
    // stays. An armed OUT endpoint keeps its receive; it takes nothing while stalled.
    if ((ep_addr & 0x80) && (ep_addr & 0x7F) != 0) epState(ep_addr) = {};
    return moved();
}

HAL_StatusTypeDef HAL_PCD_EP_ClrStall(PCD_HandleTypeDef* hpcd, uint8_t ep_addr) {
    PCD_EPTypeDef* ep = endpoint(ep_addr);
    if (ep == nullptr || hpcd != dev().hpcd) return HAL_ERROR;
    ep->is_stall = 0;
    // Back to DATA0, halted or not.
    if ((ep_addr & 0x7F) != 0) toggles(ep_addr).device = false;
    return moved();
}

HAL_StatusTypeDef HAL_PCD_EP_Flush(PCD_HandleTypeDef* hpcd, uint8_t ep_addr) {
    PCD_EPTypeDef* ep = endpoint(ep_addr);
    if (ep == nullptr || hpcd != dev().hpcd) return HAL_ERROR;
    epState(ep_addr) = {};
    if (!(ep_addr & 0x80)) {
        uint8_t n = ep_addr & 0x7F;
        std::erase_if(dev().events,
                      [n](const Event& e) { return e.kind == Event::DataOut && e.ep == n; });
    }
    sim::halPoint();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_PCD_EP_Withdraw(PCD_HandleTypeDef* hpcd, uint8_t ep_addr) {
    uint8_t addr = static_cast<uint8_t>(ep_addr | 0x80);
    PCD_EPTypeDef* ep = endpoint(addr);
    if (ep == nullptr || hpcd != dev().hpcd) return HAL_ERROR;
    EpState& st = epState(addr);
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
