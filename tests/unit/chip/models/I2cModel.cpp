/*
 * Simulates a bus master behind its registers, in step with virtual time. Both read() and write()
 * first let a due interrupt run and progress() bring the wire up to the present, then apply the
 * access, then let kick() issue a START or STOP that has become possible. m_ePhase holds the stage
 * of the transfer and m_eWire the kind of byte in flight; that byte ends at m_nWireEndUs in
 * endWireByte(), where the attached I2cDevice answers it. The m_bSeen members remember which flags
 * a read of SR1 has shown, since the clearing sequences depend on it. Breaches are collected in
 * m_violations instead of stopping the run.
 */
#include "I2cModel.h"

namespace chipmodel {
namespace {

enum Offset : uint32_t { CR1 = 0x00, CR2 = 0x04, OAR1 = 0x08, OAR2 = 0x0C, DR = 0x10, SR1 = 0x14,
                         SR2 = 0x18, CCR = 0x1C, TRISE = 0x20, FLTR = 0x24 };

constexpr uint32_t CR1_PE = 1u << 0, CR1_START = 1u << 8, CR1_STOP = 1u << 9, CR1_ACK = 1u << 10,
                   CR1_POS = 1u << 11, CR1_SWRST = 1u << 15;
constexpr uint32_t SR1_SB = 1u << 0, SR1_ADDR = 1u << 1, SR1_BTF = 1u << 2, SR1_RXNE = 1u << 6,
                   SR1_TXE = 1u << 7, SR1_BERR = 1u << 8, SR1_ARLO = 1u << 9, SR1_AF = 1u << 10;
// The flags software clears by writing 0 (rc_w0): BERR, ARLO, AF, OVR, PECERR, TIMEOUT, SMBALERT.
constexpr uint32_t SR1_CLEAR_BY_ZERO = 0xDF00u;
constexpr uint32_t SR2_MSL = 1u << 0, SR2_BUSY = 1u << 1, SR2_TRA = 1u << 2;
constexpr uint32_t OtherMasterUs = 2000;

}  // namespace

I2cModel::I2cModel(void const* block, I2cDevice& device) : m_device(device) {
    attach(block, 0x28, *this);
}

I2cModel::~I2cModel() { detach(*this); }

// Works on a copy, so asking in the middle of a transfer does not record the open transfer for
// good.
std::vector<std::string> I2cModel::violations() const {
    std::vector<std::string> all = m_violations;
    if (m_ePhase != Phase::Idle && m_ePhase != Phase::Lost) all.push_back("transfer left without STOP");
    return all;
}

void I2cModel::violation(std::string what) { m_violations.push_back(std::move(what)); }

// CR1 is left to the caller. The byte count, the planned faults, the recorded violations and
// another master's hold on the bus are not registers and survive the reset.
void I2cModel::resetRegisters() {
    m_nCr2 = m_nOar1 = m_nOar2 = m_nCcr = m_nFltr = m_nSr1 = 0;
    m_nTrise = 2;
    m_bMsl = m_bTra = false;
    m_bSeenSb = m_bSeenAddr = m_bSeenBtf = false;
    m_ePhase = Phase::Idle;
    m_eWire = Wire::Quiet;
    m_bShiftFull = m_bTxFull = false;
}

// Inside progress() this is the end of the byte being handled, which may lie well before the
// present; a following byte timed from nowUs() would start too late.
uint64_t I2cModel::at() const { return m_bInProgress ? m_nEventUs : nowUs(); }

uint32_t I2cModel::byteUs() const {
    uint32_t freq = m_nCr2 & 0x3Fu;
    uint32_t ccr = m_nCcr & 0xFFFu;
    if (freq == 0 || ccr == 0) return 90;
    // With FREQ 45 and CCR 225 this is 9 * 2 * 225 / 45 = 90 us. The division truncates to whole
    // microseconds.
    return 9 * 2 * ccr / freq;  // nine SCL periods of 2 * CCR PCLK1 cycles
}

uint32_t I2cModel::read(uint32_t offset) {
    // The interrupt comes first because the time it takes may let bytes finish; progress() then
    // applies them, so the access sees the registers as they stand after the delay.
    runPendingInterrupt();
    progress();
    uint32_t value = 0;
    switch (offset) {
    case CR1: value = m_nCr1; break;
    case CR2: value = m_nCr2; break;
    case OAR1: value = m_nOar1; break;
    case OAR2: value = m_nOar2; break;
    case DR: value = readDr(); break;
    case SR1: value = readSr1(); break;
    case SR2: value = readSr2(); break;
    case CCR: value = m_nCcr; break;
    case TRISE: value = m_nTrise; break;
    case FLTR: value = m_nFltr; break;
    default: violation("read of no I2C register"); break;
    }
    // Reading DR or SR2 can change the phase or empty the shift register, which may be what a
    // requested STOP or START was waiting for.
    kick();
    return value;
}

void I2cModel::write(uint32_t offset, uint32_t value) {
    runPendingInterrupt();
    progress();
    bool enabled = (m_nCr1 & CR1_PE) != 0;
    switch (offset) {
    case CR1: writeCr1(value); break;
    case CR2:
        if ((value & 0x3Fu) < 2 || (value & 0x3Fu) > 50) violation("CR2.FREQ outside 2..50 MHz");
        m_nCr2 = value;
        break;
    case OAR1:
        // "Bit 14 Should always be kept at 1 by software."
        if ((value & (1u << 14)) == 0) violation("OAR1 bit 14 written 0");
        m_nOar1 = value;
        break;
    case OAR2: m_nOar2 = value; break;
    case DR: writeDr(value); break;
    // Writing 0 clears a flag in the mask and writing 1 keeps it; bits outside the mask are kept
    // whatever is written. Writing ~SR1_AF therefore clears AF alone.
    case SR1: m_nSr1 &= value | ~SR1_CLEAR_BY_ZERO; break;
    case SR2: violation("SR2 written (read only)"); break;
    case CCR:
        if (enabled) violation("CCR written while PE=1");
        if ((value & 0xFFFu) < 4) violation("CCR below 4 in standard mode");
        m_nCcr = value;
        break;
    case TRISE:
        if (enabled) violation("TRISE written while PE=1");
        m_nTrise = value;
        break;
    case FLTR:
        if (enabled) violation("FLTR written while PE=1");
        m_nFltr = value;
        break;
    default: violation("write of no I2C register"); break;
    }
    kick();
}

void I2cModel::elapse(uint32_t) { progress(); }

void I2cModel::runPendingInterrupt() {
    // While interrupts are masked the time stays pending, and a later register access tries again.
    if (m_nIrqPendingUs == 0 || interruptsMasked()) return;
    uint32_t us = m_nIrqPendingUs;
    m_nIrqPendingUs = 0;
    chipmodel::elapse(us);
}

void I2cModel::writeCr1(uint32_t value) {
    uint32_t old = m_nCr1;
    // Reset overrides the other bits of the same write, so PE ends up 0 and has to be set again by
    // a later write.
    if (value & CR1_SWRST) {
        m_nCr1 = CR1_SWRST;
        resetRegisters();
        return;
    }
    bool wasEnabled = (old & CR1_PE) != 0;
    bool enabled = (value & CR1_PE) != 0;
    if (!enabled && (value & (CR1_START | CR1_STOP | CR1_ACK))) {
        violation("START, STOP or ACK set while PE=0");
        // The bits are dropped after being reported, so they cannot take effect later when PE is
        // set.
        value &= ~(CR1_START | CR1_STOP | CR1_ACK);
    }
    if (!wasEnabled && enabled && ((m_nCcr & 0xFFFu) == 0 || (m_nCr2 & 0x3Fu) < 2)) {
        violation("PE set before CR2.FREQ and CCR were programmed");
    }
    if (wasEnabled && !enabled && m_ePhase != Phase::Idle && m_ePhase != Phase::Lost) {
        violation("PE cleared during a transfer");
    }
    if ((value & CR1_STOP) && !(old & CR1_STOP) && m_ePhase == Phase::Transmit && m_bTxFull) {
        violation("STOP set while a byte waits in DR (it is never sent)");
    }
    if ((value & CR1_STOP) && (value & CR1_START)) violation("START and STOP set together");
    m_nCr1 = value;
}

uint32_t I2cModel::readSr1() {
    // Each flag seen here unlocks the second half of its clearing sequence: SB and BTF through a
    // DR write, ADDR through an SR2 read.
    uint32_t sr1 = m_nSr1;
    if (sr1 & SR1_SB) m_bSeenSb = true;
    if (sr1 & SR1_ADDR) m_bSeenAddr = true;
    if (sr1 & SR1_BTF) m_bSeenBtf = true;
    return sr1;
}

uint32_t I2cModel::readSr2() {
    uint32_t sr2 = (m_bMsl ? SR2_MSL : 0) | (m_bTra ? SR2_TRA : 0) |
                   ((m_bMsl || m_bOtherMaster || m_ePhase == Phase::Lost) ? SR2_BUSY : 0);
    // The returned value was composed above, before clearAddr() moves the transfer on.
    if (m_nSr1 & SR1_ADDR) {
        if (m_bSeenAddr) {
            clearAddr();
        } else {
            violation("SR2 read with ADDR set before SR1 was read (ADDR stays)");
        }
    }
    return sr2;
}

void I2cModel::clearAddr() {
    m_nSr1 &= ~SR1_ADDR;
    m_bSeenAddr = false;
    // As transmitter the model now waits for data with TXE set. As receiver it starts clocking the
    // first byte at once, so ACK and POS must already suit that byte.
    if (m_bTra) {
        m_ePhase = Phase::Transmit;
        m_nSr1 |= SR1_TXE;
        return;
    }
    m_ePhase = Phase::Receive;
    m_bLastAck = true;
    // The interrupt runs before the driver's next access, unless masked.
    m_nIrqPendingUs = m_nIrqUs;
    // The planned interrupt is used up here, so it delays just one reception.
    m_nIrqUs = 0;
    startRxByte();
}

uint32_t I2cModel::readDr() {
    if (m_nSr1 & SR1_ADDR) violation("DR read before ADDR was cleared");
    if (m_ePhase == Phase::Transmit || m_ePhase == Phase::Start) {
        violation("DR read outside a reception");
        return 0;
    }
    if (!(m_nSr1 & SR1_RXNE)) {
        violation("DR read with no byte received (RXNE=0)");
        return m_nRxDr;
    }
    // Taken before the shift register's byte replaces it. In that case RXNE stays set, because DR
    // is full again; it clears only when nothing was waiting behind.
    uint8_t value = m_nRxDr;
    if (m_bShiftFull) {
        // BTF: the shift register's byte moves on; SCL is released for the next byte.
        m_nRxDr = m_nShift;
        m_bShiftFull = false;
        m_nSr1 &= ~SR1_BTF;
        // After a STOP the phase is Idle, so the last bytes can still be read without clocking in
        // another.
        if (m_ePhase == Phase::Receive) {
            if (m_nCr1 & CR1_STOP) {
                generateStop();
            } else {
                startRxByte();
            }
        }
    } else {
        m_nSr1 &= ~SR1_RXNE;
    }
    return value;
}

void I2cModel::writeDr(uint32_t value) {
    uint8_t byte = static_cast<uint8_t>(value);
    // The first write after START is the address byte. It goes straight to the shift register, and
    // TXE stays clear until ADDR has been cleared.
    if (m_ePhase == Phase::Start && (m_nSr1 & SR1_SB)) {
        if (!m_bSeenSb) {
            violation("DR written with SB set before SR1 was read (SB stays)");
            return;
        }
        m_nSr1 &= ~SR1_SB;
        m_bSeenSb = false;
        if (!countByte()) return;
        m_ePhase = Phase::Address;
        m_nShift = byte;
        m_eWire = Wire::AddressByte;
        m_nWireEndUs = at() + byteUs();
        return;
    }
    if (m_nSr1 & SR1_ADDR) {
        violation("DR written before ADDR was cleared");
        return;
    }
    if (m_ePhase != Phase::Transmit) {
        violation("DR written outside a transmission");
        return;
    }
    if (!(m_nSr1 & SR1_TXE)) violation("DR written while TXE=0 (a byte is overwritten)");
    if (m_nSr1 & SR1_BTF) {
        if (!m_bSeenBtf) violation("DR written with BTF set before SR1 was read");
        m_nSr1 &= ~SR1_BTF;
        m_bSeenBtf = false;
    }
    m_nTxDr = byte;
    m_bTxFull = true;
    m_nSr1 &= ~SR1_TXE;
    // If a byte is still on the wire, this one waits in DR and endWireByte() sends it next without
    // a gap.
    if (m_eWire == Wire::Quiet) startTxByte();
}

// Counts a byte as it starts and applies the faults planned for that number. Counting begins at 1,
// so a plan of 0 means no fault. After false the caller must not put the byte on the wire, since
// the transfer is already torn down.
bool I2cModel::countByte() {
    ++m_nBytes;
    if (m_nBytes == m_nBerrAt) m_nSr1 |= SR1_BERR;
    if (m_nBytes != m_nArloAt) return true;
    // Another master drove a 0 where this one sent a 1: it goes to slave mode and lets go.
    m_nSr1 = (m_nSr1 & ~(SR1_TXE | SR1_BTF | SR1_RXNE | SR1_SB | SR1_ADDR)) | SR1_ARLO;
    m_bMsl = m_bTra = false;
    m_bTxFull = m_bShiftFull = false;
    m_ePhase = Phase::Lost;
    m_eWire = Wire::Quiet;
    m_bOtherMaster = true;
    m_nOtherMasterUntilUs = at() + OtherMasterUs;
    m_device.stop();  // the other master's transfer leaves the device idle
    return false;
}

void I2cModel::startTxByte() {
    m_nShift = m_nTxDr;
    m_bTxFull = false;
    // DR is free as soon as its byte moves to the shift register, so the driver can queue the next
    // one while this one is sent.
    m_nSr1 |= SR1_TXE;
    if (!countByte()) return;
    m_eWire = Wire::TxByte;
    m_nWireEndUs = at() + byteUs();
}

void I2cModel::startRxByte() {
    // After a NACK the device has let go of the bus, so the extra byte reads 0xFF and send() is
    // not called, which leaves the device's position alone.
    m_bFromDevice = m_bLastAck;
    if (!m_bLastAck) {
        violation("the master clocks another byte after NACKing one (STOP was not set in time)");
    }
    if (!countByte()) return;
    m_nShift = m_bFromDevice ? m_device.send() : 0xFF;  // a released bus reads ones
    m_bAckAtStart = (m_nCr1 & CR1_ACK) != 0;
    m_eWire = Wire::RxByte;
    m_nWireEndUs = at() + byteUs();
}

void I2cModel::progress() {
    if (m_bInProgress) return;
    m_bInProgress = true;
    // Handles several bytes if much time passed. With 90 us bytes and 200 us gone, one ends at 90,
    // the next at 180, and a third is left on the wire until 270, provided nothing stalls them.
    while (m_eWire != Wire::Quiet && nowUs() >= m_nWireEndUs) {
        m_nEventUs = m_nWireEndUs;  // what follows the byte starts when it ended
        endWireByte();
        kick();
    }
    m_nEventUs = nowUs();
    if (m_bOtherMaster && nowUs() >= m_nOtherMasterUntilUs) {
        m_bOtherMaster = false;
        if (m_ePhase == Phase::Lost) m_ePhase = Phase::Idle;
        kick();
    }
    m_bInProgress = false;
}

void I2cModel::endWireByte() {
    Wire wire = m_eWire;
    // Cleared first, because the branches below may put the next byte on the wire.
    m_eWire = Wire::Quiet;
    if (wire == Wire::AddressByte) {
        if (m_device.address(m_nShift)) {
            m_nSr1 |= SR1_ADDR;
            m_bTra = (m_nShift & 1u) == 0;
            m_bNextAck = (m_nCr1 & CR1_ACK) != 0;
        } else {
            m_nSr1 |= SR1_AF;
            m_ePhase = Phase::Nacked;
        }
        // A STOP asked for during the address byte goes out once the byte is acknowledged.
        if (m_nCr1 & CR1_STOP) generateStop();
        return;
    }
    if (wire == Wire::TxByte) {
        if (!m_device.receive(m_nShift)) {
            m_nSr1 |= SR1_AF;
            m_ePhase = Phase::Nacked;
            m_bTxFull = false;
        } else if (m_bTxFull) {
            startTxByte();
        } else {
            // Nothing is queued, so the clock is held with TXE and BTF both set until a DR write,
            // a STOP or a repeated START.
            m_nSr1 |= SR1_BTF;
        }
        return;
    }
    // A received byte: the ACK bit decides the answer at its end, or with POS the one before.
    bool ackNow = (m_nCr1 & CR1_ACK) != 0;
    // With POS, the ACK bit sampled at the end of one byte answers the next. For two bytes, ACK
    // set at the end of the address byte and cleared during byte 1 acknowledges byte 1 and NACKs
    // byte 2.
    bool ack = (m_nCr1 & CR1_POS) ? m_bNextAck : ackNow;
    if (!(m_nCr1 & CR1_POS) && ack != m_bAckAtStart) {
        violation("ACK changed while the byte it answers was on the wire");
    }
    m_bNextAck = ackNow;
    if (m_bFromDevice) m_device.masterAck(ack);
    m_bLastAck = ack;
    if (m_nSr1 & SR1_RXNE) {
        // DR still full: the byte stays in the shift register, SCL is stretched (BTF).
        m_bShiftFull = true;
        m_nSr1 |= SR1_BTF;
        return;
    }
    m_nRxDr = m_nShift;
    m_nSr1 |= SR1_RXNE;
    if (m_nCr1 & CR1_STOP) {
        generateStop();
    } else {
        startRxByte();
    }
}

// Acts only between bytes. STOP is looked at before START, and a request that cannot go out yet
// stays in CR1 for a later call.
void I2cModel::kick() {
    if (!(m_nCr1 & CR1_PE) || m_eWire != Wire::Quiet) return;
    if (m_nCr1 & CR1_STOP) {
        switch (m_ePhase) {
        case Phase::Start:
        case Phase::Nacked: generateStop(); return;
        case Phase::Transmit:
            if (!m_bTxFull) generateStop();
            return;
        case Phase::Receive:
            if (m_bShiftFull) generateStop();  // stretched at BTF: STOP goes out now
            return;
        case Phase::Address: return;  // after ADDR is cleared
        case Phase::Idle:
        case Phase::Lost: m_nCr1 &= ~CR1_STOP; return;  // slave mode: nothing to release
        }
    }
    if (m_nCr1 & CR1_START) {
        // A repeated START needs a refused byte or a transmission that has fully drained. During
        // reception START stays pending until a STOP has brought the phase back to Idle.
        bool repeated = m_ePhase == Phase::Nacked ||
                        (m_ePhase == Phase::Transmit && !m_bTxFull && (m_nSr1 & SR1_BTF));
        if ((m_ePhase == Phase::Idle && !m_bOtherMaster) || repeated) generateStart();
    }
}

void I2cModel::generateStart() {
    if ((m_nSr1 & SR1_RXNE) || m_bShiftFull) violation("a received byte was never read");
    m_nCr1 &= ~CR1_START;
    // AF and the other error flags are kept; they clear when software writes 0 to them or resets
    // the block.
    m_nSr1 = (m_nSr1 & ~(SR1_TXE | SR1_BTF | SR1_RXNE)) | SR1_SB;
    m_bShiftFull = m_bTxFull = false;
    m_bSeenSb = false;
    m_bMsl = true;
    m_bTra = false;
    m_ePhase = Phase::Start;
    m_device.start();
}

void I2cModel::generateStop() {
    if (m_ePhase == Phase::Receive && m_bLastAck) {
        violation("STOP after a byte the master acknowledged (the device still drives SDA)");
    }
    m_nCr1 &= ~CR1_STOP;
    m_nSr1 &= ~(SR1_TXE | SR1_BTF);
    // RXNE is not cleared, and BTF is restored while a byte sits in the shift register, so up to
    // two received bytes remain readable after the STOP.
    if (m_bShiftFull) m_nSr1 |= SR1_BTF;
    m_bMsl = m_bTra = false;
    m_ePhase = Phase::Idle;
    m_eWire = Wire::Quiet;
    m_device.stop();
}

}  // namespace chipmodel
