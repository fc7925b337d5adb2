// I2C1 master (standard mode), polled: memory-addressed writes and reads, readiness probes.
#include "Registers.h"

namespace {

constexpr uint32_t CR1_PE = 1u << 0, CR1_START = 1u << 8, CR1_STOP = 1u << 9, CR1_ACK = 1u << 10,
                   CR1_POS = 1u << 11, CR1_SWRST = 1u << 15;
constexpr uint32_t SR1_SB = 1u << 0, SR1_ADDR = 1u << 1, SR1_BTF = 1u << 2, SR1_RXNE = 1u << 6,
                   SR1_TXE = 1u << 7, SR1_BERR = 1u << 8, SR1_ARLO = 1u << 9, SR1_AF = 1u << 10;
constexpr uint32_t SR2_BUSY = 1u << 1;

enum class Step { Ok, Nack, Timeout };

// One transfer's time budget in ms, measured from its start.
struct Budget {
    uint32_t start;
    uint32_t timeout;
    bool over() const { return timeout != HAL_MAX_DELAY && HAL_GetTick() - start >= timeout; }
};

Step waitSr1(I2C_TypeDef& i2c, uint32_t flag, const Budget& budget) {
    for (;;) {
        uint32_t sr1 = i2c.SR1;
        if (sr1 & flag) return Step::Ok;
        // ES0298 "Spurious bus error detection in master mode": BERR is cleared, the transfer goes on.
        if (sr1 & SR1_BERR) i2c.SR1 = ~SR1_BERR & 0xFFFFu;  // flags clear on writing 0
        if (sr1 & (SR1_AF | SR1_ARLO)) {
            i2c.SR1 = ~(SR1_AF | SR1_ARLO) & 0xFFFFu;
            return Step::Nack;
        }
        if (budget.over()) return Step::Timeout;
    }
}

bool waitIdle(I2C_TypeDef& i2c, const Budget& budget) {
    while (i2c.SR2 & SR2_BUSY) {
        if (budget.over()) return false;
    }
    return true;
}

// Interrupts masked (PRIMASK) for the object's lifetime, the previous state restored.
class InterruptsMasked {
public:
    InterruptsMasked() : m_primask(stm32::maskInterrupts()) {}
    ~InterruptsMasked() { stm32::restoreInterrupts(m_primask); }
    InterruptsMasked(InterruptsMasked const&) = delete;
    InterruptsMasked& operator=(InterruptsMasked const&) = delete;

private:
    uint32_t m_primask;
};

void clearAddr(I2C_TypeDef& i2c) {
    stm32::discardRead(i2c.SR1);
    stm32::discardRead(i2c.SR2);
}

HAL_StatusTypeDef fail(I2C_TypeDef& i2c, Step step) {
    i2c.CR1 |= CR1_STOP;
    i2c.CR1 &= ~CR1_POS;
    return step == Step::Timeout ? HAL_TIMEOUT : HAL_ERROR;
}

// START and the address byte; on success the ADDR flag is still set (the caller clears it).
Step startAddress(I2C_TypeDef& i2c, uint8_t address, const Budget& budget) {
    i2c.CR1 |= CR1_START;
    Step s = waitSr1(i2c, SR1_SB, budget);
    if (s != Step::Ok) return s;
    i2c.DR = address;
    return waitSr1(i2c, SR1_ADDR, budget);
}

Step sendByte(I2C_TypeDef& i2c, uint8_t byte, const Budget& budget) {
    Step s = waitSr1(i2c, SR1_TXE, budget);
    if (s != Step::Ok) return s;
    i2c.DR = byte;
    return Step::Ok;
}

// Device address with write, then the memory address bytes.
Step selectMemory(I2C_TypeDef& i2c, uint16_t device, uint16_t memAddress, uint16_t memAddSize,
                  const Budget& budget) {
    Step s = startAddress(i2c, static_cast<uint8_t>(device & 0xFEu), budget);
    if (s != Step::Ok) return s;
    clearAddr(i2c);
    if (memAddSize == I2C_MEMADD_SIZE_16BIT) {
        s = sendByte(i2c, static_cast<uint8_t>(memAddress >> 8), budget);
        if (s != Step::Ok) return s;
    }
    return sendByte(i2c, static_cast<uint8_t>(memAddress), budget);
}

// Waits for an idle bus, then selects the memory address; false when the bus stays busy.
bool beginMemory(I2C_TypeDef& i2c, uint16_t device, uint16_t memAddress, uint16_t memAddSize,
                 bool acknowledge, const Budget& budget, Step& step) {
    if (!waitIdle(i2c, budget)) return false;
    i2c.CR1 &= ~CR1_POS;
    if (acknowledge) i2c.CR1 |= CR1_ACK;
    step = selectMemory(i2c, device, memAddress, memAddSize, budget);
    return true;
}

bool validTransfer(I2C_HandleTypeDef* hi2c, uint8_t* data, uint16_t size, uint16_t memAddSize) {
    return hi2c != nullptr && hi2c->Instance == I2C1 && data != nullptr && size != 0 &&
           (memAddSize == I2C_MEMADD_SIZE_8BIT || memAddSize == I2C_MEMADD_SIZE_16BIT);
}

}  // namespace

HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef* hi2c) {
    if (hi2c == nullptr || hi2c->Instance != I2C1 || hi2c->Init.ClockSpeed == 0 ||
        hi2c->Init.ClockSpeed > 100'000 || hi2c->Init.AddressingMode != I2C_ADDRESSINGMODE_7BIT) {
        return HAL_ERROR;  // standard mode and 7-bit addresses are all this board needs
    }
    stm32::rcc().APB1ENR |= stm32::RCC_APB1_I2C1;
    (void)stm32::rcc().APB1ENR;
    I2C_TypeDef& i2c = *hi2c->Instance;
    i2c.CR1 = CR1_SWRST;  // out of any state a previous run left
    i2c.CR1 = 0;
    uint32_t pclk = stm32::pclk1Hz();
    uint32_t mhz = pclk / 1'000'000u;
    if (mhz < 2 || mhz > 50) return HAL_ERROR;
    i2c.CR2 = mhz;
    // Standard mode: SCL high and low time each CCR periods of PCLK1.
    uint32_t ccr = pclk / (2 * hi2c->Init.ClockSpeed);
    if (ccr < 4) ccr = 4;
    if (ccr > 0xFFF) return HAL_ERROR;
    i2c.CCR = ccr;
    i2c.TRISE = mhz + 1;  // 1000 ns maximum rise time
    i2c.OAR1 = (1u << 14) | (hi2c->Init.OwnAddress1 & 0xFEu);
    i2c.OAR2 = 0;
    i2c.CR1 = CR1_PE;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_I2C_IsDeviceReady(I2C_HandleTypeDef* hi2c, uint16_t devAddress,
                                        uint32_t trials, uint32_t timeout) {
    if (hi2c == nullptr || hi2c->Instance != I2C1) return HAL_ERROR;
    I2C_TypeDef& i2c = *hi2c->Instance;
    Budget budget{HAL_GetTick(), timeout};
    for (uint32_t trial = 0; trial < trials; ++trial) {
        if (!waitIdle(i2c, budget)) return HAL_BUSY;
        Step s = startAddress(i2c, static_cast<uint8_t>(devAddress & 0xFEu), budget);
        if (s == Step::Ok) clearAddr(i2c);
        i2c.CR1 |= CR1_STOP;
        if (s == Step::Ok) return HAL_OK;
        if (s == Step::Timeout) return HAL_TIMEOUT;
    }
    return HAL_ERROR;
}

HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef* hi2c, uint16_t devAddress,
                                    uint16_t memAddress, uint16_t memAddSize, uint8_t* data,
                                    uint16_t size, uint32_t timeout) {
    if (!validTransfer(hi2c, data, size, memAddSize)) return HAL_ERROR;
    I2C_TypeDef& i2c = *hi2c->Instance;
    Budget budget{HAL_GetTick(), timeout};
    Step s = Step::Ok;
    if (!beginMemory(i2c, devAddress, memAddress, memAddSize, false, budget, s)) return HAL_BUSY;
    for (uint16_t i = 0; s == Step::Ok && i < size; ++i) s = sendByte(i2c, data[i], budget);
    if (s == Step::Ok) s = waitSr1(i2c, SR1_BTF, budget);
    if (s != Step::Ok) return fail(i2c, s);
    i2c.CR1 |= CR1_STOP;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_I2C_Mem_Read(I2C_HandleTypeDef* hi2c, uint16_t devAddress,
                                   uint16_t memAddress, uint16_t memAddSize, uint8_t* data,
                                   uint16_t size, uint32_t timeout) {
    if (!validTransfer(hi2c, data, size, memAddSize)) return HAL_ERROR;
    I2C_TypeDef& i2c = *hi2c->Instance;
    Budget budget{HAL_GetTick(), timeout};
    Step s = Step::Ok;
    if (!beginMemory(i2c, devAddress, memAddress, memAddSize, true, budget, s)) return HAL_BUSY;
    if (s == Step::Ok) s = waitSr1(i2c, SR1_BTF, budget);
    // Repeated start with the read direction.
    if (s == Step::Ok) s = startAddress(i2c, static_cast<uint8_t>(devAddress | 1u), budget);
    if (s != Step::Ok) return fail(i2c, s);

    // The last bytes need the acknowledge off and STOP set at the right moment (the
    // reference manual's one-, two- and N-byte reception sequences).
    if (size == 1) {
        i2c.CR1 &= ~CR1_ACK;
        {
            // ES0298 "Some software events must be managed before the current byte is being
            // transferred": STOP is set before the byte ends (0.9 ms at 10 kHz), which a USB
            // interrupt can outlast, so nothing runs from clearing ADDR to setting STOP.
            InterruptsMasked masked;
            clearAddr(i2c);
            i2c.CR1 |= CR1_STOP;
        }
        s = waitSr1(i2c, SR1_RXNE, budget);
        if (s != Step::Ok) return fail(i2c, s);
        data[0] = static_cast<uint8_t>(i2c.DR);
        return HAL_OK;
    }
    if (size == 2) {
        i2c.CR1 = (i2c.CR1 & ~CR1_ACK) | CR1_POS;
        clearAddr(i2c);
        s = waitSr1(i2c, SR1_BTF, budget);
        if (s != Step::Ok) return fail(i2c, s);
        i2c.CR1 |= CR1_STOP;
        data[0] = static_cast<uint8_t>(i2c.DR);
        data[1] = static_cast<uint8_t>(i2c.DR);
        i2c.CR1 &= ~CR1_POS;
        return HAL_OK;
    }
    clearAddr(i2c);
    uint16_t at = 0;
    while (size - at > 3) {
        s = waitSr1(i2c, SR1_RXNE, budget);
        if (s != Step::Ok) return fail(i2c, s);
        data[at++] = static_cast<uint8_t>(i2c.DR);
    }
    // Three left: N-2 in DR, N-1 in the shift register once BTF is set.
    s = waitSr1(i2c, SR1_BTF, budget);
    if (s != Step::Ok) return fail(i2c, s);
    i2c.CR1 &= ~CR1_ACK;
    data[at++] = static_cast<uint8_t>(i2c.DR);
    s = waitSr1(i2c, SR1_BTF, budget);
    if (s != Step::Ok) return fail(i2c, s);
    i2c.CR1 |= CR1_STOP;
    data[at++] = static_cast<uint8_t>(i2c.DR);
    data[at++] = static_cast<uint8_t>(i2c.DR);
    return HAL_OK;
}
