// The loopback device of the bus tests and benchmarks (see UsbEchoDevice.h).
#include "usb/UsbEchoDevice.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "Hal/Hal.h"
#include "Hal/Pcd.h"
#include "usb/UsbDeviceEnd.h"
#include "usb/UsbHostPort.h"

namespace sim {

using namespace usbecho;

namespace {

// Serves the bus tests from interrupt callbacks: onSetup decodes a control request and arms the
// next transfer, and onDataOut and onDataIn move the ep0 stage on as transfers finish. A request
// that returns data runs Data, Status, Idle, with DataThenZero in front when an empty packet must
// follow; one that takes data runs ReceivingData, Status, Idle. The callbacks share the single
// Echo behind g_echo, so it has to exist before they are installed. Hold and reset requests only
// set flags in it, which the loop in runUsbEchoDevice acts on.
struct Echo {
    PCD_HandleTypeDef pcd;
    enum Ep0 : uint8_t { Idle, Data, DataThenZero, ReceivingData, Status } ep0 = Idle;
    uint8_t ctl[256];
    uint8_t stored[256];
    uint16_t storedLength = 0;
    uint8_t rx[64];
    uint8_t tx[64];
    uint8_t source[1024];
    uint8_t report[2] = {0xFF, 0};
    uint16_t pendingRequest = 0;
    bool hold = false;
    bool holding = false;
    bool reset = false;
};
Echo* g_echo = nullptr;

void ep0Status() {
    g_echo->ep0 = Echo::Status;
    HAL_PCD_EP_Transmit(&g_echo->pcd, 0x80, nullptr, 0);
}

// Copies the answer into ctl because the transfer outlives this call, while the kPattern answer
// lies on onSetup's stack. With size 256 and wLength 512, n is 256, a multiple of 64, so an empty
// packet must follow; with wLength 256 the host already has all it asked for and none is sent.
void ep0Send(const uint8_t* data, uint16_t size, uint16_t wLength) {
    uint16_t n = std::min(size, wLength);
    std::memcpy(g_echo->ctl, data, n);
    // A data stage shorter than asked for ends with a short packet.
    g_echo->ep0 = (n > 0 && n < wLength && n % 64 == 0) ? Echo::DataThenZero : Echo::Data;
    HAL_PCD_EP_Transmit(&g_echo->pcd, 0x80, g_echo->ctl, n);
}

void ep0Stall() {
    g_echo->ep0 = Echo::Idle;
    HAL_PCD_EP_SetStall(&g_echo->pcd, 0x80);
    HAL_PCD_EP_SetStall(&g_echo->pcd, 0x00);
}

void onReset(PCD_HandleTypeDef*) { g_echo->ep0 = Echo::Idle; }

void onSetup(PCD_HandleTypeDef* hpcd) {
    Echo& e = *g_echo;
    sim::UsbSetup s = sim::UsbSetup::fromBytes(reinterpret_cast<const uint8_t*>(hpcd->Setup));
    // Request type in the high byte, request code in the low one: 0xC0 and 0x20 give 0xC020, the
    // kPattern case.
    uint16_t request = static_cast<uint16_t>(s.bmRequestType << 8 | s.bRequest);
    switch (request) {
    case 0x8006:
        if (s.wValue != 0x0100) return ep0Stall();
        return ep0Send(kDeviceDescriptor, sizeof kDeviceDescriptor, s.wLength);
    case 0x0005:
        HAL_PCD_SetAddress(hpcd, static_cast<uint8_t>(s.wValue));
        return ep0Status();
    case 0x0009:
        HAL_PCD_EP_Open(hpcd, 0x01, 64, EP_TYPE_BULK);
        HAL_PCD_EP_Open(hpcd, 0x81, 64, EP_TYPE_BULK);
        HAL_PCD_EP_Open(hpcd, 0x82, 64, EP_TYPE_BULK);
        // The first arming of bulk OUT; after this onDataIn re-arms it each time an echo has gone
        // out.
        HAL_PCD_EP_Receive(hpcd, 0x01, e.rx, sizeof e.rx);
        return ep0Status();
    case 0x0201:  // CLEAR_FEATURE(ENDPOINT_HALT)
        HAL_PCD_EP_ClrStall(hpcd, static_cast<uint8_t>(s.wIndex));
        return ep0Status();
    case 0x0203:  // SET_FEATURE(ENDPOINT_HALT)
        HAL_PCD_EP_SetStall(hpcd, static_cast<uint8_t>(s.wIndex));
        return ep0Status();
    case 0xC000 | kPattern: {
        uint8_t pattern[256];
        std::iota(pattern, pattern + 256, uint8_t{0});
        return ep0Send(pattern, std::min<uint16_t>(s.wValue, 256), s.wLength);
    }
    case 0x4000 | kStore:
        // ctl takes the whole data stage, so anything above 256 bytes is refused before the
        // receive is armed.
        if (s.wLength > sizeof e.ctl) return ep0Stall();
        e.ep0 = Echo::ReceivingData;
        e.pendingRequest = s.wLength;
        HAL_PCD_EP_Receive(hpcd, 0x00, e.ctl, s.wLength);
        return;
    case 0xC000 | kReadBack: return ep0Send(e.stored, e.storedLength, s.wLength);
    case 0x4000 | kSource:
        // The transfer is armed before the status stage, so a refusal by the controller can still
        // be reported to the host as a stall.
        if (HAL_PCD_EP_Transmit(hpcd, 0x82, e.source, std::min<uint16_t>(s.wValue, 1024)) !=
            HAL_OK) {
            return ep0Stall();
        }
        return ep0Status();
    case 0x4000 | kSourceZero:
        if (HAL_PCD_EP_Transmit(hpcd, 0x82, nullptr, 0) != HAL_OK) return ep0Stall();
        return ep0Status();
    case 0x4000 | kWithdraw:
        e.report[0] = static_cast<uint8_t>(HAL_PCD_EP_Withdraw(hpcd, 0x82));
        return ep0Status();
    case 0xC000 | kReport: return ep0Send(e.report, sizeof e.report, s.wLength);
    case 0x4000 | kHold:
        e.hold = true;
        return ep0Status();
    case 0x4000 | kReset:
        e.reset = true;
        return ep0Status();
    default: return ep0Stall();
    }
}

void onDataOut(PCD_HandleTypeDef* hpcd, uint8_t epnum) {
    Echo& e = *g_echo;
    if (epnum == 0) {
        // The data stage of kStore has arrived: keep it, then send the empty status packet. In
        // other stages, a completion here is the host's status packet ending an IN request.
        if (e.ep0 == Echo::ReceivingData) {
            e.storedLength = static_cast<uint16_t>(HAL_PCD_EP_GetRxCount(hpcd, 0));
            std::memcpy(e.stored, e.ctl, e.storedLength);
            ep0Status();
        } else {
            e.ep0 = Echo::Idle;
        }
        return;
    }
    if (epnum == 1) {
        // Echo the packet; the endpoint stays unarmed until the echo has left.
        uint32_t n = HAL_PCD_EP_GetRxCount(hpcd, 0x01);
        std::memcpy(e.tx, e.rx, n);
        HAL_PCD_EP_Transmit(hpcd, 0x81, e.tx, n);
    }
}

void onDataIn(PCD_HandleTypeDef* hpcd, uint8_t epnum) {
    Echo& e = *g_echo;
    if (epnum == 0) {
        if (e.ep0 == Echo::DataThenZero) {
            e.ep0 = Echo::Data;
            HAL_PCD_EP_Transmit(hpcd, 0x80, nullptr, 0);
        } else if (e.ep0 == Echo::Data) {
            // The data has left, so an empty receive is armed for the host's status packet;
            // onDataOut then returns to Idle.
            e.ep0 = Echo::Status;
            HAL_PCD_EP_Receive(hpcd, 0x00, nullptr, 0);
        } else {
            e.ep0 = Echo::Idle;
        }
        return;
    }
    if (epnum == 1) HAL_PCD_EP_Receive(hpcd, 0x01, e.rx, sizeof e.rx);
    // An 8-bit count, so it goes from 255 back to 0.
    if (epnum == 2) e.report[1]++;
}

constexpr sim::PcdCallbacks kEchoCallbacks{&onReset, &onSetup, &onDataOut, &onDataIn};

}  // namespace

[[noreturn]] void runUsbEchoDevice() {
    HAL_Init();
    g_echo = new Echo;
    // The 8-bit value wraps, so the 1024 bytes hold 0 to 255 four times over.
    std::iota(g_echo->source, g_echo->source + sizeof g_echo->source, uint8_t{0});
    sim::setPcdCallbacks(&kEchoCallbacks);
    g_echo->pcd.Instance = USB_OTG_FS;
    HAL_PCD_Init(&g_echo->pcd);
    HAL_NVIC_EnableIRQ(OTG_FS_IRQn);
    HAL_PCD_Start(&g_echo->pcd);
    for (;;) {
        if (g_echo->hold) {
            g_echo->hold = false;
            g_echo->holding = true;
            HAL_NVIC_DisableIRQ(OTG_FS_IRQn);
        }
        // The interrupt stays masked over as many rounds of the loop as it takes for PC1 to read
        // high.
        if (g_echo->holding && HAL_GPIO_ReadPin(GPIOC, GPIO_PIN_1) == GPIO_PIN_SET) {
            g_echo->holding = false;
            HAL_NVIC_EnableIRQ(OTG_FS_IRQn);
        }
        if (g_echo->reset) HAL_NVIC_SystemReset();
        HAL_WaitForInterrupt();
    }
}

}  // namespace sim
