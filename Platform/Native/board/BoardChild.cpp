/*
 * Starts the firmware in a process of its own and, in that process, turns it into a board child.
 * start() places the board's descriptors at fixed numbers and names the entry in the environment.
 * The new process reads both in runBoardChildIfRequested, maps the board, attaches to it and calls
 * the entry. On the supervisor's side, ended() collects the exit status and forget() must follow
 * before the handle is used for another start().
 */
#include "board/BoardChild.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "board/SimBoard.h"
#include "chip/Chip.h"

extern char** environ;

namespace sim {

namespace {

constexpr const char* kChildEnv = "TESSARIN_BOARD_CHILD";
constexpr const char* kFdsEnv = "TESSARIN_BOARD_FDS";
// Where the child finds its board: shared state, EEPROM, UART sink, USB channel, flash.
constexpr int kChildStateFd = 100;
constexpr int kChildEepromFd = 101;
constexpr int kChildUartFd = 102;
constexpr int kChildUsbFd = 103;
constexpr int kChildFlashFd = 104;
constexpr unsigned long kNapTimerSlackNs = 500'000;  // see runBoardChildIfRequested

// A function-local static is built on first use, so entries can register from the static
// initialisers of other source files in whatever order those run.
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

}  // namespace

// MAP_SHARED is what makes writes visible to the other process; a private mapping would split the
// board in two.
void* mapFd(int fd, size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool registerBoardEntry(const char* name, BoardEntry entry) {
    entries()[name] = entry;
    return true;
}

void runBoardChildIfRequested() {
    const char* name = std::getenv(kChildEnv);
    if (name == nullptr) return;
    // Copied because unsetenv below may invalidate the pointer that getenv returned.
    std::string entryName = name;
    // The firmware dies with its supervisor (its monitor thread started this process).
    pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the supervisor died before the prctl took effect, no death signal will come; a changed
    // parent id reveals that.
    if (getppid() != parent) _exit(2);
    prctl(PR_SET_NAME, "firmware");  // started as /proc/self/exe, it would be called "exe"
    // An idle loop naps until its next 8 ms step; up to 0.5 ms late lets the kernel end many
    // devices' naps with one timer interrupt (a wait's overshoot goes back to the board clock).
    prctl(PR_SET_TIMERSLACK, kNapTimerSlackNs);
    int fds[5] = {kChildStateFd, kChildEepromFd, kChildUartFd, kChildUsbFd, kChildFlashFd};
    if (const char* text = std::getenv(kFdsEnv)) {
        std::sscanf(text, "%d,%d,%d,%d,%d", &fds[0], &fds[1], &fds[2], &fds[3], &fds[4]);
    }
    // Removed so that a process started from here does not take itself for a board child.
    unsetenv(kChildEnv);
    unsetenv(kFdsEnv);
    auto* s = static_cast<SharedState*>(mapFd(fds[0], sizeof(SharedState)));
    auto* eeprom = static_cast<uint8_t*>(mapFd(fds[1], kEepromSize));
    auto* flash = static_cast<uint8_t*>(mapFd(fds[4], kFlashSize));
    if (s == nullptr || eeprom == nullptr || flash == nullptr) childFail("cannot map the board");
    // Both processes use the struct's raw layout, so a different size means the fields would not
    // line up.
    if (s->magic != SharedState::kMagic || s->size != sizeof(SharedState)) {
        std::fprintf(stderr, "board child: the board belongs to another build\n");
        _exit(2);
    }
    // The mappings outlive their descriptors. The UART and USB descriptors stay open for
    // attachSupervised.
    close(fds[0]);
    close(fds[1]);
    close(fds[4]);
    auto it = entries().find(entryName);
    if (it == entries().end()) {
        std::fprintf(stderr, "board child: no entry \"%s\"\n", entryName.c_str());
        _exit(2);
    }
    attachSupervised(s, eeprom, flash, fds[2], fds[3]);
    it->second();
    // _exit skips static destructors and atexit handlers; the status tells the supervisor that the
    // entry returned.
    _exit(kExitHalted);
}

// Neither stops nor reaps the child; it releases the pidfd alone.
BoardChildProcess::~BoardChildProcess() {
    if (m_pidFd >= 0) ::close(m_pidFd);
}

bool BoardChildProcess::start(const std::string& entry, Descriptors fds, int& usbFd) {
    usbFd = -1;
    std::string childEnv = std::string(kChildEnv) + "=" + entry;
    std::string fdsEnv = std::string(kFdsEnv) + "=" + std::to_string(kChildStateFd) + "," +
                         std::to_string(kChildEepromFd) + "," + std::to_string(kChildUartFd) +
                         "," + std::to_string(kChildUsbFd) + "," + std::to_string(kChildFlashFd);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        // Inherited copies are dropped because getenv could find an old value ahead of the new
        // one.
        if (std::strncmp(*e, kChildEnv, std::strlen(kChildEnv)) == 0) continue;
        if (std::strncmp(*e, kFdsEnv, std::strlen(kFdsEnv)) == 0) continue;
        env.push_back(*e);
    }
    env.push_back(childEnv.data());
    env.push_back(fdsEnv.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 have no close-on-exec flag, so they survive the exec at the numbers
    // listed in kFdsEnv.
    posix_spawn_file_actions_adddup2(&actions, fds.state, kChildStateFd);
    posix_spawn_file_actions_adddup2(&actions, fds.eeprom, kChildEepromFd);
    posix_spawn_file_actions_adddup2(&actions, fds.uart, kChildUartFd);
    posix_spawn_file_actions_adddup2(&actions, fds.flash, kChildFlashFd);
    int usbFds[2] = {-1, -1};
    // Close-on-exec keeps both original ends out of the child. If no pair can be made, the start
    // goes on and usbFd ends as -1.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, usbFds) == 0) {
        posix_spawn_file_actions_adddup2(&actions, usbFds[1], kChildUsbFd);
    }
    std::string self = "/proc/self/exe";
    char* argv[] = {program_invocation_name, nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    // With this copy left open, the board's end would not see the channel close when the child
    // dies.
    if (usbFds[1] >= 0) ::close(usbFds[1]);
    if (rc != 0) {
        if (usbFds[0] >= 0) ::close(usbFds[0]);
        std::fprintf(stderr, "Supervisor: cannot start the firmware: %s\n", std::strerror(rc));
        return false;
    }
    usbFd = usbFds[0];
    m_pid = pid;
    m_pidFd = openPidfd(pid);
    return true;
}

// waitpid reaps the child, so the status is delivered once; a later call for the same pid returns
// false.
bool BoardChildProcess::ended(int& status) const {
    return m_pid > 0 && waitpid(m_pid, &status, WNOHANG) == m_pid;
}

void BoardChildProcess::forget() {
    m_pid = -1;
    if (m_pidFd >= 0) ::close(m_pidFd);
    m_pidFd = -1;
}

// The check matters: ::kill with pid -1 would signal every process this user may signal.
void BoardChildProcess::kill(int signal) const {
    if (m_pid > 0) ::kill(m_pid, signal);
}

}  // namespace sim
