// The supervisor: one child process per firmware run, board state in shared memory.
#include "board/Supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "chip/Chip.h"
#include "usb/UsbHostEnd.h"

extern char** environ;

namespace sim {

namespace {

constexpr const char* kChildEnv = "TESSARIN_BOARD_CHILD";
constexpr const char* kFdsEnv = "TESSARIN_BOARD_FDS";
// Where the child finds its board: shared state, EEPROM, UART sink.
constexpr int kChildStateFd = 100;
constexpr int kChildEepromFd = 101;
constexpr int kChildUartFd = 102;
constexpr int kChildUsbFd = 103;
constexpr uint64_t kMs = 1'000'000;
constexpr unsigned long kNapTimerSlackNs = 500'000;  // see runBoardChildIfRequested
// Real time: how far past its deadline a watchdog may be before the supervisor acts itself.
constexpr uint64_t kWatchdogGraceNs = 250 * kMs;
// The monitor sleeps until the child ends, a command comes or a backstop is due; it looks at a
// watchdog that is not running (yet) this often, as it cannot see one start.
constexpr int kWatchdogLookMs = 250;
constexpr uint64_t kLongestWaitMs = 60'000;
// Without a pidfd (kernels before 5.3) the child's end is seen by a look this often.
constexpr int kNoPidfdLookMs = 2;
constexpr size_t kUartLimit = 16u << 20;

std::map<std::string, BoardEntry>& entries() {
    static std::map<std::string, BoardEntry> registry;
    return registry;
}

[[noreturn]] void childFail(const char* what) {
    std::fprintf(stderr, "board child: %s (%s)\n", what, std::strerror(errno));
    _exit(2);
}

// A descriptor that becomes readable when the process ends; -1 where the kernel has none.
int openPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

void* mapFd(int fd, size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

bool registerBoardEntry(const char* name, BoardEntry entry) {
    entries()[name] = entry;
    return true;
}

const char* resetCauseName(ResetCause cause) {
    switch (cause) {
    case ResetCause::PowerOn: return "power-on";
    case ResetCause::Software: return "software reset";
    case ResetCause::Bootloader: return "bootloader";
    case ResetCause::Watchdog: return "watchdog reset";
    case ResetCause::PinReset: return "pin reset";
    case ResetCause::PowerOff: return "power off";
    case ResetCause::Halted: return "halted";
    case ResetCause::Crashed: return "crashed";
    }
    return "?";
}

void runBoardChildIfRequested() {
    const char* name = std::getenv(kChildEnv);
    if (name == nullptr) return;
    std::string entryName = name;
    // The firmware dies with its supervisor (its monitor thread started this process).
    pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(2);
    prctl(PR_SET_NAME, "firmware");  // started as /proc/self/exe, it would be called "exe"
    // An idle loop naps until its next 8 ms step; up to 0.5 ms late lets the kernel end many
    // devices' naps with one timer interrupt (a wait's overshoot goes back to the board clock).
    prctl(PR_SET_TIMERSLACK, kNapTimerSlackNs);
    int fds[4] = {kChildStateFd, kChildEepromFd, kChildUartFd, kChildUsbFd};
    if (const char* text = std::getenv(kFdsEnv)) {
        std::sscanf(text, "%d,%d,%d,%d", &fds[0], &fds[1], &fds[2], &fds[3]);
    }
    unsetenv(kChildEnv);
    unsetenv(kFdsEnv);
    auto* s = static_cast<SharedState*>(mapFd(fds[0], sizeof(SharedState)));
    auto* eeprom = static_cast<uint8_t*>(mapFd(fds[1], kEepromSize));
    if (s == nullptr || eeprom == nullptr) childFail("cannot map the board");
    if (s->magic != SharedState::kMagic || s->size != sizeof(SharedState)) {
        std::fprintf(stderr, "board child: the board belongs to another build\n");
        _exit(2);
    }
    close(fds[0]);
    close(fds[1]);
    auto it = entries().find(entryName);
    if (it == entries().end()) {
        std::fprintf(stderr, "board child: no entry \"%s\"\n", entryName.c_str());
        _exit(2);
    }
    attachSupervised(s, eeprom, fds[2], fds[3]);
    it->second();
    _exit(kExitHalted);
}

// ---------------------------------------------------------------- set-up

Supervisor::Supervisor(SupervisorOptions options)
    : m_options(std::move(options)), m_board(nullptr, nullptr, this) {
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

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) std::abort();
    m_uartRead = pipeFds[0];
    m_uartWrite = pipeFds[1];
    fcntl(m_uartRead, F_SETFL, O_NONBLOCK);
    if (m_options.uart == UartSink::File) {
        m_uartFileFd = open(m_options.uartFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (m_uartFileFd < 0) {
            std::perror("Supervisor: UART file");
            std::abort();
        }
    }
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
    for (int fd : {m_stateFd, m_eepromFd, m_uartRead, m_uartWrite, m_uartFileFd, m_wakeFd}) {
        if (fd >= 0) close(fd);
    }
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
        if (m_pid > 0) {
            m_pending = Command::Stop;
            kill(m_pid, SIGKILL);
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

void Supervisor::killChild(Command command) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_pid > 0) {
        uint64_t reaps = m_nReaps;
        m_pending = command;
        kill(m_pid, SIGKILL);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_nReaps != reaps; });
    }
}

void Supervisor::pressReset() {
    killChild(Command::PinReset);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stats.halted && m_stats.powered) {
        // A halted board starts again from a reset of its own.
        m_stats.halted = false;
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
    killChild(Command::PowerOff);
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
    if (s.restartButtonHeld.exchange(0)) {
        s.ports[static_cast<int>(BoardPins::RestartButton.port)].extDriven.fetch_and(
            static_cast<uint16_t>(~(1u << BoardPins::RestartButton.number)));
    }
    resetChipPeripherals(s);
}

void Supervisor::powerOn() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stats.powered) return;
    m_pState->resetFlags = kPowerOnResetFlags;
    m_stats.powered = true;
    m_stats.halted = false;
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
    if (m_pid > 0) {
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
    return m_pid;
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
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uart;
}

