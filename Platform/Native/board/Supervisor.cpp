// The supervisor: one child process per firmware run, board state in shared memory.
#include "board/Supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chip/Chip.h"
#include "usb/UsbHostEnd.h"

namespace sim {

namespace {

constexpr uint64_t kMs = 1'000'000;
// Without a pidfd (kernels before 5.3) the child's end is seen by a look this often.
constexpr int kNoPidfdLookMs = 2;

void letGoOfPressedButton(SharedState& s) {
    if (s.restartButtonHeld.exchange(0)) {
        s.ports[static_cast<int>(BoardPins::RestartButton.port)].extDriven.fetch_and(
            static_cast<uint16_t>(~(1u << BoardPins::RestartButton.number)));
    }
}

// The chip goes into reset: a pressed button is let go, the peripherals start from reset.
void holdChipInReset(SharedState& s) {
    letGoOfPressedButton(s);
    resetChipPeripherals(s);
}

}  // namespace

// ---------------------------------------------------------------- set-up

Supervisor::Supervisor(SupervisorOptions options)
    : m_options(std::move(options)),
      m_uart(m_options.uart, m_options.uartFile),
      m_board(nullptr, nullptr, this),
      m_backstop(m_options.spinTimeoutMs) {
    m_stateFd = memfd_create("tessarin-board", MFD_CLOEXEC);
    if (m_stateFd < 0 || ftruncate(m_stateFd, sizeof(SharedState)) != 0) {
        std::perror("Supervisor: board memory");
        std::abort();
    }
    m_pState = static_cast<SharedState*>(mapFd(m_stateFd, sizeof(SharedState)));
    if (m_pState == nullptr) std::abort();
    new (m_pState) SharedState();
    initBoardState(*m_pState);
    if (m_options.lockstep) m_pState->horizonNs = 0;
    if (m_options.realTime) setRealTime(*m_pState, true);

    struct stat st {};
    if (m_options.eepromFd >= 0) {
        m_eepromFd = m_options.eepromFd;
    } else if (m_options.eepromFile.empty()) {
        m_eepromFd = memfd_create("tessarin-eeprom", MFD_CLOEXEC);
    } else {
        m_eepromFd = open(m_options.eepromFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    }
    if (m_eepromFd < 0 || fstat(m_eepromFd, &st) != 0) {
        std::perror("Supervisor: EEPROM");
        std::abort();
    }
    size_t existing = static_cast<size_t>(st.st_size);
    if (existing < kEepromSize && ftruncate(m_eepromFd, kEepromSize) != 0) std::abort();
    m_pEeprom = static_cast<uint8_t*>(mapFd(m_eepromFd, kEepromSize));
    if (m_pEeprom == nullptr) std::abort();
    // A new chip reads erased.
    if (existing < kEepromSize) std::memset(m_pEeprom + existing, 0xFF, kEepromSize - existing);

    openFlash();

    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) std::abort();
    m_board = SimBoard(m_pState, m_pEeprom, this);
    m_pUsb = std::make_unique<UsbHostEnd>(m_pState);
}

Supervisor::~Supervisor() {
    stop();
    m_pUsb.reset();
    munmap(m_pState, sizeof(SharedState));
    munmap(m_pEeprom, kEepromSize);
    munmap(m_pFlash, kFlashSize);
    for (int fd : {m_stateFd, m_eepromFd, m_flashFd, m_wakeFd}) {
        if (fd >= 0) close(fd);
    }
}

void Supervisor::openFlash() {
    // A caller's image is kept as it is; a board of its own gets the content of a new chip.
    if (m_options.flashFd >= 0) {
        m_flashFd = m_options.flashFd;
        m_pFlash = static_cast<uint8_t*>(mapFd(m_flashFd, kFlashSize));
        if (m_pFlash == nullptr) {
            std::perror("Supervisor: flash");
            std::abort();
        }
        return;
    }
    m_flashFd = memfd_create("tessarin-flash", MFD_CLOEXEC);
    if (m_flashFd < 0 || ftruncate(m_flashFd, kFlashSize) != 0) {
        std::perror("Supervisor: flash");
        std::abort();
    }
    m_pFlash = static_cast<uint8_t*>(mapFd(m_flashFd, kFlashSize));
    if (m_pFlash == nullptr) std::abort();
    fillSyntheticFlash(m_pFlash);
}

FlashImage Supervisor::flashImage() const {
    std::span<const uint8_t> flash{m_pFlash, kFlashSize};
    if (m_pState->imageDamaged.load() == 0) return inspectFlash(flash);
    std::vector<uint8_t> damaged(flash.begin(), flash.end());
    damaged[kDamagedFlashOffset] = static_cast<uint8_t>(~damaged[kDamagedFlashOffset]);
    return inspectFlash(damaged);
}

void Supervisor::recordReset(ResetCause cause) {
    m_stats.history.push_back(cause);
    sim::signalChange(*m_pState);
}

uint32_t Supervisor::changeSeq() const { return m_pState->changeSeq.load(); }

void Supervisor::waitForChange(uint32_t seen, uint64_t timeoutNs) {
    sim::waitForChange(*m_pState, seen, timeoutNs);
}

void Supervisor::signalChange() { sim::signalChange(*m_pState); }

void Supervisor::start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bStarted) return;
    m_bStarted = true;
    m_bQuit = false;
    m_bWantPower = true;
    m_stats.powered = true;
    m_stats.powerOns++;
    recordReset(ResetCause::PowerOn);
    m_thread = std::thread([this] { monitor(); });
    pthread_setname_np(m_thread.native_handle(), "sim monitor");
}

