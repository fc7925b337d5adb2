// The device-wide SCPI error queue: 10 ordinary entries plus one overflow entry.
#include "ScpiError.h"

#include <array>
#include <cstdio>

#include "CriticalSection.h"
#include "STMTrace.h"
#include "ScpiStatus.h"

namespace {

constexpr std::size_t OrdinaryCapacity = 10;
constexpr std::size_t Capacity = OrdinaryCapacity + 1;
constexpr unsigned char ErrorQueueBit = 2;

struct Entry {
    int16_t number = 0;
    std::string detail;
};

// Ring of fixed slots: strings keep their capacity, so a steady state allocates nothing.
std::array<Entry, Capacity> m_queue;
std::size_t m_head = 0;  // oldest entry
std::size_t m_count = 0;
Error::StoredHook m_storedHook = nullptr;

Entry& slot(std::size_t n) { return m_queue[(m_head + n) % Capacity]; }

void append(int16_t number, std::string const& detail) {
    Entry& e = slot(m_count);
    e.number = number;
    e.detail.assign(detail);
    ++m_count;
}

std::string format(int16_t number, std::string const& detail) {
    char head[16];
    std::snprintf(head, sizeof head, "%d,\"", number);
    std::string out(head);
    out += Error::textOf(number);
    if (!detail.empty()) {
        out += ';';
        out += detail;
    }
    out += '"';
    return out;
}

}  // namespace

void Error::Signal(Info const& info) {
    if (info.code == NoError) return;
    enum class Outcome { Stored, Repeated, Overflow, Lost } outcome;
    {
        CriticalSection lock;
        ScpiStatus::Stb.SetBit(ErrorQueueBit, true);
        if (m_count < OrdinaryCapacity) {
            if (m_count > 0 && slot(m_count - 1).number == info.code &&
                slot(m_count - 1).detail == info.text) {
                outcome = Outcome::Repeated;
            } else {
                append(info.code, info.text);
                outcome = Outcome::Stored;
            }
        } else if (m_count == OrdinaryCapacity) {
            append(QueueOverflow, "Error queue full");
            outcome = Outcome::Overflow;
        } else {
            outcome = Outcome::Lost;
        }
    }
    // Traced outside the critical section: a trace line takes milliseconds on the UART.
    if (outcome == Outcome::Stored) {
        TraceTrace(5, "Signal error: %s \"%s\"", textOf(info.code), info.text.c_str());
        if (m_storedHook) m_storedHook(info.code, info.text);
    } else if (outcome == Outcome::Overflow) {
        TraceTrace(5, "Error queue full");
        if (m_storedHook) m_storedHook(QueueOverflow, "Error queue full");
    }
}

void Error::setStoredHook(StoredHook hook) { m_storedHook = hook; }

std::string Error::Next() {
    int16_t number;
    std::string detail;
    {
        CriticalSection lock;
        if (m_count == 0) return "0,\"No error\"";
        Entry& e = slot(0);
        number = e.number;
        detail.swap(e.detail);
        m_head = (m_head + 1) % Capacity;
        if (--m_count == 0) ScpiStatus::Stb.ClearBit(ErrorQueueBit);
    }
    return format(number, detail);
}

std::string Error::All() {
    // One critical section for all of it: an error the USB interrupt signals between the last
    // look at the queue and clearing bit 2 would otherwise wait unflagged.
    CriticalSection lock;
    std::string result;
    do {
        if (!result.empty()) result += ',';
        result += Next();
    } while (Count() != 0);
    ScpiStatus::Stb.ClearBit(ErrorQueueBit);
    return result;
}

std::size_t Error::Count() {
    CriticalSection lock;
    return m_count;
}

void Error::clear() {
    CriticalSection lock;
    while (m_count > 0) {
        slot(0).detail.clear();
        m_head = (m_head + 1) % Capacity;
        --m_count;
    }
    ScpiStatus::Stb.ClearBit(ErrorQueueBit);
}
