#include "ScpiStatus.h"

#include "Hal/CriticalSection.h"
#include "STMTrace.h"

namespace ScpiStatus {

// Initialised in this order: observer set, Stb, Esr, Operation, Device.
std::set<ISrqObserver*> m_SrqObservers;
StatusRegister Stb(SrqCallback, nullptr, 6, false);
StatusRegister Esr(nullptr, &Stb, 5, true);
Register Operation(&Stb, 7);
Register Device(&Stb, 1);

namespace {
constexpr unsigned char RequestServiceBit = 6;
// The bit number wraps at 16, which keeps the shift in range.
constexpr uint16_t mask16(unsigned char bit) { return static_cast<uint16_t>(1u << (bit & 15)); }
constexpr uint8_t mask8(unsigned char bit) { return static_cast<uint8_t>(1u << (bit & 7)); }
}  // namespace

void Register::SetBit(unsigned char bit, bool on) {
    if (!on) {
        ClearBit(bit);
        return;
    }
    CriticalSection lock;
    uint16_t const mask = mask16(bit);
    uint16_t const old = m_condition;
    m_condition |= mask;
    // Only a 0 to 1 change that m_ptr lets through is latched; the event then outlasts the
    // condition until GetEvent or Clear.
    if ((old & mask) || !(m_ptr & mask)) return;
    m_event |= mask;
    Update();
}

void Register::ClearBit(unsigned char bit) {
    CriticalSection lock;
    uint16_t const mask = mask16(bit);
    uint16_t const old = m_condition;
    m_condition &= static_cast<uint16_t>(~mask);
    if ((old & mask) && (m_ntr & mask)) {
        m_event |= mask;
        Update();
    }
}

void Register::Clear() {
    CriticalSection lock;
    m_event = 0;
}

void Register::Update() {
    CriticalSection lock;
    if (m_parent) m_parent->SetBit(m_summaryBit, (m_event & m_enable) != 0);
}

uint16_t Register::GetEvent() {
    CriticalSection lock;
    uint16_t const event = m_event;
    m_event = 0;
    Update();
    return event;
}

void StatusRegister::SetBit(unsigned char bit, bool on) {
    if (!on) {
        ClearBit(bit);
        return;
    }
    CriticalSection lock;
    m_value |= mask8(bit);
    Update();
}

void StatusRegister::ClearBit(unsigned char bit) {
    CriticalSection lock;
    uint8_t const old = m_value;
    m_value &= static_cast<uint8_t>(~mask8(bit));
    // Without this test the ClearBit that ends SrqCallback would call Update, and so SrqCallback
    // again, without end while an enabled bit stays set.
    if (m_value != old) Update();
}

void StatusRegister::Clear() {
    CriticalSection lock;
    m_value = 0;
    Update();
}

void StatusRegister::Update() {
    CriticalSection lock;
    bool const summary = (m_value & m_enable) != 0;
    if (m_parent)
        m_parent->SetBit(m_summaryBit, summary);
    else if (m_callback && summary)
        m_callback();
}

uint8_t StatusRegister::Read() {
    CriticalSection lock;
    uint8_t const value = m_value;
    // Reading Esr also withdraws its summary bit from Stb; Stb itself keeps its value.
    if (m_clearOnRead && value != 0) {
        m_value = 0;
        Update();
    }
    return value;
}

void registerSrqObserver(ISrqObserver* observer) {
    CriticalSection lock;
    m_SrqObservers.insert(observer);
}

void unregisterSrqObserver(ISrqObserver* observer) {
    CriticalSection lock;
    m_SrqObservers.erase(observer);
}

void SrqCallback() {
    {
        CriticalSection lock;
        // notifySrq runs under the lock and must not unregister its own observer, which would
        // invalidate this iteration.
        for (ISrqObserver* observer : m_SrqObservers) {
            uint8_t const v = Stb.Read();
            // Bit 6 is added to the reported value only: 0x20 is sent as 0x60.
            observer->notifySrq(static_cast<unsigned char>(v | mask8(RequestServiceBit)));
        }
        Stb.ClearBit(RequestServiceBit);
    }
    TraceTrace(5, "SRQ SRQ SRQ SRQ SRQ");
}

void Preset() {}

}  // namespace ScpiStatus
