// The DfuSe protocol of the chip's system-memory bootloader over the internal flash (alternate
// setting 0), as dfu-util meets it: the DFU 1.1 class requests, ST's commands in block 0 (set
// address pointer, erase a sector, mass erase, read unprotect), data blocks at
// pointer + (block - 2) * transfer size, errors as DFU status codes, poll timeouts from the
// datasheet's erase and programming times. It knows nothing of USB: the device on the bus hands
// it the interface's class requests and resets the chip when `leave()` or `resetRequested()`
// says so. A command runs at the GETSTATUS that follows it, as on the chip, so its time is what
// that answer reports as poll timeout.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "Hal/Memory.h"

namespace sim::dfu {

enum Request : uint8_t { Detach = 0, Dnload, Upload, GetStatus, ClrStatus, GetState, Abort };

enum State : uint8_t {
    AppIdle = 0,
    AppDetach,
    Idle,
    DnloadSync,
    DnBusy,
    DnloadIdle,
    ManifestSync,
    Manifest,
    ManifestWaitReset,
    UploadIdle,
    Error,
};

enum Status : uint8_t {
    Ok = 0,
    ErrTarget,
    ErrFile,
    ErrWrite,
    ErrErase,
    ErrCheckErased,
    ErrProg,
    ErrVerify,
    ErrAddress,
    ErrNotDone,
    ErrFirmware,
    ErrVendor,
    ErrUsbr,
    ErrPor,
    ErrUnknown,
    ErrStalledPkt,
};

// DfuSe commands (first byte of a DNLOAD with block 0).
enum Command : uint8_t { GetCommands = 0x00, SetAddress = 0x21, Erase = 0x41, ReadUnprotect = 0x92 };

inline constexpr uint32_t kTransferSize = 2048;
inline constexpr uint32_t kFlashBase = HAL_FLASH_BASE;

// Poll timeouts (ms): the datasheet's longest sector erase times, 16 us per word programmed.
inline constexpr uint32_t kSetAddressMs = 1;  // chosen: the chip only stores it
inline constexpr uint32_t kErase16kMs = 500;
inline constexpr uint32_t kErase64kMs = 1100;
inline constexpr uint32_t kErase128kMs = 2000;
inline constexpr uint32_t kMassEraseMs = 16000;
inline constexpr uint32_t kWordProgramUs = 16;

class DfuseBootloader {
public:
    // `flash`: the chip's whole internal flash, written in place.
    explicit DfuseBootloader(std::span<uint8_t> flash);

    // Board settings the bootloader finds: write-protected sectors (bit n: sector n) and the
    // read protection (level 1: nothing of the flash can be read out).
    void setWriteProtection(uint32_t sectorMask) { m_protectedSectors = sectorMask; }
    void setReadProtection(bool on) { m_bReadProtected = on; }
    bool readProtected() const { return m_bReadProtected; }

    // The interface's class requests; false: the request stalls (the state is then dfuERROR
    // with errSTALLEDPKT, as DFU 1.1 has it for a request the state does not allow).
    bool download(uint16_t block, std::span<const uint8_t> data);
    bool upload(uint16_t block, uint16_t length, std::vector<uint8_t>& out);
    std::array<uint8_t, 6> getStatus();
    bool clearStatus();
    uint8_t getState() const { return m_state; }
    bool abort();
    // A SET_INTERFACE of the DFU interface: back to dfuIDLE, the status kept.
    void selectAlternate();

    // The zero-length DNLOAD was answered with dfuMANIFEST: the chip resets and starts from
    // flash now.
    bool leave() const { return m_bLeave; }
    // Read unprotect ran: the chip resets (and comes up in the bootloader again).
    bool resetRequested() const { return m_bReset; }
    uint32_t addressPointer() const { return m_pointer; }

private:
    void fail(Status status);
    bool stall();
    uint32_t runCommand();   // the pending block 0 command; its poll timeout
    uint32_t runData();      // the pending data block; its poll timeout
    bool eraseSector(size_t index);

    std::span<uint8_t> m_flash;
    uint8_t m_state = Idle;
    uint8_t m_status = Ok;
    uint32_t m_pointer = kFlashBase;
    uint16_t m_pendingBlock = 0;
    std::vector<uint8_t> m_pending;
    uint8_t m_afterBusy = DnloadIdle;  // what the GETSTATUS after dfuDNBUSY reports
    uint8_t m_statusAfterBusy = Ok;
    uint32_t m_protectedSectors = 0;
    bool m_bReadProtected = false;
    bool m_bLeave = false;
    bool m_bReset = false;
};

}  // namespace sim::dfu
