// Device-controller driver of the OTG FS core (full speed, embedded PHY, FIFOs filled and
// drained by the CPU from the interrupt). Implements the contract of Hal/Pcd.h.
#include <cstring>

#include "Registers.h"

namespace {

// Global registers.
constexpr uint32_t GOTGCTL_BVALOEN = 1u << 6, GOTGCTL_BVALOVAL = 1u << 7;
constexpr uint32_t GAHBCFG_GINT = 1u << 0;
constexpr uint32_t GUSBCFG_PHYSEL = 1u << 6, GUSBCFG_TRDT_MASK = 0xFu << 10,
                   GUSBCFG_FHMOD = 1u << 29, GUSBCFG_FDMOD = 1u << 30;
constexpr uint32_t GRSTCTL_CSRST = 1u << 0, GRSTCTL_RXFFLSH = 1u << 4,
                   GRSTCTL_TXFFLSH = 1u << 5, GRSTCTL_AHBIDL = 1u << 31;
constexpr uint32_t GINT_CMOD = 1u << 0, GINT_MMIS = 1u << 1, GINT_SOF = 1u << 3,
                   GINT_RXFLVL = 1u << 4, GINT_GONAKEFF = 1u << 7, GINT_USBSUSP = 1u << 11,
                   GINT_USBRST = 1u << 12, GINT_ENUMDNE = 1u << 13, GINT_IEPINT = 1u << 18,
                   GINT_OEPINT = 1u << 19, GINT_WKUINT = 1u << 31;
constexpr uint32_t GCCFG_PWRDWN = 1u << 16, GCCFG_VBDEN = 1u << 21;
constexpr uint32_t RXSTS_DATA = 2, RXSTS_SETUP = 6;
// Device registers.
// DCFG fields this driver sets: speed, non-zero-length status OUT handshake, address,
// periodic frame interval; the rest are reserved and keep their reset value.
constexpr uint32_t DCFG_DSPD_FULL = 3u, DCFG_DAD_MASK = 0x7Fu << 4, DCFG_OWN_MASK = 0x1FFFu;
constexpr uint32_t DCTL_RWUSIG = 1u << 0, DCTL_SDIS = 1u << 1, DCTL_CGINAK = 1u << 8,
                   DCTL_SGONAK = 1u << 9, DCTL_CGONAK = 1u << 10;
constexpr uint32_t EPCTL_USBAEP = 1u << 15, EPCTL_STALL = 1u << 21, EPCTL_CNAK = 1u << 26,
                   EPCTL_SNAK = 1u << 27, EPCTL_SD0PID = 1u << 28, EPCTL_EPDIS = 1u << 30,
                   EPCTL_EPENA = 1u << 31;
constexpr uint32_t EPINT_XFRC = 1u << 0, EPINT_EPDISD = 1u << 1, EPINT_STUP = 1u << 3,
                   EPINT_INEPNE = 1u << 6, EPINT_TXFE = 1u << 7, EPINT_STPKTRX = 1u << 15,
                   EPINT_ALL = 0xFB7Fu;
constexpr uint32_t TSIZ_PKTCNT_SHIFT = 19, TSIZ_PKTCNT_MASK = 0x3FFu << 19,
                   DOEPTSIZ0_STUPCNT3 = 3u << 29;

// The OTG FS core has 1.25 KiB of FIFO RAM: the receive FIFO and every transmit FIFO share it.
constexpr uint32_t FifoRamWords = 320;
constexpr uint32_t MinTxFifoWords = 16;
constexpr uint32_t ResetTimeoutUs = 10'000;
constexpr uint32_t EndpointTimeoutUs = 2'000;  // a few frames: the core answers within one
// GSNPSID of the core revision that reports an endpoint-0 OUT transfer completed with each
// SETUP packet (with STPKTRX set in DOEPINT0); that completion carries no data stage.
constexpr uint32_t CoreIdSetupCompletes = 0x4F54310Au;

// What the driver keeps per IN endpoint besides the contract's bookkeeping.
struct InState {
    bool armed = false;        // a transfer is programmed and not yet reported
    uint32_t chunkStart = 0;   // xfer_count where the programmed part begins
    uint32_t chunkEnd = 0;     // xfer_count at which the programmed part ends (EP0: one packet)
    uint32_t packets = 0;      // packet count programmed, to tell whether the host took one
};
InState m_inState[PCD_MAX_ENDPOINTS];
uint32_t m_lastOutPacket[PCD_MAX_ENDPOINTS];
bool m_outRearm[PCD_MAX_ENDPOINTS];  // an armed receive a stall disabled, armed again at clear
uint32_t m_coreId = 0;
uint16_t m_rxFifoWords = 0;
uint16_t m_txFifoWords[PCD_MAX_ENDPOINTS] = {};

USB_OTG_GlobalTypeDef& core(PCD_HandleTypeDef* hpcd) { return *hpcd->Instance; }

// Runs `body` with the USB interrupt masked (as found before, restored after), so the
// interrupt cannot fill a FIFO the caller is changing.
template <typename Body>
auto withUsbMasked(Body body) {
    bool wasEnabled = HAL_NVIC_GetEnableIRQ(OTG_FS_IRQn) != 0;
    if (wasEnabled) HAL_NVIC_DisableIRQ(OTG_FS_IRQn);
    auto result = body();
    if (wasEnabled) HAL_NVIC_EnableIRQ(OTG_FS_IRQn);
    return result;
}

bool validEndpoint(PCD_HandleTypeDef* hpcd, uint8_t epAddr) {
    return hpcd != nullptr && hpcd->Instance != nullptr && (epAddr & 0x0Fu) < PCD_MAX_ENDPOINTS;
}

PCD_EPTypeDef& endpoint(PCD_HandleTypeDef* hpcd, uint8_t epAddr) {
    uint8_t n = epAddr & 0x0Fu;
    return (epAddr & 0x80u) ? hpcd->IN_ep[n] : hpcd->OUT_ep[n];
}

bool flushTxFifo(USB_OTG_GlobalTypeDef& usb, uint32_t fifo) {
    usb.GRSTCTL = GRSTCTL_TXFFLSH | (fifo << 6);
    return stm32::waitBits(usb.GRSTCTL, GRSTCTL_TXFFLSH, 0, ResetTimeoutUs);
}

bool flushRxFifo(USB_OTG_GlobalTypeDef& usb) {
    usb.GRSTCTL = GRSTCTL_RXFFLSH;
    return stm32::waitBits(usb.GRSTCTL, GRSTCTL_RXFFLSH, 0, ResetTimeoutUs);
}

// Start addresses follow from the sizes: receive FIFO first, then transmit FIFOs 0..5.
bool layOutFifos(USB_OTG_GlobalTypeDef& usb) {
    uint32_t at = m_rxFifoWords;
    for (uint32_t n = 0; n < PCD_MAX_ENDPOINTS; ++n) at += m_txFifoWords[n];
    if (at > FifoRamWords) return false;
    usb.GRXFSIZ = m_rxFifoWords;
    at = m_rxFifoWords;
    for (uint32_t n = 0; n < PCD_MAX_ENDPOINTS; ++n) {
        uint32_t value = (uint32_t{m_txFifoWords[n]} << 16) | at;
        if (n == 0) {
            usb.DIEPTXF0 = value;
        } else {
            usb.DIEPTXF[n - 1] = value;
        }
        at += m_txFifoWords[n];
    }
    return true;
}

void writePacket(USB_OTG_GlobalTypeDef& usb, uint32_t ep, const uint8_t* src, uint32_t len) {
    reg32& fifo = usb.FIFO[ep].word;
    for (uint32_t i = 0; i < len; i += 4) {
        uint32_t word = 0;
        std::memcpy(&word, src + i, len - i < 4 ? len - i : 4);
        fifo = word;
    }
}

// Reads `len` bytes of the receive FIFO; only the first `room` land in `dst` (a host that
// sends more than was armed cannot write past the buffer).
void readPacket(USB_OTG_GlobalTypeDef& usb, uint8_t* dst, uint32_t len, uint32_t room) {
    reg32& fifo = usb.FIFO[0].word;
    for (uint32_t i = 0; i < len; i += 4) {
        uint32_t word = fifo;
        for (uint32_t b = 0; b < 4 && i + b < len; ++b) {
            if (dst != nullptr && i + b < room) dst[i + b] = static_cast<uint8_t>(word >> (8 * b));
        }
    }
}

// Programs the next part of an IN transfer: the whole rest, or one packet on endpoint 0
// (whose size register counts only up to 127 bytes).
void startIn(PCD_HandleTypeDef* hpcd, uint32_t n) {
    USB_OTG_GlobalTypeDef& usb = core(hpcd);
    PCD_EPTypeDef& ep = hpcd->IN_ep[n];
    InState& st = m_inState[n];
    uint32_t rest = ep.xfer_len - ep.xfer_count;
    uint32_t size = n == 0 && rest > ep.maxpacket ? ep.maxpacket : rest;
    uint32_t packets = size == 0 ? 1 : (size + ep.maxpacket - 1) / ep.maxpacket;
    st.chunkStart = ep.xfer_count;
    st.chunkEnd = ep.xfer_count + size;
    st.packets = packets;
    st.armed = true;
    usb.IN[n].DIEPTSIZ = (packets << TSIZ_PKTCNT_SHIFT) | size;
    usb.IN[n].DIEPCTL = (usb.IN[n].DIEPCTL & ~EPCTL_EPDIS) | EPCTL_CNAK | EPCTL_EPENA;
    if (size > 0) usb.DIEPEMPMSK |= 1u << n;
}

void startOut(PCD_HandleTypeDef* hpcd, uint32_t n) {
    USB_OTG_GlobalTypeDef& usb = core(hpcd);
    PCD_EPTypeDef& ep = hpcd->OUT_ep[n];
    uint32_t rest = ep.xfer_len - ep.xfer_count;
    uint32_t packets = n == 0 || rest == 0 ? 1 : (rest + ep.maxpacket - 1) / ep.maxpacket;
    uint32_t size = packets * ep.maxpacket;
    usb.OUT[n].DOEPTSIZ = (packets << TSIZ_PKTCNT_SHIFT) | size | (n == 0 ? DOEPTSIZ0_STUPCNT3 : 0);
    usb.OUT[n].DOEPCTL |= EPCTL_CNAK | EPCTL_EPENA;
}

// Writes as many packets of the armed part as the transmit FIFO has room for.
void fillTxFifo(PCD_HandleTypeDef* hpcd, uint32_t n) {
    USB_OTG_GlobalTypeDef& usb = core(hpcd);
    PCD_EPTypeDef& ep = hpcd->IN_ep[n];
    InState& st = m_inState[n];
    while (ep.xfer_count < st.chunkEnd) {
        uint32_t len = st.chunkEnd - ep.xfer_count;
        if (len > ep.maxpacket) len = ep.maxpacket;
        if ((usb.IN[n].DTXFSTS & 0xFFFFu) < (len + 3) / 4) return;  // wait for the next TXFE
        writePacket(usb, n, ep.xfer_buff + ep.xfer_count, len);
        ep.xfer_count += len;
    }
    usb.DIEPEMPMSK &= ~(1u << n);
}

// Disables an IN endpoint (NAK first) and flushes its transmit FIFO; the transfer is gone.
// `stall` (EPCTL_STALL or 0) is set with the disable.
void abortIn(PCD_HandleTypeDef* hpcd, uint32_t n, uint32_t stall = 0) {
    USB_OTG_GlobalTypeDef& usb = core(hpcd);
    UsbInEndpointRegs& r = usb.IN[n];
    if (r.DIEPCTL & EPCTL_EPENA) {
        // RM0390 (disabling an IN endpoint): SNAK, wait INEPNE, EPDIS (with STALL to
        // stall it), wait EPDISD, then flush its transmit FIFO.
        r.DIEPCTL |= EPCTL_SNAK;
        stm32::waitBits(r.DIEPINT, EPINT_INEPNE, EPINT_INEPNE, EndpointTimeoutUs);
        r.DIEPCTL |= EPCTL_EPDIS | EPCTL_SNAK | stall;
        stm32::waitBits(r.DIEPINT, EPINT_EPDISD, EPINT_EPDISD, EndpointTimeoutUs);
    } else if (stall != 0) {
        // A disabled endpoint is not disabled again on the way.
        r.DIEPCTL = (r.DIEPCTL & ~EPCTL_EPDIS) | stall;
    }
    flushTxFifo(usb, n);
    r.DIEPTSIZ = 0;
    r.DIEPINT = EPINT_ALL;  // no completion of the aborted transfer is reported
    usb.DIEPEMPMSK &= ~(1u << n);
    m_inState[n] = InState{};
    hpcd->IN_ep[n].xfer_len = 0;
    hpcd->IN_ep[n].xfer_count = 0;
}

void handleReceiveLevel(PCD_HandleTypeDef* hpcd);

// Disables an OUT endpoint (its armed receive is dropped); `stall` is set with the disable.
// RM0390 (disabling an OUT endpoint): global OUT NAK first (SGONAK, wait GONAKEFF,
// reading the receive FIFO meanwhile), then EPDIS and SNAK, wait EPDISD, then CGONAK.
void disableOut(PCD_HandleTypeDef* hpcd, uint32_t n, uint32_t stall = 0) {
    USB_OTG_GlobalTypeDef& usb = core(hpcd);
    UsbOutEndpointRegs& r = usb.OUT[n];
    if (!(r.DOEPCTL & EPCTL_EPENA)) {
        r.DOEPCTL = (r.DOEPCTL & ~EPCTL_EPDIS) | EPCTL_SNAK | stall;
        return;
    }
    usb.DCTL |= DCTL_SGONAK;
    for (uint32_t waited = 0; !(usb.GINTSTS & GINT_GONAKEFF) && waited < EndpointTimeoutUs;
         waited += 10) {
        if (usb.GINTSTS & GINT_RXFLVL) {
            handleReceiveLevel(hpcd);
        } else {
            stm32::spinMicroseconds(10);
        }
    }
    r.DOEPCTL |= EPCTL_EPDIS | EPCTL_SNAK | stall;
    stm32::waitBits(r.DOEPINT, EPINT_EPDISD, EPINT_EPDISD, EndpointTimeoutUs);
    r.DOEPINT = EPINT_EPDISD;
    usb.DCTL |= DCTL_CGONAK;
}

void resetEndpointBookkeeping(PCD_HandleTypeDef* hpcd) {
    for (uint32_t n = 0; n < PCD_MAX_ENDPOINTS; ++n) {
        for (uint8_t in = 0; in < 2; ++in) {
            PCD_EPTypeDef& ep = in ? hpcd->IN_ep[n] : hpcd->OUT_ep[n];
            ep = PCD_EPTypeDef{};
            ep.num = static_cast<uint8_t>(n);
            ep.is_in = in;
            if (n == 0) {
                ep.is_open = 1;
                ep.type = EP_TYPE_CTRL;
                ep.maxpacket = static_cast<uint16_t>(hpcd->Init.ep0_mps);
            }
        }
        m_inState[n] = InState{};
        m_lastOutPacket[n] = 0;
        m_outRearm[n] = false;
    }
}

// Endpoint 0's packet size field: 64, 32, 16 or 8 bytes.
uint32_t ep0SizeCode(uint32_t mps) {
    switch (mps) {
    case 8: return 3;
    case 16: return 2;
    case 32: return 1;
    default: return 0;
    }
}

void handleBusReset(PCD_HandleTypeDef* hpcd) {
    USB_OTG_GlobalTypeDef& usb = core(hpcd);
    usb.DCTL &= ~DCTL_RWUSIG;
    // RM0390 (USB reset): a reset leaves EPENA as it was, so every enabled endpoint is
    // disabled here, with the handshake, rather than at enumeration done by the classes.
    for (uint32_t n = 0; n < PCD_MAX_ENDPOINTS; ++n) {
        if (usb.IN[n].DIEPCTL & EPCTL_EPENA) abortIn(hpcd, n);
        if (n != 0) disableOut(hpcd, n);
    }
    flushTxFifo(usb, 0x10);  // all transmit FIFOs
    // RM0390 (RXFFLSH): packets of the old session left in the receive FIFO go.
    flushRxFifo(usb);
    for (uint32_t n = 0; n < PCD_MAX_ENDPOINTS; ++n) {
        usb.IN[n].DIEPINT = EPINT_ALL;
        usb.IN[n].DIEPCTL &= ~EPCTL_STALL;
        usb.OUT[n].DOEPINT = EPINT_ALL;
        usb.OUT[n].DOEPCTL = (usb.OUT[n].DOEPCTL & ~EPCTL_STALL) | EPCTL_SNAK;
        if (n != 0) {
            // Every endpoint but 0 is closed by a bus reset.
            usb.IN[n].DIEPCTL &= ~EPCTL_USBAEP;
            usb.OUT[n].DOEPCTL &= ~EPCTL_USBAEP;
        }
    }
    usb.DIEPEMPMSK = 0;
    usb.DAINTMSK = (1u << 16) | 1u;
    usb.DOEPMSK = EPINT_XFRC | EPINT_EPDISD | EPINT_STUP;
    usb.DIEPMSK = EPINT_XFRC | EPINT_EPDISD;
    usb.DCFG &= ~DCFG_DAD_MASK;
    hpcd->address = 0;
    resetEndpointBookkeeping(hpcd);
    // Endpoint 0 OUT ready for set-up packets.
    usb.OUT[0].DOEPTSIZ = DOEPTSIZ0_STUPCNT3 | (1u << TSIZ_PKTCNT_SHIFT) | 3u * 8u;
}

void handleEnumerationDone(PCD_HandleTypeDef* hpcd) {
    USB_OTG_GlobalTypeDef& usb = core(hpcd);
    hpcd->Init.speed = PCD_SPEED_FULL;  // the embedded PHY only runs at full speed
    usb.IN[0].DIEPCTL = (usb.IN[0].DIEPCTL & ~0x3u) | ep0SizeCode(hpcd->Init.ep0_mps);
    usb.DCTL |= DCTL_CGINAK;
    // Turnaround time for an AHB clock of 32 MHz or more.
    usb.GUSBCFG = (usb.GUSBCFG & ~GUSBCFG_TRDT_MASK) | (6u << 10);
    HAL_PCD_ResetCallback(hpcd);
}

void handleReceiveLevel(PCD_HandleTypeDef* hpcd) {
    USB_OTG_GlobalTypeDef& usb = core(hpcd);
    usb.GINTMSK &= ~GINT_RXFLVL;
    uint32_t status = usb.GRXSTSP;
    uint32_t n = status & 0xFu;
    uint32_t count = (status >> 4) & 0x7FFu;
    uint32_t kind = (status >> 17) & 0xFu;
    if (kind == RXSTS_SETUP) {
        uint8_t setup[8] = {};
        readPacket(usb, setup, count, sizeof setup);
        std::memcpy(hpcd->Setup, setup, sizeof setup);
    } else if (kind == RXSTS_DATA && count > 0) {
        if (n < PCD_MAX_ENDPOINTS) {
            PCD_EPTypeDef& ep = hpcd->OUT_ep[n];
            uint32_t room = ep.xfer_len > ep.xfer_count ? ep.xfer_len - ep.xfer_count : 0;
            uint8_t* dst = ep.xfer_buff != nullptr ? ep.xfer_buff + ep.xfer_count : nullptr;
            readPacket(usb, dst, count, room);
            ep.xfer_count += count < room ? count : room;
            m_lastOutPacket[n] = count;
        } else {
            readPacket(usb, nullptr, count, 0);
        }
    }
    usb.GINTMSK |= GINT_RXFLVL;
}

void handleOutEndpoints(PCD_HandleTypeDef* hpcd) {
    USB_OTG_GlobalTypeDef& usb = core(hpcd);
    uint32_t pending = (usb.DAINT & usb.DAINTMSK) >> 16;
    for (uint32_t n = 0; n < PCD_MAX_ENDPOINTS; ++n) {
        if (!((pending >> n) & 1u)) continue;
        uint32_t const raw = usb.OUT[n].DOEPINT;
        uint32_t events = raw & usb.DOEPMSK;
        // Revision 3.10a completes endpoint 0 OUT with each SETUP (STPKTRX set): not a data
        // stage, dropped (the SETUP itself arrives as STUP).
        if (n == 0 && m_coreId == CoreIdSetupCompletes && (raw & EPINT_STPKTRX)) {
            usb.OUT[0].DOEPINT = EPINT_STPKTRX;
            events &= ~EPINT_XFRC;
        }
        usb.OUT[n].DOEPINT = events | (raw & usb.DOEPMSK & EPINT_XFRC);
        if (events & EPINT_XFRC) {
            PCD_EPTypeDef& ep = hpcd->OUT_ep[n];
            // Endpoint 0 takes one packet at a time: a full one with more expected asks for
            // the next.
            if (n == 0 && m_lastOutPacket[0] == ep.maxpacket && ep.xfer_count < ep.xfer_len) {
                startOut(hpcd, 0);
            } else {
                HAL_PCD_DataOutStageCallback(hpcd, static_cast<uint8_t>(n));
            }
        }
        if (events & EPINT_STUP) {
            // Room for the next back-to-back SETUP packets, whatever the core counted down.
            if (n == 0) usb.OUT[0].DOEPTSIZ |= DOEPTSIZ0_STUPCNT3;
            HAL_PCD_SetupStageCallback(hpcd);
        }
    }
}

void handleInEndpoints(PCD_HandleTypeDef* hpcd) {
    USB_OTG_GlobalTypeDef& usb = core(hpcd);
    uint32_t pending = usb.DAINT & usb.DAINTMSK & 0xFFFFu;
    for (uint32_t n = 0; n < PCD_MAX_ENDPOINTS; ++n) {
        if (!((pending >> n) & 1u)) continue;
        uint32_t mask = usb.DIEPMSK | (((usb.DIEPEMPMSK >> n) & 1u) ? EPINT_TXFE : 0);
        uint32_t events = usb.IN[n].DIEPINT & mask;
        usb.IN[n].DIEPINT = events & ~EPINT_TXFE;  // TXFE is a level, not a latched event
        if (events & EPINT_XFRC) {
            usb.DIEPEMPMSK &= ~(1u << n);
            PCD_EPTypeDef& ep = hpcd->IN_ep[n];
            if (!m_inState[n].armed) continue;
            if (ep.xfer_count < ep.xfer_len) {
                startIn(hpcd, n);  // endpoint 0: the next packet
            } else {
                m_inState[n].armed = false;
                HAL_PCD_DataInStageCallback(hpcd, static_cast<uint8_t>(n));
            }
            continue;
        }
        if (events & EPINT_TXFE) fillTxFifo(hpcd, n);
    }
}

}  // namespace

