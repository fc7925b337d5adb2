// The board API over the shared board state.
#include "board/SimBoard.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chip/Chip.h"
#include "board/Supervisor.h"

namespace sim {

namespace {

constexpr uint64_t kMs = 1'000'000;

// Turns a number as printed on the board into an array index: port 6 of 6 becomes 5, while 0 or 7
// aborts, since a wrong number is a mistake in the test and not a board state.
int checkedIndex(int number, int count, const char* what) {
    if (number < 1 || number > count) {
        std::fprintf(stderr, "sim::board: %s %d does not exist\n", what, number);
        std::abort();
    }
    return number - 1;
}

PortState& portOf(SharedState* s, Pin pin) { return s->ports[static_cast<int>(pin.port)]; }

// In-process only: the core state that is not shared.
void resetCoreLocals(Chip& c) {
    c.primask = false;
    c.inHandler = false;
    c.stallNs = 0;
    c.idlePolls = 0;
    c.lastActivityNs = 0;
}

TimerState& timerOf(SharedState* s, Timer timer) { return timer == Timer::Tim3 ? s->tim3 : s->tim4; }

}  // namespace

Pin pinOf(GPIO_TypeDef* port, uint16_t mask) {
    int index = portIndex(port);
    // mask & (mask - 1) clears the lowest set bit, so anything left means several pins: 0x0300
    // leaves 0x0200 and aborts. 0x0200 leaves 0, and counting its trailing zeros gives pin 9.
    if (index < 0 || mask == 0 || (mask & (mask - 1)) != 0) {
        std::fprintf(stderr, "sim::pinOf: not a single pin of a GPIO port\n");
        std::abort();
    }
    return Pin{static_cast<Port>(index), static_cast<uint8_t>(__builtin_ctz(mask))};
}

std::string pinName(Pin pin) {
    // Indexed by the Port value, so the letters must stay in that enum's order; H follows D
    // directly at index 4.
    static const char letters[kPortCount] = {'A', 'B', 'C', 'D', 'H'};
    return std::string("P") + letters[static_cast<int>(pin.port)] + std::to_string(pin.number);
}

SimBoard& board() { return *chip().board; }

bool SimBoard::useEepromFile(const std::string& path) {
    if (m_pSupervisor) return false;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) close(fd);
        return false;
    }
    // The size before growing marks where old content ends. ftruncate adds zeros, but erased
    // EEPROM reads 0xFF, so a 1000-byte file keeps bytes 0 to 999 and gets 0xFF from 1000 to
    // 32767. A longer file is not shortened; its first 32 KiB are used.
    size_t existing = static_cast<size_t>(st.st_size);
    void* p = MAP_FAILED;
    if (existing >= kEepromSize || ftruncate(fd, kEepromSize) == 0) {
        p = mmap(nullptr, kEepromSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);
    if (p == MAP_FAILED) return false;
    auto* bytes = static_cast<uint8_t*>(p);
    if (existing < kEepromSize) std::memset(bytes + existing, 0xFF, kEepromSize - existing);
    Chip& c = chip();
    // The chip and this view hold separate pointers, and both must move to the file, or the
    // firmware and the test would see different contents.
    c.eeprom = bytes;
    m_pEeprom = bytes;
    return true;
}

// Real time is the host's monotonic clock less an offset from the shared state; virtual time is a
// stored count. Deadlines such as the watchdog's are compared with this value.
uint64_t SimBoard::nowNs() const {
    if (m_pState->realTime.load()) {
        return monotonicNs() - static_cast<uint64_t>(m_pState->realOffsetNs.load());
    }
    return m_pState->nowNs.load();
}

// ---------------------------------------------------------------- whole board

void SimBoard::reset() {
    // A supervised board is wiped through its supervisor, because the chip state touched below
    // belongs to this process and not to the child.
    if (m_pSupervisor) {
        m_pSupervisor->wipeBoard();
        return;
    }
    Chip& c = chip();
    initBoardState(*m_pState);
    std::memset(m_pEeprom, 0xFF, kEepromSize);
    resetCoreLocals(c);
    clearUart();
    clearI2cLog();
}

void SimBoard::powerCycle() {
    if (m_pSupervisor) {
        m_pSupervisor->powerCycle();
        return;
    }
    SharedState& s = *m_pState;
    for (auto& r : s.backup) r = 0;
    s.resetFlags = kPowerOnResetFlags;
    s.eepromPowered = 1;
    s.eepromBusyUntilNs = 0;
    s.cutArmed = 0;
    s.sdaHeldClocks = 0;
    // The flag is 1 for a pressed button and 0 for a held one, so a press ends here while a hold
    // stays driven. The exchange reads and clears it in one step.
    if (s.restartButtonHeld.exchange(0)) release(BoardPins::RestartButton);
    resetChipPeripherals(s);
    resetCoreLocals(chip());
}

