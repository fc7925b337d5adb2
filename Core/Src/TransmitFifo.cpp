/*
 * Keeps reply bytes in a flat buffer: pushes append at the end index, pops advance the start
 * index, and both return to zero once they meet. A pop copies nothing and returns a pointer into
 * the buffer. The instances form one static list, since they share the MAV bit: a push into an
 * empty FIFO sets it, and a reset clears it once none holds data.
 */
#include "TransmitFifo.h"

#include <cstring>

#include "STMAssert.h"
#include "ScpiStatus.h"

namespace {
constexpr unsigned char MavBit = 4;
}

TransmitFifo* TransmitFifo::s_pFirst = nullptr;

TransmitFifo::TransmitFifo() : m_Buffer{}, m_nEnd(0), m_nStart(0), m_pNext(s_pFirst) {
    s_pFirst = this;
}

TransmitFifo::~TransmitFifo() {
    for (TransmitFifo** link = &s_pFirst; *link != nullptr; link = &(*link)->m_pNext) {
        if (*link == this) {
            *link = m_pNext;
            break;
        }
    }
}

bool TransmitFifo::anyHoldsData() {
    for (TransmitFifo const* fifo = s_pFirst; fifo != nullptr; fifo = fifo->m_pNext) {
        if (fifo->m_nEnd != fifo->m_nStart) return true;
    }
    return false;
}

uint32_t TransmitFifo::unsentBytes() const {
    StmAssert::Assert(m_nEnd >= m_nStart, "unsentBytes", 19, "Fifo underrun",
                      ERRH_FIFO_UNSENT_UNDERRUN);
    return m_nEnd - m_nStart;
}

uint32_t TransmitFifo::GetNumEmptyBytes() const { return TransmitFifoSize - unsentBytes(); }

void TransmitFifo::Push(unsigned char* data, unsigned long len) {
    bool const fits = GetNumEmptyBytes() >= len;
    StmAssert::Assert(fits, "Push", 44, "Fifo overrun", ERRH_FIFO_OVERRUN);
    if (!fits) return;  // assertions switched off: never write past the buffer
    if (m_nEnd == 0) ScpiStatus::Stb.SetBit(MavBit, true);
    if (len != 0) std::memcpy(m_Buffer + m_nEnd, data, len);
    m_nEnd += static_cast<uint32_t>(len);
}

unsigned char* TransmitFifo::pop(unsigned long size) {
    bool const enough = unsentBytes() >= size;
    StmAssert::Assert(enough, "pop", 33, "Fifo underrun", ERRH_FIFO_POP_UNDERRUN);
    if (!enough) size = unsentBytes();
    uint32_t const start = m_nStart;
    m_nStart += static_cast<uint32_t>(size);
    if (m_nStart == m_nEnd) Reset();
    return m_Buffer + start;
}

void TransmitFifo::Reset() {
    // Zeroed before the list is scanned, so that this FIFO no longer counts as holding data.
    m_nStart = 0;
    m_nEnd = 0;
    // The bit is the device's: another channel's reply may still wait.
    if (!anyHoldsData()) ScpiStatus::Stb.ClearBit(MavBit);
}

// Relies on pop leaving the bytes in place: with 30 bytes pushed, pop(30) resets the indices to
// (0, 0), and Rewind(0, 30) makes the same 30 unsent again.
void TransmitFifo::Rewind(uint32_t start, uint32_t end) {
    if (end > TransmitFifoSize || start > end) return;
    m_nStart = start;
    m_nEnd = end;
    if (end > start) ScpiStatus::Stb.SetBit(MavBit, true);
}
