// The bootloader's DfuSe protocol (see DfuseBootloader.h).
#include "chip/DfuseBootloader.h"

#include <algorithm>
#include <cstring>

namespace sim::dfu {

namespace {

// Offsets count from the start of flash, not from the bus address. The entries below ascend
// without gaps, and an entry's index is also its bit number in `m_protectedSectors`, so their
// order matters.
struct Sector {
    uint32_t offset;
    uint32_t size;
};
// The F446's eight sectors: 4 x 16 KiB, 1 x 64 KiB, 3 x 128 KiB.
constexpr Sector kSectors[] = {
    {0x00000, 0x4000}, {0x04000, 0x4000}, {0x08000, 0x4000}, {0x0C000, 0x4000},
    {0x10000, 0x10000}, {0x20000, 0x20000}, {0x40000, 0x20000}, {0x60000, 0x20000},
};

uint32_t eraseMs(uint32_t size) {
    return size == 0x4000 ? kErase16kMs : size == 0x10000 ? kErase64kMs : kErase128kMs;
}

// Only the top byte needs widening first: shifted by 24 as an int, 0x80 or more would reach the
// sign bit. Bytes 00 00 01 08 give 0x08010000.
uint32_t le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

DfuseBootloader::DfuseBootloader(std::span<uint8_t> flash) : m_flash(flash) {}

// Returns false so that a request can record the error and report its stall in one `return
// stall()`.
bool DfuseBootloader::stall() {
    m_state = Error;
    m_status = ErrStalledPkt;
    return false;
}

void DfuseBootloader::fail(Status status) {
    m_state = Error;
    m_status = status;
}

bool DfuseBootloader::download(uint16_t block, std::span<const uint8_t> data) {
    if (m_state != Idle && m_state != DnloadIdle) return stall();
    // An empty packet ends the download whatever its block number, so this comes before the block
    // check.
    if (data.empty()) {
        m_state = ManifestSync;
        return true;
    }
    // Data blocks count from 2. Refusing 1 here keeps `m_pendingBlock - 2u` in runData() from
    // wrapping.
    if (block == 1 || data.size() > kTransferSize) return stall();
    m_pendingBlock = block;
    // Kept as a copy because the work happens at the next getStatus(). It is never empty here, so
    // runCommand() may read its first byte.
    m_pending.assign(data.begin(), data.end());
    m_state = DnloadSync;
    return true;
}

std::array<uint8_t, 6> DfuseBootloader::getStatus() {
    uint32_t pollMs = 0;
    uint8_t answeredState = m_state;
    switch (m_state) {
    case DnloadSync:
        // A command answers dfuDNBUSY even when refused, and its outcome shows at the following
        // getStatus(). A data block has its outcome at once, so this answer already carries
        // dfuDNLOAD-IDLE or dfuERROR.
        if (m_pendingBlock == 0) {
            pollMs = runCommand();
            m_state = answeredState = DnBusy;
        } else {
            pollMs = runData();
            answeredState = m_state;
        }
        break;
    case DnBusy:
        m_state = answeredState = m_afterBusy;
        m_status = m_statusAfterBusy;
        break;
    case ManifestSync:
        // Answered first, then the chip resets: dfu-util needs this answer.
        answeredState = Manifest;
        m_state = ManifestWaitReset;
        m_bLeave = true;
        break;
    default:
        break;
    }
    // The poll timeout goes out as three bytes, lowest first: 16000 ms is 0x3E80, sent as 80 3E
    // 00.
    return {m_status, static_cast<uint8_t>(pollMs), static_cast<uint8_t>(pollMs >> 8),
            static_cast<uint8_t>(pollMs >> 16), answeredState, 0};
}

uint32_t DfuseBootloader::runCommand() {
    m_afterBusy = DnloadIdle;
    m_statusAfterBusy = Ok;
    // Leaves `m_state` and `m_status` alone: the error waits in the after-busy fields until
    // getStatus() takes it over.
    auto refuse = [this](Status status) {
        m_afterBusy = Error;
        m_statusAfterBusy = status;
        return kSetAddressMs;
    };
    uint8_t const command = m_pending[0];
    size_t const length = m_pending.size();
    bool const withAddress = length == 5;
    uint32_t const address = withAddress ? le32(&m_pending[1]) : 0;
    // An address below the flash base wraps to a huge offset, so one comparison covers both ends.
    bool const inFlash = address - kFlashBase < m_flash.size();
    // Has to come before the read-protection check, which refuses every other command.
    if (command == ReadUnprotect && length == 1) {
        // Back to level 0 costs the whole flash, as on the chip; then the chip resets.
        std::fill(m_flash.begin(), m_flash.end(), 0xFF);
        m_bReadProtected = false;
        m_bReset = true;
        return kMassEraseMs;
    }
    if (m_bReadProtected) return refuse(ErrTarget);
    if (command == SetAddress && withAddress) {
        if (!inFlash) return refuse(ErrAddress);
        m_pointer = address;
        return kSetAddressMs;
    }
    if (command == Erase && length == 1) {
        // One protected sector refuses the whole mass erase, and nothing is erased.
        if (m_protectedSectors != 0) return refuse(ErrErase);
        std::fill(m_flash.begin(), m_flash.end(), 0xFF);
        return kMassEraseMs;
    }
    if (command == Erase && withAddress) {
        if (!inFlash) return refuse(ErrAddress);
        uint32_t const offset = address - kFlashBase;
        for (size_t i = 0; i < std::size(kSectors); ++i) {
            // Any address inside a sector selects all of it: offset 0x14000 falls in sector 4,
            // which is erased from 0x10000 and takes 1100 ms.
            if (offset < kSectors[i].offset || offset >= kSectors[i].offset + kSectors[i].size)
                continue;
            if (!eraseSector(i)) return refuse(ErrErase);
            return eraseMs(kSectors[i].size);
        }
    }
    // Unknown commands end here, and so do known ones of the wrong length, such as an erase of 3
    // bytes.
    return refuse(ErrUnknown);
}

bool DfuseBootloader::eraseSector(size_t index) {
    if ((m_protectedSectors >> index & 1u) != 0) return false;
    Sector const s = kSectors[index];
    std::fill_n(m_flash.begin() + s.offset, s.size, 0xFF);
    return true;
}

uint32_t DfuseBootloader::runData() {
    if (m_bReadProtected) {
        fail(ErrTarget);
        return 0;
    }
    // Computed in 64 bits so that a high block number cannot wrap back into flash. Block 3 lands
    // 2048 bytes after the pointer.
    uint64_t const address = uint64_t{m_pointer} + uint64_t{m_pendingBlock - 2u} * kTransferSize;
    uint64_t const end = address + m_pending.size();
    if (address < kFlashBase || end > kFlashBase + m_flash.size()) {
        fail(ErrAddress);
        return 0;
    }
    uint32_t const offset = static_cast<uint32_t>(address - kFlashBase);
    for (size_t i = 0; i < std::size(kSectors); ++i) {
        // The pointer need not be aligned, so a block can straddle sectors: 2048 bytes at offset
        // 0x3C00 end at 0x4400 and touch sectors 0 and 1.
        bool const touched = offset < kSectors[i].offset + kSectors[i].size &&
                             offset + m_pending.size() > kSectors[i].offset;
        if (touched && (m_protectedSectors >> i & 1u) != 0) {
            fail(ErrWrite);
            return 0;
        }
    }
    uint8_t* const at = m_flash.data() + offset;
    // A single byte that is not erased refuses the whole block. All checks come before the copy,
    // so a refused block leaves the flash as it was.
    if (!std::all_of(at, at + m_pending.size(), [](uint8_t b) { return b == 0xFF; })) {
        fail(ErrCheckErased);
        return 0;
    }
    std::memcpy(at, m_pending.data(), m_pending.size());
    m_state = DnloadIdle;
    uint32_t const words = static_cast<uint32_t>((m_pending.size() + 3) / 4);
    // Rounded up to whole milliseconds: 2048 bytes are 512 words, 8192 us, reported as 9 ms.
    return (words * kWordProgramUs + 999) / 1000;
}

bool DfuseBootloader::upload(uint16_t block, uint16_t length, std::vector<uint8_t>& out) {
    out.clear();
    if (m_state != Idle && m_state != UploadIdle) return stall();
    if (block == 1 || length > kTransferSize) return stall();
    if (block == 0) {
        static constexpr uint8_t kCommands[] = {GetCommands, SetAddress, Erase, ReadUnprotect};
        out.assign(kCommands, kCommands + std::min<size_t>(length, sizeof kCommands));
    } else {
        if (m_bReadProtected) {
            fail(ErrTarget);
            return false;
        }
        uint64_t const address = uint64_t{m_pointer} + uint64_t{block - 2u} * kTransferSize;
        if (address < kFlashBase || address >= kFlashBase + m_flash.size()) {
            fail(ErrAddress);
            return false;
        }
        size_t const offset = static_cast<size_t>(address - kFlashBase);
        // Unlike a download, a read that runs past the end of flash is cut short, and the short
        // reply then ends the upload.
        size_t const n = std::min<size_t>(length, m_flash.size() - offset);
        out.assign(m_flash.begin() + offset, m_flash.begin() + offset + n);
    }
    // A reply shorter than asked for ends the upload.
    m_state = out.size() < length ? Idle : UploadIdle;
    return true;
}

bool DfuseBootloader::clearStatus() {
    if (m_state != Error) return stall();
    m_state = Idle;
    m_status = Ok;
    return true;
}

bool DfuseBootloader::abort() {
    switch (m_state) {
    case Idle:
    case DnloadSync:
    case DnloadIdle:
    case ManifestSync:
    case UploadIdle:
        m_state = Idle;
        return true;
    // dfuERROR is among the states that stall here; only clearStatus() leads out of it.
    default:
        return stall();
    }
}

void DfuseBootloader::selectAlternate() {
    if (m_state != Error) m_state = Idle;
}

}  // namespace sim::dfu
