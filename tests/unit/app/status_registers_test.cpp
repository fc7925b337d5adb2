// The status model: transitions, enables, summaries into the status byte, service requests.
#include <gtest/gtest.h>

#include <vector>

#include "Hal/Nvic.h"
#include "STMTrace.h"
#include "ScpiError.h"
#include "ScpiStatus.h"
#include "board/SimBoard.h"

namespace {

// Keeps the status bytes in order of arrival, so a test can check both how often a request was
// raised and with which value.
struct RecordingObserver : ScpiStatus::ISrqObserver {
    std::vector<unsigned char> seen;
    void notifySrq(unsigned char stb) override { seen.push_back(stb); }
};

class StatusRegisters : public ::testing::Test {
protected:
    void SetUp() override {
        using namespace ScpiStatus;
        sim::board().reset();
        TraceSetLevel(5);
        Error::clear();
        // The registers are global and shared by the tests. They are zeroed after Error::clear()
        // and before the observers join, so nothing the set-up does ends up in a or b.
        for (StatusRegister* r : {&Stb, &Esr}) r->m_value = r->m_enable = 0;
        for (Register* r : {&Device, &Operation}) {
            r->m_condition = r->m_event = r->m_enable = r->m_ntr = 0;
            // With this filter every rising condition bit latches its event, and with m_ntr at 0
            // no falling one does.
            r->m_ptr = 0xFFFF;
        }
        registerSrqObserver(&a);
        registerSrqObserver(&b);
    }
    // a and b die with the fixture, and the registry would otherwise keep pointers to them.
    void TearDown() override {
        ScpiStatus::unregisterSrqObserver(&a);
        ScpiStatus::unregisterSrqObserver(&b);
    }
    RecordingObserver a, b;
};

TEST_F(StatusRegisters, InitialValuesAndParents) {
    using namespace ScpiStatus;
    EXPECT_EQ(Esr.m_parent, &Stb);
    EXPECT_EQ(Esr.m_summaryBit, 5);
    EXPECT_TRUE(Esr.m_clearOnRead);
    EXPECT_FALSE(Stb.m_clearOnRead);
    EXPECT_EQ(Device.m_parent, &Stb);
    EXPECT_EQ(Device.m_summaryBit, 1);
    EXPECT_EQ(Operation.m_summaryBit, 7);
}

TEST_F(StatusRegisters, EnabledErrorBitRaisesServiceRequestEveryTime) {
    ScpiStatus::Stb.m_enable = 4;
    Error::Signal(Error::Info(Error::SyntaxError, "one"));
    Error::Signal(Error::Info(Error::SyntaxError, "two"));
    // 0x44 is the error queue bit 0x04 plus bit 6, 0x40, which is added only to the byte handed
    // out. The second error finds bit 2 already set and still raises a request, so a request does
    // not depend on the bit changing.
    EXPECT_EQ(a.seen, (std::vector<unsigned char>{0x44, 0x44}));
    EXPECT_EQ(b.seen, a.seen);
    EXPECT_EQ(ScpiStatus::Stb.m_value & 0x40, 0) << "bit 6 is never stored";
    std::string const trace = sim::board().uart();
    auto const first = trace.find("SRQ SRQ SRQ SRQ SRQ");
    ASSERT_NE(first, std::string::npos) << trace;
    EXPECT_NE(trace.find("SRQ SRQ SRQ SRQ SRQ", first + 1), std::string::npos);
}

TEST_F(StatusRegisters, NoEnableNoServiceRequest) {
    Error::Signal(Error::Info(Error::SyntaxError, "x"));
    ScpiStatus::Esr.SetBit(0, true);
    ScpiStatus::Device.SetBit(3, true);
    EXPECT_TRUE(a.seen.empty());
    EXPECT_EQ(sim::board().uart().find("SRQ"), std::string::npos);
}

TEST_F(StatusRegisters, PositiveTransitionLatchesOnceAndNegativeNothing) {
    auto& dev = ScpiStatus::Device;
    dev.SetBit(3, true);
    // The condition is already 1, so this is no transition; the fall on the next line is one, but
    // m_ntr ignores it. What remains is event bit 3, value 8, and GetEvent() clears it while
    // returning it.
    dev.SetBit(3, true);
    dev.SetBit(3, false);
    EXPECT_EQ(dev.m_condition, 0);
    EXPECT_EQ(dev.GetEvent(), 8);
    EXPECT_EQ(dev.m_event, 0);
}

TEST_F(StatusRegisters, NegativeTransitionFilterLatchesFalling) {
    auto& dev = ScpiStatus::Device;
    dev.m_ptr = 0;
    dev.m_ntr = 1u << 6;
    dev.SetBit(6, true);
    EXPECT_EQ(dev.m_event, 0);
    dev.ClearBit(6);
    EXPECT_EQ(dev.m_event, 1u << 6);
}

TEST_F(StatusRegisters, EnableUpdatesSummaryAndReadingEventClearsIt) {
    auto& dev = ScpiStatus::Device;
    dev.SetBit(3, true);
    EXPECT_EQ(ScpiStatus::Stb.m_value & 0x02, 0);
    dev.m_enable = 8;
    // Writing m_enable directly does not reach the parent; Update() works the summary out again.
    // Event 8 and enable 8 share bit 3, which sets bit 1 of the status byte.
    dev.Update();
    EXPECT_EQ(ScpiStatus::Stb.m_value & 0x02, 0x02);
    dev.GetEvent();
    EXPECT_EQ(ScpiStatus::Stb.m_value & 0x02, 0);
}

TEST_F(StatusRegisters, EsrSummaryAndClearOnRead) {
    using namespace ScpiStatus;
    Esr.m_enable = 1;
    Esr.SetBit(0, true);
    EXPECT_EQ(Stb.m_value & 0x20, 0x20);
    // Reading empties Esr because m_clearOnRead is set, and that also takes its summary, bit 5,
    // out of Stb.
    EXPECT_EQ(Esr.Read(), 1);
    EXPECT_EQ(Esr.m_value, 0);
    EXPECT_EQ(Stb.m_value & 0x20, 0);
    EXPECT_EQ(Esr.Read(), 0);
}

TEST_F(StatusRegisters, StatusByteIsNotClearedByReading) {
    Error::Signal(Error::Info(Error::SyntaxError, "x"));
    EXPECT_EQ(ScpiStatus::Stb.Read(), 4);
    EXPECT_EQ(ScpiStatus::Stb.Read(), 4);
}

TEST_F(StatusRegisters, ObserverRegistrationIsASet) {
    // a already joined in SetUp(), so this is a duplicate and must not double its notifications.
    // The second unregister below likewise has no effect.
    ScpiStatus::registerSrqObserver(&a);
    ScpiStatus::Stb.m_enable = 4;
    Error::Signal(Error::Info(Error::SyntaxError, "x"));
    EXPECT_EQ(a.seen.size(), 1u);
    ScpiStatus::unregisterSrqObserver(&a);
    ScpiStatus::unregisterSrqObserver(&a);
    Error::Signal(Error::Info(Error::SyntaxError, "y"));
    EXPECT_EQ(a.seen.size(), 1u);
    EXPECT_EQ(b.seen.size(), 2u);
}

TEST_F(StatusRegisters, PresetChangesNothing) {
    using namespace ScpiStatus;
    Device.m_enable = 0x1234;
    Device.m_ptr = 0x00FF;
    Device.m_event = 0x0010;
    Preset();
    EXPECT_EQ(Device.m_enable, 0x1234);
    EXPECT_EQ(Device.m_ptr, 0x00FF);
    EXPECT_EQ(Device.m_event, 0x0010);
}

}  // namespace

