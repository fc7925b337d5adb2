#include "CommandQueue.h"

#include <cstring>

#include "STMTrace.h"

namespace {

int32_t next(int32_t index) { return index + 1 >= static_cast<int32_t>(CommandQueueSlots) ? 0 : index + 1; }

}  // namespace

CCommandQueue::CCommandQueue() : m_nWriteIdx(0), m_nReadIdx(0) {
    std::memset(m_Entries, 0, sizeof m_Entries);
}

bool CCommandQueue::push_back(const unsigned char* src, unsigned long len, EntryKind kind) {
    if (available() <= 1) {
        TraceTrace(3, "Command queue full");
        return false;
    }
    if (len > CommandMaxLength) {
        TraceTrace(3, "Command too long");
        // An entry holds at most its data bytes and the closing 0.
        if (len > CommandEntryBytes - 1) len = CommandEntryBytes - 1;
    }
    CommandEntry& entry = m_Entries[m_nWriteIdx];
    if (len != 0) std::memcpy(entry.data, src, len);
    entry.length = static_cast<uint32_t>(len);
    entry.data[len] = 0;
    entry.kind = kind;
    // Moved last: until then size() does not count the entry that is still being filled.
    m_nWriteIdx = next(m_nWriteIdx);
    return true;
}

CommandEntry* CCommandQueue::front() { return &m_Entries[m_nReadIdx]; }

// Needs a non-empty queue: a pop at size 0 would make size() report 19.
void CCommandQueue::pop_front() { m_nReadIdx = next(m_nReadIdx); }

uint32_t CCommandQueue::size() const {
    // The remainder keeps the sign of the difference: write 2 and read 18 give -16, corrected to 4
    // entries.
    int32_t const n = (m_nWriteIdx - m_nReadIdx) % static_cast<int32_t>(CommandQueueSlots);
    return static_cast<uint32_t>(n < 0 ? n + static_cast<int32_t>(CommandQueueSlots) : n);
}

uint32_t CCommandQueue::available() const { return CommandQueueSlots - size(); }

bool CCommandQueue::empty() const { return size() == 0; }

// Called by the interrupt: the queued entries are dropped by moving the write index back, as
// the read index is the loop's. The entry the loop took last (just behind the read index) may
// still be being parsed, and the free slot keeps it from the next pushes.
void CCommandQueue::clear() { m_nWriteIdx = m_nReadIdx; }
