// I2C1 with the AT24C256 EEPROM at bus address 0xA0: 32 KiB, two-byte memory addresses, 64-byte
// pages, a write cycle without acknowledge after every page write, and scripted faults.
//
// Transfers themselves take no board time unless the board gives bytes a wire time; a probe
// that is not acknowledged costs 1 ms, and a stuck bus holds every transfer for its whole
// timeout. The bus is also held while the EEPROM, left mid-read by a reset, drives SDA low; it
// lets go after the SCL rises it still waits for, clocked by the firmware through the GPIO pins.
#include "chip/Chip.h"

struct I2C_TypeDef {
    int index;
};

I2C_TypeDef HalI2c1{1};

namespace sim {

namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kProbeRetryNs = 1 * kMs;
constexpr size_t kLogLimit = 4096;  // room for the acknowledge polls of 100 pages

void log(I2cTransfer::Kind kind, uint16_t device, uint16_t address, uint16_t length,
         HAL_StatusTypeDef result) {
    Chip& c = chip();
    std::lock_guard<std::mutex> lock(c.i2cLogMutex);
    if (c.i2cLog.size() >= kLogLimit) c.i2cLog.erase(c.i2cLog.begin());
    c.i2cLog.push_back({kind, device, address, length, result});
}

bool validHandle(I2C_HandleTypeDef* hi2c) { return hi2c != nullptr && hi2c->Instance == &HalI2c1; }

bool busHeld() { return state().busStuck.load() != 0 || state().sdaHeldClocks.load() != 0; }

// Whether the EEPROM acknowledges its address right now.
bool acknowledges(uint16_t device) {
    SharedState& s = state();
    return (device & 0xFE) == kEepromBusAddress && s.eepromPresent.load() &&
           s.eepromPowered.load() && nowNs() >= s.eepromBusyUntilNs.load();
}

// Consumes one data transfer of the fail script; true when this one is to be refused.
bool scriptedFailure() {
    SharedState& s = state();
    if (s.failSkip.load() > 0) {
        s.failSkip.fetch_sub(1);
        return false;
    }
    if (s.failCount.load() > 0) {
        s.failCount.fetch_sub(1);
        return true;
    }
    return false;
}

// Start of a data transfer up to the acknowledge of the device; false (with the transfer's
// result) when no data moves.
bool startTransfer(I2cTransfer::Kind kind, I2C_HandleTypeDef* hi2c, uint16_t device,
                   uint16_t address, uint16_t addressSize, const uint8_t* data, uint16_t size,
                   uint32_t timeout, HAL_StatusTypeDef& result) {
    halPoint();
    if (!validHandle(hi2c) || data == nullptr || size == 0 || addressSize != I2C_MEMADD_SIZE_16BIT) {
        result = HAL_ERROR;
        return false;
    }
    // Device address, two memory address bytes, the read's repeated device address, the data.
    uint64_t wireNs = (size + (kind == I2cTransfer::Read ? 4u : 3u)) * uint64_t{state().i2cByteTimeNs.load()};
    if (busHeld() || wireNs > timeout * kMs) {
        waitNs(static_cast<uint64_t>(timeout) * kMs);
        result = HAL_TIMEOUT;
    } else if (scriptedFailure() || !acknowledges(device)) {
        result = HAL_ERROR;
    } else {
        if (wireNs > 0) waitNs(wireNs);
        return true;
    }
    log(kind, device, address, size, result);
    return false;
}

}  // namespace

bool isI2cLine(int port, int pin) {
    return port == static_cast<int>(BoardPins::I2cSda.port) &&
           (pin == BoardPins::I2cSda.number || pin == BoardPins::I2cScl.number);
}

bool eepromHoldsSda(const SharedState& s, int port, int pin) {
    return port == static_cast<int>(BoardPins::I2cSda.port) && pin == BoardPins::I2cSda.number &&
           s.sdaHeldClocks.load() != 0;
}

