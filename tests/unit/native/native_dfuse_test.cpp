// The system bootloader's DfuSe protocol, request by request, as dfu-util 0.11 drives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <numeric>
#include <vector>

#include "chip/DfuseBootloader.h"

namespace {

using namespace sim::dfu;

constexpr uint32_t kFlashSize = 512 * 1024;

struct Reply {
    uint8_t status;
    uint32_t pollMs;
    uint8_t state;
};

Reply status(DfuseBootloader& b) {
    auto r = b.getStatus();
    EXPECT_EQ(r[5], 0) << "iString";
    return {r[0], static_cast<uint32_t>(r[1] | r[2] << 8 | r[3] << 16), r[4]};
}

std::vector<uint8_t> command(uint8_t code, uint32_t address) {
    return {code, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)};
}

// A block 0 command as dfu-util sends it: DNLOAD, GETSTATUS (must be dfuDNBUSY), GETSTATUS.
Reply runCommand(DfuseBootloader& b, const std::vector<uint8_t>& bytes, uint32_t* pollMs = nullptr) {
    EXPECT_TRUE(b.download(0, bytes));
    Reply busy = status(b);
    EXPECT_EQ(busy.state, DnBusy);
    EXPECT_EQ(busy.status, Ok);
    if (pollMs) *pollMs = busy.pollMs;
    return status(b);
}

struct Board {
    std::vector<uint8_t> flash = std::vector<uint8_t>(kFlashSize, 0xFF);
    DfuseBootloader boot{flash};
};

TEST(Dfuse, DownloadAndLeaveAsDfuUtilSendsThem) {
    Board b;
    b.flash[0x10] = 0x00;  // old content: the erase must clear it
    std::vector<uint8_t> file(0x4000 + 3000);
    std::iota(file.begin(), file.end(), uint8_t{7});
    for (uint32_t sector : {kFlashBase, kFlashBase + 0x4000u}) {
        uint32_t pollMs = 0;
        Reply done = runCommand(b.boot, command(Erase, sector), &pollMs);
        EXPECT_EQ(pollMs, kErase16kMs);
        EXPECT_EQ(done.state, DnloadIdle);
        EXPECT_EQ(done.status, Ok);
    }
    for (size_t at = 0; at < file.size(); at += kTransferSize) {
        ASSERT_EQ(runCommand(b.boot, command(SetAddress, kFlashBase + at)).state, DnloadIdle);
        size_t const n = std::min<size_t>(kTransferSize, file.size() - at);
        ASSERT_TRUE(b.boot.download(2, {file.data() + at, n}));
        Reply written = status(b.boot);
        ASSERT_EQ(written.state, DnloadIdle) << "at " << at;
        EXPECT_EQ(written.status, Ok);
        EXPECT_EQ(written.pollMs, (n / 4 * kWordProgramUs + 999) / 1000);
    }
    ASSERT_TRUE(b.boot.abort());
    EXPECT_EQ(status(b.boot).state, Idle);
    ASSERT_EQ(runCommand(b.boot, command(SetAddress, kFlashBase)).state, DnloadIdle);
    ASSERT_TRUE(b.boot.download(2, {}));
    EXPECT_FALSE(b.boot.leave());
    EXPECT_EQ(status(b.boot).state, Manifest) << "answered before the reset";
    EXPECT_TRUE(b.boot.leave());
    EXPECT_EQ(std::vector<uint8_t>(b.flash.begin(), b.flash.begin() + file.size()), file);
    EXPECT_EQ(b.flash[0x8000], 0xFF) << "sector 2 untouched";
}

TEST(Dfuse, DataBlocksLandAtPointerPlusBlockOffset) {
    Board b;
    runCommand(b.boot, command(SetAddress, kFlashBase + 0x8000));
    std::vector<uint8_t> const data(16, 0x5A);
    ASSERT_TRUE(b.boot.download(4, data));
    EXPECT_EQ(status(b.boot).state, DnloadIdle);
    EXPECT_EQ(b.flash[0x8000 + 2 * kTransferSize], 0x5A);
    EXPECT_EQ(b.flash[0x8000 + 2 * kTransferSize - 1], 0xFF);
}

