// EEPROM storage on the simulated AT24C256: the page-wise driver, the one sequential stream,
// emptying the stored image, and the flash placeholder.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "Eeprom.h"
#include "FlashF446.h"
#include "Hal/Hal.h"
#include "PeripheralHandles.h"
#include "board/SimBoard.h"
#include "WatchdogTimer.h"
#include "at24c256.h"

namespace {

using sim::board;
using sim::I2cTransfer;

// The values run upward from `first` and wrap past 255 to 0, so counting(2048) repeats every 256
// bytes. counting(60, 5) equals the last 60 bytes of counting(64), which lets a test check the
// second part of a split read.
std::vector<uint8_t> counting(size_t n, uint8_t first = 1) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Copies straight out of the simulated memory instead of through the driver, so a check adds no
// transfer to the I2C log. There is no bounds check: at + n must stay within the chip.
std::vector<uint8_t> chip(size_t at, size_t n) {
    auto e = board().eeprom();
    return {e.begin() + at, e.begin() + at + n};
}

// Reduces a log entry to what the driver decides: direction, start address and length. The
// defaulted comparison lets a test compare a whole vector of expected transfers at once, order
// included.
struct Transfer {
    I2cTransfer::Kind kind;
    uint16_t address;
    uint16_t length;
    friend bool operator==(const Transfer&, const Transfer&) = default;
};

// The data transfers of the log (probes left out).
std::vector<Transfer> transfers() {
    std::vector<Transfer> out;
    for (const I2cTransfer& t : board().i2cLog()) {
        // How many probes the acknowledge polling takes depends on the write cycle, so counting
        // them would tie the expected lists to timing.
        if (t.kind != I2cTransfer::Probe) out.push_back({t.kind, t.address, t.length});
    }
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Transfer. A failed comparison then shows entries such as W@60+4 instead of raw bytes.
void PrintTo(const Transfer& t, std::ostream* os) {
    *os << (t.kind == I2cTransfer::Write ? "W" : "R") << "@" << t.address << "+" << t.length;
}

class Eeprom : public testing::Test {
protected:
    void SetUp() override {
        board().reset();
        ASSERT_EQ(HAL_I2C_Init(&hi2c1), HAL_OK);
        // The stream's state is static and outlives a test: OnlyOneStreamAtATime, for one, ends
        // with a read stream open. Without this close the next test's open would be refused.
        EEPROM::Stream::Close();
        // Comes last so that whatever the set-up put on the bus does not count in a test's
        // transfer list.
        board().clearI2cLog();
    }
};

// ---- driver ----

TEST_F(Eeprom, WriteIsSplitAtPageEnds) {
    board().setEepromWriteCycleUs(10'000);
    std::vector<uint8_t> data = counting(70);
    uint32_t before = board().tick();
    ASSERT_TRUE(at24_write(0, 60, data.data(), 70, 1000));
    // Pages are 64 bytes. From address 60 there are 4 bytes left to the page end at 64, then one
    // full page, then 70 - 4 - 64 = 2 bytes at 128. A page write that crossed the end would wrap
    // inside the chip's page.
    EXPECT_EQ(transfers(), (std::vector<Transfer>{{I2cTransfer::Write, 60, 4},
                                                  {I2cTransfer::Write, 64, 64},
                                                  {I2cTransfer::Write, 128, 2}}));
    EXPECT_EQ(chip(60, 70), data);
    EXPECT_GE(board().tick() - before, 30u);  // each page waits out the write cycle
}

TEST_F(Eeprom, WriteOnAPageBoundaryUsesWholePages) {
    std::vector<uint8_t> data = counting(128);
    ASSERT_TRUE(at24_write(0, 0x100, data.data(), 128, 1000));
    // 0x100 is a multiple of 64, so the first piece is already a full page; no short or empty
    // piece may come before it.
    EXPECT_EQ(transfers(), (std::vector<Transfer>{{I2cTransfer::Write, 0x100, 64},
                                                  {I2cTransfer::Write, 0x140, 64}}));
    EXPECT_EQ(chip(0x100, 128), data);
}

TEST_F(Eeprom, WriteGivesUpBetweenPagesOnceTheTimeoutHasPassed) {
    // 10 ms per page: a 1000 ms budget covers 100 pages of the 512 asked for.
    board().setEepromWriteCycleUs(10'000);
    std::vector<uint8_t> data(sim::kEepromSize, 0x42);
    EXPECT_FALSE(at24_write(0, 0, data.data(), sim::kEepromSize, 1000));
    // The time-out covers the whole call and is checked between pages, so a page that was begun is
    // finished. After 100 pages at 10 ms the 1000 ms are used up.
    EXPECT_EQ(transfers().size(), 100u);
    // Byte 6399 is the last one of the hundredth page; 6400 would be the first of the next and
    // still reads as erased.
    EXPECT_EQ(board().eeprom()[100 * 64 - 1], 0x42);
    EXPECT_EQ(board().eeprom()[100 * 64], 0xFF);
}

TEST_F(Eeprom, FailedPageEndsTheWrite) {
    // Makes the second data transfer fail. The first page therefore lands in the chip, and the
    // failed one still appears in the log, which gives two entries out of the four that 200 bytes
    // need.
    board().failEepromTransfer(2);
    std::vector<uint8_t> data = counting(200);
    EXPECT_FALSE(at24_write(0, 0, data.data(), 200, 1000));
    EXPECT_EQ(transfers().size(), 2u);
    EXPECT_EQ(chip(0, 64), counting(64));
    EXPECT_EQ(board().eeprom()[64], 0xFF);
}

TEST_F(Eeprom, StuckBusFailsAfterOnePageTimeout) {
    board().setI2cBusStuck(true);
    std::vector<uint8_t> data = counting(200);
    uint32_t before = board().tick();
    EXPECT_FALSE(at24_write(0, 0, data.data(), 200, 1000));
    // 100 ms is the limit for a single page. Neither the caller's 1000 ms nor four page time-outs
    // may pass, since the first failure ends the write.
    EXPECT_EQ(board().tick() - before, 100u);
    board().setI2cBusStuck(false);
}

TEST_F(Eeprom, WatchdogIsRefreshedBeforeEveryPageAndRead) {
    WatchdogTimer::Init();
    uint64_t full = board().watchdogRemainingUs();
    std::vector<uint8_t> data = counting(200);
    // Simulated time in milliseconds. 15 s use up most of the watchdog's roughly 16 s, so the
    // checks below can pass only if the driver itself refreshes it.
    board().advance(15'000);
    ASSERT_TRUE(at24_write(0, 0, data.data(), 200, 1000));  // 4 pages, 40 ms
    // A single refresh at the start of the call would leave the watchdog about 40 ms down after
    // four pages. Allowing 20 ms demands refreshes during the write as well.
    EXPECT_GT(board().watchdogRemainingUs(), full - 20'000);
    board().advance(15'000);
    std::vector<uint8_t> back(200);
    ASSERT_TRUE(at24_read(0, 0, back.data(), 200, 1000));
    EXPECT_GT(board().watchdogRemainingUs(), full - 1'000);
    EXPECT_EQ(back, data);
}

TEST_F(Eeprom, ReadGoesInPiecesAndRefusesWhatWouldWrap) {
    std::fill(board().eeprom().begin(), board().eeprom().end(), 0x11);
    std::vector<uint8_t> back(300, 0);
    ASSERT_TRUE(at24_read(0, 5, back.data(), 300, 1000));
    // Reads are cut into pieces of at most 128 bytes counted from the start address, not at page
    // ends: 5 + 128 = 133, 133 + 128 = 261, and 300 - 256 = 44 bytes remain.
    EXPECT_EQ(transfers(), (std::vector<Transfer>{{I2cTransfer::Read, 5, 128},
                                                  {I2cTransfer::Read, 133, 128},
                                                  {I2cTransfer::Read, 261, 44}}));
    EXPECT_EQ(back, std::vector<uint8_t>(300, 0x11));

    board().clearI2cLog();
    std::vector<uint8_t> huge(65536);
    // 65536 bytes are twice the chip's size, so the read would wrap to address 0; it is refused
    // before anything goes on the bus. The zero-length read after it succeeds, also without a
    // transfer.
    EXPECT_FALSE(at24_read(0, 0, huge.data(), 65536, 1000));
    EXPECT_TRUE(at24_read(0, 0, huge.data(), 0, 1000));
    EXPECT_TRUE(transfers().empty());
}

// At the bus's real 10 kHz (0.9 ms a byte) the whole chip takes 29 s to read, longer than the
// watchdog at any LSI rate: the pieces refresh it, so the read ends and the device lives on.
TEST_F(Eeprom, LongReadKeepsTheWatchdogAlive) {
    WatchdogTimer::Init();
    board().setI2cByteTimeUs(900);
    uint64_t const full = board().watchdogRemainingUs();
    std::vector<uint8_t> back(sim::kEepromSize);
    uint32_t const before = board().tick();
    // The time-out has to exceed the transfer itself: 32768 bytes at 0.9 ms take about 29.5 s,
    // while 1000 + 2 * 32768 allows 66.5 s.
    ASSERT_TRUE(at24_read(0, 0, back.data(), sim::kEepromSize, 1000 + 2 * sim::kEepromSize));
    EXPECT_GT(board().tick() - before, 29'000u);
    // A piece of 128 bytes takes about 115 ms at this speed, so the margin of 200 ms holds only if
    // the last piece was preceded by its own refresh.
    EXPECT_GT(board().watchdogRemainingUs(), full - 200'000);  // one piece at most
    board().setI2cByteTimeUs(0);
}

// ---- the write cycle: acknowledge polling ----

struct CycleCase {
    uint32_t cycleUs;
    bool written;
};

void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.cycleUs << " us"; }

// Inherits the set-up of Eeprom, so each parameter starts with a reset board, a closed stream and
// an empty log.
class WriteCycle : public Eeprom, public testing::WithParamInterface<CycleCase> {};

// Each page waits for the chip's acknowledge, not a fixed time: a fast part costs its own cycle,
// a slower one than 10 ms still works, and one beyond the 30 ms of any compatible part fails
// within that bound.
TEST_P(WriteCycle, EachPageWaitsForTheAcknowledge) {
    board().setEepromWriteCycleUs(GetParam().cycleUs);
    std::vector<uint8_t> data = counting(192);
    uint32_t const before = board().tick();
    EXPECT_EQ(at24_write(0, 0, data.data(), 192, 1000), GetParam().written);
    uint32_t const took = board().tick() - before;
    if (GetParam().written) {
        EXPECT_EQ(chip(0, 192), data);
        EXPECT_GE(took, 3 * GetParam().cycleUs / 1000);
        // Leaves 2 ms of polling overhead per page. With a 15 ms cycle the three pages must take
        // between 45 and 51 ms, which a fixed wait per page could not meet for every cycle time in
        // the list.
        EXPECT_LE(took, 3 * (GetParam().cycleUs / 1000 + 2));
    } else {
        EXPECT_EQ(transfers().size(), 1u) << "no page after one the chip never finished";
        // The 30 ms bound plus 2 ms of overhead; the 40 ms cycle must not be waited out.
        EXPECT_LE(took, 32u);
    }
    // The chip is free again when the write returns: the next transfer goes through at once.
    if (GetParam().written) {
        std::vector<uint8_t> back(192);
        EXPECT_TRUE(at24_read(0, 0, back.data(), 192, 1000));
    }
}

INSTANTIATE_TEST_SUITE_P(Cycles, WriteCycle,
                         testing::Values(CycleCase{1'000, true}, CycleCase{5'000, true},
                                         CycleCase{15'000, true}, CycleCase{25'000, true},
                                         CycleCase{40'000, false}));

TEST_F(Eeprom, PresenceIsAProbeOfTheChipAddress) {
    EXPECT_TRUE(at24_isConnected(0));
    EXPECT_TRUE(EEPROM::isConnected());
    std::vector<I2cTransfer> log = board().i2cLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().kind, I2cTransfer::Probe);
    // The HAL takes the address already shifted left by one: the 7-bit address 0x50 becomes 0xA0.
    EXPECT_EQ(log.back().device, 0xA0);
    board().setEepromPresent(false);
    EXPECT_FALSE(EEPROM::isConnected());
}

// ---- stream ----

TEST_F(Eeprom, Constants) {
    EXPECT_EQ(EEPROM::computeUserStorageAddr(), 0u);
    EXPECT_EQ(EEPROM::magicCode(), 0x17346FCCu);
    EXPECT_EQ(EEPROM::invalidCode(), 0xDEADDEADu);
    EXPECT_EQ(EEPROM::capacity(), sim::kEepromSize);
}

TEST_F(Eeprom, WriteReachingTheAnnouncedSizeClosesTheStream) {
    std::vector<uint8_t> text = counting(100);
    // Announces 108 bytes from address 10: the 8-byte header plus 100 bytes of text. The stream
    // closes itself when its processed count gets there.
    ASSERT_TRUE(EEPROM::Stream::OpenWrite(10, 108));
    // The magic code 0x17346FCC with its lowest byte first, followed by the length 100 as a 32-bit
    // value in the same order.
    uint8_t header[8] = {0xCC, 0x6F, 0x34, 0x17, 100, 0, 0, 0};
    ASSERT_TRUE(EEPROM::Stream::Write(header, 4));
    ASSERT_TRUE(EEPROM::Stream::Write(header + 4, 4));
    EXPECT_EQ(EEPROM::Stream::m_Address, 18u);
    EXPECT_EQ(EEPROM::Stream::m_processed, 8u);
    ASSERT_TRUE(EEPROM::Stream::m_open);
    ASSERT_TRUE(EEPROM::Stream::Write(text.data(), 100));
    EXPECT_FALSE(EEPROM::Stream::m_open);
    EXPECT_FALSE(EEPROM::Stream::Write(text.data(), 1));
    EXPECT_EQ(chip(10, 4), std::vector<uint8_t>(header, header + 4));
    EXPECT_EQ(chip(18, 100), text);
    // 10 + 108 = 118 is the first address after the stream, and the refused extra byte must not
    // have reached it.
    EXPECT_EQ(board().eeprom()[118], 0xFF);
    EXPECT_TRUE(EEPROM::Stream::Close());
}

// At the bus's 10 kHz a byte with its acknowledge takes 0.9 ms: a 1024-byte piece of a save
// and a read of 2 KiB outlast a fixed second, so the stream's time-outs grow with the length.
TEST_F(Eeprom, StreamTimeoutsGrowWithTheLengthAtTheRealByteTime) {
    board().setI2cByteTimeUs(900);
    std::vector<uint8_t> text = counting(2048);
    ASSERT_TRUE(EEPROM::Stream::OpenWrite(0, 2048));
    // 1024 bytes take about 922 ms on the bus, and 16 page cycles of 10 ms push the total past one
    // second.
    EXPECT_TRUE(EEPROM::Stream::Write(text.data(), 1024));
    EXPECT_TRUE(EEPROM::Stream::Write(text.data() + 1024, 1024));
    EXPECT_FALSE(EEPROM::Stream::m_open);
    ASSERT_TRUE(EEPROM::Stream::OpenRead(0));
    std::vector<uint8_t> back(2048);
    EXPECT_TRUE(EEPROM::Stream::Read(back.data(), 2048));
    EXPECT_TRUE(EEPROM::Stream::Close());
    EXPECT_EQ(back, text);
}

TEST_F(Eeprom, OnlyOneStreamAtATime) {
    ASSERT_TRUE(EEPROM::Stream::OpenWrite(0, 8));
    EXPECT_FALSE(EEPROM::Stream::OpenRead(0));
    EXPECT_FALSE(EEPROM::Stream::OpenWrite(0, 8));
    EXPECT_TRUE(EEPROM::Stream::Close());
    EXPECT_TRUE(EEPROM::Stream::Close());  // closing again is fine
    // The stream is shared between both directions, so an open read blocks a second read as well
    // as a write.
    ASSERT_TRUE(EEPROM::Stream::OpenRead(0));
    EXPECT_FALSE(EEPROM::Stream::OpenWrite(0, 8));
    EXPECT_FALSE(EEPROM::Stream::OpenRead(0));
}

TEST_F(Eeprom, ReadStreamAdvancesAndNeverClosesItself) {
    std::vector<uint8_t> data = counting(64);
    std::copy(data.begin(), data.end(), board().eeprom().begin());
    ASSERT_TRUE(EEPROM::Stream::OpenRead(0));
    std::vector<uint8_t> a(4), b(60);
    ASSERT_TRUE(EEPROM::Stream::Read(a.data(), 4));
    ASSERT_TRUE(EEPROM::Stream::Read(b.data(), 60));
    EXPECT_EQ(a, counting(4));
    EXPECT_EQ(b, counting(60, 5));
    // A read has no announced size to reach, so the reader has to call Close before anyone else
    // can open the stream.
    EXPECT_TRUE(EEPROM::Stream::m_open);
    EXPECT_EQ(EEPROM::Stream::m_Address, 64u);
    // A read stream takes no writes.
    EXPECT_FALSE(EEPROM::Stream::Write(a.data(), 4));
    EXPECT_EQ(chip(0, 4), counting(4));
}

TEST_F(Eeprom, ZeroLengthTransfersAreHarmless) {
    ASSERT_TRUE(EEPROM::Stream::OpenWrite(0, 4));
    EXPECT_TRUE(EEPROM::Stream::Write(nullptr, 0));
    EXPECT_TRUE(EEPROM::Stream::m_open);
    EXPECT_TRUE(transfers().empty());
    EEPROM::Stream::Close();

    // Nothing announced: the first write, even of nothing, completes the stream.
    ASSERT_TRUE(EEPROM::Stream::OpenWrite(0, 0));
    // Zero processed bytes already equal the announced zero, so the check for completion closes
    // the stream. With 4 announced, as above, the same call leaves it open.
    EXPECT_TRUE(EEPROM::Stream::Write(nullptr, 0));
    EXPECT_FALSE(EEPROM::Stream::m_open);

    ASSERT_TRUE(EEPROM::Stream::OpenRead(0));
    EXPECT_TRUE(EEPROM::Stream::Read(nullptr, 0));
    EXPECT_TRUE(EEPROM::Stream::m_open);
    EXPECT_TRUE(transfers().empty());
}

TEST_F(Eeprom, NothingBeyondTheAnnouncedSizeOrTheChipEnd) {
    std::vector<uint8_t> data = counting(10);
    ASSERT_TRUE(EEPROM::Stream::OpenWrite(0, 4));
    // The excess is refused as a whole: the 4 bytes that would have fitted are not written either,
    // and the stream closes.
    EXPECT_FALSE(EEPROM::Stream::Write(data.data(), 10));
    EXPECT_FALSE(EEPROM::Stream::m_open);
    EXPECT_TRUE(transfers().empty());

    // The chip would wrap to address 0 and overwrite the image header.
    EXPECT_FALSE(EEPROM::Stream::OpenWrite(0, sim::kEepromSize + 1));
    EXPECT_FALSE(EEPROM::Stream::OpenWrite(sim::kEepromSize - 4, 8));
    // Ending exactly at the last byte is allowed; the two refused opens before it would go 1 and 4
    // bytes too far.
    ASSERT_TRUE(EEPROM::Stream::OpenWrite(sim::kEepromSize - 4, 4));
    ASSERT_TRUE(EEPROM::Stream::Write(data.data(), 4));
    EXPECT_EQ(chip(sim::kEepromSize - 4, 4), counting(4));
    EXPECT_EQ(board().eeprom()[0], 0xFF);

    std::vector<uint8_t> back(8);
    ASSERT_TRUE(EEPROM::Stream::OpenRead(sim::kEepromSize - 4));
    EXPECT_FALSE(EEPROM::Stream::Read(back.data(), 8));
    EXPECT_FALSE(EEPROM::Stream::m_open);
}

TEST_F(Eeprom, FailedTransferClosesTheStream) {
    std::vector<uint8_t> data = counting(8);
    ASSERT_TRUE(EEPROM::Stream::OpenWrite(0, 8));
    // Armed after the open, so that the failure hits the data transfer of the next call.
    board().failEepromTransfer(1);
    EXPECT_FALSE(EEPROM::Stream::Write(data.data(), 8));
    EXPECT_FALSE(EEPROM::Stream::m_open);

    ASSERT_TRUE(EEPROM::Stream::OpenRead(0));
    board().failEepromTransfer(1);
    EXPECT_FALSE(EEPROM::Stream::Read(data.data(), 8));
    EXPECT_FALSE(EEPROM::Stream::m_open);
}

TEST_F(Eeprom, AbsentChipFailsAtTheOpenAndChangesNothing) {
    board().setEepromPresent(false);
    EXPECT_FALSE(EEPROM::Stream::OpenWrite(0, 8));
    EXPECT_FALSE(EEPROM::Stream::OpenRead(0));
    EXPECT_FALSE(EEPROM::Stream::m_open);
    // Reports no result, so the test judges it by the empty transfer list and the untouched bytes.
    invalidateUserStorage();
    EXPECT_TRUE(transfers().empty());
    board().setEepromPresent(true);
    EXPECT_EQ(chip(0, 4), std::vector<uint8_t>(4, 0xFF));
}

TEST_F(Eeprom, InvalidateWritesTheInvalidCodeAndLeavesTheRest) {
    std::vector<uint8_t> image = counting(64, 0x30);
    std::copy(image.begin(), image.end(), board().eeprom().begin());
    invalidateUserStorage();
    // 0xDEADDEAD as stored, lowest byte first. It replaces just the magic code; the 60 bytes after
    // it must keep their values.
    EXPECT_EQ(chip(0, 4), (std::vector<uint8_t>{0xAD, 0xDE, 0xAD, 0xDE}));
    EXPECT_EQ(chip(4, 60), std::vector<uint8_t>(image.begin() + 4, image.end()));
    EXPECT_FALSE(EEPROM::Stream::m_open);
}

TEST_F(Eeprom, InvalidateLeavesAnotherUsersStreamAlone) {
    ASSERT_TRUE(EEPROM::Stream::OpenRead(0));
    // Invalidating needs the one stream too. When somebody else holds it, nothing is written, and
    // the holder's stream must not be closed on the way out.
    invalidateUserStorage();
    EXPECT_TRUE(EEPROM::Stream::m_open);
    EXPECT_TRUE(transfers().empty());
}

TEST(FlashStream, RefusesEverything) {
    uint8_t byte = 0;
    EXPECT_FALSE(FLASH_I::Stream::Open(0x08060000, 16, true));
    EXPECT_FALSE(FLASH_I::Stream::Write(&byte, 1));
    EXPECT_FALSE(FLASH_I::Stream::IsOpen());
    // Close reports failure here, unlike EEPROM::Stream::Close, which returns true even when
    // nothing is open.
    EXPECT_FALSE(FLASH_I::Stream::Close());
}

}  // namespace