// ---------------------------------------------------------------- pins

void SimBoard::drive(Pin pin, bool high) {
    PortState& p = portOf(m_pState, pin);
    uint16_t bit = static_cast<uint16_t>(1u << pin.number);
    if (high) {
        // The level is set before the pin is marked driven, so a reader that finds the pin newly
        // driven does not pick up the level of an earlier drive. The atomic bit operations leave
        // the port's other pins alone.
        p.extLevel.fetch_or(bit);
    } else {
        p.extLevel.fetch_and(static_cast<uint16_t>(~bit));
    }
    p.extDriven.fetch_or(bit);
    wake(*m_pState);
}

void SimBoard::release(Pin pin) {
    PortState& p = portOf(m_pState, pin);
    // Clears the driven mark and leaves extLevel as it was; the next drive() sets the level anew.
    p.extDriven.fetch_and(static_cast<uint16_t>(~(1u << pin.number)));
    wake(*m_pState);
}

bool SimBoard::isDriven(Pin pin) const {
    return (portOf(m_pState, pin).extDriven.load() >> pin.number) & 1u;
}

bool SimBoard::level(Pin pin) const {
    return wireLevel(*m_pState, static_cast<int>(pin.port), pin.number);
}

PinMode SimBoard::mode(Pin pin) const {
    return static_cast<PinMode>(portOf(m_pState, pin).mode[pin.number].load());
}

Pull SimBoard::pull(Pin pin) const {
    return static_cast<Pull>(portOf(m_pState, pin).pull[pin.number].load());
}

bool SimBoard::isOutput(Pin pin) const {
    PinMode m = mode(pin);
    return m == PinMode::Output || m == PinMode::OutputOpenDrain;
}

bool SimBoard::outputLatch(Pin pin) const {
    return (portOf(m_pState, pin).odr.load() >> pin.number) & 1u;
}

void SimBoard::plugHost(int host, bool present) {
    int index = checkedIndex(host, 2, "host");
    // An absent host drives the line low instead of releasing it, so the pin's pull has no say.
    drive(index == 0 ? BoardPins::Host1Present : BoardPins::Host2Present, present);
}

void SimBoard::setOvercurrent(int port, bool active) {
    Pin pin = BoardPins::Overcurrent[checkedIndex(port, 6, "port")];
    // The signal is active low. Without an overcurrent the pin is released and its pull decides
    // the level.
    if (active) {
        drive(pin, false);
    } else {
        release(pin);
    }
}

void SimBoard::setVbus(bool present) { drive(BoardPins::VbusDetCtrl, present); }

void SimBoard::setExternalInput(int port, bool high) {
    drive(BoardPins::ExternalPort[checkedIndex(port, 6, "port")], high);
}

void SimBoard::pressRestartButton() {
    // Marks the press as one to be undone by a reset; holdRestartButton writes 0 here so that the
    // drive stays.
    m_pState->restartButtonHeld = 1;
    drive(BoardPins::RestartButton, true);
}

void SimBoard::holdRestartButton() {
    m_pState->restartButtonHeld = 0;
    drive(BoardPins::RestartButton, true);
}

SimBoard::Button SimBoard::restartButton() const {
    // A pin driven low from outside also counts as released.
    if (!isDriven(BoardPins::RestartButton) || !level(BoardPins::RestartButton))
        return Button::Released;
    return m_pState->restartButtonHeld.load() != 0 ? Button::Pressed : Button::Held;
}

void SimBoard::setBoot0(bool high) { m_pState->boot0High = high ? 1 : 0; }

bool SimBoard::boot0() const { return m_pState->boot0High.load() != 0; }

void SimBoard::setWriteProtected(int sector, bool on) {
    // Sectors count from 0 but checkedIndex expects numbers from 1, hence the + 1: sector 3 goes
    // in as 4, comes back as 3 and gives bit 0x08. Sector 8 goes in as 9 and aborts.
    uint32_t const bit = 1u << checkedIndex(sector + 1, 8, "sector");
    if (on) m_pState->writeProtectedSectors.fetch_or(bit);
    else m_pState->writeProtectedSectors.fetch_and(~bit);
}

uint32_t SimBoard::writeProtectedSectors() const { return m_pState->writeProtectedSectors.load(); }

void SimBoard::setReadProtected(bool on) { m_pState->readProtected = on ? 1 : 0; }

bool SimBoard::readProtected() const { return m_pState->readProtected.load() != 0; }

void SimBoard::releaseRestartButton() {
    m_pState->restartButtonHeld = 0;
    release(BoardPins::RestartButton);
}