TEST(Dfuse, EraseTimesFollowTheSectorSize) {
    struct Case {
        uint32_t offset;
        uint32_t pollMs;
        uint32_t erasedFrom, erasedSize;
    } const cases[] = {
        {0x0000, kErase16kMs, 0x0000, 0x4000},    {0x0C123, kErase16kMs, 0xC000, 0x4000},
        {0x10000, kErase64kMs, 0x10000, 0x10000}, {0x2FFFF, kErase128kMs, 0x20000, 0x20000},
        {0x7FFFC, kErase128kMs, 0x60000, 0x20000},
    };
    for (const Case& c : cases) {
        Board b;
        std::fill(b.flash.begin(), b.flash.end(), 0x00);
        uint32_t pollMs = 0;
        EXPECT_EQ(runCommand(b.boot, command(Erase, kFlashBase + c.offset), &pollMs).status, Ok);
        EXPECT_EQ(pollMs, c.pollMs) << std::hex << c.offset;
        EXPECT_EQ(std::count(b.flash.begin(), b.flash.end(), 0xFF), c.erasedSize) << std::hex << c.offset;
        EXPECT_EQ(b.flash[c.erasedFrom], 0xFF);
        EXPECT_EQ(b.flash[c.erasedFrom + c.erasedSize - 1], 0xFF);
    }
}

TEST(Dfuse, MassEraseClearsTheWholeFlash) {
    Board b;
    std::fill(b.flash.begin(), b.flash.end(), 0x00);
    uint32_t pollMs = 0;
    EXPECT_EQ(runCommand(b.boot, {Erase}, &pollMs).status, Ok);
    EXPECT_EQ(pollMs, kMassEraseMs);
    EXPECT_EQ(std::count(b.flash.begin(), b.flash.end(), 0xFF), kFlashSize);
}