std::string Supervisor::takeUart() {
    drainUart();
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string out;
    out.swap(m_uart);
    return out;
}

void Supervisor::clearUart() {
    drainUart();
    std::lock_guard<std::mutex> lock(m_mutex);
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
        if (now.halted || !now.powered) return false;
        futexWait(s.childSeq, seq, 5 * kMs);
    }
    return false;
}

// ---------------------------------------------------------------- the monitor thread

void Supervisor::spawn() {
    // Called with m_mutex held.
    std::string childEnv = std::string(kChildEnv) + "=" + m_options.entry;
    std::string fdsEnv = std::string(kFdsEnv) + "=" + std::to_string(kChildStateFd) + "," +
                         std::to_string(kChildEepromFd) + "," + std::to_string(kChildUartFd) +
                         "," + std::to_string(kChildUsbFd);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, kChildEnv, std::strlen(kChildEnv)) == 0) continue;
        if (std::strncmp(*e, kFdsEnv, std::strlen(kFdsEnv)) == 0) continue;
        env.push_back(*e);
    }
    env.push_back(childEnv.data());
    env.push_back(fdsEnv.data());
    env.push_back(nullptr);

    int uartFd = m_uartWrite;
    if (m_options.uart == UartSink::Stderr) uartFd = 2;
    if (m_options.uart == UartSink::File) uartFd = m_uartFileFd;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, m_stateFd, kChildStateFd);
    posix_spawn_file_actions_adddup2(&actions, m_eepromFd, kChildEepromFd);
    posix_spawn_file_actions_adddup2(&actions, uartFd, kChildUartFd);
    // The USB bus: a channel of its own for every start, so that the end of this firmware
    // closes it and the host end sees the unplug.
    int usbFds[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, usbFds) == 0) {
        posix_spawn_file_actions_adddup2(&actions, usbFds[1], kChildUsbFd);
    }
    std::string self = "/proc/self/exe";
    char* argv[] = {program_invocation_name, nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (usbFds[1] >= 0) ::close(usbFds[1]);
    if (rc != 0) {
        if (usbFds[0] >= 0) ::close(usbFds[0]);
        std::fprintf(stderr, "Supervisor: cannot start the firmware: %s\n", std::strerror(rc));
        m_stats.halted = true;
        recordReset(ResetCause::Crashed);
        return;
    }
    if (usbFds[0] >= 0) m_pUsb->attach(usbFds[0]);
    m_pid = pid;
    m_pidFd = openPidfd(pid);
    m_stats.starts++;
    m_stats.running = true;
    m_lastHeartbeat = m_pState->heartbeat.load();
    m_heartbeatSeenNs = monotonicNs();
    m_bKilledByBackstop = false;
    m_changed.notify_all();
}

