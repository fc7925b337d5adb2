/*
 * Plays the memory chip's side of a bus transfer. address() picks reading or writing, receive()
 * takes two pointer bytes and then data, and send() streams from the pointer. Written data waits
 * in m_page until stop() commits it and starts the busy time in which address() refuses. The
 * pointer outlives start(), so a write of just the pointer followed by a repeated START sets up a
 * random read.
 */
#include "At24Model.h"

#include "RegisterAccess.h"

namespace chipmodel {

void At24Model::start() {
    m_eState = State::Idle;
    m_bSending = false;
}

bool At24Model::address(uint8_t byte) {
    if ((byte & 0xFEu) != m_nBusAddress) return false;
    if (nowUs() < m_nBusyUntilUs) {
        ++m_nBusyNacks;
        return false;
    }
    if (byte & 1u) {
        m_eState = State::Reading;
        m_bSending = true;
    } else {
        m_eState = State::AddressHigh;
    }
    return true;
}

bool At24Model::receive(uint8_t byte) {
    switch (m_eState) {
    case State::AddressHigh:
        m_nPointer = (static_cast<uint32_t>(byte) << 8) & (Size - 1);
        m_eState = State::AddressLow;
        return true;
    case State::AddressLow:
        m_nPointer |= byte;
        m_nWritten = 0;
        m_pageTouched.fill(false);
        m_eState = State::Data;
        return true;
    case State::Data: {
        // Wraps within the page: pointer 126 with two bytes already written gives 128 % 64 = 0,
        // the page's first slot.
        uint32_t at = (m_nPointer + m_nWritten) % PageSize;
        m_page[at] = byte;
        m_pageTouched[at] = true;
        ++m_nWritten;
        return true;
    }
    default: return false;
    }
}

uint8_t At24Model::send() {
    if (m_eState != State::Reading || !m_bSending) return 0xFF;
    uint8_t byte = memory[m_nPointer];
    m_nPointer = (m_nPointer + 1) % Size;
    return byte;
}

void At24Model::stop() {
    if (m_eState == State::Data && m_nWritten > 0) {
        uint32_t page = m_nPointer & ~(PageSize - 1);
        for (uint32_t i = 0; i < PageSize; ++i) {
            // Untouched slots keep their old memory contents.
            if (m_pageTouched[i]) memory[page + i] = m_page[i];
        }
        m_nPointer = page + (m_nPointer + m_nWritten) % PageSize;
        m_nBusyUntilUs = nowUs() + m_nWriteCycleUs;
        ++m_nPageWrites;
    }
    m_eState = State::Idle;
    m_bSending = false;
}

}  // namespace chipmodel
