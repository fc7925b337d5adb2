// Small POSIX socket helpers for the simulator's servers: every server thread blocks in poll()
// on its sockets and a wake-up descriptor, so an idle simulator uses no CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace net {

// A listening TCP socket on `address` (numeric IPv4 or IPv6); port 0 picks a free one.
// Returns the descriptor (non-blocking, close-on-exec) or -1 with `error` and errno set.
int listenTcp(const std::string& address, uint16_t port, std::string& error);
uint16_t localPort(int fd);
// True for an address only this machine reaches: 127.0.0.0/8, ::1, or ::ffff:127.x.y.z.
// Anything else, the wildcards 0.0.0.0 and :: included, is reachable from other hosts.
bool isLoopback(const std::string& address);
// Accepts one pending connection as a non-blocking descriptor; -1 when none.
int acceptClient(int listenFd);
std::string peerName(int fd);
void setNonBlocking(int fd, bool on = true);
// Writes everything to a blocking or non-blocking descriptor (waits in poll for room).
// False when the other end went away.
bool writeAll(int fd, const void* data, size_t size);
void closeFd(int& fd);

// An eventfd that wakes a thread waiting in poll().
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    int fd() const { return m_fd; }
    void notify();
    void drain();

private:
    int m_fd = -1;
};

}  // namespace net