void Supervisor::drainUart() {
    // One reader at a time, so that pieces keep their order.
    std::lock_guard<std::mutex> reading(m_uartReadMutex);
    char buffer[4096];
    for (;;) {
        ssize_t n = read(m_uartRead, buffer, sizeof buffer);
        if (n <= 0) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_uart.append(buffer, static_cast<size_t>(n));
        if (m_uart.size() > kUartLimit) m_uart.erase(0, m_uart.size() - kUartLimit / 2);
        m_changed.notify_all();
    }
}

void Supervisor::reap(int status) {
    // Called with m_mutex held, after the child's output has been drained.
    SharedState& s = *m_pState;
    m_pid = -1;
    if (m_pidFd >= 0) ::close(m_pidFd);
    m_pidFd = -1;
    m_nReaps++;
    m_stats.running = false;
    m_stats.lastExitStatus = status;
    Command command = m_pending;
    m_pending = Command::None;
    bool bootloader = bootloaderRequested(s);

    ResetCause cause = ResetCause::Crashed;
    if (command == Command::PinReset) {
        cause = ResetCause::PinReset;
    } else if (command == Command::PowerOff || command == Command::Stop) {
        cause = ResetCause::PowerOff;
    } else if (WIFEXITED(status)) {
        switch (WEXITSTATUS(status)) {
        case kExitSystemReset:
        case kExitBootloader: cause = bootloader ? ResetCause::Bootloader : ResetCause::Software; break;
        case kExitWatchdogReset: cause = ResetCause::Watchdog; break;
        case kExitHalted: cause = ResetCause::Halted; break;
        default: cause = ResetCause::Crashed; break;
        }
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && m_bKilledByBackstop) {
        cause = ResetCause::Watchdog;
    }

    switch (cause) {
    case ResetCause::Software:
    case ResetCause::Bootloader:
        s.resetFlags.fetch_or(kSoftwareResetFlags);
        (cause == ResetCause::Software ? m_stats.softwareResets : m_stats.bootloaderEntries)++;
        break;
    case ResetCause::Watchdog:
        s.resetFlags.fetch_or(kWatchdogResetFlags);
        m_stats.watchdogResets++;
        break;
    case ResetCause::PinReset:
        s.resetFlags.fetch_or(kPinResetFlags);
        m_stats.pinResets++;
        break;
    case ResetCause::Halted:
    case ResetCause::Crashed:
        m_stats.halted = true;
        break;
    default: break;
    }
    if (cause != ResetCause::PowerOff) recordReset(cause);
    if (cause == ResetCause::Crashed) {
        std::fprintf(stderr, "Supervisor: the firmware crashed (status 0x%x)\n", status);
    }
    // The button is let go while the chip is in reset.
    if (s.restartButtonHeld.exchange(0)) {
        s.ports[static_cast<int>(BoardPins::RestartButton.port)].extDriven.fetch_and(
            static_cast<uint16_t>(~(1u << BoardPins::RestartButton.number)));
    }
    resetChipPeripherals(s);
    s.childBlocked = 0;
    s.childSeq.fetch_add(1);
    futexWakeAll(s.childSeq);
    m_changed.notify_all();
}