bool SimBoard::portPower(int port) const {
    return level(BoardPins::PortPower[checkedIndex(port, 6, "port")]);
}
bool SimBoard::portData(int port) const {
    return level(BoardPins::PortData[checkedIndex(port, 6, "port")]);
}
int SimBoard::selectedHost() const { return level(BoardPins::HostMux) ? 2 : 1; }

// ---------------------------------------------------------------- time

void SimBoard::advance(uint32_t ms) { advanceUs(uint64_t{ms} * 1000); }

// In-process the wait runs on the calling thread; supervised, the supervisor moves the time for
// the child.
void SimBoard::advanceUs(uint64_t us) {
    if (m_pSupervisor) {
        m_pSupervisor->advanceNs(us * 1000);
        return;
    }
    waitNs(us * 1000);
}

uint64_t SimBoard::nowUs() const { return nowNs() / 1000; }

uint32_t SimBoard::tick() const {
    // Counts from the chip's own start, not the board's: at 5250 ms of board time with the epoch
    // at 5000 ms the tick is 250. The cast makes it wrap after 2^32 ms, as HAL_GetTick does.
    return static_cast<uint32_t>((nowNs() - m_pState->chipEpochNs.load()) / kMs);
}

// The sim:: prefix is needed, since inside the class the plain name finds this member and hides
// the free function.
void SimBoard::setRealTime(bool on) { sim::setRealTime(*m_pState, on); }
bool SimBoard::realTime() const { return m_pState->realTime.load() != 0; }

// ---------------------------------------------------------------- EEPROM

std::span<uint8_t> SimBoard::eeprom() { return {m_pEeprom, kEepromSize}; }
void SimBoard::fillEeprom(uint8_t value) { std::memset(m_pEeprom, value, kEepromSize); }
void SimBoard::setEepromPresent(bool present) { m_pState->eepromPresent = present ? 1 : 0; }
bool SimBoard::eepromPresent() const { return m_pState->eepromPresent.load() != 0; }

void SimBoard::failEepromTransfer(uint32_t nth, uint32_t count) {
    // Stored as the number of transfers to let through first: nth 3 skips 2, and nth 0 is treated
    // like 1.
    m_pState->failSkip = nth > 0 ? nth - 1 : 0;
    m_pState->failCount = count;
}

void SimBoard::cutEepromPowerDuringWrite(uint32_t nthWrite, uint32_t bytesLanding) {
    m_pState->cutSkip = nthWrite > 0 ? nthWrite - 1 : 0;
    m_pState->cutBytes = bytesLanding;
    // Armed last, so that the skip and byte counts are in place before a transfer can find the cut
    // armed.
    m_pState->cutArmed = 1;
}

void SimBoard::restoreEepromPower() {
    m_pState->eepromPowered = 1;
    // Ends a write cycle still in progress, so the EEPROM need not wait out its remaining time. A
    // cut that is still armed stays armed here; powerCycle disarms it.
    m_pState->eepromBusyUntilNs = 0;
}

bool SimBoard::eepromPowered() const { return m_pState->eepromPowered.load() != 0; }
void SimBoard::setI2cBusStuck(bool stuck) { m_pState->busStuck = stuck ? 1 : 0; }
void SimBoard::holdEepromSda(uint32_t clocks) { m_pState->sdaHeldClocks = clocks; }
bool SimBoard::eepromHoldsSda() const { return m_pState->sdaHeldClocks.load() != 0; }
void SimBoard::setI2cByteTimeUs(uint32_t us) { m_pState->i2cByteTimeNs = us * 1000; }
void SimBoard::setEepromWriteCycleUs(uint32_t us) { m_pState->eepromWriteCycleNs = us * 1000; }
void SimBoard::setLsiHz(uint32_t hz) { m_pState->lsiHz = hz; }

std::vector<I2cTransfer> SimBoard::i2cLog() const {
    Chip& c = chip();
    // The copy is made under the lock, so the caller can walk through it while the chip keeps
    // logging.
    std::lock_guard<std::mutex> lock(c.i2cLogMutex);
    return c.i2cLog;
}

void SimBoard::clearI2cLog() {
    Chip& c = chip();
    std::lock_guard<std::mutex> lock(c.i2cLogMutex);
    c.i2cLog.clear();
}

// ---------------------------------------------------------------- backup, reset cause, identity

uint32_t SimBoard::backupRegister(uint32_t index) const {
    // An index past the 20 registers reads as 0, and setBackupRegister ignores it.
    return index < RTC_BKP_NUMBER ? m_pState->backup[index].load() : 0;
}

void SimBoard::setBackupRegister(uint32_t index, uint32_t value) {
    if (index < RTC_BKP_NUMBER) m_pState->backup[index] = value;
}

uint32_t SimBoard::resetFlags() const { return m_pState->resetFlags.load(); }
void SimBoard::setResetFlags(uint32_t flags) { m_pState->resetFlags = flags; }