void clockEepromScl(bool sclWasHigh) {
    SharedState& s = state();
    constexpr Pin scl = BoardPins::I2cScl;
    if (sclWasHigh || !wireLevel(s, static_cast<int>(scl.port), scl.number)) return;
    uint32_t held = s.sdaHeldClocks.load();
    if (held != 0) s.sdaHeldClocks = held - 1;
}

}  // namespace sim

HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef* hi2c) {
    return sim::validHandle(hi2c) ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_I2C_IsDeviceReady(I2C_HandleTypeDef* hi2c, uint16_t devAddress,
                                        uint32_t trials, uint32_t timeout) {
    using namespace sim;
    halPoint();
    if (!validHandle(hi2c)) return HAL_ERROR;
    if (busHeld()) {
        waitNs(static_cast<uint64_t>(timeout) * 1'000'000);
        log(I2cTransfer::Probe, devAddress, 0, 0, HAL_TIMEOUT);
        return HAL_TIMEOUT;
    }
    uint64_t start = nowNs();
    uint64_t limit = static_cast<uint64_t>(timeout) * 1'000'000;
    for (uint32_t trial = 0; trial < trials; ++trial) {
        if (acknowledges(devAddress)) {
            log(I2cTransfer::Probe, devAddress, 0, 0, HAL_OK);
            return HAL_OK;
        }
        waitNs(kProbeRetryNs);
        if (nowNs() - start >= limit) break;
    }
    log(I2cTransfer::Probe, devAddress, 0, 0, HAL_ERROR);
    return HAL_ERROR;
}

HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef* hi2c, uint16_t devAddress,
                                    uint16_t memAddress, uint16_t memAddSize, uint8_t* data,
                                    uint16_t size, uint32_t timeout) {
    using namespace sim;
    HAL_StatusTypeDef refused;
    if (!startTransfer(I2cTransfer::Write, hi2c, devAddress, memAddress, memAddSize, data, size,
                       timeout, refused)) {
        return refused;
    }
    SharedState& s = state();
    uint32_t landing = size;
    bool cut = false;
    if (s.cutArmed.load()) {
        if (s.cutSkip.load() > 0) {
            s.cutSkip.fetch_sub(1);
        } else {
            cut = true;
            landing = std::min<uint32_t>(size, s.cutBytes.load());
            s.cutArmed = 0;
        }
    }
    // The chip latches the page from the address and rolls over inside it.
    uint32_t address = memAddress & (kEepromSize - 1);
    uint32_t page = address & ~(kEepromPageSize - 1);
    for (uint32_t i = 0; i < landing; ++i) {
        chip().eeprom[page + ((address + i) & (kEepromPageSize - 1))] = data[i];
    }
    if (cut) {
        s.eepromPowered = 0;
        log(I2cTransfer::Write, devAddress, memAddress, size, HAL_ERROR);
        return HAL_ERROR;
    }
    s.eepromBusyUntilNs = nowNs() + s.eepromWriteCycleNs.load();
    log(I2cTransfer::Write, devAddress, memAddress, size, HAL_OK);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_I2C_Mem_Read(I2C_HandleTypeDef* hi2c, uint16_t devAddress,
                                   uint16_t memAddress, uint16_t memAddSize, uint8_t* data,
                                   uint16_t size, uint32_t timeout) {
    using namespace sim;
    HAL_StatusTypeDef refused;
    if (!startTransfer(I2cTransfer::Read, hi2c, devAddress, memAddress, memAddSize, data, size,
                       timeout, refused)) {
        return refused;
    }
    // Sequential reads run through the whole array and wrap at its end.
    for (uint32_t i = 0; i < size; ++i) {
        data[i] = chip().eeprom[(memAddress + i) & (kEepromSize - 1)];
    }
    log(I2cTransfer::Read, devAddress, memAddress, size, HAL_OK);
    return HAL_OK;
}