void Supervisor::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bStarted) return;
    }
    if (m_options.stopSaveWaitMs > 0) letEepromWriteFinish();
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_bQuit = true;
        if (m_child.pid() > 0) {
            m_pending = EndRequest::Stop;
            m_child.kill(SIGKILL);
        }
        wakeMonitor();
    }
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStarted = false;
}

namespace {

// Board time now as the firmware sees it.
uint64_t boardNowNs(const SharedState& s) {
    if (s.realTime.load()) return monotonicNs() - static_cast<uint64_t>(s.realOffsetNs.load());
    return s.nowNs.load();
}

// Whether the process has stopped (SIGSTOP took effect) or is gone.
bool stoppedOrGone(int pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return true;
    char text[512] = {};
    size_t const n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    const char* end = std::strrchr(text, ')');  // the state follows the command name
    if (n == 0 || end == nullptr || end[1] == 0) return true;
    char const state = end[2];
    return state == 'T' || state == 't' || state == 'Z' || state == 'X';
}

}  // namespace

void Supervisor::letEepromWriteFinish() {
    // A save writes several pages with write cycles between them; ended in the middle, the
    // chip holds neither the old settings nor the new. The firmware is ended once the EEPROM
    // has been quiet for a while, and only if it is still exactly as seen then: the firmware
    // is frozen for that look, so no page can be under way while it is made.
    constexpr uint64_t kQuietNs = 150 * kMs;
    constexpr auto kLook = std::chrono::milliseconds(2);
    SharedState& s = *m_pState;
    auto const deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_options.stopSaveWaitMs);
    std::vector<uint8_t> seen(m_pEeprom, m_pEeprom + kEepromSize);
    uint64_t lastWriteEnd = s.eepromBusyUntilNs.load();
    while (std::chrono::steady_clock::now() < deadline) {
        int const pid = childPid();
        if (pid <= 0) return;
        uint64_t const busyUntil = s.eepromBusyUntilNs.load();
        if (busyUntil != lastWriteEnd || std::memcmp(seen.data(), m_pEeprom, kEepromSize) != 0) {
            lastWriteEnd = busyUntil;
            std::memcpy(seen.data(), m_pEeprom, kEepromSize);
        } else if (boardNowNs(s) >= busyUntil + kQuietNs) {
            kill(pid, SIGSTOP);
            while (!stoppedOrGone(pid) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (s.eepromBusyUntilNs.load() == lastWriteEnd &&
                std::memcmp(seen.data(), m_pEeprom, kEepromSize) == 0)
                return;  // stays frozen until stop() ends it
            kill(pid, SIGCONT);  // a write came in between: wait for its end too
            continue;
        }
        std::this_thread::sleep_for(kLook);
    }
}

// ---------------------------------------------------------------- commands

void Supervisor::wakeMonitor() {
    uint64_t const one = 1;
    ssize_t const n = write(m_wakeFd, &one, sizeof one);
    (void)n;  // a full counter is a wake as well
}

bool Supervisor::killChild(EndRequest request) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_child.pid() <= 0) return false;
    uint64_t reaps = m_nReaps;
    m_pending = request;
    m_child.kill(SIGKILL);
    m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_nReaps != reaps; });
    return true;
}

void Supervisor::pressReset() {
    // A running chip's reset is counted by its reap (the next start may find the board dark
    // again: that is not a second reset).
    bool const ran = killChild(EndRequest::PinReset);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!ran && (m_stats.halted || m_stats.dark) && m_stats.powered) {
        // A halted or dark board starts again from a reset of its own.
        m_stats.halted = false;
        m_stats.dark = false;
        // As a reset of a running chip does; a stopped core left its pins as they were.
        holdChipInReset(*m_pState);
        m_pState->resetFlags.fetch_or(kPinResetFlags);
        m_stats.pinResets++;
        recordReset(ResetCause::PinReset);
    }
    wakeMonitor();
    m_changed.notify_all();
}

