// One sampled input pin: the 100 ms report block, re-arming, and the board wiring of the tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ExternalInput.h"
#include "Hal/Gpio.h"
#include "Hal/Tick.h"
#include "ParameterObserver.h"
#include "STMTrace.h"
#include "board/SimBoard.h"

namespace {

// Polls simulated input pins through checkState, which returns 0 or 1 when a level is reported and
// 2 when there is nothing to report. The tests move virtual time to absolute ticks, drive the pin
// and poll again. The outcome depends on m_lastTick and m_state as the previous report left them,
// so the order of the steps matters. The later tests leave timing aside and compare the firmware's
// port and mask tables with the pin map of the board.
constexpr sim::Pin kProbePin{sim::Port::C, 1};

class ExternalInputCheck : public ::testing::Test {
protected:
    // The reset brings the tick back to 0, which the absolute times in the tests count on. The
    // pull-up makes the undriven pin read high, so a test that drives nothing expects a 1.
    void SetUp() override {
        sim::board().reset();
        GPIO_InitTypeDef init;
        init.Pin = GPIO_PIN_1;
        init.Mode = GPIO_MODE_INPUT;
        init.Pull = GPIO_PULLUP;
        HAL_GPIO_Init(GPIOC, &init);
    }

    // Lets board time pass up to an absolute tick.
    void advanceTo(uint32_t tick) {
        uint32_t now = HAL_GetTick();
        // The board takes a duration, not a target time. A target in the past would wrap the
        // unsigned difference to almost 2^32 ticks, so it is rejected first. The assertion leaves
        // this helper only, not the calling test.
        ASSERT_LE(now, tick);
        sim::board().advance(tick - now);
    }

    // The queue is flushed first so that messages still waiting in it are part of the text taken
    // from the UART. Calling it for its side effect discards earlier output.
    std::string trace() {
        TraceFlushMessageQueue();
        return sim::board().takeUart();
    }

