/*
 * Moves the UART text collected by the supervisor to a pseudo-terminal from a thread of its own.
 * open() has to succeed before start(), since the thread writes to the master it creates. stop()
 * sets the quit flag under the mutex, wakes the thread out of its poll and joins it; the
 * destructor does this before it closes the master.
 */
#include "bridges/TracePty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

TracePty::~TracePty() {
    stop();
    net::closeFd(m_master);
}

bool TracePty::open(std::string& error) {
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char name[128] = {};
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0 ||
        ::ptsname_r(m_master, name, sizeof name) != 0) {
        error = std::string("trace pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    m_path = name;
    ::chmod(m_path.c_str(), 0600);
    return true;
}

void TracePty::start() {
    m_thread = std::thread([this] { run(); });
    pthread_setname_np(m_thread.native_handle(), "trace pty");
}

void TracePty::stop() {
    if (!m_thread.joinable()) return;
    {
        std::lock_guard lock(m_mutex);
        m_bQuit = true;
    }
    m_wake.notify();
    m_thread.join();
}

void TracePty::run() {
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_bQuit) return;
        }
        // The UART is taken ten times a second; it is not worth a wake-up per byte.
        pollfd fds[1] = {{m_wake.fd(), POLLIN, 0}};
        ::poll(fds, 1, 100);
        std::string const text = m_supervisor.takeUart();
        if (text.empty()) continue;
        pollfd probe{m_master, POLLOUT, 0};
        ::poll(&probe, 1, 0);
        if (probe.revents & POLLHUP) continue;  // no terminal open: the lines are dropped
        std::string crlf;
        for (char c : text) {
            // A bare line feed gets a carriage return: "a\nb" becomes "a\r\nb", while "a\r\n"
            // stays as it is.
            if (c == '\n' && (crlf.empty() || crlf.back() != '\r')) crlf += '\r';
            crlf += c;
        }
        // The master is non-blocking, so a terminal that does not read cannot stall this thread;
        // text that does not fit is lost.
        [[maybe_unused]] ssize_t n = ::write(m_master, crlf.data(), crlf.size());
    }
}