void Supervisor::powerOff() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bWantPower = false;
    }
    killChild(EndRequest::PowerOff);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_stats.powered) return;
    m_stats.powered = false;
    recordReset(ResetCause::PowerOff);
    SharedState& s = *m_pState;
    for (auto& r : s.backup) r = 0;
    s.eepromPowered = 1;
    s.eepromBusyUntilNs = 0;
    s.cutArmed = 0;
    s.sdaHeldClocks = 0;
    holdChipInReset(s);
}

void Supervisor::powerOn() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stats.powered) return;
    m_pState->resetFlags = kPowerOnResetFlags;
    m_stats.powered = true;
    m_stats.halted = false;
    m_stats.dark = false;
    m_stats.powerOns++;
    recordReset(ResetCause::PowerOn);
    m_bWantPower = true;
    wakeMonitor();
    m_changed.notify_all();
}

void Supervisor::powerCycle() {
    powerOff();
    powerOn();
}

void Supervisor::wipeBoard() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_child.pid() > 0) {
        std::fprintf(stderr, "Supervisor::wipeBoard: the firmware is running\n");
        std::abort();
    }
    bool lockstep = m_options.lockstep;
    initBoardState(*m_pState);
    if (lockstep) m_pState->horizonNs = 0;
    if (m_options.realTime) setRealTime(*m_pState, true);
    std::memset(m_pEeprom, 0xFF, kEepromSize);
    m_uart.clear();
}

// ---------------------------------------------------------------- observation

BoardStats Supervisor::stats() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stats;
}

UsbHostPort& Supervisor::usb() { return *m_pUsb; }

int Supervisor::childPid() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_child.pid();
}

bool Supervisor::waitUntil(const std::function<bool()>& condition, uint32_t timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition()) return true;
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                              std::chrono::milliseconds(5))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            return condition();
        }
    }
}

bool Supervisor::waitForStarts(uint32_t starts, uint32_t timeoutMs) {
    return waitUntil([&] { return stats().starts >= starts; }, timeoutMs);
}

bool Supervisor::waitForHalt(uint32_t timeoutMs) {
    return waitUntil([&] { return stats().halted; }, timeoutMs);
}

bool Supervisor::waitForUart(std::string_view text, uint32_t timeoutMs) {
    return waitUntil([&] { return uart().find(text) != std::string::npos; }, timeoutMs);
}

std::string Supervisor::uart() {
    drainUart();
    return m_uart.text();
}

std::string Supervisor::takeUart() {
    drainUart();
    return m_uart.take();
}

void Supervisor::clearUart() {
    drainUart();
    m_uart.clear();
}

bool Supervisor::advanceNs(uint64_t ns) {
    SharedState& s = *m_pState;
    if (!m_options.lockstep) {
        std::fprintf(stderr, "Supervisor::advanceNs: needs lockstep\n");
        std::abort();
    }
    uint64_t target = s.horizonNs.load() + ns;
    s.horizonNs = target;
    s.horizonSeq.fetch_add(1);
    futexWakeAll(s.horizonSeq);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        uint32_t seq = s.childSeq.load();
        if (s.childBlocked.load() && s.nowNs.load() >= target) return true;
        BoardStats now = stats();
        if (now.halted || now.dark || !now.powered) return false;
        futexWait(s.childSeq, seq, 5 * kMs);
    }
    return false;
}

// ---------------------------------------------------------------- the monitor thread

void Supervisor::spawn() {
    // Called with m_mutex held.
    int usbFd = -1;
    bool const rom = !m_options.bootloaderEntry.empty();
    // The chip samples its boot request line at the reset: the firmware's request (PB9 driven
    // as it reset), BOOT0, or PB9 held from outside (the pins are in their reset state here).
    bool const bootRequest =
        m_bNextInBootloader ||
        (rom && (m_pState->boot0High.load() != 0 ||
                 wireLevel(*m_pState, static_cast<int>(BoardPins::RestartButton.port),
                           BoardPins::RestartButton.number)));
    m_bNextInBootloader = false;
    if (rom && !bootRequest && startsNothing()) return;
    std::string const& entry = bootRequest ? m_options.bootloaderEntry : m_options.entry;
    if (!m_child.start(entry, {m_stateFd, m_eepromFd, m_uart.childFd(), m_flashFd}, usbFd)) {
        m_stats.halted = true;
        recordReset(ResetCause::Crashed);
        return;
    }
    if (usbFd >= 0) m_pUsb->attach(usbFd);
    m_stats.starts++;
    m_stats.running = true;
    m_backstop.childStarted(*m_pState);
    m_changed.notify_all();
}

void Supervisor::setDarkListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_darkListener = std::move(listener);
}

