// The service commands: unlock, reading the chip's memory in pieces, and the refused flash write.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DeviceFixture.h"
#include "Hal/Memory.h"

namespace {

// Reads memory with the service commands and compares the bytes with what the HAL returns for the
// same address. A reply is one block, a header with the length and then the data, sent in pieces
// of up to 200 data bytes. While m_getMoreBytes is true the channel owes further pieces, and each
// parseOnce call fetches one. The tests unlock first, as the lock guards both reading and writing;
// it is shared by the channels, while a read in progress belongs to its channel.
std::string memory(uint32_t address, uint32_t count) {
    std::string bytes(count, '\0');
    HAL_MemoryRead(address, reinterpret_cast<uint8_t*>(bytes.data()), count);
    return bytes;
}

std::string readCommand(uint64_t address, int64_t count) {
    return "SERV:MEM:READ? " + std::to_string(address) + "," + std::to_string(count);
}

class Service : public DeviceFixture {
protected:
    // A failed ASSERT leaves only this method; the calling test goes on.
    void unlock() {
        ASSERT_EQ(send("SERV:UNL " + std::to_string(devicetest::kUnlockCode)), "");
        ASSERT_EQ(errors(), std::vector<std::string>{});
    }
};

TEST_F(Service, LockedAfterStartAndAfterRestart) {
    // 134217728 is 0x08000000, the start of the flash. While locked, the query replies just its
    // line feed.
    EXPECT_EQ(send("SERV:MEM:READ? 134217728,16"), "\n");
    EXPECT_EQ(errors(), std::vector<std::string>{"-203,\"Command protected\""});
    unlock();
    restart();
    EXPECT_EQ(send("SERV:MEM:READ? 134217728,16"), "\n");
    EXPECT_EQ(errorCodes(), std::vector<int>{-203}) << "the service mode is not kept over a reset";
}

TEST_F(Service, ShortReadIsOneBlock) {
    unlock();
    std::vector<std::string> const pieces = sendPieces("SERV:MEM:READ? 134217728,16");
    ASSERT_EQ(pieces.size(), 1u);
    // "#216" reads as two length digits, then the length 16.
    EXPECT_EQ(pieces[0], "#216" + memory(HAL_FLASH_BASE, 16) + "\n");
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(Service, LongReadIsOneBlockInPiecesOf200) {
    unlock();
    uint32_t const address = HAL_SRAM_BASE + 1000;
    std::vector<std::string> const pieces = sendPieces(readCommand(address, 450));
    ASSERT_EQ(pieces.size(), 3u);
    // 450 bytes go out as 200 + 200 + 50. The header comes on top of the first 200, and the line
    // feed closes the last piece only.
    EXPECT_EQ(pieces[0], "#3450" + memory(address, 200));
    EXPECT_EQ(pieces[1], memory(address + 200, 200));
    EXPECT_EQ(pieces[2], memory(address + 400, 50) + "\n");
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(Service, ReadOfExactly200BytesIsOnePiece) {
    unlock();
    std::vector<std::string> const pieces = sendPieces(readCommand(HAL_SYSTEM_MEMORY_BASE, 200));
    ASSERT_EQ(pieces.size(), 1u);
    // The line feed goes with the 200 bytes; no empty second piece follows when the length is an
    // exact multiple.
    EXPECT_EQ(pieces[0], "#3200" + memory(HAL_SYSTEM_MEMORY_BASE, 200) + "\n");
}

TEST_F(Service, ReadOnTheOtherChannelLeavesTheOneInProgressGoing) {
    unlock();
    // The header for 1000 bytes has four length digits and so six characters, which makes the
    // first piece 206 long.
    std::string first = parseOnce(readCommand(HAL_FLASH_BASE, 1000));
    ASSERT_TRUE(parser(Cdc).m_getMoreBytes);
    ASSERT_EQ(first.substr(0, 6), "#41000");
    ASSERT_EQ(first.size(), 6u + 200u);
    // The other channel reads a region of its own in the middle.
    EXPECT_EQ(send(readCommand(HAL_OTP_BASE, 4), Usbtmc), "#14" + memory(HAL_OTP_BASE, 4) + "\n");
    while (parser(Cdc).m_getMoreBytes) first += parseOnce("dummy");
    EXPECT_EQ(first, "#41000" + memory(HAL_FLASH_BASE, 1000) + "\n") << "a block as long as its header";
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(Service, NewReadAfterAnAbandonedOneStartsAfresh) {
    unlock();
    ASSERT_EQ(parseOnce(readCommand(HAL_FLASH_BASE, 1000)).size(), 6u + 200u);
    // The host will not read the rest (a device clear, a new session).
    parser(Cdc).abandonReply();
    // Without abandonReply the channel would still owe 800 bytes. The new command has to be parsed
    // as a command and start at its own address.
    EXPECT_EQ(send(readCommand(HAL_OTP_BASE, 4)), "#14" + memory(HAL_OTP_BASE, 4) + "\n");
    EXPECT_FALSE(parser(Cdc).m_getMoreBytes);
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(Service, ReadOfNothingIsAnEmptyBlock) {
    unlock();
    // One length digit, the length 0, no data, then the line feed.
    EXPECT_EQ(send(readCommand(HAL_FLASH_BASE, 0)), "#10\n");
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

struct Range {
    // Signed and 64 bits wide, so that the refused cases can hold negative addresses and counts.
    int64_t address;
    int64_t count;
};

std::ostream& operator<<(std::ostream& os, const Range& r) {
    return os << std::hex << r.address << "+" << std::dec << r.count;
}

class Readable : public Service, public testing::WithParamInterface<Range> {};

TEST_P(Readable, InsideOneRegion) {
    unlock();
    auto [address, count] = GetParam();
    std::string const reply = send(readCommand(static_cast<uint64_t>(address), count));
    EXPECT_EQ(errors(), std::vector<std::string>{});
    // '#' and the digit make 2, then the length digits, the data and the line feed: for 201 bytes
    // 2 + 3 + 201 + 1 = 207.
    EXPECT_EQ(reply.size(), 2 + std::to_string(count).size() + static_cast<std::size_t>(count) + 1);
    EXPECT_EQ(reply.substr(reply.size() - 1 - count, count),
              memory(static_cast<uint32_t>(address), static_cast<uint32_t>(count)));
}

// First and last bytes of the memories. The read of 201 bytes ends on the last SRAM byte and also
// needs a second piece.
INSTANTIATE_TEST_SUITE_P(
    RegionEdges, Readable,
    testing::Values(Range{HAL_FLASH_BASE, 1}, Range{HAL_FLASH_BASE + HAL_FLASH_SIZE - 16, 16},
                    Range{HAL_SYSTEM_MEMORY_BASE + HAL_SYSTEM_MEMORY_SIZE - 1, 1},
                    Range{HAL_OTP_BASE, HAL_OTP_SIZE}, Range{HAL_SRAM_BASE, 3},
                    Range{HAL_SRAM_BASE + HAL_SRAM_SIZE - 201, 201}));

class Unreadable : public Service, public testing::WithParamInterface<Range> {};

// A range not wholly inside one readable memory is refused; the chip is never read.
TEST_P(Unreadable, IsDataOutOfRange) {
    unlock();
    auto [address, count] = GetParam();
    // Built here and not with readCommand, whose unsigned address would turn -16 into a huge
    // positive number.
    std::string const message = "SERV:MEM:READ? " + std::to_string(address) + "," + std::to_string(count);
    EXPECT_EQ(send(message), "\n");
    EXPECT_EQ(errors(), std::vector<std::string>{
                            "-222,\"Data out of range;Address out of readable memory\""});
    EXPECT_FALSE(parser(Cdc).m_getMoreBytes);
}

// Ranges that start before, run over or lie past a memory. The largest count takes the end beyond
// 2^31, and -16 with 16 adds up to 0, so a check of the sum alone would mislead. A count of 0 does
// not excuse a bad address.
INSTANTIATE_TEST_SUITE_P(
    Ranges, Unreadable,
    testing::Values(Range{0, 16}, Range{HAL_FLASH_BASE - 1, 2},
                    Range{HAL_FLASH_BASE + HAL_FLASH_SIZE - 8, 16},
                    Range{HAL_FLASH_BASE + HAL_FLASH_SIZE, 1}, Range{HAL_FLASH_BASE, 2147483647},
                    Range{HAL_SYSTEM_MEMORY_BASE + HAL_SYSTEM_MEMORY_SIZE - 1, 2},
                    Range{HAL_OTP_BASE + HAL_OTP_SIZE, 1},
                    Range{HAL_OTP_BASE + HAL_OTP_SIZE - 1, 2}, Range{HAL_SRAM_BASE + HAL_SRAM_SIZE, 1},
                    Range{HAL_SRAM_BASE + HAL_SRAM_SIZE - 100, 450}, Range{0x40000000, 4},
                    Range{-16, 16}, Range{HAL_FLASH_BASE, -1}, Range{-1, 0}));

TEST_F(Service, ReadRefusesKeywordsForItsNumbers) {
    unlock();
    EXPECT_EQ(send("SERV:MEM:READ? MIN,16"), "\n");
    EXPECT_EQ(errorCodes(), std::vector<int>{-224});
    EXPECT_EQ(send("SERV:MEM:READ? 134217728,MAX"), "\n");
    EXPECT_EQ(errorCodes(), std::vector<int>{-224});
}

TEST_F(Service, ReadWhileLockedFailsAlsoInTheMiddleOfAReply) {
    unlock();
    EXPECT_EQ(parseOnce(readCommand(HAL_FLASH_BASE, 450)).substr(0, 5), "#3450")
        << "the first piece of the block";
    ASSERT_TRUE(parser(Cdc).m_getMoreBytes);
    // Locks from the other channel between two pieces. The next piece is then refused with -203,
    // and the reply ends there.
    run("SERV:UNL 0", Usbtmc);
    EXPECT_EQ(parseOnce("dummy"), "\n");
    EXPECT_FALSE(parser(Cdc).m_getMoreBytes);
    EXPECT_EQ(errorCodes(), std::vector<int>{-203});
    EXPECT_EQ(ask("NPOR?"), "6") << "the channel parses commands again";
}

// ---- flash write ----

TEST_F(Service, WriteIsProtectedWhileLocked) {
    run("SERV:MEM:WRIT 134217728,#14abcd");
    EXPECT_EQ(errorCodes(), std::vector<int>{-203});
}

TEST_F(Service, WriteAlwaysFailsOnTheFlash) {
    unlock();
    run("SERV:MEM:WRIT 134217728,#14abcd");
    EXPECT_EQ(errors(), std::vector<std::string>{"-250,\"Mass storage error;Error writing flash\""});
}

TEST_F(Service, RestOfARefusedBlockIsDiscardedWithoutFurtherErrors) {
    // The locked round comes first, because unlocking lasts into the next one.
    for (bool unlocked : {false, true}) {
        if (unlocked) unlock();
        // Announces 20 bytes and brings 5. The next message is 14 characters long and makes it 19,
        // so the 'k' is the twentieth and PORT2 ON after it is a command again.
        run("SERV:MEM:WRIT 134217728,#220abcde");
        EXPECT_EQ(send("PORT1 ON;fghij"), "") << "block bytes, not commands";
        EXPECT_EQ(send("kPORT2 ON"), "") << "the block's last bytes, then a command";
        // One error for three messages: the discarded bytes add none.
        EXPECT_EQ(errorCodes(), std::vector<int>{unlocked ? -250 : -203});
        EXPECT_EQ(ask("PPAT?"), "0,1,0,0,0,0");
        // Puts the ports back, so that the second round has to switch port 2 on itself.
        run("PORT2 OFF");
    }
}

}  // namespace
