// The OTG FS core's device-mode behaviour and the manual's rules on the order of things; see
// OtgFsModel.h. Register offsets and bits as RM0390 lists them.
#include "OtgFsModel.h"

#include <algorithm>

namespace chipmodel {
namespace {

constexpr uint32_t BlockBytes = 0x11000;
// Offsets from here up are FIFO windows of this size, numbered from 0: 0x2000 / 0x1000 - 1 = 1
// selects FIFO 1.
constexpr uint32_t FifoWindow = 0x1000;

// Global and device register offsets.
constexpr uint32_t GAHBCFG = 0x008, GRSTCTL = 0x010, GINTSTS = 0x014, GINTMSK = 0x018,
                   GRXSTSR = 0x01C, GRXSTSP = 0x020, DIEPTXF0 = 0x028, GSNPSID = 0x040,
                   DIEPTXF1 = 0x104, DCFG = 0x800, DCTL = 0x804, DIEPMSK = 0x810, DOEPMSK = 0x814,
                   DAINT = 0x818, DAINTMSK = 0x81C, DIEPEMPMSK = 0x834, IN0 = 0x900, OUT0 = 0xB00,
                   EpStride = 0x20, EPCTL = 0x00, EPINT = 0x08, EPTSIZ = 0x10, DTXFSTS = 0x18;

constexpr uint32_t GRSTCTL_CSRST = 1u << 0, GRSTCTL_RXFFLSH = 1u << 4, GRSTCTL_TXFFLSH = 1u << 5,
                   GRSTCTL_AHBIDL = 1u << 31;
constexpr uint32_t GINT_RXFLVL = 1u << 4, GINT_GONAKEFF = 1u << 7, GINT_USBRST = 1u << 12,
                   GINT_ENUMDNE = 1u << 13, GINT_IEPINT = 1u << 18, GINT_OEPINT = 1u << 19;
constexpr uint32_t DCTL_SDIS = 1u << 1, DCTL_GONSTS = 1u << 3, DCTL_SGONAK = 1u << 9,
                   DCTL_CGONAK = 1u << 10, DCTL_COMMANDS = 0xFu << 7;
constexpr uint32_t EPCTL_USBAEP = 1u << 15, EPCTL_DPID = 1u << 16, EPCTL_NAKSTS = 1u << 17,
                   EPCTL_STALL = 1u << 21, EPCTL_CNAK = 1u << 26, EPCTL_SNAK = 1u << 27,
                   EPCTL_SD0PID = 1u << 28, EPCTL_EPDIS = 1u << 30, EPCTL_EPENA = 1u << 31;
// The bits of DxEPCTL the application writes and reads back as written.
constexpr uint32_t EPCTL_STORED = 0x7FFu | EPCTL_USBAEP | (3u << 18) | EPCTL_STALL | (0xFu << 22);
constexpr uint32_t EPINT_XFRC = 1u << 0, EPINT_EPDISD = 1u << 1, EPINT_STUP = 1u << 3,
                   EPINT_INEPNE = 1u << 6, EPINT_TXFE = 1u << 7, EPINT_STPKTRX = 1u << 15;
constexpr uint32_t TSIZ_PKTCNT_SHIFT = 19, TSIZ_PKTCNT_MASK = 0x3FFu << 19,
                   TSIZ_XFRSIZ_MASK = 0x7FFFFu, TSIZ_STUPCNT_SHIFT = 29;
// Receive FIFO entry kinds (PKTSTS).
constexpr uint32_t RX_GLOBAL_NAK = 1, RX_DATA = 2, RX_OUT_DONE = 3, RX_SETUP_DONE = 4,
                   RX_SETUP = 6;
constexpr uint32_t CoreIdSetupCompletes = 0x4F54310Au;
constexpr uint32_t SoftResetUs = 10, SettleUs = 3;

uint32_t packets(uint32_t tsiz) { return (tsiz & TSIZ_PKTCNT_MASK) >> TSIZ_PKTCNT_SHIFT; }

// Endpoint 0 holds a two-bit code instead of a byte count: code 0 means 64 bytes and code 3 means
// 8.
uint32_t maxPacket(uint32_t n, uint32_t ctl) {
    if (n != 0) return ctl & 0x7FFu;
    static constexpr uint32_t ep0Sizes[4] = {64, 32, 16, 8};
    return ep0Sizes[ctl & 3u];
}

// One packet fewer and `bytes` fewer to go.
uint32_t countDown(uint32_t tsiz, uint32_t bytes) {
    // The caller must have a packet left, as the count is lowered unchecked. Two packets and 100
    // bytes become one packet and 36 bytes after a 64-byte packet; the byte count stops at 0.
    uint32_t left = packets(tsiz) - 1;
    uint32_t size = tsiz & TSIZ_XFRSIZ_MASK;
    size = size > bytes ? size - bytes : 0;
    return (tsiz & ~(TSIZ_PKTCNT_MASK | TSIZ_XFRSIZ_MASK)) | (left << TSIZ_PKTCNT_SHIFT) | size;
}

}  // namespace

// m_plain has one word for each register offset and backs the registers that have no behaviour of
// their own here, such as the FIFO sizes and GAHBCFG.
OtgFsModel::OtgFsModel(void* block, uint32_t coreId)
    : m_pBlock(block), m_nCoreId(coreId), m_plain(BlockBytes / 4, 0) {
    attach(block, BlockBytes, *this);
}

OtgFsModel::~OtgFsModel() { detach(*this); }

void OtgFsModel::violation(std::string what) { m_violations.push_back(std::move(what)); }

uint32_t OtgFsModel::read(uint32_t offset) {
    if (offset >= FifoWindow) {
        // Every IN endpoint writes through its own window, but reading serves only the shared
        // receive FIFO in window 0.
        if (offset / FifoWindow - 1 == 0) return readRxWord();
        violation("an IN FIFO read");
        return 0;
    }
    if (offset >= IN0 && offset < OUT0 + Endpoints * EpStride) {
        bool in = offset < OUT0;
        // Offset 0x928 is 0x28 into the IN bank: endpoint 1, register 0x08 (EPINT). Offsets
        // between the last IN endpoint and the OUT bank read as 0.
        uint32_t at = offset - (in ? IN0 : OUT0);
        return at < Endpoints * EpStride ? readEndpoint(in, at / EpStride, at % EpStride) : 0;
    }
    return readGlobal(offset);
}

void OtgFsModel::write(uint32_t offset, uint32_t value) {
    // GRSTCTL is exempt because writeGrstctl() makes its own checks for a busy core.
    if (offset != GRSTCTL && busy()) {
        violation("register 0x" + std::to_string(offset) + " written during the core soft reset");
    }
    if (offset >= FifoWindow) {
        uint32_t n = offset / FifoWindow - 1;
        if (n >= Endpoints) return violation("FIFO window of a missing endpoint written");
        if (!(m_in[n].ctl & EPCTL_EPENA)) {
            violation("TX FIFO " + std::to_string(n) + " written while its endpoint is disabled");
        }
        // Checks the level as it will be after this word: a 16-word FIFO already holding 64 bytes
        // gives 68 / 4 = 17 and overruns. The word is stored even then.
        if ((m_txFifo[n].size() + 4) / 4 > txFifoWords(n)) {
            violation("TX FIFO " + std::to_string(n) + " overrun");
        }
        // The low byte goes first, the order in which hostIn() hands the bytes to the host.
        for (int b = 0; b < 4; ++b) m_txFifo[n].push_back(static_cast<uint8_t>(value >> (8 * b)));
        return;
    }
    if (offset >= IN0 && offset < OUT0 + Endpoints * EpStride) {
        bool in = offset < OUT0;
        uint32_t at = offset - (in ? IN0 : OUT0);
        if (at < Endpoints * EpStride) writeEndpoint(in, at / EpStride, at % EpStride, value);
        return;
    }
    writeGlobal(offset, value);
}

void OtgFsModel::elapse(uint32_t us) {
    // Time is spent on the reset first and only the rest on settling: 12 us against 10 and 3
    // leaves 0 and 1, so CSRST already reads 0 while AHBIDL does not yet read 1.
    uint32_t inReset = std::min(us, m_resetUs);
    m_resetUs -= inReset;
    // RM0390 (CSRST): some PHY clocks after the bit clears, AHB idle tells the core is ready.
    if (m_resetUs == 0) m_settleUs -= std::min(us - inReset, m_settleUs);
}

uint32_t OtgFsModel::readGlobal(uint32_t offset) {
    switch (offset) {
    case GRSTCTL:
        return (m_resetUs > 0 ? GRSTCTL_CSRST : 0) | (busy() ? 0 : GRSTCTL_AHBIDL);
    case GINTSTS: return gintsts();
    case GINTMSK: return m_gintmsk;
    // GRXSTSR only looks at the front entry. GRXSTSP removes it and may raise endpoint interrupts,
    // so reading that one twice consumes two entries.
    case GRXSTSR: return m_rxFifo.empty() ? 0 : m_rxFifo.front().status;
    case GRXSTSP: return popRxStatus();
    case GSNPSID: return m_nCoreId;
    case DCFG: return m_dcfg;
    case DCTL: return m_dctl | (m_globalOutNakEffective ? DCTL_GONSTS : 0);
    case DIEPMSK: return m_diepmsk;
    case DOEPMSK: return m_doepmsk;
    case DAINT: return daint();
    case DAINTMSK: return m_daintmsk;
    case DIEPEMPMSK: return m_diepempmsk;
    default: return m_plain[offset / 4];
    }
}

void OtgFsModel::writeGlobal(uint32_t offset, uint32_t value) {
    switch (offset) {
    case GRSTCTL: return writeGrstctl(value);
    case GINTSTS: m_gintsts &= ~value; return;  // events clear on writing 1
    case GINTMSK: m_gintmsk = value; return;
    case DCFG:
        // RM0390 (OTG_FS_DCFG): the reserved bits keep their reset value.
        if ((value ^ ResetValueDcfg) & ~0x1FFFu) violation("DCFG reserved bits changed");
        m_dcfg = value;
        return;
    case DCTL: return writeDctl(value);
    case DIEPMSK: m_diepmsk = value; return;
    case DOEPMSK: m_doepmsk = value; return;
    case DAINTMSK: m_daintmsk = value; return;
    case DIEPEMPMSK: m_diepempmsk = value; return;
    case GRXSTSR:
    case GRXSTSP:
    case DAINT:
    case GSNPSID: violation("read-only register written"); return;
    default: m_plain[offset / 4] = value;
    }
}

void OtgFsModel::writeGrstctl(uint32_t value) {
    // A core reset takes precedence over flush bits in the same write.
    if (value & GRSTCTL_CSRST) {
        if (busy()) violation("CSRST set again before the core was idle");
        coreReset();
        return;
    }
    // Flushes finish within the write, and reads of GRSTCTL do not return the flush bits, so a
    // driver waiting for them to clear goes on at once.
    bool const flushes = value & (GRSTCTL_TXFFLSH | GRSTCTL_RXFFLSH);
    if (flushes && busy()) violation("FIFO flushed while the core is not idle (AHBIDL)");
    if (value & GRSTCTL_TXFFLSH) flushTx((value >> 6) & 0x1Fu);
    if (value & GRSTCTL_RXFFLSH) {
        // RM0390 (RXFFLSH): only while the core neither writes nor reads the receive FIFO:
        // nothing arrives while disconnected, in a bus reset or under global OUT NAK.
        if (!(m_dctl & DCTL_SDIS) && !m_busInReset && !m_globalOutNakEffective) {
            violation("RX FIFO flushed while OUT packets may arrive");
        }
        m_rxFifo.clear();
        // The packet being read is dropped too; otherwise its leftover words would count as unread
        // at the next status pop.
        m_rxPopped = RxEntry{0, {}};
    }
}

void OtgFsModel::flushTx(uint32_t fifo) {
    for (uint32_t n = 0; n < Endpoints; ++n) {
        // FIFO number 0x10 selects all of them. Another number without an endpoint here matches
        // nothing.
        if (fifo != 0x10 && fifo != n) continue;
        // RM0390 (TXFFLSH): the endpoint must not be reading the FIFO: disabled or NAKing.
        bool sending = (m_in[n].ctl & EPCTL_EPENA) && !m_in[n].nak && !(m_dctl & DCTL_SDIS);
        if (sending) violation("TX FIFO " + std::to_string(n) + " flushed while its endpoint sends");
        m_txFifo[n].clear();
    }
}

void OtgFsModel::writeDctl(uint32_t value) {
    // Two flags tell request from effect: hostOut() refuses packets from the request on, while
    // GONAKEFF waits for the queued entry to be popped. Repeating the request while it is active
    // queues no second entry.
    if (value & DCTL_SGONAK && !m_globalOutNak) {
        // The core takes the request in order with the packets: an entry of the receive FIFO,
        // GONAKEFF once the application has popped it.
        m_globalOutNak = true;
        m_rxFifo.push_back({RX_GLOBAL_NAK << 17, {}});
    }
    if (value & DCTL_CGONAK) {
        for (uint32_t n = 0; n < Endpoints; ++n) {
            // An OUT endpoint counts as disabling from EPDIS until software acknowledges EPDISD in
            // DOEPINT, so the global NAK has to be held until then.
            if (m_out[n].disabling) {
                violation("global OUT NAK cleared before OUT endpoint " + std::to_string(n) +
                          "'s EPDISD");
            }
        }
        m_globalOutNak = false;
        m_globalOutNakEffective = false;
    }
    // The command bits act once and are not stored. GONSTS is supplied on reading from the model's
    // own flag.
    m_dctl = value & ~(DCTL_COMMANDS | DCTL_GONSTS);
}

// Takes the next entry and applies what it announces. Its data words stay in m_rxPopped for
// readRxWord(), so they must all be read before the next pop. Transfer and SETUP completion show
// up in the endpoint's interrupts here, not when the host sent the packet.
uint32_t OtgFsModel::popRxStatus() {
    if (!m_rxPopped.words.empty()) violation("receive status popped before the packet was read");
    if (m_rxFifo.empty()) {
        violation("GRXSTSP read with the receive FIFO empty");
        return 0;
    }
    m_rxPopped = m_rxFifo.front();
    m_rxFifo.pop_front();
    uint32_t status = m_rxPopped.status;
    uint32_t n = status & 0xFu;
    switch ((status >> 17) & 0xFu) {
    case RX_GLOBAL_NAK: m_globalOutNakEffective = true; break;
    case RX_OUT_DONE:
        m_out[n].intr |= EPINT_XFRC;
        break;
    case RX_SETUP_DONE:
        m_out[0].intr |= EPINT_STUP;
        // A core with this ID also reports transfer complete and STPKTRX when the SETUP stage
        // ends; other IDs raise STUP alone.
        if (m_nCoreId == CoreIdSetupCompletes) m_out[0].intr |= EPINT_XFRC | EPINT_STPKTRX;
        break;
    default: break;
    }
    return status;
}

uint32_t OtgFsModel::readRxWord() {
    if (m_rxPopped.words.empty()) {
        violation("receive FIFO read past its packet");
        return 0;
    }
    uint32_t word = m_rxPopped.words.front();
    m_rxPopped.words.erase(m_rxPopped.words.begin());
    return word;
}

void OtgFsModel::pushRx(uint32_t ep, uint32_t kind, std::vector<uint8_t> const& data) {
    // Packs endpoint, byte count and kind: 64 data bytes for endpoint 1 give 1 | 64 << 4 | 2 << 17
    // = 0x40401.
    RxEntry entry{ep | (static_cast<uint32_t>(data.size()) << 4) | (kind << 17), {}};
    // Bytes go low end first and the last word is padded with zeros, so 5 bytes take two words.
    // The byte count in the status tells the reader where the data ends.
    for (size_t i = 0; i < data.size(); i += 4) {
        uint32_t word = 0;
        for (size_t b = 0; b < 4 && i + b < data.size(); ++b) word |= uint32_t{data[i + b]} << (8 * b);
        entry.words.push_back(word);
    }
    m_rxFifo.push_back(std::move(entry));
}

uint32_t OtgFsModel::readEndpoint(bool in, uint32_t n, uint32_t reg) {
    Endpoint const& e = (in ? m_in : m_out)[n];
    switch (reg) {
    case EPCTL:
        // NAK and the data toggle change with commands and traffic, so they are kept outside ctl
        // and merged in here. Endpoint 0 always reads as active.
        return e.ctl | (e.nak ? EPCTL_NAKSTS : 0) | (e.toggle ? EPCTL_DPID : 0) |
               (n == 0 ? EPCTL_USBAEP : 0);
    // TXFE follows the FIFO level instead of being latched, so writing 1 to it does not clear it
    // while the FIFO is empty.
    case EPINT: return e.intr | (in && m_txFifo[n].empty() ? EPINT_TXFE : 0);
    case EPTSIZ: return e.tsiz;
    case DTXFSTS:
        if (!in) return 0;
        // Free space in whole words; a partly used word counts as used.
        return txFifoWords(n) - static_cast<uint32_t>((m_txFifo[n].size() + 3) / 4);
    default: return 0;
    }
}

void OtgFsModel::writeEndpoint(bool in, uint32_t n, uint32_t reg, uint32_t value) {
    Endpoint& e = (in ? m_in : m_out)[n];
    std::string const name = (in ? "IN endpoint " : "OUT endpoint ") + std::to_string(n);
    if (reg == EPINT) {
        e.intr &= ~value;
        // Acknowledging EPDISD ends the disable that writeDctl() watches for.
        if (value & EPINT_EPDISD) e.disabling = false;
        return;
    }
    if (reg == EPTSIZ) {
        e.tsiz = value;
        return;
    }
    if (reg != EPCTL) return;
    uint32_t const old = e.ctl;
    // Sampled before SNAK is applied, so an IN endpoint given SNAK and EPDIS in a single write
    // still counts as disabled without NAK. OUT endpoints are judged by the global NAK, so for
    // them that combination is accepted.
    bool const nakBefore = e.nak;
    if (value & EPCTL_SNAK) {
        e.nak = true;
        if (in) e.intr |= EPINT_INEPNE;  // the core NAKs IN tokens from the next one on
    }
    // Comes after SNAK, so CNAK wins if both are written.
    if (value & EPCTL_CNAK) e.nak = false;
    if (value & EPCTL_SD0PID) e.toggle = 0;
    bool enabled = old & EPCTL_EPENA;
    // RM0390 (transfer stop for IN endpoints): SNAK, INEPNE, then EPDIS. (Transfer stop for OUT
    // endpoints): GONAKEFF first, then EPDIS and SNAK. A stall of an enabled endpoint other than 0
    // comes with its disable (stalling non-isochronous IN / OUT endpoints).
    bool const nakEffective = in ? nakBefore : m_globalOutNakEffective;
    bool const stallSet = (value & EPCTL_STALL) && !(old & EPCTL_STALL);
    // Endpoint 0 is exempt, and so is setting the stall on a disabled endpoint. Rewriting a stall
    // that is already set is not judged again.
    if (n != 0 && enabled && stallSet && (!(value & EPCTL_EPDIS) || !nakEffective)) {
        violation(name + " stalled while enabled, without the disable handshake");
    }
    // EPDIS takes precedence over EPENA in the same write and completes immediately, with EPDISD
    // raised before the write returns.
    if (value & EPCTL_EPDIS) {
        if (!enabled) violation("EPDIS written on disabled " + name);
        if (enabled && !nakEffective) violation(name + " disabled without NAK first");
        enabled = false;
        e.intr |= EPINT_EPDISD;
        e.disabling = !in;
    } else if (value & EPCTL_EPENA) {
        if (packets(e.tsiz) == 0) violation(name + " enabled with no packet programmed");
        if (n != 0 && !(value & EPCTL_USBAEP)) violation(name + " enabled while not active");
        enabled = true;
    }
    // EPENA is carried over from the old state, so writing it as 0 does not disable the endpoint;
    // that takes EPDIS or the end of the transfer.
    e.ctl = (value & EPCTL_STORED) | (enabled ? EPCTL_EPENA : 0);
    if (n != 0 && enabled && !(e.ctl & EPCTL_USBAEP)) violation(name + " deactivated while enabled");
}

uint32_t OtgFsModel::txFifoWords(uint32_t n) const {
    // Endpoint 0 has its own size register and the others follow from DIEPTXF1 on, so endpoint 2
    // is at 0x108. The depth in words is the upper half: 0x00400100 means 64 words.
    uint32_t const reg = n == 0 ? m_plain[DIEPTXF0 / 4] : m_plain[(DIEPTXF1 + 4 * (n - 1)) / 4];
    return reg >> 16;
}

uint32_t OtgFsModel::daint() const {
    uint32_t bits = 0;
    for (uint32_t n = 0; n < Endpoints; ++n) {
        // TXFE is let through for each endpoint by its bit in DIEPEMPMSK; the other IN events
        // share DIEPMSK.
        uint32_t inMask = m_diepmsk | (((m_diepempmsk >> n) & 1u) ? EPINT_TXFE : 0);
        uint32_t inEvents = m_in[n].intr | (m_txFifo[n].empty() ? EPINT_TXFE : 0);
        if (inEvents & inMask) bits |= 1u << n;
        // OUT endpoints take the upper half, so OUT endpoint 1 is bit 17. STPKTRX counts even when
        // DOEPMSK leaves it out.
        if (m_out[n].intr & (m_doepmsk | EPINT_STPKTRX)) bits |= 1u << (16 + n);
    }
    return bits;
}

uint32_t OtgFsModel::gintsts() const {
    // Only USBRST and ENUMDNE are latched in m_gintsts. The bits added here are worked out from
    // the present state, so writing 1 to GINTSTS does not clear them; their cause has to be
    // removed.
    uint32_t pending = daint() & m_daintmsk;
    return m_gintsts | (m_rxFifo.empty() ? 0 : GINT_RXFLVL) |
           (m_globalOutNakEffective ? GINT_GONAKEFF : 0) | ((pending & 0xFFFFu) ? GINT_IEPINT : 0) |
           ((pending >> 16) ? GINT_OEPINT : 0);
}

void OtgFsModel::coreReset() {
    m_resetUs = SoftResetUs;
    m_settleUs = SettleUs;
    // Endpoint state and both kinds of FIFO content are lost, but m_plain is not touched, so the
    // programmed FIFO sizes remain.
    for (uint32_t n = 0; n < Endpoints; ++n) {
        m_in[n] = Endpoint{};
        m_out[n] = Endpoint{};
        m_txFifo[n].clear();
    }
    m_rxFifo.clear();
    m_rxPopped = RxEntry{0, {}};
    m_gintsts = 0;
    m_gintmsk = 0;
    m_globalOutNak = false;
    m_globalOutNakEffective = false;
}

bool OtgFsModel::interruptPending() const {
    // Bit 0 of GAHBCFG gates the whole interrupt line; without it, unmasked events stay visible in
    // GINTSTS but do not signal.
    return (m_plain[GAHBCFG / 4] & 1u) && (gintsts() & m_gintmsk) != 0;
}

void OtgFsModel::busReset() {
    m_gintsts |= GINT_USBRST;
    // Holds until enumerationDone(), and in between a receive FIFO flush is accepted without
    // global OUT NAK.
    m_busInReset = true;
}

void OtgFsModel::enumerationDone() {
    m_gintsts |= GINT_ENUMDNE;
    m_busInReset = false;
}

// A SETUP is taken whatever the endpoint's enable, NAK or stall state, unlike the packets of
// hostOut(). STUPCNT falls by one, say from 3 to 2, and stays at 0 once there.
void OtgFsModel::hostSetup(std::vector<uint8_t> const& packet) {
    Endpoint& e = m_out[0];
    uint32_t room = (e.tsiz >> TSIZ_STUPCNT_SHIFT) & 3u;
    if (room == 0) violation("SETUP arrived with no room left (STUPCNT 0)");
    e.tsiz = (e.tsiz & ~(3u << TSIZ_STUPCNT_SHIFT)) | ((room == 0 ? 0 : room - 1) << TSIZ_STUPCNT_SHIFT);
    // RM0390 (OTG_FS_DxEPCTL0, STALL): a SETUP ends endpoint 0's stall.
    m_in[0].ctl &= ~EPCTL_STALL;
    e.ctl &= ~EPCTL_STALL;
    // Two entries are queued: the packet, and the end of the SETUP stage, which raises STUP when
    // popped.
    pushRx(0, RX_SETUP, packet);
    pushRx(0, RX_SETUP_DONE, {});
}

OtgFsModel::Handshake OtgFsModel::hostOut(uint32_t n, std::vector<uint8_t> const& packet) {
    Endpoint& e = m_out[n];
    // Stall is checked before NAK, so a stalled endpoint answers Stall even when it is disabled.
    if (e.ctl & EPCTL_STALL) return Handshake::Stall;
    if (!(e.ctl & EPCTL_EPENA) || e.nak || m_globalOutNak) return Handshake::Nak;
    pushRx(n, RX_DATA, packet);
    e.toggle ^= 1u;
    e.tsiz = countDown(e.tsiz, static_cast<uint32_t>(packet.size()));
    // A transfer ends with its last packet or with a short one, an empty packet included: with
    // 64-byte packets, 10 bytes end it even if three packets remain. The endpoint then NAKs until
    // it is enabled with CNAK.
    if (packets(e.tsiz) == 0 || packet.size() < maxPacket(n, e.ctl)) {
        e.ctl &= ~EPCTL_EPENA;
        e.nak = true;
        pushRx(n, RX_OUT_DONE, {});
    }
    return Handshake::Ack;
}

OtgFsModel::InPacket OtgFsModel::hostIn(uint32_t n) {
    Endpoint& e = m_in[n];
    if (e.ctl & EPCTL_STALL) return {Handshake::Stall, {}};
    if (!(e.ctl & EPCTL_EPENA) || e.nak) return {Handshake::Nak, {}};
    // The packet is the smaller of the maximum size and what is left: 100 bytes at a maximum of 64
    // go out as 64 and then 36.
    uint32_t size = std::min(maxPacket(n, e.ctl), e.tsiz & TSIZ_XFRSIZ_MASK);
    size_t words = (size + 3) / 4;
    // The FIFO holds whole words, so a 5-byte packet needs 8 bytes present and removes all 8,
    // though only 5 reach the host. An empty packet needs none and goes out at once.
    if (m_txFifo[n].size() < words * 4) return {Handshake::Nak, {}};  // not yet filled
    std::vector<uint8_t> data(m_txFifo[n].begin(), m_txFifo[n].begin() + size);
    m_txFifo[n].erase(m_txFifo[n].begin(), m_txFifo[n].begin() + static_cast<long>(words * 4));
    e.toggle ^= 1u;
    e.tsiz = countDown(e.tsiz, size);
    if (packets(e.tsiz) == 0) {
        e.ctl &= ~EPCTL_EPENA;
        // IN completion is flagged immediately, as there is no receive FIFO entry to wait for.
        e.intr |= EPINT_XFRC;
    }
    return {Handshake::Ack, data};
}

bool OtgFsModel::stalled(bool in, uint32_t ep) const {
    return ((in ? m_in : m_out)[ep].ctl & EPCTL_STALL) != 0;
}

bool OtgFsModel::enabled(bool in, uint32_t ep) const {
    return ((in ? m_in : m_out)[ep].ctl & EPCTL_EPENA) != 0;
}

bool OtgFsModel::active(bool in, uint32_t ep) const {
    // Endpoint 0 counts as active whatever was written, matching what readEndpoint() reports.
    return ep == 0 || ((in ? m_in : m_out)[ep].ctl & EPCTL_USBAEP) != 0;
}

uint32_t OtgFsModel::dataToggle(bool in, uint32_t ep) const { return (in ? m_in : m_out)[ep].toggle; }

// Includes the padding of the last word, so a 5-byte packet counts as 8.
size_t OtgFsModel::txFifoBytes(uint32_t ep) const { return m_txFifo[ep].size(); }

}  // namespace chipmodel
