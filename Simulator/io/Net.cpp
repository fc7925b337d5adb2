/*
 * Opens listening sockets, accepts and names clients, sends whole buffers and wakes threads out of
 * poll(). A server gets its descriptor from listenTcp, can learn a kernel-chosen port from
 * localPort, and takes clients through acceptClient as non-blocking descriptors that writeAll can
 * handle. IPv4 and IPv6 share one sockaddr_storage, whose family field tells which layout applies.
 * Returned descriptors belong to the caller, while a Wakeup owns and closes its own.
 */
#include "io/Net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace net {

namespace {
// Clients that connect while a server is busy wait in the kernel's queue, not in a SYN retry or
// a reset: room for far more than any server here serves at once (the kernel caps it at
// net.core.somaxconn).
constexpr int kListenBacklog = 1024;
}  // namespace

int listenTcp(const std::string& address, uint16_t port, std::string& error) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    // Both pointers view the same storage; the parse that succeeds sets the family, and length
    // gives bind() the matching size.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        error = "not a numeric IP address: " + address;
        return -1;
    }
    int const fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // Lets a restarted program bind its port again while old connections still linger in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
        int const cause = errno;  // kept for the caller (EADDRINUSE)
        error = address + ":" + std::to_string(port) + ": " + std::strerror(cause);
        ::close(fd);
        // close() may change errno, so the cause is put back last.
        errno = cause;
        return -1;
    }
    return fd;
}

bool isLoopback(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A mapped address holds its IPv4 octets in bytes 12 to 15, so byte 12 is the one to compare.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

uint16_t localPort(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
    if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

int acceptClient(int listenFd) {
    int const fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return -1;
    // Without this, Nagle's algorithm could hold back a short reply until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

std::string peerName(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return "?";
    char text[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (storage.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
    }
    return std::string(text) + ":" + std::to_string(port);
}

void setNonBlocking(int fd, bool on) {
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and
    // carried over.
    int const flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return;
    ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

bool writeAll(int fd, const void* data, size_t size) {
    auto const* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // With MSG_NOSIGNAL a closed peer shows up as an EPIPE error here, not as a SIGPIPE.
        ssize_t const n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        // send() works on sockets only; a terminal, pipe or file answers ENOTSOCK and is served by
        // write() instead.
        if (n < 0 && errno == ENOTSOCK) {
            ssize_t const w = ::write(fd, p, size);
            if (w > 0) {
                p += w;
                size -= static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        // Reached when nothing was taken but the error is temporary. Each wait has its own limit,
        // so a slow peer that keeps reading may take far longer than 5 s in total.
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, 5000) <= 0) return false;  // a peer that takes nothing for 5 s
        if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    }
    return true;
}

// Resets the caller's variable, so a second call does nothing and cannot close a reused number.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

Wakeup::Wakeup() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
Wakeup::~Wakeup() { closeFd(m_fd); }

// The eventfd adds up its writes, so several calls before a drain() merge into one wake-up.
void Wakeup::notify() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_fd, &one, sizeof one);
}

// One read resets the counter to zero; until then poll() keeps reporting the descriptor readable.
// With nothing pending the non-blocking read returns at once.
void Wakeup::drain() {
    uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(m_fd, &value, sizeof value);
}

}  // namespace net
