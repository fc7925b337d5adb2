// Linear store of one channel's reply bytes until its transport has sent them.
#pragma once

#include <cstdint>

inline constexpr uint32_t TransmitFifoSize = 4000;

class TransmitFifo {
public:
    TransmitFifo();
    virtual void Push(unsigned char* data, unsigned long len);
    virtual ~TransmitFifo();
    TransmitFifo(TransmitFifo const&) = delete;
    TransmitFifo& operator=(TransmitFifo const&) = delete;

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
    // True while any transmit FIFO of the device holds unsent bytes (the MAV condition).
    static bool anyHoldsData();

    unsigned char m_Buffer[TransmitFifoSize];
    uint32_t m_nEnd;
    uint32_t m_nStart;

private:
    // Every FIFO of the device, so that MAV, one bit for all of them, is cleared only when the
    // last one is empty. Linked at construction (start-up), unlinked at destruction.
    static TransmitFifo* s_pFirst;
    TransmitFifo* m_pNext;
};