// The service request reaches its observers and writes its trace line inside the masked section
// of the register operation that raised it, on every path.
struct MaskRecordingObserver : ScpiStatus::ISrqObserver {
    std::vector<bool> usbInterruptEnabled;
    void notifySrq(unsigned char) override {
        usbInterruptEnabled.push_back(HAL_NVIC_GetEnableIRQ(OTG_FS_IRQn) != 0);
    }
};

TEST_F(StatusRegisters, ServiceRequestRunsWithTheUsbInterruptMasked) {
    using namespace ScpiStatus;
    MaskRecordingObserver observer;
    registerSrqObserver(&observer);
    HAL_NVIC_EnableIRQ(OTG_FS_IRQn);
    Stb.m_enable = 0x24;  // error queue and event summary
    Esr.m_enable = 0x01;
    Error::Signal(Error::Info(Error::UndefinedHeader, "X"));
    Esr.SetBit(0, true);
    Device.m_enable = 0x1;
    // The summary of Device is bit 1, which 0x24 does not enable. A third request still comes
    // because bits 2 and 5 are still set when Stb is updated.
    Device.SetBit(0, true);
    EXPECT_EQ(observer.usbInterruptEnabled, (std::vector<bool>{false, false, false}));
    EXPECT_NE(HAL_NVIC_GetEnableIRQ(OTG_FS_IRQn), 0u) << "the mask is lifted again afterwards";
    HAL_NVIC_DisableIRQ(OTG_FS_IRQn);
    unregisterSrqObserver(&observer);
}