    // Built before SetUp resets the board, and starts with m_lastTick and m_state at 0, so the
    // first check after the block reports whatever level is present.
    ExternalInput input{"Port1", GPIOC, GPIO_PIN_1};
};

TEST_F(ExternalInputCheck, ReportsPresentLevelOnceAfterTheFirst100Ms) {
    // The block counts from m_lastTick, here 0: at tick 99 only 99 ms have passed and the answer
    // is 2, at tick 100 the level is reported.
    advanceTo(99);
    EXPECT_EQ(input.checkState(), 2) << "blocked during the first 100 ms after boot";
    advanceTo(100);
    EXPECT_EQ(input.checkState(), 1) << "open input reads high through its pull-up";
    EXPECT_EQ(input.checkState(), 2);
    advanceTo(500);
    EXPECT_EQ(input.checkState(), 2) << "an unchanged level is not reported again";
}

TEST_F(ExternalInputCheck, ChangeWithin100MsIsHeldBackThenReported) {
    advanceTo(1000);
    ASSERT_EQ(input.checkState(), 1);
    sim::board().drive(kProbePin, false);
    // The report at 1000 starts a new block: 1099 - 1000 = 99 is still inside it, 1100 - 1000 =
    // 100 is not.
    advanceTo(1099);
    EXPECT_EQ(input.checkState(), 2);
    advanceTo(1100);
    EXPECT_EQ(input.checkState(), 0);
    // A short pulse that is over before the block ends is never seen.
    sim::board().drive(kProbePin, true);
    advanceTo(1150);
    sim::board().drive(kProbePin, false);
    // Nothing polls between 1100 and 1300. The check at 1300 finds the pin low again, equal to the
    // stored state, and so has no change to report.
    advanceTo(1300);
    EXPECT_EQ(input.checkState(), 2);
    EXPECT_EQ(input.m_state, 0);
}

TEST_F(ExternalInputCheck, ReArmedInputReportsUnchangedLevelAgain) {
    advanceTo(200);
    ASSERT_EQ(input.checkState(), 1);
    advanceTo(400);
    // Zero in m_lastTick is the mark for a re-armed input: the next check reports the level even
    // if it equals m_state. That report stores a new tick, so the check after it is silent.
    input.m_lastTick = 0;
    EXPECT_EQ(input.checkState(), 1);
    EXPECT_EQ(input.checkState(), 2);
}

TEST_F(ExternalInputCheck, ReportWritesTraceLine) {
    trace();
    advanceTo(150);
    // Low equals the initial m_state, so this report comes from the re-armed start and not from a
    // level change.
    sim::board().drive(kProbePin, false);
    ASSERT_EQ(input.checkState(), 0);
    EXPECT_NE(trace().find("ExtPin Port1 = 0"), std::string::npos);
    EXPECT_EQ(input.checkState(), 2);
    EXPECT_EQ(trace().find("ExtPin"), std::string::npos);
}

TEST_F(ExternalInputCheck, BlockHoldsAcrossTheTickWrap) {
    // Reported 40 ms before the 32-bit tick wrapped; the tick is now 20 after the wrap.
    input.m_lastTick = 0xFFFFFFFFu - 39;
    input.m_state = 1;
    sim::board().drive(kProbePin, false);
    // Unsigned subtraction carries the elapsed time over the wrap: tick 20 is 60 ms after the
    // report, tick 59 is 99 ms and tick 60 is 100 ms, where the block ends.
    advanceTo(20);
    EXPECT_EQ(input.checkState(), 2);
    advanceTo(59);
    EXPECT_EQ(input.checkState(), 2);
    advanceTo(60);
    EXPECT_EQ(input.checkState(), 0);
}

TEST_F(ExternalInputCheck, ReportOnTickZeroDoesNotReadAsReArmed) {
    // Right at the wrap: a report at tick 0 must still block and must not repeat itself.
    input.m_lastTick = 0xFFFFFF00u;
    input.m_state = 1;
    sim::board().drive(kProbePin, false);
    ASSERT_EQ(HAL_GetTick(), 0u);
    ASSERT_EQ(input.checkState(), 0);
    EXPECT_NE(input.m_lastTick, 0u);
    advanceTo(50);
    EXPECT_EQ(input.checkState(), 2);
    advanceTo(300);
    EXPECT_EQ(input.checkState(), 2) << "unchanged level reported twice";
}

TEST_F(ExternalInputCheck, ConstructorCopiesLabelAndStartsReArmedLow) {
    ExternalInput longest{"HostToggle", GPIOA, GPIO_PIN_10};
    EXPECT_STREQ(longest.m_label, "HostToggle");
    EXPECT_EQ(longest.m_lastTick, 0u);
    EXPECT_EQ(longest.m_state, 0);
    // The label is held in an array inside the object. Sixteen characters do not fit, so the text
    // is cut to leave room for the terminator.
    ExternalInput tooLong{"ABCDEFGHIJKLMNOP", GPIOA, GPIO_PIN_10};
    EXPECT_EQ(std::strlen(tooLong.m_label), sizeof tooLong.m_label - 1);
}

// One row ties a table entry to the label seen in the trace and to the pin the board uses for it.
struct Wiring {
    const ExternalInput* input;
    const char* label;
    sim::Pin pin;
};

// The number in an overcurrent label is not the port number: entry 0, for port 1, is NOCS6, and
// entry 2, for port 3, is NOCS2.
TEST(ExternalInputTables, LabelsAndPinsFollowTheBoard) {
    const Wiring wiring[] = {
        {&ExternalPortInputs[0], "Port1", BoardPins::ExternalPort[0]},
        {&ExternalPortInputs[1], "Port2", BoardPins::ExternalPort[1]},
        {&ExternalPortInputs[2], "Port3", BoardPins::ExternalPort[2]},
        {&ExternalPortInputs[3], "Port4", BoardPins::ExternalPort[3]},
        {&ExternalPortInputs[4], "Port5", BoardPins::ExternalPort[4]},
        {&ExternalPortInputs[5], "Port6", BoardPins::ExternalPort[5]},
        {&ExternalHostInput, "Host2", BoardPins::ExternalHost2},
        {&ToggleHost, "HostToggle", BoardPins::HostToggle},
        {&OvercurrentInputs[0], "NOCS6", BoardPins::Overcurrent[0]},
        {&OvercurrentInputs[1], "NOCS1", BoardPins::Overcurrent[1]},
        {&OvercurrentInputs[2], "NOCS2", BoardPins::Overcurrent[2]},
        {&OvercurrentInputs[3], "NOCS3", BoardPins::Overcurrent[3]},
        {&OvercurrentInputs[4], "NOCS4", BoardPins::Overcurrent[4]},
        {&OvercurrentInputs[5], "NOCS5", BoardPins::Overcurrent[5]},
    };
    for (const Wiring& w : wiring) {
        SCOPED_TRACE(w.label);
        EXPECT_STREQ(w.input->m_label, w.label);
        EXPECT_EQ(sim::pinOf(w.input->m_port, w.input->m_pin), w.pin);
    }
}

TEST(PortPinTables, PowerAndDataPinsFollowTheBoard) {
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(sim::pinOf(PortstateObserver::powerports[i], PortstateObserver::powerpins[i]),
                  BoardPins::PortPower[i]);
        EXPECT_EQ(sim::pinOf(dataports[i], datapins[i]), BoardPins::PortData[i]);
    }
}

// Every signal has a pin of its own, and the firmware's form of it (port block and mask) is the
// pin the simulated chip decodes.
TEST(BoardPinMap, OnePinPerSignalInBothForms) {
    using namespace BoardPins;
    std::vector<Pin> all = {HostMux,      Host1Present, Host2Present,    ExternalHost2,
                            HostToggle,   VbusDetCtrl,  CtrlInputSelect, RestartButton,
                            UsbStartLine, LedGreen,     I2cSda,          I2cScl,
                            UartTx,       UartRx,       UsbDm,           UsbDp};
    // The tables decay to pointers in the braced list, so their length of 6 is written out. Four
    // tables and 16 single signals give 40 pins.
    for (const auto& table : {PortPower, PortData, ExternalPort, Overcurrent})
        all.insert(all.end(), table, table + 6);
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(sim::pinName(all[i]));
        EXPECT_EQ(sim::pinOf(gpioPort(all[i]), gpioMask(all[i])), all[i]);
        // Starting at i + 1 compares each pair once and never a pin with itself.
        for (std::size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i], all[j]);
    }
}

}  // namespace