// Each fault ends in dfuERROR with its status code; CLRSTATUS makes the device idle again and
// the flash outside the fault is as it was.
TEST(Dfuse, FaultsAreReportedAsStatusCodes) {
    enum Setup { Plain, Written, Sector1Protected, ReadProtected };
    struct Case {
        const char* what;
        Setup setup;
        std::vector<uint8_t> cmd;  // empty: a data block of 16 bytes as block `block`
        uint16_t block;
        uint8_t expected;
    } const cases[] = {
        {"set address below flash", Plain, command(SetAddress, kFlashBase - 4), 0, ErrAddress},
        {"set address past flash", Plain, command(SetAddress, kFlashBase + kFlashSize), 0, ErrAddress},
        {"erase outside flash", Plain, command(Erase, 0x20000000), 0, ErrAddress},
        {"data past the end of flash", Plain, {}, 2 + kFlashSize / kTransferSize, ErrAddress},
        {"write over written flash", Written, {}, 2, ErrCheckErased},
        {"erase of a protected sector", Sector1Protected, command(Erase, kFlashBase + 0x4000), 0, ErrErase},
        {"mass erase with a protected sector", Sector1Protected, {Erase}, 0, ErrErase},
        {"write into a protected sector", Sector1Protected, {}, 2 + 0x4000 / kTransferSize, ErrWrite},
        {"command under read protection", ReadProtected, command(SetAddress, kFlashBase), 0, ErrTarget},
        {"write under read protection", ReadProtected, {}, 2, ErrTarget},
        {"unknown command", Plain, {0x55}, 0, ErrUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        if (c.setup == Written) b.flash[5] = 0x12;
        if (c.setup == Sector1Protected) b.boot.setWriteProtection(1u << 1);
        if (c.setup == ReadProtected) b.boot.setReadProtection(true);
        std::vector<uint8_t> const before = b.flash;
        Reply r{};
        if (c.cmd.empty()) {
            ASSERT_TRUE(b.boot.download(c.block, std::vector<uint8_t>(16, 0)));
            r = status(b.boot);
        } else {
            r = runCommand(b.boot, c.cmd);
        }
        EXPECT_EQ(r.state, Error);
        EXPECT_EQ(r.status, c.expected);
        EXPECT_EQ(b.flash, before);
        EXPECT_TRUE(b.boot.clearStatus());
        Reply cleared = status(b.boot);
        EXPECT_EQ(cleared.state, Idle);
        EXPECT_EQ(cleared.status, Ok);
    }
}

TEST(Dfuse, UploadReadsCommandsThenFlashBlocks) {
    Board b;
    for (size_t i = 0; i < b.flash.size(); ++i) b.flash[i] = static_cast<uint8_t>(i * 7 + i / 2048);
    std::vector<uint8_t> out;
    ASSERT_TRUE(b.boot.upload(0, 2048, out));
    EXPECT_EQ(out, (std::vector<uint8_t>{GetCommands, SetAddress, Erase, ReadUnprotect}));
    EXPECT_EQ(b.boot.getState(), Idle) << "a short reply ends the upload";
    for (uint16_t block : {2, 3, 4}) {
        ASSERT_TRUE(b.boot.upload(block, 2048, out));
        size_t const at = (block - 2u) * kTransferSize;
        EXPECT_EQ(out, std::vector<uint8_t>(b.flash.begin() + at, b.flash.begin() + at + 2048));
        EXPECT_EQ(b.boot.getState(), UploadIdle);
    }
    ASSERT_TRUE(b.boot.abort());
    runCommand(b.boot, command(SetAddress, kFlashBase + kFlashSize - 100));
    ASSERT_TRUE(b.boot.abort());
    ASSERT_TRUE(b.boot.upload(2, 2048, out));
    EXPECT_EQ(out.size(), 100u) << "ends at the end of flash";
    EXPECT_EQ(b.boot.getState(), Idle);

    b.boot.setReadProtection(true);
    EXPECT_FALSE(b.boot.upload(2, 2048, out));
    EXPECT_EQ(status(b.boot).status, ErrTarget);
}

TEST(Dfuse, ReadUnprotectErasesEverythingAndResets) {
    Board b;
    std::fill(b.flash.begin(), b.flash.end(), 0x00);
    b.boot.setReadProtection(true);
    EXPECT_TRUE(b.boot.download(0, std::vector<uint8_t>{ReadUnprotect}));
    Reply busy = status(b.boot);
    EXPECT_EQ(busy.state, DnBusy);
    EXPECT_EQ(busy.pollMs, kMassEraseMs);
    EXPECT_FALSE(b.boot.readProtected());
    EXPECT_TRUE(b.boot.resetRequested());
    EXPECT_EQ(std::count(b.flash.begin(), b.flash.end(), 0xFF), kFlashSize);
}

// Requests the state does not allow stall and leave dfuERROR with errSTALLEDPKT.
TEST(Dfuse, RequestsOutOfStateStall) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> const one(1, 0);
    struct Case {
        const char* what;
        std::function<bool(DfuseBootloader&)> prepare;
        std::function<bool(DfuseBootloader&)> request;
    } const cases[] = {
        {"CLRSTATUS while idle", [](DfuseBootloader&) { return true; },
         [](DfuseBootloader& b) { return b.clearStatus(); }},
        {"block 1", [](DfuseBootloader&) { return true; },
         [&](DfuseBootloader& b) { return b.download(1, one); }},
        {"a block longer than the transfer size", [](DfuseBootloader&) { return true; },
         [](DfuseBootloader& b) { return b.download(2, std::vector<uint8_t>(kTransferSize + 1)); }},
        {"DNLOAD while uploading", [&](DfuseBootloader& b) { return b.upload(2, 2048, out); },
         [&](DfuseBootloader& b) { return b.download(2, one); }},
        {"UPLOAD after a DNLOAD", [&](DfuseBootloader& b) { return b.download(2, one); },
         [&](DfuseBootloader& b) { return b.upload(2, 16, out); }},
        {"ABORT in dfuERROR", [](DfuseBootloader& b) { return !b.clearStatus(); },
         [](DfuseBootloader& b) { return b.abort(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        ASSERT_TRUE(c.prepare(b.boot));
        EXPECT_FALSE(c.request(b.boot));
        Reply r = status(b.boot);
        EXPECT_EQ(r.state, Error);
        EXPECT_EQ(r.status, ErrStalledPkt);
    }
}

TEST(Dfuse, AbortAndAlternateSettingReturnToIdle) {
    Board b;
    ASSERT_TRUE(b.boot.download(2, std::vector<uint8_t>(4, 0)));
    EXPECT_EQ(status(b.boot).state, DnloadIdle);
    EXPECT_TRUE(b.boot.abort());
    EXPECT_EQ(b.boot.getState(), Idle);
    ASSERT_TRUE(b.boot.download(0, command(SetAddress, kFlashBase + 0x100)));
    b.boot.selectAlternate();
    EXPECT_EQ(b.boot.getState(), Idle);
    EXPECT_EQ(b.boot.addressPointer(), kFlashBase) << "a command not yet run is dropped";
}

}  // namespace