bool Supervisor::startsNothing() {
    FlashImage const image = flashImage();
    if (image.verdict != FlashImage::Verdict::NoVectorTable &&
        image.verdict != FlashImage::Verdict::OtherBuild)
        return false;
    if (image.verdict == FlashImage::Verdict::OtherBuild) {
        std::string const line = otherBuildLine(image.record) + "\r\n";
        ssize_t const n = write(m_uart.childFd(), line.data(), line.size());
        (void)n;  // a UART nobody reads loses the line, as the wire would
    }
    goDark();
    return true;
}

void Supervisor::goDark() {
    // Called with m_mutex held.
    m_stats.dark = true;
    if (m_darkListener) m_darkListener();
    sim::signalChange(*m_pState);
    m_changed.notify_all();
}

void Supervisor::drainUart() {
    if (!m_uart.drain()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_changed.notify_all();
}

void Supervisor::reap(int status) {
    // Called with m_mutex held, after the child's output has been drained.
    SharedState& s = *m_pState;
    m_child.forget();
    m_nReaps++;
    m_stats.running = false;
    m_stats.lastExitStatus = status;
    ChildEnd const end{m_pending, status, bootloaderRequested(s), m_backstop.fired()};
    m_pending = EndRequest::None;
    if (end.request == EndRequest::None && WIFEXITED(status) &&
        WEXITSTATUS(status) == kExitStopped) {
        // The firmware stopped its core before any watchdog ran: no reset follows, the board
        // stays dark until a pin reset or a power cycle, as one that started nothing. Its pins
        // stay as it left them; lockstep waiters learn at once that nothing runs.
        s.childBlocked = 0;
        s.childSeq.fetch_add(1);
        futexWakeAll(s.childSeq);
        goDark();
        return;
    }

    ResetCause const cause = resetCauseOf(end);
    s.resetFlags.fetch_or(resetFlagsOf(cause));
    switch (cause) {
    case ResetCause::Software: m_stats.softwareResets++; break;
    case ResetCause::Bootloader:
        m_stats.bootloaderEntries++;
        m_bNextInBootloader = !m_options.bootloaderEntry.empty();
        break;
    case ResetCause::Watchdog: m_stats.watchdogResets++; break;
    case ResetCause::PinReset: m_stats.pinResets++; break;
    case ResetCause::Halted:
    case ResetCause::Crashed: m_stats.halted = true; break;
    default: break;
    }
    if (cause != ResetCause::PowerOff) recordReset(cause);
    if (cause == ResetCause::Crashed) {
        std::fprintf(stderr, "Supervisor: the firmware crashed (status 0x%x)\n", status);
    }
    // A pressed button is let go while the chip is in reset (a held one stays).
    holdChipInReset(s);
    s.childBlocked = 0;
    s.childSeq.fetch_add(1);
    futexWakeAll(s.childSeq);
    m_changed.notify_all();
}

void Supervisor::monitor() {
    // Sleeps on the child's pidfd, the UART pipe and the command eventfd, with a timeout only
    // for the next backstop look: an idle board wakes its monitor a few times a second.
    for (;;) {
        pollfd pfds[3] = {{m_wakeFd, POLLIN, 0}, {m_uart.readFd(), POLLIN, 0}, {-1, POLLIN, 0}};
        int timeoutMs = -1;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            bool mayRun = m_bWantPower && m_stats.powered && !m_stats.halted && !m_stats.dark &&
                          !m_bQuit;
            bool const running = m_child.pid() > 0;
            if (!running && mayRun && m_options.maxStarts != 0 &&
                m_stats.starts >= m_options.maxStarts) {
                // A firmware that keeps resetting: stop it like a halt, so that waits end.
                std::fprintf(stderr, "Supervisor: %u starts, not starting again\n", m_stats.starts);
                m_stats.halted = true;
                m_changed.notify_all();
                mayRun = false;
            }
            if (!running && mayRun) spawn();
            if (m_child.pid() <= 0 && m_bQuit) return;
            if (m_child.pid() > 0) {
                pfds[2].fd = m_child.pidFd();
                timeoutMs = m_child.pidFd() >= 0 ? m_backstop.waitMs(*m_pState) : kNoPidfdLookMs;
            }
        }
        poll(pfds, 3, timeoutMs);
        if (pfds[0].revents & POLLIN) {
            uint64_t count = 0;
            ssize_t const n = read(m_wakeFd, &count, sizeof count);
            (void)n;
        }
        drainUart();

        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_child.pid() <= 0) continue;
        int status = 0;
        if (m_child.ended(status)) {
            m_mutex.unlock();
            drainUart();
            m_mutex.lock();
            reap(status);
            continue;
        }
        // A firmware that stopped making HAL calls: the watchdog would have run out on the chip.
        if (m_backstop.due(*m_pState)) m_child.kill(SIGKILL);
    }
}

}  // namespace sim
