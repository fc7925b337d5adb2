// Ring of complete commands between the USB interrupt (producer) and the main loop (consumer).
#pragma once

#include <cstdint>

inline constexpr uint32_t CommandQueueSlots = 20;
inline constexpr uint32_t CommandEntryBytes = 204;
inline constexpr uint32_t CommandMaxLength = 200;

// What the bytes of an entry are: a command, or bytes inside a definite-length block, which are
// never parsed as commands.
enum class EntryKind : uint8_t {
    Text,
    BlockData,
    // The last bytes of a block whose message ended before the announced length (maybe none).
    BlockCut,
};

struct CommandEntry {
    unsigned char data[CommandEntryBytes];  // always followed by a 0 byte at index length
    uint32_t length;
    EntryKind kind;
};

// One slot always stays free, so the entry just handed to the main loop cannot be overwritten
// before it asks for the next one. Only the interrupt side moves the write index, only the loop
// the read index (each a single aligned 32-bit store).
class CCommandQueue {
public:
    CCommandQueue();

    bool push_back(const unsigned char* src, unsigned long len, EntryKind kind = EntryKind::Text);
    CommandEntry* front();
    void pop_front();
    uint32_t size() const;
    uint32_t available() const;
    bool empty() const;
    void clear();

    volatile int32_t m_nWriteIdx;
    volatile int32_t m_nReadIdx;
    CommandEntry m_Entries[CommandQueueSlots];
};