void SimBoard::setUniqueId(uint32_t w0, uint32_t w1, uint32_t w2) {
    m_pState->uid[0] = w0;
    m_pState->uid[1] = w1;
    m_pState->uid[2] = w2;
}

bool SimBoard::watchdogRunning() const { return m_pState->iwdgRunning.load() != 0; }

uint64_t SimBoard::watchdogRemainingUs() const {
    if (!watchdogRunning()) return 0;
    uint64_t deadline = m_pState->iwdgDeadlineNs.load();
    uint64_t now = nowNs();
    // A deadline already passed gives 0; the unsigned subtraction would otherwise wrap to a huge
    // value. Less than 1 us left also rounds down to 0.
    return deadline > now ? (deadline - now) / 1000 : 0;
}

// ---------------------------------------------------------------- UART

std::string SimBoard::uart() const {
    if (m_pSupervisor) return m_pSupervisor->uart();
    Chip& c = chip();
    std::lock_guard<std::mutex> lock(c.uartMutex);
    return c.uartCapture;
}

std::string SimBoard::takeUart() {
    if (m_pSupervisor) return m_pSupervisor->takeUart();
    Chip& c = chip();
    std::lock_guard<std::mutex> lock(c.uartMutex);
    std::string out;
    // The swap takes and empties the capture under one lock, so bytes sent meanwhile are not lost,
    // as they could be between uart() and clearUart().
    out.swap(c.uartCapture);
    return out;
}

void SimBoard::clearUart() {
    if (m_pSupervisor) {
        m_pSupervisor->clearUart();
        return;
    }
    Chip& c = chip();
    std::lock_guard<std::mutex> lock(c.uartMutex);
    c.uartCapture.clear();
}

void SimBoard::setUartEcho(bool on) {
    if (!m_pSupervisor) chip().uartEcho = on;
}

// ---------------------------------------------------------------- timers

void SimBoard::setTimebaseRate(double rate) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. The upper limit keeps the ppm value within 32 bits: 4000 gives 4 000 000 000.
    if (!(rate >= 0.0 && rate <= 4000.0)) {
        std::fprintf(stderr, "sim::board: timebase rate %g is out of range (0 to 4000)\n", rate);
        std::abort();
    }
    // The time first: a counter that sees the new rate sees the time of the change with it.
    m_pState->tim5RateSinceNs = nowNs();
    // Parts per million, so 1.02 is stored as 1 020 000. Rounding matters because the product may
    // land just under the whole number, and a plain cast would lose one.
    m_pState->tim5RatePpm = static_cast<uint32_t>(std::llround(rate * 1'000'000.0));
    wake(*m_pState);
}

void SimBoard::setCrystalFails(bool fails) {
    m_pState->crystalFails = fails ? 1 : 0;
    wake(*m_pState);
}

void SimBoard::setImageDamaged(bool damaged) { m_pState->imageDamaged = damaged ? 1 : 0; }

double SimBoard::timebaseRate() const { return m_pState->tim5RatePpm.load() / 1'000'000.0; }

uint32_t SimBoard::pwmCompare(Timer timer, uint32_t channel) const {
    // The channel value serves directly as array index here and as bit number in pwmRunning, so
    // the check guards the array access and the shift; a channel beyond the fourth reads as 0 or
    // not running.
    return channel <= TIM_CHANNEL_4 ? timerOf(m_pState, timer).compare[channel].load() : 0;
}

bool SimBoard::pwmRunning(Timer timer, uint32_t channel) const {
    return channel <= TIM_CHANNEL_4 && ((timerOf(m_pState, timer).pwmRunning.load() >> channel) & 1u);
}

bool SimBoard::timerInterruptRunning(Timer timer) const {
    return timerOf(m_pState, timer).itRunning.load() != 0;
}

// ---------------------------------------------------------------- interrupts

void SimBoard::raiseIrq(IRQn_Type irq) {
    // Pending is set before the wake, so that a firmware that wakes up finds the interrupt.
    setIrqBit(m_pState->irqPending, irq, true);
    wake(*m_pState);
}

bool SimBoard::irqEnabled(IRQn_Type irq) const { return irqBitSet(m_pState->irqEnabled, irq); }
bool SimBoard::irqPending(IRQn_Type irq) const { return irqBitSet(m_pState->irqPending, irq); }
// The mask is core state kept inside the firmware's process and not in the shared state, so a
// supervisor cannot read it.
bool SimBoard::interruptsMasked() const { return m_pSupervisor ? false : chip().primask; }

void SimBoard::deliverInterrupts() {
    // Handlers run on the calling thread. For a supervised board they belong to the child, so
    // nothing is delivered from here.
    if (!m_pSupervisor) deliverPending();
}

}  // namespace sim
