// The device-wide error queue: capacity, overflow entry, repeat suppression, formatting and
// status byte bit 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Hal/Nvic.h"
#include "STMTrace.h"
#include "ScpiError.h"
#include "ScpiStatus.h"
#include "board/SimBoard.h"

namespace {

constexpr uint8_t ErrorQueueBit = 1u << 2;
// Stays false outside the interrupt test, so an OTG_FS interrupt raised for another reason puts
// nothing into the queue.
bool g_signalFromUsbInterrupt = false;

}  // namespace

// The USB interrupt reports a full command queue through the error queue.
extern "C" void OTG_FS_IRQHandler(void) {
    if (g_signalFromUsbInterrupt) Error::Signal(Error::Info(Error::SystemError, "Command queue overrun"));
}

namespace {

class ErrorQueue : public ::testing::Test {
protected:
    // The queue and the status byte outlive a test, so both are emptied here. The UART buffer is
    // cleared last, so output from the earlier steps cannot reach a test that compares the trace
    // with an empty string.
    void SetUp() override {
        sim::board().reset();
        TraceSetLevel(5);
        Error::clear();
        ScpiStatus::Stb.m_value = 0;
        sim::board().clearUart();
    }
    static bool stbBit2() { return (ScpiStatus::Stb.m_value & ErrorQueueBit) != 0; }
    // Loops on Count because Next has no end marker: on an empty queue it returns the text for
    // error 0. The oldest entry comes first and the queue is left empty.
    static std::vector<std::string> drain() {
        std::vector<std::string> out;
        while (Error::Count() != 0) out.push_back(Error::Next());
        return out;
    }
};

TEST_F(ErrorQueue, NoErrorIsIgnoredEntirely) {
    Error::Signal(Error::Info());
    Error::Signal(Error::Info(Error::NoError, "detail"));
    EXPECT_EQ(Error::Count(), 0u);
    EXPECT_FALSE(stbBit2());
}

// A null and an empty detail both leave out the semicolon, and a number without a table entry,
// here -999, gets a substitute text. Bit 2 is still set with one entry left and falls when the
// last is taken.
TEST_F(ErrorQueue, FormatsNumberTextAndDetail) {
    Error::Signal(Error::Info(Error::UndefinedHeader, "PORT9X"));
    Error::Signal(Error::Info(Error::MissingParameter, nullptr));
    Error::Signal(Error::Info(static_cast<Error::errnumber>(-999), ""));
    EXPECT_TRUE(stbBit2());
    EXPECT_EQ(Error::Next(), "-113,\"Undefined header;PORT9X\"");
    EXPECT_EQ(Error::Next(), "-109,\"Missing parameter\"");
    EXPECT_TRUE(stbBit2());
    EXPECT_EQ(Error::Next(), "-999,\"unknown error\"");
    EXPECT_FALSE(stbBit2());
    EXPECT_EQ(Error::Next(), "0,\"No error\"");
}

TEST_F(ErrorQueue, StoredAndOverflowEntriesAreTracedRepeatsAndLossesAreNot) {
    Error::Signal(Error::Info(Error::UndefinedHeader, "FOO"));
    std::string const first = sim::board().takeUart();
    EXPECT_NE(first.find("Signal error: Undefined header \"FOO\""), std::string::npos) << first;
    Error::Signal(Error::Info(Error::UndefinedHeader, "FOO"));
    EXPECT_EQ(sim::board().takeUart(), "");
    // FOO is entry one, and these nine bring the queue to its ten ordinary entries. Their details
    // must differ, or repeat suppression would store only the first.
    for (int i = 0; i < 9; ++i) Error::Signal(Error::Info(Error::SyntaxError, std::to_string(i)));
    sim::board().clearUart();
    Error::Signal(Error::Info(Error::SyntaxError, "overflowing"));
    EXPECT_NE(sim::board().takeUart().find("Error queue full"), std::string::npos);
    Error::Signal(Error::Info(Error::SyntaxError, "lost"));
    EXPECT_EQ(sim::board().takeUart(), "");
}

TEST_F(ErrorQueue, ConsecutiveRepeatsAreStoredOnce) {
    Error::Info const a(Error::SyntaxError, "A");
    Error::Info const b(Error::SyntaxError, "B");
    Error::Signal(a);
    Error::Signal(a);
    EXPECT_EQ(Error::Count(), 1u);
    // Number and detail both count in the comparison, and only with the newest entry: A, A, B, A
    // is stored as A, B, A.
    Error::Signal(b);
    Error::Signal(a);
    EXPECT_EQ(Error::Count(), 3u);
}

// Errors 0 to 9 are stored, error 10 is replaced by the overflow entry and error 11 is lost, which
// gives 11 entries.
TEST_F(ErrorQueue, TwelveErrorsKeepTenAndTheOverflowEntry) {
    for (int i = 0; i < 12; ++i)
        Error::Signal(Error::Info(Error::SyntaxError, std::to_string(i).c_str()));
    EXPECT_EQ(Error::Count(), 11u);
    auto const entries = drain();
    ASSERT_EQ(entries.size(), 11u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(entries[i], "-102,\"Syntax error;" + std::to_string(i) + "\"");
    EXPECT_EQ(entries[10], "-350,\"Queue overflow;Error queue full\"");
    EXPECT_EQ(Error::Next(), "0,\"No error\"");
}

TEST_F(ErrorQueue, OverflowEntryBlocksUntilTwoRemovals) {
    for (int i = 0; i < 11; ++i)
        Error::Signal(Error::Info(Error::SyntaxError, std::to_string(i).c_str()));
    Error::Next();  // 10 left: the next error takes the overflow path again
    // The queue now holds 1 to 9 and the overflow entry. X is replaced by a second overflow entry,
    // which repeat suppression does not swallow although it equals the newest entry.
    Error::Signal(Error::Info(Error::UndefinedHeader, "X"));
    EXPECT_EQ(Error::Count(), 11u);
    Error::Next();
    Error::Next();  // 9 left: an ordinary error is stored again
    Error::Signal(Error::Info(Error::UndefinedHeader, "Y"));
    // Left are 3 to 9 at indexes 0 to 6, the two overflow entries at 7 and 8, and Y at 9.
    auto const entries = drain();
    ASSERT_EQ(entries.size(), 10u);
    EXPECT_EQ(entries[7], "-350,\"Queue overflow;Error queue full\"");
    EXPECT_EQ(entries[8], "-350,\"Queue overflow;Error queue full\"");
    EXPECT_EQ(entries[9], "-113,\"Undefined header;Y\"");
}

// The bit is set by hand without an entry behind it. Next clears it when it removes the last
// entry, not when it finds nothing to remove.
TEST_F(ErrorQueue, NextOnEmptyQueueLeavesBit2AsItWas) {
    ScpiStatus::Stb.m_value = ErrorQueueBit;
    EXPECT_EQ(Error::Next(), "0,\"No error\"");
    EXPECT_TRUE(stbBit2());
}

TEST_F(ErrorQueue, AllJoinsEntriesAndEmptiesTheQueue) {
    EXPECT_EQ(Error::All(), "0,\"No error\"");
    Error::Signal(Error::Info(Error::UndefinedHeader, "FOO"));
    Error::Signal(Error::Info(Error::SyntaxError, "Command too long"));
    EXPECT_EQ(Error::All(),
              "-113,\"Undefined header;FOO\",-102,\"Syntax error;Command too long\"");
    EXPECT_EQ(Error::Count(), 0u);
    EXPECT_FALSE(stbBit2());
}

TEST_F(ErrorQueue, AllActsAsAWholeAgainstTheUsbInterrupt) {
    // The interrupt arrives at the second point where it can be delivered after All starts: in
    // an All made of separate steps that is behind its last look at the queue.
    struct Arrival {
        int points = 0;
    } arrival;
    auto const hook = [](void* context) {
        if (++static_cast<Arrival*>(context)->points == 2) sim::raiseIrq(OTG_FS_IRQn);
    };
    g_signalFromUsbInterrupt = true;
    HAL_NVIC_EnableIRQ(OTG_FS_IRQn);
    Error::Signal(Error::Info(Error::UndefinedHeader, "FOO"));
    // Added only after Signal, so that points inside Signal are not counted.
    sim::addPollHook(hook, &arrival);
    std::string const all = Error::All();
    HAL_NVIC_DisableIRQ(OTG_FS_IRQn);
    HAL_NVIC_EnableIRQ(OTG_FS_IRQn);  // delivers the interrupt if All was not interrupted
    // The hook holds the address of a local variable and must be gone before the test returns.
    sim::removePollHook(hook, &arrival);
    g_signalFromUsbInterrupt = false;

    // With fewer than two points the interrupt was never raised, and the checks below would prove
    // nothing.
    ASSERT_GE(arrival.points, 2);
    std::string const overrun = "-310,\"System error;Command queue overrun\"";
    // Either order is right: the overrun is in the returned text with the bit clear, or it still
    // waits with the bit set. An All that clears the bit after the interrupt stored its error
    // fails here.
    if (Error::Count() == 0) {
        EXPECT_EQ(all, "-113,\"Undefined header;FOO\"," + overrun);
        EXPECT_FALSE(stbBit2());
    } else {
        EXPECT_EQ(all, "-113,\"Undefined header;FOO\"");
        EXPECT_TRUE(stbBit2()) << "an error waits in the queue";
        EXPECT_EQ(Error::Next(), overrun);
    }
}

TEST_F(ErrorQueue, ClearEmptiesAndClearsBit2) {
    Error::Signal(Error::Info(Error::SyntaxError, "x"));
    Error::clear();
    EXPECT_EQ(Error::Count(), 0u);
    EXPECT_FALSE(stbBit2());
}

// One text may serve several numbers, such as -225, -291 and -321. Both a gap in the negative
// range, -106, and a positive number give the substitute text.
TEST(ErrorTexts, TableHoldsDuplicatesUnderTheirOwnNumbers) {
    struct Case {
        int number;
        const char* text;
    } const cases[] = {
        {0, "No error"},
        {-170, "Expression error"},
        {-260, "Expression error"},
        {-225, "Out of memory"},
        {-291, "Out of memory"},
        {-321, "Out of memory"},
        {-410, "Query INTERRUPTED"},
        {-900, "Unrecoverable error: restarted firmware."},
        {-901, "Too many unrecoverable errors: restored last firmware version."},
        {-902, "Firmware update failed."},
        {-106, "unknown error"},
        {1, "unknown error"},
    };
    for (auto const& c : cases) EXPECT_STREQ(Error::textOf(c.number), c.text) << c.number;
}

}  // namespace
