// Scratchpad in the 20 RTC backup registers, mirrored in RAM: a snapshot as found at reset and a
// working copy that is written back after every change.
#include "Scratchpad.h"

#include "PeripheralHandles.h"

namespace {

constexpr uint32_t Words = RTC_BKP_NUMBER;
constexpr uint32_t ValidMark = 0x41784519;
constexpr uint32_t WordMark = 0;
constexpr uint32_t WordBitValid = 1;
constexpr uint32_t WordBits = 2;
constexpr uint32_t WordNumberValid = 3;
constexpr uint32_t WordNumbers = 4;
constexpr uint32_t Flags = 32;
constexpr uint32_t Numbers = Words - WordNumbers;

// 0-19 snapshot, 20-39 working copy.
uint32_t RegisterCache[2 * Words];
bool CacheValid = false;

uint32_t* copyOf(uint32_t copy) { return RegisterCache + (copy == 0 ? 0 : Words); }
uint32_t* working() { return RegisterCache + Words; }

bool marked(const uint32_t* words) { return words[WordMark] == ValidMark; }

bool bitValid(const uint32_t* words, uint32_t n) {
    return n < Flags && marked(words) && ((words[WordBitValid] >> n) & 1u) != 0;
}

bool numberValid(const uint32_t* words, uint32_t n) {
    return n < Numbers && marked(words) && ((words[WordNumberValid] >> n) & 1u) != 0;
}

// Registers without the mark hold nothing; their stray contents must not turn into valid slots
// once the first write sets the mark.
void prepareWrite() {
    FillCache();
    uint32_t* w = working();
    if (marked(w)) return;
    for (uint32_t i = 0; i < Words; ++i) w[i] = 0;
}

}  // namespace

void FillCache() {
    if (CacheValid) return;
    for (uint32_t i = 0; i < Words; ++i) {
        RegisterCache[i] = HAL_RTCEx_BKUPRead(&hrtc, i);
        RegisterCache[Words + i] = RegisterCache[i];
    }
    CacheValid = true;
}

void FlushCache() {
    FillCache();
    uint32_t* w = working();
    w[WordMark] = ValidMark;
    for (uint32_t i = 0; i < Words; ++i) {
        HAL_PWR_EnableBkUpAccess();
        HAL_RTCEx_BKUPWrite(&hrtc, i, w[i]);
        HAL_PWR_DisableBkUpAccess();
    }
}

bool ScratchpadIsBitValid(uint32_t n) {
    FillCache();
    return bitValid(working(), n);
}

bool ScratchpadIsNumberValid(uint32_t n) {
    FillCache();
    return numberValid(working(), n);
}

// Validity is judged on the copy that is read, so copy 0 of a slot first written after the
// reset still reads as "nothing found at reset".
uint32_t ScratchpadReadBit(uint32_t n, uint32_t copy) {
    FillCache();
    const uint32_t* words = copyOf(copy);
    if (!bitValid(words, n)) return 0;
    return (words[WordBits] >> n) & 1u;
}

uint32_t ScratchpadReadNumber(uint32_t n, uint32_t copy) {
    FillCache();
    const uint32_t* words = copyOf(copy);
    if (!numberValid(words, n)) return 0;
    return words[WordNumbers + n];
}

void ScratchpadWriteBit(uint32_t n, uint32_t value) {
    if (n >= Flags) return;
    prepareWrite();
    uint32_t* w = working();
    w[WordBitValid] |= 1u << n;
    if (value != 0) {
        w[WordBits] |= 1u << n;
    } else {
        w[WordBits] &= ~(1u << n);
    }
    FlushCache();
}

void ScratchpadWriteNumber(uint32_t n, uint32_t value) {
    if (n >= Numbers) return;
    prepareWrite();
    uint32_t* w = working();
    w[WordNumbers + n] = value;
    w[WordNumberValid] |= 1u << n;
    FlushCache();
}
