// An AT24C256 on the modelled bus, as its datasheet describes it: 32 KiB, two address bytes,
// 64-byte pages that a write rolls over in, current and random (sequential) reads, and the
// internal write cycle after a page write's STOP, during which the chip does not acknowledge
// its address (what acknowledge polling waits on). Its length is the test's to set.
#pragma once

#include <array>
#include <cstdint>

#include "I2cDevice.h"

namespace chipmodel {

class At24Model : public I2cDevice {
public:
    static constexpr uint32_t Size = 32768;
    static constexpr uint32_t PageSize = 64;

    explicit At24Model(uint8_t busAddress = 0xA0) : m_nBusAddress(busAddress) {}

    void setWriteCycleUs(uint32_t us) { m_nWriteCycleUs = us; }
    // Address polls refused during write cycles so far.
    unsigned busyNacks() const { return m_nBusyNacks; }
    unsigned pageWrites() const { return m_nPageWrites; }
    std::array<uint8_t, Size> memory{};

    void start() override;
    bool address(uint8_t byte) override;
    bool receive(uint8_t byte) override;
    uint8_t send() override;
    void masterAck(bool ack) override { m_bSending = ack; }
    void stop() override;

private:
    enum class State { Idle, AddressHigh, AddressLow, Data, Reading };

    uint8_t m_nBusAddress;
    uint32_t m_nWriteCycleUs = 5000;
    uint64_t m_nBusyUntilUs = 0;
    State m_eState = State::Idle;
    uint32_t m_nPointer = 0;  // the chip's address counter
    uint32_t m_nWritten = 0;  // data bytes of the page write under way
    std::array<uint8_t, PageSize> m_page{};
    std::array<bool, PageSize> m_pageTouched{};
    bool m_bSending = false;
    unsigned m_nBusyNacks = 0, m_nPageWrites = 0;
};

}  // namespace chipmodel
