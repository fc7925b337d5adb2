/*
 * Turns the blocked stop signals into a readable descriptor, so one poll() can wait for a signal
 * and for a wake-up from another thread.
 */
#include "desk/StopSignals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "io/Net.h"

namespace {

sigset_t stopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

StopSignals::StopSignals() {
    sigset_t const set = stopSignalSet();
    // Unblocked, these signals would take their default action and end the process instead of
    // staying pending for the descriptor.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    m_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
}

StopSignals::~StopSignals() { net::closeFd(m_fd); }

bool StopSignals::wait(int wakeFd) {
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0) return false;
    // With both descriptors ready the signal wins.
    if (!(fds[0].revents & POLLIN)) return false;
    signalfd_siginfo si{};
    [[maybe_unused]] ssize_t n = ::read(m_fd, &si, sizeof si);
    return true;
}
