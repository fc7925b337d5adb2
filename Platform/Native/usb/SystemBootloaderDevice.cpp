// The system bootloader's USB device (see SystemBootloaderDevice.h).
#include "usb/SystemBootloaderDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Hal/Hal.h"
#include "Hal/Pcd.h"
#include "chip/Chip.h"
#include "chip/DfuseBootloader.h"
#include "usb/UsbDeviceEnd.h"
#include "usb/UsbHostPort.h"

namespace sim {

using namespace bootloader;

namespace bootloader {

// Runs the bootloader as a USB device whose work happens in the USB callbacks, while
// runSystemBootloader sets them up and then waits for interrupts. onSetup brings the protection
// state up to date and handleSetup answers the request or stalls it. The ep0 state tells onDataOut
// and onDataIn which stage of the control transfer has just ended. Requests on the flash go to the
// DfuseBootloader in the Rom object, which the callbacks share through g_rom. A reset is noted in
// a callback and carried out by the main loop.
std::string serialString(uint32_t w0, uint32_t w1, uint32_t w2) {
    char text[16];
    // The sum wraps at 32 bits. Words 0x11111111, 0xABCD1234 and 0x22222222 give "33333333ABCD",
    // 12 digits that fit the buffer with their terminator.
    std::snprintf(text, sizeof text, "%08X%04X", static_cast<unsigned>(w0 + w2),
                  static_cast<unsigned>(w1 >> 16));
    return text;
}

}  // namespace bootloader

namespace {

constexpr uint8_t kDeviceDescriptor[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x83, 0x04,
                                           0x11, 0xDF, 0x00, 0x22, 1, 2, 3, 1};

std::vector<uint8_t> configurationDescriptor() {
    std::vector<uint8_t> d = {9, 2, 0, 0, 1, 1, 0, 0xC0, 0x32};
    for (uint8_t alt = 0; alt < 4; ++alt) {
        // The last byte is the string index, 4 to 7, which sendDescriptor maps back to
        // kAlternateNames.
        d.insert(d.end(), {9, 4, 0, alt, 0, 0xFE, 0x01, 0x02, static_cast<uint8_t>(4 + alt)});
    }
    // DFU functional: download, upload, will detach; detach 255 ms; 2,048 bytes; DfuSe.
    d.insert(d.end(), {9, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x08, 0x1A, 0x01});
    // The total length is known only now: 9 + 4 * 9 + 9 = 54. Just the low byte is filled in, so
    // the whole must stay below 256 bytes.
    d[2] = static_cast<uint8_t>(d.size());
    return d;
}

// Widens each character to two bytes with a zero high byte, so the text must be plain ASCII. The
// length has to fit one byte, which allows 126 characters; a 12-digit serial takes 26 bytes.
std::vector<uint8_t> stringDescriptor(const std::string& text) {
    std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) d.insert(d.end(), {static_cast<uint8_t>(c), 0});
    return d;
}

struct Rom {
    PCD_HandleTypeDef pcd;
    // The stage the control endpoint is in; DataThenZero means a zero-length packet must still
    // follow the data.
    enum Ep0 : uint8_t { Idle, Data, DataThenZero, ReceivingData, Status } ep0 = Idle;
    dfu::DfuseBootloader boot;
    // Holds replies being sent as well as download data being received, so it is busy until the
    // transfer's data stage ends.
    uint8_t ctl[dfu::kTransferSize];
    uint16_t dnloadBlock = 0;
    uint8_t alternate = 0;
    uint8_t configuration = 0;
    // Set when a status reply announces a leave or reset; `reset` follows once the host has taken
    // that reply.
    bool resetAfterStatus = false;
    bool reset = false;
    explicit Rom(std::span<uint8_t> flash) : boot(flash) {}
};
// The callbacks use this without a null check, so it must be set before the USB device starts.
Rom* g_rom = nullptr;

void ep0Status() {
    g_rom->ep0 = Rom::Status;
    HAL_PCD_EP_Transmit(&g_rom->pcd, 0x80, nullptr, 0);
}

void ep0Send(const uint8_t* data, size_t size, uint16_t wLength) {
    uint16_t n = static_cast<uint16_t>(std::min<size_t>(size, wLength));
    // Callers pass temporaries and locals that are gone when they return, so the reply is copied
    // to where it outlives the call. What is sent must fit ctl.
    std::memmove(g_rom->ctl, data, n);
    // The host sees the end of a reply by a short packet or by having all it asked for. 64 bytes
    // for a wLength of 255 give neither, so an empty packet must follow; 54 bytes end by
    // themselves.
    g_rom->ep0 = (n > 0 && n < wLength && n % 64 == 0) ? Rom::DataThenZero : Rom::Data;
    HAL_PCD_EP_Transmit(&g_rom->pcd, 0x80, g_rom->ctl, n);
}

void ep0Send(const std::vector<uint8_t>& data, uint16_t wLength) {
    ep0Send(data.data(), data.size(), wLength);
}

void ep0Stall() {
    g_rom->ep0 = Rom::Idle;
    HAL_PCD_EP_SetStall(&g_rom->pcd, 0x80);
    HAL_PCD_EP_SetStall(&g_rom->pcd, 0x00);
}

void ep0Reply(bool accepted) { accepted ? ep0Status() : ep0Stall(); }

void onReset(PCD_HandleTypeDef*) { g_rom->ep0 = Rom::Idle; }

void sendDescriptor(uint16_t wValue, uint16_t wLength) {
    uint8_t const index = static_cast<uint8_t>(wValue);
    switch (wValue >> 8) {
    case 1: return ep0Send(kDeviceDescriptor, sizeof kDeviceDescriptor, wLength);
    case 2: return ep0Send(configurationDescriptor(), wLength);
    case 3:
        if (index == 0) return ep0Send(std::vector<uint8_t>{4, 3, 0x09, 0x04}, wLength);
        if (index == 1) return ep0Send(stringDescriptor("STMicroelectronics"), wLength);
        if (index == 2) return ep0Send(stringDescriptor("STM32  BOOTLOADER"), wLength);
        if (index == 3) {
            SharedState& s = state();
            return ep0Send(stringDescriptor(serialString(s.uid[0], s.uid[1], s.uid[2])), wLength);
        }
        if (index >= 4 && index < 8) return ep0Send(stringDescriptor(kAlternateNames[index - 4]), wLength);
        return ep0Stall();
    default: return ep0Stall();
    }
}

void handleSetup(PCD_HandleTypeDef* hpcd) {
    Rom& r = *g_rom;
    UsbSetup s = UsbSetup::fromBytes(reinterpret_cast<const uint8_t*>(hpcd->Setup));
    // Type and request number in one value: 0x80 and 0x06 become 0x8006.
    uint16_t const request = static_cast<uint16_t>(s.bmRequestType << 8 | s.bRequest);
    // Only the internal flash (alternate setting 0) carries data; the others only answer.
    bool const flash = r.alternate == 0;
    switch (request) {
    case 0x8000: return ep0Send(std::vector<uint8_t>{0, 0}, s.wLength);
    case 0x8006: return sendDescriptor(s.wValue, s.wLength);
    case 0x8008: return ep0Send(&r.configuration, 1, s.wLength);
    case 0x0005:
        HAL_PCD_SetAddress(hpcd, static_cast<uint8_t>(s.wValue));
        return ep0Status();
    case 0x0009:
        if (s.wValue > 1) return ep0Stall();
        r.configuration = static_cast<uint8_t>(s.wValue);
        return ep0Status();
    case 0x8100 | 0x0A: return ep0Send(&r.alternate, 1, s.wLength);
    case 0x0100 | 0x0B:
        if (s.wIndex != 0 || s.wValue > 3) return ep0Stall();
        r.alternate = static_cast<uint8_t>(s.wValue);
        r.boot.selectAlternate();
        return ep0Status();
    case 0x2100 | dfu::Dnload:
        // The data is received straight into ctl, so a longer block is refused before reception
        // starts.
        if (!flash || s.wLength > sizeof r.ctl) return ep0Stall();
        // With no data stage there is no later callback, so the empty block goes to the protocol
        // at once.
        if (s.wLength == 0) return ep0Reply(r.boot.download(s.wValue, {}));
        // Kept for onDataOut, which gets the data but not the setup packet's block number.
        r.dnloadBlock = s.wValue;
        r.ep0 = Rom::ReceivingData;
        HAL_PCD_EP_Receive(hpcd, 0x00, r.ctl, s.wLength);
        return;
    case 0xA100 | dfu::Upload: {
        std::vector<uint8_t> out;
        if (!flash || !r.boot.upload(s.wValue, s.wLength, out)) return ep0Stall();
        return ep0Send(out, s.wLength);
    }
    case 0xA100 | dfu::GetStatus: {
        auto const status = r.boot.getStatus();
        // Asked after getStatus, which may itself change the protocol's state. The reset waits for
        // the status stage, so the host still receives this answer.
        r.resetAfterStatus = r.boot.leave() || r.boot.resetRequested();
        return ep0Send(status.data(), status.size(), s.wLength);
    }
    case 0x2100 | dfu::ClrStatus: return ep0Reply(r.boot.clearStatus());
    case 0xA100 | dfu::GetState: {
        uint8_t const st = r.boot.getState();
        return ep0Send(&st, 1, s.wLength);
    }
    case 0x2100 | dfu::Abort: return ep0Reply(r.boot.abort());
    default: return ep0Stall();
    }
}

// The protection lives in the option bytes, which are the board's (it sets them, read unprotect
// clears them, resets keep them): every request sees them as they are now.
void onSetup(PCD_HandleTypeDef* hpcd) {
    SharedState& s = state();
    g_rom->boot.setWriteProtection(s.writeProtectedSectors.load());
    // The value before the request is kept, to tell a clearing by this request from protection
    // that was already off.
    bool const bReadProtected = s.readProtected.load() != 0;
    g_rom->boot.setReadProtection(bReadProtected);
    handleSetup(hpcd);
    // Only read unprotect clears it here; the board's own change meanwhile is kept.
    if (bReadProtected && !g_rom->boot.readProtected()) s.readProtected = 0;
}

void onDataOut(PCD_HandleTypeDef* hpcd, uint8_t epnum) {
    Rom& r = *g_rom;
    if (epnum != 0) return;
    if (r.ep0 == Rom::ReceivingData) {
        // The number of bytes that arrived is passed on, not the length announced in the setup
        // packet.
        uint32_t const n = HAL_PCD_EP_GetRxCount(hpcd, 0);
        return ep0Reply(r.boot.download(r.dnloadBlock, {r.ctl, n}));
    }
    // The status stage of an IN request: a GETSTATUS that answered the leave is complete.
    r.ep0 = Rom::Idle;
    // Just noted here, inside the interrupt; the main loop does the reset.
    if (r.resetAfterStatus) r.reset = true;
}

// Moves the control transfer on after a packet to the host. A reply with an empty packet goes
// DataThenZero, Data, Status; the last step opens reception of the host's empty status packet.
// Otherwise it was the device's own status packet, and the endpoint is idle.
void onDataIn(PCD_HandleTypeDef* hpcd, uint8_t epnum) {
    Rom& r = *g_rom;
    if (epnum != 0) return;
    if (r.ep0 == Rom::DataThenZero) {
        r.ep0 = Rom::Data;
        HAL_PCD_EP_Transmit(hpcd, 0x80, nullptr, 0);
    } else if (r.ep0 == Rom::Data) {
        r.ep0 = Rom::Status;
        HAL_PCD_EP_Receive(hpcd, 0x00, nullptr, 0);
    } else {
        r.ep0 = Rom::Idle;
    }
}

constexpr PcdCallbacks kRomCallbacks{&onReset, &onSetup, &onDataOut, &onDataIn};

}  // namespace

[[noreturn]] void runSystemBootloader() {
    HAL_Init();
    static std::vector<uint8_t> ownFlash;
    uint8_t* flash = chip().flash;
    if (flash == nullptr) {
        // Without board flash the image is built in a static vector, since the Rom keeps working
        // on this memory after the setup.
        ownFlash.resize(kFlashSize);
        fillSyntheticFlash(ownFlash.data());
        flash = ownFlash.data();
    }
    g_rom = new Rom({flash, kFlashSize});
    setPcdCallbacks(&kRomCallbacks);
    g_rom->pcd.Instance = USB_OTG_FS;
    HAL_PCD_Init(&g_rom->pcd);
    HAL_NVIC_EnableIRQ(OTG_FS_IRQn);
    HAL_PCD_Start(&g_rom->pcd);
    for (;;) {
        // Tested before each wait, so a reset noted by the last interrupt is not slept over.
        if (g_rom->reset) HAL_NVIC_SystemReset();
        HAL_WaitForInterrupt();
    }
}

}  // namespace sim