int Supervisor::backstopWaitMs() {
    // Called with m_mutex held, a child running. How long the monitor may sleep before it must
    // look at the watchdog backstop again; -1: until something happens.
    SharedState& s = *m_pState;
    if (m_bKilledByBackstop) return -1;
    if (!s.iwdgRunning.load()) return kWatchdogLookMs;
    if (!s.realTime.load()) {
        // A child counts as spinning when it made no HAL call between two looks spinTimeoutMs
        // apart at most; looking eight times as often catches it within 1/8 of that late.
        return static_cast<int>(std::max<uint32_t>(1, m_options.spinTimeoutMs / 8));
    }
    uint64_t const boardNow = monotonicNs() - static_cast<uint64_t>(s.realOffsetNs.load());
    uint64_t const due = s.iwdgDeadlineNs.load() + kWatchdogGraceNs;
    if (due <= boardNow) return 1;
    // Feeding only moves the deadline later, so nothing can be due before this one.
    return static_cast<int>(std::min<uint64_t>((due - boardNow) / kMs + 1, kLongestWaitMs));
}

void Supervisor::checkBackstop() {
    // Called with m_mutex held, a child running. Backstops for a firmware that stopped making
    // HAL calls: the watchdog would still have run out on the chip.
    SharedState& s = *m_pState;
    if (!s.iwdgRunning.load() || m_bKilledByBackstop) return;
    uint64_t now = monotonicNs();
    uint32_t beat = s.heartbeat.load();
    if (beat != m_lastHeartbeat || s.childBlocked.load()) {
        m_lastHeartbeat = beat;
        m_heartbeatSeenNs = now;
        return;
    }
    bool expired = false;
    if (s.realTime.load()) {
        uint64_t boardNow = now - static_cast<uint64_t>(s.realOffsetNs.load());
        expired = boardNow > s.iwdgDeadlineNs.load() + kWatchdogGraceNs;
    } else {
        expired = now - m_heartbeatSeenNs > uint64_t{m_options.spinTimeoutMs} * kMs;
    }
    if (expired) {
        m_bKilledByBackstop = true;
        kill(m_pid, SIGKILL);
    }
}

void Supervisor::monitor() {
    // Sleeps on the child's pidfd, the UART pipe and the command eventfd, with a timeout only
    // for the next backstop look: an idle board wakes its monitor a few times a second.
    for (;;) {
        pollfd pfds[3] = {{m_wakeFd, POLLIN, 0}, {m_uartRead, POLLIN, 0}, {-1, POLLIN, 0}};
        int timeoutMs = -1;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            bool mayRun = m_bWantPower && m_stats.powered && !m_stats.halted && !m_bQuit;
            if (m_pid <= 0 && mayRun && m_options.maxStarts != 0 &&
                m_stats.starts >= m_options.maxStarts) {
                // A firmware that keeps resetting: stop it like a halt, so that waits end.
                std::fprintf(stderr, "Supervisor: %u starts, not starting again\n", m_stats.starts);
                m_stats.halted = true;
                m_changed.notify_all();
                mayRun = false;
            }
            if (m_pid <= 0 && mayRun) spawn();
            if (m_pid <= 0 && m_bQuit) return;
            if (m_pid > 0) {
                pfds[2].fd = m_pidFd;
                timeoutMs = m_pidFd >= 0 ? backstopWaitMs() : kNoPidfdLookMs;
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
        if (m_pid <= 0) continue;
        int status = 0;
        pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_mutex.unlock();
            drainUart();
            m_mutex.lock();
            reap(status);
            continue;
        }
        checkBackstop();
    }
}

}  // namespace sim
