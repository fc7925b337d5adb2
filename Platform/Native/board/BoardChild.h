// The firmware's process of one run, from both of its ends: the supervisor starts it as this
// same program (posix_spawn of /proc/self/exe, never a bare fork of a process with threads),
// handing it the board's descriptors; the child finds them and runs a registered entry.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace sim {

using BoardEntry = void (*)();
// Registers an entry under a name (during static initialisation); true.
bool registerBoardEntry(const char* name, BoardEntry entry);

#define TESSARIN_BOARD_ENTRY(name)                                                     \
    static void name();                                                                \
    [[maybe_unused]] static const bool name##_registered_ = ::sim::registerBoardEntry( \
        #name, &name);                                                                 \
    static void name()

// Maps `size` bytes of a board descriptor, shared and writable; nullptr when it cannot.
void* mapFd(int fd, size_t size);

// When this process was started as a board child: runs its entry and never returns.
void runBoardChildIfRequested();

// The supervisor's handle of a running child.
class BoardChildProcess {
public:
    // What the child gets: the board's shared state, its EEPROM, where its UART writes, and
    // its flash.
    struct Descriptors {
        int state = -1;
        int eeprom = -1;
        int uart = -1;
        int flash = -1;
    };

    BoardChildProcess() = default;
    ~BoardChildProcess();
    BoardChildProcess(const BoardChildProcess&) = delete;
    BoardChildProcess& operator=(const BoardChildProcess&) = delete;

    // Starts a child running `entry`. A new USB channel comes with every start, so that the end
    // of the child closes it and the host end sees the unplug: `usbFd` gets the board's end of
    // it (-1 without one). False when no child could be started (the reason on stderr).
    bool start(const std::string& entry, Descriptors fds, int& usbFd);

    pid_t pid() const { return m_pid; }  // -1: none running
    // Readable once the child has ended; -1 where the kernel has no pidfd (before 5.3).
    int pidFd() const { return m_pidFd; }
    // True with the wait status once the running child has ended (does not block).
    bool ended(int& status) const;
    // After its end has been dealt with: the handle has no child any more.
    void forget();
    void kill(int signal) const;

private:
    pid_t m_pid = -1;
    int m_pidFd = -1;
};

}  // namespace sim
