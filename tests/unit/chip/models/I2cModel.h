// The I2C peripheral of the STM32F446 in master mode, from the reference manual's chapter
// "Inter-integrated circuit (I2C) interface": START and SB, the address byte and ADDR (or AF),
// the clearing sequences (SB: SR1 read then DR write; ADDR: SR1 read then SR2 read), TXE and BTF
// on transmit, RXNE and BTF on receive with ACK, POS and STOP, the error flags BERR, AF and ARLO
// (cleared by writing 0), CR1.SWRST and PE. Bytes take their wire time (nine SCL periods from
// CCR and CR2.FREQ) in virtual time. A sequence the manual forbids is recorded as a violation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "I2cDevice.h"
#include "RegisterAccess.h"

namespace chipmodel {

class I2cModel : public RegisterModel {
public:
    I2cModel(void const* block, I2cDevice& device);
    ~I2cModel() override;
    I2cModel(I2cModel const&) = delete;
    I2cModel& operator=(I2cModel const&) = delete;

    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void elapse(uint32_t us) override;

    // Faults of the bus, at the n-th byte this master puts on the wire (address bytes count,
    // from 1): another master wins arbitration (ARLO; it then holds the bus for 2 ms), or a
    // spurious bus error is flagged (BERR) that does not disturb the byte.
    void loseArbitrationAtByte(unsigned n) { m_nArloAt = n; }
    void spuriousBusErrorAtByte(unsigned n) { m_nBerrAt = n; }
    // An interrupt of `us` arrives right after the next ADDR clear of a reception; it runs at
    // once, or when the driver unmasks interrupts.
    void interruptAfterAddrClear(uint32_t us) { m_nIrqUs = us; }
    // Another master holds the bus (BUSY) for `us` from now.
    void otherMasterHolds(uint32_t us) {
        m_bOtherMaster = true;
        m_nOtherMasterUntilUs = nowUs() + us;
    }

    // What the driver did that the manual forbids; a transfer left open counts too.
    std::vector<std::string> violations() const;
    unsigned bytesOnWire() const { return m_nBytes; }

private:
    enum class Phase { Idle, Start, Address, Transmit, Receive, Nacked, Lost };
    enum class Wire { Quiet, AddressByte, TxByte, RxByte };

    void violation(std::string what);
    void resetRegisters();
    void writeCr1(uint32_t value);
    uint32_t readSr1();
    uint32_t readSr2();
    uint32_t readDr();
    void writeDr(uint32_t value);
    void runPendingInterrupt();
    // Moves the wire on to the present and starts what the registers ask for.
    void progress();
    void kick();
    void endWireByte();
    bool countByte();  // false when arbitration is lost at this byte
    void startTxByte();
    void startRxByte();
    void generateStart();
    void generateStop();
    void clearAddr();
    uint32_t byteUs() const;
    // The time of what happens now: the end of the byte being handled, else the present.
    uint64_t at() const;

    I2cDevice& m_device;
    std::vector<std::string> m_violations;

    uint32_t m_nCr1 = 0, m_nCr2 = 0, m_nOar1 = 0, m_nOar2 = 0, m_nCcr = 0, m_nTrise = 2, m_nFltr = 0;
    uint32_t m_nSr1 = 0;
    bool m_bMsl = false, m_bTra = false, m_bOtherMaster = false;
    uint64_t m_nOtherMasterUntilUs = 0;
    bool m_bSeenSb = false, m_bSeenAddr = false, m_bSeenBtf = false;

    Phase m_ePhase = Phase::Idle;
    Wire m_eWire = Wire::Quiet;
    uint64_t m_nWireEndUs = 0;
    uint8_t m_nShift = 0;
    bool m_bShiftFull = false;  // a received byte waits in the shift register (BTF)
    uint8_t m_nRxDr = 0;
    uint8_t m_nTxDr = 0;
    bool m_bTxFull = false;
    bool m_bFromDevice = true;  // the byte on the wire is the device's (not a released bus)
    bool m_bAckAtStart = false, m_bNextAck = false, m_bLastAck = true;

    unsigned m_nBytes = 0, m_nArloAt = 0, m_nBerrAt = 0;
    uint32_t m_nIrqUs = 0, m_nIrqPendingUs = 0;
    bool m_bInProgress = false;  // guards progress() against the time an interrupt lets pass
    uint64_t m_nEventUs = 0;
};

}  // namespace chipmodel