HAL_StatusTypeDef HAL_PCD_Init(PCD_HandleTypeDef* hpcd) {
    if (hpcd == nullptr || hpcd->Instance != USB_OTG_FS || hpcd->Init.dma_enable ||
        hpcd->Init.ep0_mps > 64 || hpcd->Init.dev_endpoints > PCD_MAX_ENDPOINTS) {
        return HAL_ERROR;
    }
    stm32::rcc().AHB2ENR |= stm32::RCC_AHB2_OTGFS;
    (void)stm32::rcc().AHB2ENR;
    USB_OTG_GlobalTypeDef& usb = core(hpcd);
    usb.GAHBCFG &= ~GAHBCFG_GINT;
    // Read once: one revision needs a quirk handled (see CoreIdSetupCompletes).
    m_coreId = usb.GSNPSID;
    hpcd->core_id = m_coreId;

    // Core soft reset on the embedded full-speed PHY.
    usb.GUSBCFG |= GUSBCFG_PHYSEL;
    if (!stm32::waitBits(usb.GRSTCTL, GRSTCTL_AHBIDL, GRSTCTL_AHBIDL, ResetTimeoutUs)) {
        return HAL_TIMEOUT;
    }
    usb.GRSTCTL |= GRSTCTL_CSRST;
    if (!stm32::waitBits(usb.GRSTCTL, GRSTCTL_CSRST, 0, ResetTimeoutUs)) return HAL_TIMEOUT;
    // RM0390 (CSRST): at least 3 PHY clocks after the reset clears, and AHB idle,
    // before the core is written to (1 us is 48 PHY clocks).
    stm32::spinMicroseconds(1);
    if (!stm32::waitBits(usb.GRSTCTL, GRSTCTL_AHBIDL, GRSTCTL_AHBIDL, ResetTimeoutUs)) {
        return HAL_TIMEOUT;
    }
    usb.GCCFG = GCCFG_PWRDWN;  // transceiver on, VBUS detection off

    // Device mode, forced; the core takes at least 25 ms to switch.
    usb.GUSBCFG = (usb.GUSBCFG & ~(GUSBCFG_FHMOD | GUSBCFG_FDMOD)) | GUSBCFG_FDMOD;
    stm32::spinMicroseconds(25'000);
    if (!stm32::waitBits(usb.GINTSTS, GINT_CMOD, 0, 50'000)) return HAL_TIMEOUT;

    // Without VBUS sensing the B-session is declared valid, so the pull-up can come on.
    usb.GCCFG &= ~GCCFG_VBDEN;
    usb.GOTGCTL |= GOTGCTL_BVALOEN | GOTGCTL_BVALOVAL;
    usb.PCGCCTL = 0;
    // RM0390 (DCFG): reserved bits keep their reset value, so read-modify-write.
    usb.DCFG = (usb.DCFG & ~DCFG_OWN_MASK) | DCFG_DSPD_FULL;  // full speed, frame interval 80 %
    usb.DCTL |= DCTL_SDIS;      // disconnected until HAL_PCD_Start

    if (!flushTxFifo(usb, 0x10) || !flushRxFifo(usb)) return HAL_TIMEOUT;
    usb.DIEPMSK = 0;
    usb.DOEPMSK = 0;
    usb.DAINTMSK = 0;
    usb.DIEPEMPMSK = 0;
    for (uint32_t n = 0; n < PCD_MAX_ENDPOINTS; ++n) {
        usb.IN[n].DIEPCTL = (usb.IN[n].DIEPCTL & EPCTL_EPENA) ? EPCTL_EPDIS | EPCTL_SNAK : 0;
        usb.IN[n].DIEPTSIZ = 0;
        usb.IN[n].DIEPINT = EPINT_ALL;
        usb.OUT[n].DOEPCTL = (usb.OUT[n].DOEPCTL & EPCTL_EPENA) ? EPCTL_EPDIS | EPCTL_SNAK : 0;
        usb.OUT[n].DOEPTSIZ = 0;
        usb.OUT[n].DOEPINT = EPINT_ALL;
    }

    usb.GINTMSK = 0;
    usb.GINTSTS = 0xBFFFFFFFu;  // clear every pending event
    usb.GINTMSK = GINT_RXFLVL | GINT_USBSUSP | GINT_USBRST | GINT_ENUMDNE | GINT_IEPINT |
                  GINT_OEPINT | GINT_WKUINT | (hpcd->Init.Sof_enable ? GINT_SOF : 0);

    hpcd->address = 0;
    resetEndpointBookkeeping(hpcd);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_PCD_DeInit(PCD_HandleTypeDef* hpcd) {
    if (hpcd == nullptr || hpcd->Instance == nullptr) return HAL_ERROR;
    HAL_PCD_Stop(hpcd);
    stm32::rcc().AHB2ENR &= ~stm32::RCC_AHB2_OTGFS;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_PCDEx_SetRxFiFo(PCD_HandleTypeDef* hpcd, uint16_t words) {
    if (hpcd == nullptr || hpcd->Instance == nullptr || words < MinTxFifoWords) return HAL_ERROR;
    uint16_t previous = m_rxFifoWords;
    m_rxFifoWords = words;
    if (layOutFifos(core(hpcd))) return HAL_OK;
    m_rxFifoWords = previous;
    return HAL_ERROR;  // past the end of the FIFO RAM
}

HAL_StatusTypeDef HAL_PCDEx_SetTxFiFo(PCD_HandleTypeDef* hpcd, uint8_t fifo, uint16_t words) {
    if (hpcd == nullptr || hpcd->Instance == nullptr || fifo >= PCD_MAX_ENDPOINTS ||
        words < MinTxFifoWords) {
        return HAL_ERROR;
    }
    uint16_t previous = m_txFifoWords[fifo];
    m_txFifoWords[fifo] = words;
    if (layOutFifos(core(hpcd))) return HAL_OK;
    m_txFifoWords[fifo] = previous;
    return HAL_ERROR;  // past the end of the FIFO RAM
}

HAL_StatusTypeDef HAL_PCD_Start(PCD_HandleTypeDef* hpcd) {
    if (hpcd == nullptr || hpcd->Instance == nullptr) return HAL_ERROR;
    USB_OTG_GlobalTypeDef& usb = core(hpcd);
    usb.GAHBCFG |= GAHBCFG_GINT;
    usb.DCTL &= ~DCTL_SDIS;  // pull-up on D+
    return HAL_OK;
}

HAL_StatusTypeDef HAL_PCD_Stop(PCD_HandleTypeDef* hpcd) {
    if (hpcd == nullptr || hpcd->Instance == nullptr) return HAL_ERROR;
    USB_OTG_GlobalTypeDef& usb = core(hpcd);
    usb.GAHBCFG &= ~GAHBCFG_GINT;
    usb.DCTL |= DCTL_SDIS;
    flushTxFifo(usb, 0x10);
    return HAL_OK;
}

void HAL_PCD_IRQHandler(PCD_HandleTypeDef* hpcd) {
    if (hpcd == nullptr || hpcd->Instance == nullptr) return;
    USB_OTG_GlobalTypeDef& usb = core(hpcd);
    if (usb.GINTSTS & GINT_CMOD) return;  // host mode: not ours
    uint32_t events = usb.GINTSTS & usb.GINTMSK;
    if (events == 0) return;
    if (usb.GINTSTS & GINT_MMIS) usb.GINTSTS = GINT_MMIS;
    if (events & GINT_RXFLVL) handleReceiveLevel(hpcd);
    if (events & GINT_OEPINT) handleOutEndpoints(hpcd);
    if (events & GINT_IEPINT) handleInEndpoints(hpcd);
    if (events & GINT_WKUINT) {
        usb.DCTL &= ~DCTL_RWUSIG;
        usb.GINTSTS = GINT_WKUINT;
        HAL_PCD_ResumeCallback(hpcd);
    }
    if (events & GINT_USBSUSP) {
        usb.GINTSTS = GINT_USBSUSP;
        HAL_PCD_SuspendCallback(hpcd);
    }
    if (events & GINT_USBRST) {
        usb.GINTSTS = GINT_USBRST;
        handleBusReset(hpcd);
    }
    if (events & GINT_ENUMDNE) {
        usb.GINTSTS = GINT_ENUMDNE;
        handleEnumerationDone(hpcd);
    }
    if (events & GINT_SOF) {
        usb.GINTSTS = GINT_SOF;
        HAL_PCD_SOFCallback(hpcd);
    }
}

HAL_StatusTypeDef HAL_PCD_SetAddress(PCD_HandleTypeDef* hpcd, uint8_t address) {
    if (hpcd == nullptr || hpcd->Instance == nullptr || address > 127) return HAL_ERROR;
    USB_OTG_GlobalTypeDef& usb = core(hpcd);
    usb.DCFG = (usb.DCFG & ~DCFG_DAD_MASK) | (uint32_t{address} << 4);
    hpcd->address = address;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_PCD_EP_Open(PCD_HandleTypeDef* hpcd, uint8_t ep_addr, uint16_t ep_mps,
                                  uint8_t ep_type) {
    if (!validEndpoint(hpcd, ep_addr) || ep_mps == 0 || ep_mps > 64 || ep_type > EP_TYPE_INTR) {
        return HAL_ERROR;
    }
    uint32_t n = ep_addr & 0x0Fu;
    if (n == 0 && ep_type != EP_TYPE_CTRL) return HAL_ERROR;
    PCD_EPTypeDef& ep = endpoint(hpcd, ep_addr);
    ep.maxpacket = ep_mps;
    ep.type = ep_type;
    ep.is_open = 1;
    ep.is_stall = 0;
    USB_OTG_GlobalTypeDef& usb = core(hpcd);
    uint32_t size = n == 0 ? ep0SizeCode(ep_mps) : ep_mps;
    uint32_t common = size | (uint32_t{ep_type} << 18) | EPCTL_USBAEP | (n != 0 ? EPCTL_SD0PID : 0);
    // RM0390 (OTG_FS_DIEPCTLx / DOEPCTLx, STALL): the bit stays set until the application
    // clears it. An endpoint other than 0 opens without a halt, as USB 2.0 9.4.5 wants after
    // SET_CONFIGURATION; only endpoint 0 keeps its stall, which the core ends at the next SETUP.
    uint32_t const kept = n == 0 ? EPCTL_STALL : 0;
    if (ep_addr & 0x80u) {
        usb.DAINTMSK |= 1u << n;
        // RM0390 (endpoint activation): EPENA is never carried over; it is set only
        // when a transfer is programmed.
        usb.IN[n].DIEPCTL = (usb.IN[n].DIEPCTL & kept) | common | (n << 22);
    } else {
        usb.DAINTMSK |= 1u << (16 + n);
        usb.OUT[n].DOEPCTL = (usb.OUT[n].DOEPCTL & kept) | common;
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_PCD_EP_Close(PCD_HandleTypeDef* hpcd, uint8_t ep_addr) {
    if (!validEndpoint(hpcd, ep_addr)) return HAL_ERROR;
    uint32_t n = ep_addr & 0x0Fu;
    if (n == 0) return HAL_OK;  // endpoint 0 stays open
    HAL_PCD_EP_Flush(hpcd, ep_addr);
    USB_OTG_GlobalTypeDef& usb = core(hpcd);
    // RM0390 (endpoint deactivation): disabled with the handshake first (writing 0
    // cannot clear EPENA), then USBAEP cleared, and STALL with it: a closed endpoint keeps
    // no halt either (OTG_FS_DIEPCTLx / DOEPCTLx, STALL: only the application clears it).
    if (ep_addr & 0x80u) {
        usb.DAINTMSK &= ~(1u << n);
        usb.IN[n].DIEPCTL &= ~(EPCTL_USBAEP | EPCTL_STALL);
    } else {
        withUsbMasked([&] {
            disableOut(hpcd, n);
            return 0;
        });
        usb.DAINTMSK &= ~(1u << (16 + n));
        usb.OUT[n].DOEPCTL &= ~(EPCTL_USBAEP | EPCTL_STALL);
        m_outRearm[n] = false;
    }
    PCD_EPTypeDef& ep = endpoint(hpcd, ep_addr);
    ep.is_open = 0;
    ep.is_stall = 0;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_PCD_EP_Receive(PCD_HandleTypeDef* hpcd, uint8_t ep_addr, uint8_t* buf,
                                     uint32_t len) {
    if (!validEndpoint(hpcd, ep_addr)) return HAL_ERROR;
    uint32_t n = ep_addr & 0x0Fu;
    PCD_EPTypeDef& ep = hpcd->OUT_ep[n];
    if (!ep.is_open || ep.maxpacket == 0) return HAL_ERROR;
    return withUsbMasked([&] {
        ep.xfer_buff = buf;
        ep.xfer_len = buf != nullptr ? len : 0;
        ep.xfer_count = 0;
        m_lastOutPacket[n] = 0;
        m_outRearm[n] = false;
        startOut(hpcd, n);
        return HAL_OK;
    });
}

HAL_StatusTypeDef HAL_PCD_EP_Transmit(PCD_HandleTypeDef* hpcd, uint8_t ep_addr,
                                      const uint8_t* buf, uint32_t len) {
    if (!validEndpoint(hpcd, ep_addr)) return HAL_ERROR;
    uint32_t n = ep_addr & 0x0Fu;
    PCD_EPTypeDef& ep = hpcd->IN_ep[n];
    if (!ep.is_open || ep.maxpacket == 0 || (len > 0 && buf == nullptr)) return HAL_ERROR;
    // The size register holds 19 bits and the packet count 10.
    if (len > 0x7FFFFu || len / ep.maxpacket >= 0x3FFu) return HAL_ERROR;
    return withUsbMasked([&] {
        if (m_inState[n].armed) return HAL_BUSY;  // one transfer per endpoint at a time
        // The FIFO is only read here; the buffer stays the caller's.
        ep.xfer_buff = const_cast<uint8_t*>(buf);
        ep.xfer_len = len;
        ep.xfer_count = 0;
        startIn(hpcd, n);
        return HAL_OK;
    });
}

uint32_t HAL_PCD_EP_GetRxCount(PCD_HandleTypeDef const* hpcd, uint8_t ep_addr) {
    if (hpcd == nullptr || (ep_addr & 0x0Fu) >= PCD_MAX_ENDPOINTS) return 0;
    return hpcd->OUT_ep[ep_addr & 0x0Fu].xfer_count;
}

HAL_StatusTypeDef HAL_PCD_EP_SetStall(PCD_HandleTypeDef* hpcd, uint8_t ep_addr) {
    if (!validEndpoint(hpcd, ep_addr)) return HAL_ERROR;
    uint32_t n = ep_addr & 0x0Fu;
    USB_OTG_GlobalTypeDef& usb = core(hpcd);
    endpoint(hpcd, ep_addr).is_stall = 1;
    if (n == 0) {
        // The core clears endpoint 0's stall itself at the next SETUP.
        ((ep_addr & 0x80u) ? usb.IN[0].DIEPCTL : usb.OUT[0].DOEPCTL) |= EPCTL_STALL;
        return HAL_OK;
    }
    return withUsbMasked([&] {
        if (ep_addr & 0x80u) {
            // An armed transfer is disabled with the stall and flushed: it never goes out.
            abortIn(hpcd, n, EPCTL_STALL);
        } else {
            // RM0390 (stalling an OUT endpoint): under global OUT NAK, disabled with STALL; the
            // receive the stall disabled is armed again when the halt is cleared.
            m_outRearm[n] = (usb.OUT[n].DOEPCTL & EPCTL_EPENA) != 0;
            disableOut(hpcd, n, EPCTL_STALL);
        }
        return HAL_OK;
    });
}

HAL_StatusTypeDef HAL_PCD_EP_ClrStall(PCD_HandleTypeDef* hpcd, uint8_t ep_addr) {
    if (!validEndpoint(hpcd, ep_addr)) return HAL_ERROR;
    uint32_t n = ep_addr & 0x0Fu;
    USB_OTG_GlobalTypeDef& usb = core(hpcd);
    PCD_EPTypeDef& ep = endpoint(hpcd, ep_addr);
    ep.is_stall = 0;
    reg32& ctl = (ep_addr & 0x80u) ? usb.IN[n].DIEPCTL : usb.OUT[n].DOEPCTL;
    ctl &= ~EPCTL_STALL;
    // Back to DATA0 whether it was halted or not.
    if (n != 0 && (ep.type == EP_TYPE_BULK || ep.type == EP_TYPE_INTR)) ctl |= EPCTL_SD0PID;
    if (!(ep_addr & 0x80u) && m_outRearm[n]) {
        m_outRearm[n] = false;
        withUsbMasked([&] {
            startOut(hpcd, n);
            return 0;
        });
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_PCD_EP_Flush(PCD_HandleTypeDef* hpcd, uint8_t ep_addr) {
    if (!validEndpoint(hpcd, ep_addr)) return HAL_ERROR;
    uint32_t n = ep_addr & 0x0Fu;
    return withUsbMasked([&] {
        if (ep_addr & 0x80u) {
            abortIn(hpcd, n);
        } else {
            // Nothing waits in a FIFO for an OUT endpoint (packets are read as they arrive);
            // the armed transfer is dropped and the host is NAKed until the next arming.
            USB_OTG_GlobalTypeDef& usb = core(hpcd);
            usb.OUT[n].DOEPCTL |= EPCTL_SNAK;
            PCD_EPTypeDef& ep = hpcd->OUT_ep[n];
            ep.xfer_len = 0;
            ep.xfer_count = 0;
            ep.xfer_buff = nullptr;
        }
        return HAL_OK;
    });
}

HAL_StatusTypeDef HAL_PCD_EP_Withdraw(PCD_HandleTypeDef* hpcd, uint8_t ep_addr) {
    if (!validEndpoint(hpcd, ep_addr) || !(ep_addr & 0x80u)) return HAL_ERROR;
    uint32_t n = ep_addr & 0x0Fu;
    return withUsbMasked([&] {
        USB_OTG_GlobalTypeDef& usb = core(hpcd);
        UsbInEndpointRegs& r = usb.IN[n];
        InState& st = m_inState[n];
        // The packet count falls as packets leave the FIFO for the host.
        auto untouched = [&] {
            return ((r.DIEPTSIZ & TSIZ_PKTCNT_MASK) >> TSIZ_PKTCNT_SHIFT) == st.packets &&
                   !(r.DIEPINT & EPINT_XFRC);
        };
        // Endpoint 0 sends packet by packet: a later part means the host took earlier ones.
        if (!st.armed || st.chunkStart != 0 || !untouched()) return HAL_ERROR;
        // NAK the host first, then look again: a packet may have left meanwhile.
        r.DIEPCTL |= EPCTL_SNAK;
        stm32::waitBits(r.DIEPINT, EPINT_INEPNE, EPINT_INEPNE, EndpointTimeoutUs);
        if (!untouched()) {
            r.DIEPINT = EPINT_INEPNE;
            r.DIEPCTL |= EPCTL_CNAK;
            return HAL_ERROR;
        }
        abortIn(hpcd, n);
        return HAL_OK;
    });
}
