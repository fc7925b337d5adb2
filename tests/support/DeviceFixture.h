// GoogleTest fixture: the device's application booted in-process on the simulated board, with
// one parser per channel, as the main loop drives them.
//
//     TEST_F(DeviceFixture, Port3On) {
//         EXPECT_EQ(send("PORT3 ON"), "");
//         EXPECT_EQ(ask("PORT3?"), "1");
//         EXPECT_TRUE(board().portPower(3));
//     }
//
// Every test starts on a brand-new board (EEPROM erased, time 0, no pin driven) with the firmware
// state of a fresh start, also when a whole test binary runs in one process. The trace log
// captured during a failing test is printed with its failure.
//
// A test ends with nothing left unread: an entry still in the error queue or a reply still
// pending in a channel's parser fails it, unless it said so beforehand (`expectErrors()`,
// `allowUnreadReplies()`). Replies are returned, so they cannot be missed silently: `run` is the
// call for a message that must not reply at all.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "AppDatabase.h"
#include "ScpiParser/ScpiParser.h"
#include "board/SimBoard.h"

namespace devicetest {

// The unlock code the firmware was built with (TESSARIN_SERVICE_UNLOCK_CODE); never printed.
inline constexpr int32_t kUnlockCode = TESSARIN_SERVICE_UNLOCK_CODE;

class DeviceFixture : public ::testing::Test {
public:
    enum Channel : int { Cdc = 0, Usbtmc = 1 };

protected:
    void SetUp() override;
    void TearDown() override;
    // What TearDown checks: fails the test for error entries and pending replies it did not
    // declare (the entries are removed, a pending reply is read to its end).
    void checkNothingUnread();

    // ---- commands ----
    // One program message through the channel's parser with the channel's FORMat handlers
    // installed; a reply in pieces is collected to its end (as successive loop passes would).
    // Returns the reply bytes exactly, line feed included.
    [[nodiscard]] std::string send(std::string_view message, Channel channel = Cdc);
    // A message the test expects no reply from: any reply fails the test.
    void run(std::string_view message, Channel channel = Cdc);
    // The reply of a query without its final line feed.
    [[nodiscard]] std::string ask(std::string_view message, Channel channel = Cdc);
    // Each parse call's bytes: the message's own reply, then one entry per continuation poll.
    [[nodiscard]] std::vector<std::string> sendPieces(std::string_view message,
                                                      Channel channel = Cdc);
    // Exactly one parse call (a reply in pieces stays pending in the channel's parser; "dummy"
    // asks for its next piece).
    [[nodiscard]] std::string parseOnce(std::string_view message, Channel channel = Cdc);
    ScpiParser& parser(Channel channel = Cdc);
    Commands& commands();

    // ---- error queue ----
    // Removes and returns every entry, e.g. -114,"Header suffix out of range".
    std::vector<std::string> errors();
    // The error numbers only, queue emptied.
    std::vector<int> errorCodes();
    std::size_t errorCount() const;
    // The test leaves entries in the queue on purpose; they are dropped at its end.
    void expectErrors() { m_bErrorsExpected = true; }
    // The test leaves a reply in pieces pending in a parser on purpose.
    void allowUnreadReplies() { m_bUnreadRepliesAllowed = true; }

    // ---- board, time, main loop ----
    sim::SimBoard& board() { return sim::board(); }
    // The monitoring steps of one main-loop pass: external inputs, then overcurrent inputs.
    void pass();
    // For each of `ms` milliseconds: 1 ms of board time, then one pass.
    void idleFor(uint32_t ms);
    // The trace lines written since the last call (the log is flushed first).
    std::string trace();

    // ---- resets ----
    // A reset: firmware state as at power-on, pins reconfigured, start-up again (recall of the
    // stored settings). The board, its EEPROM and its time are kept.
    void restart();
    AppDatabase& database();

private:
    void startChannels();

    std::unique_ptr<ScpiParser> m_pParsers[2];
    std::string m_traceLog;  // everything traced during the test
    bool m_bErrorsExpected = false;
    bool m_bUnreadRepliesAllowed = false;
};

}  // namespace devicetest

using devicetest::DeviceFixture;
