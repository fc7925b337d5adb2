// The IEEE 488.2 / SCPI status model: status byte, standard event status register, the device
// and operation registers, and the service-request path to its observers.
#pragma once

#include <cstdint>
#include <set>

namespace ScpiStatus {

class IRegister {
public:
    virtual void SetBit(unsigned char bit, bool on) = 0;
    virtual void ClearBit(unsigned char bit) = 0;
    virtual void Clear() = 0;

protected:
    ~IRegister() = default;
};

// 16-bit SCPI register with condition, transition filters, event and enable.
class Register : public IRegister {
public:
    Register(IRegister* parent, uint8_t summaryBit) : m_parent(parent), m_summaryBit(summaryBit) {}

    void SetBit(unsigned char bit, bool on) override;
    void ClearBit(unsigned char bit) override;
    void Clear() override;  // event = 0; the summary is not recomputed
    void Update();          // passes the summary to the parent
    uint16_t GetEvent();    // returns the event, clears it and updates

    IRegister* m_parent;
    uint8_t m_summaryBit;
    uint16_t m_condition = 0;
    uint16_t m_ptr = 0xFFFF;
    uint16_t m_ntr = 0;
    uint16_t m_event = 0;
    uint16_t m_enable = 0;
};

// 8-bit IEEE 488.2 register (status byte, standard event status register).
class StatusRegister : public IRegister {
public:
    using Callback = void (*)();
    StatusRegister(Callback callback, IRegister* parent, uint8_t summaryBit, bool clearOnRead)
        : m_callback(callback), m_parent(parent), m_summaryBit(summaryBit),
          m_clearOnRead(clearOnRead) {}

    void SetBit(unsigned char bit, bool on) override;
    void ClearBit(unsigned char bit) override;
    void Clear() override;  // value = 0, then Update
    void Update();          // passes the summary to the parent, or fires the callback
    // The value as its query reads it: a clear-on-read register is cleared and updated.
    uint8_t Read();

    Callback m_callback;
    IRegister* m_parent;
    uint8_t m_summaryBit;
    uint8_t m_value = 0;
    uint8_t m_enable = 0;
    bool m_clearOnRead;
};

class ISrqObserver {
public:
    virtual void notifySrq(unsigned char stb) = 0;

protected:
    ~ISrqObserver() = default;
};

extern std::set<ISrqObserver*> m_SrqObservers;
extern StatusRegister Stb;
extern StatusRegister Esr;
extern Register Operation;
extern Register Device;

void registerSrqObserver(ISrqObserver* observer);
void unregisterSrqObserver(ISrqObserver* observer);
void SrqCallback();
void Preset();

}  // namespace ScpiStatus
