// The device-wide SCPI error queue: 10 ordinary entries plus one overflow entry.
#include "ScpiError.h"

#include <array>

#include "Hal/CriticalSection.h"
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

// Appends `number,"text;detail"` (no ';' without detail).
void format(int16_t number, std::string const& detail, std::string& out) {
    // Error numbers are 0 or negative, 3 digits at most below -99.
    char digits[8];
    char* p = digits + sizeof digits;
    int magnitude = number < 0 ? -static_cast<int>(number) : number;
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (number < 0) *--p = '-';
    out.append(p, digits + sizeof digits);
    out += ",\"";
    out += Error::textOf(number);
    if (!detail.empty()) {
        out += ';';
        out += detail;
    }
    out += '"';
}

// Takes the oldest entry out, formatted onto out; false when the queue is empty. The caller holds
// the critical section.
bool takeOldest(std::string& out) {
    if (m_count == 0) return false;
    Entry& e = slot(0);
    format(e.number, e.detail, out);
    e.detail.clear();  // the slot keeps its capacity for later entries
    m_head = (m_head + 1) % Capacity;
    --m_count;
    return true;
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
        if (TraceWrites(5)) TraceTrace(5, "Signal error: %s \"%s\"", textOf(info.code), info.text.c_str());
        if (m_storedHook) m_storedHook(info.code, info.text);
    } else if (outcome == Outcome::Overflow) {
        TraceTrace(5, "Error queue full");
        if (m_storedHook) m_storedHook(QueueOverflow, "Error queue full");
    }
}

void Error::setStoredHook(StoredHook hook) { m_storedHook = hook; }

std::string Error::Next() {
    std::string out;
    Next(out);
    return out;
}

void Error::Next(std::string& out) {
    out.clear();
    CriticalSection lock;
    if (!takeOldest(out)) {
        out = "0,\"No error\"";
        return;
    }
    if (m_count == 0) ScpiStatus::Stb.ClearBit(ErrorQueueBit);
}

std::string Error::All() {
    std::string out;
    All(out);
    return out;
}

void Error::All(std::string& out) {
    out.clear();
    // One critical section for all of it: an error the USB interrupt signals between the last
    // look at the queue and clearing bit 2 would otherwise wait unflagged.
    CriticalSection lock;
    if (m_count == 0) {
        out = "0,\"No error\"";
    } else {
        while (m_count != 0) {
            if (!out.empty()) out += ',';
            takeOldest(out);
        }
    }
    ScpiStatus::Stb.ClearBit(ErrorQueueBit);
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
