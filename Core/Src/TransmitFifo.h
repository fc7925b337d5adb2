// Linear store of one channel's reply bytes until its transport has sent them.
#pragma once

#include <cstdint>

inline constexpr uint32_t TransmitFifoSize = 4000;

class TransmitFifo {
public:
    TransmitFifo();
    virtual void Push(unsigned char* data, unsigned long len);
    virtual ~TransmitFifo() = default;

    uint32_t unsentBytes() const;
    uint32_t GetNumEmptyBytes() const;
    // Bytes one push into this FIFO, empty, may take (its reserved room left out).
    virtual uint32_t capacity() const { return TransmitFifoSize; }
    // The first of `size` bytes handed to the transport; they stay in the buffer until the next
    // push.
    unsigned char* pop(unsigned long size);
    void Reset();
    // Puts back bytes popped since the indices were (start, end); nothing may have been pushed
    // since. Used when a transfer the host never took is sent again.
    void Rewind(uint32_t start, uint32_t end);

    unsigned char m_Buffer[TransmitFifoSize];
    uint32_t m_nEnd;
    uint32_t m_nStart;
};
