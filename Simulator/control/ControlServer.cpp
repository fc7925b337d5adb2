/*
 * Serves the control socket and the console from one thread that waits in poll(). Input is cut
 * into lines, BoardControl answers each, and replies for clients collect in their out buffers
 * until the socket takes them; console text is written directly. m_mutex guards the clients and is
 * held except during poll(), so publish() can add events from other threads and wake the loop. A
 * closed client keeps its place with a negative fd until the end of the pass.
 */
#include "control/ControlServer.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "io/Log.h"

ControlServer::ControlServer(BoardControl& control, Options options)
    : m_control(control), m_options(std::move(options)) {}

ControlServer::~ControlServer() {
    // The thread must be gone before the listening socket is closed, as run() still polls it. The
    // server owns that descriptor even if start() was not called.
    stop();
    net::closeFd(m_options.listenFd);
}

void ControlServer::start() {
    {
        std::lock_guard lock(m_mutex);
        m_bStarted = true;
    }
    m_thread = std::thread([this] { run(); });
    pthread_setname_np(m_thread.native_handle(), "board control");
}

void ControlServer::stop() {
    if (!m_thread.joinable()) return;
    {
        std::lock_guard lock(m_mutex);
        m_bQuit = true;
    }
    // poll() has no timeout, so without this wake the join could wait forever.
    m_wake.notify();
    m_thread.join();
    for (Client& c : m_clients) net::closeFd(c.fd);
    m_clients.clear();
}

void ControlServer::writeConsole(const std::string& text) {
    net::writeAll(m_options.consoleOut, text.data(), text.size());
}

void ControlServer::publish(const nlohmann::ordered_json& event) {
    std::string const line = event.dump() + "\n";
    std::lock_guard lock(m_mutex);
    if (m_options.bConsole && m_bStarted) writeConsole(line);
    if (m_options.eventOut >= 0) net::writeAll(m_options.eventOut, line.data(), line.size());
    // A client whose connect has returned gets the event even if this thread is first to the
    // listening socket: it cannot tell when the server thread took it.
    acceptPending();
    // Lines are only queued here, and a client closed for its backlog is not erased, because run()
    // matches clients to poll entries by index.
    for (Client& c : m_clients) queue(c, line, "events");
    m_wake.notify();
}

void ControlServer::queue(Client& c, const std::string& line, const char* what) {
    if (c.fd < 0) return;
    // The new line counts too: 1048000 unread bytes and a line of 600 make 1048600, above the
    // 1048576 allowed, and the client is closed.
    if (c.out.size() + line.size() > kMaxBacklog) {
        simlog::line("control socket: client " + net::peerName(c.fd) + " reads no " + what +
                     "; closed");
        net::closeFd(c.fd);
        c.out.clear();
        return;
    }
    c.out += line;
}

void ControlServer::refuse(int fd) {
    simlog::line("control socket: client " + net::peerName(fd) + " refused, " +
                 std::to_string(kMaxClients) + " clients connected already");
    std::string const line =
        BoardControl::error("too many clients (" + std::to_string(kMaxClients) + " connected)").dump() +
        "\n";
    // A fresh socket has room for one line; a client that is not reading loses nothing else.
    [[maybe_unused]] ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    ::close(fd);
}

void ControlServer::acceptPending() {
    if (m_options.listenFd < 0) return;
    for (;;) {
        int const fd = net::acceptClient(m_options.listenFd);
        if (fd < 0) return;
        if (m_clients.size() >= kMaxClients) refuse(fd);
        else m_clients.push_back(Client{fd, {}, {}, false});
    }
}

void ControlServer::serveClient(Client& c) {
    char buffer[4096];
    // One read per pass is enough, as poll() reports bytes that are left again. That keeps one
    // busy client from holding up the others.
    ssize_t const n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        net::closeFd(c.fd);
        return;
    }
    if (n < 0) return;
    c.in.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
        size_t const end = c.in.find('\n', start);
        if (end == std::string::npos) break;
        std::string_view line(c.in.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = end + 1;
        // This newline ends an over-long line that was already answered with an error, so its tail
        // is dropped and the next line counts again.
        if (c.bDiscarding) {
            c.bDiscarding = false;
            continue;
        }
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;  // blank line
        queue(c, m_control.handleJsonLine(line).dump() + "\n", "replies");
        // queue() may have closed the client over its backlog, and the lines left are then not
        // executed.
        if (c.fd < 0) return;
    }
    c.in.erase(0, start);
    // Only an unfinished line is left in the buffer here: 65536 bytes may still wait for their
    // newline, 65537 may not.
    if (c.in.size() > kMaxLine) {
        // One reply for the whole over-long line, the rest of it is dropped.
        if (!c.bDiscarding) queue(c, BoardControl::error("line longer than 65536 bytes").dump() + "\n", "replies");
        c.bDiscarding = true;
        c.in.clear();
    }
}

void ControlServer::handleConsole() {
    char buffer[4096];
    ssize_t const n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) {
        // An ended input stays readable for poll(), so run() must stop polling it or it would
        // spin.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) m_bConsoleEnded = true;
        return;
    }
    m_console.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = m_console.find('\n')) != std::string::npos) {
        std::string line = m_console.substr(0, end);
        m_console.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        bool quit = false;
        nlohmann::ordered_json const reply = m_control.handleConsoleLine(line, quit);
        writeConsole(BoardControl::consoleText(reply));
        // Runs on the server's thread with m_mutex held, so the callback must not call stop() or
        // publish(); the first would join its own thread, the second lock the mutex twice.
        if (quit && m_options.onQuit) m_options.onQuit();
    }
    if (m_console.size() > kMaxLine) {
        writeConsole(BoardControl::error("line too long").dump() + "\n");
        m_console.clear();
    }
}

void ControlServer::run() {
    std::unique_lock lock(m_mutex);
    if (m_options.bConsole) writeConsole("board control: type help\n");
    while (!m_bQuit) {
        std::vector<pollfd> fds;
        fds.push_back({m_wake.fd(), POLLIN, 0});
        int listenIndex = -1, consoleIndex = -1;
        // Always listening: a client over the limit is told so and closed, it does not hang.
        if (m_options.listenFd >= 0) {
            listenIndex = static_cast<int>(fds.size());
            fds.push_back({m_options.listenFd, POLLIN, 0});
        }
        if (m_options.bConsole && !m_bConsoleEnded) {
            consoleIndex = static_cast<int>(fds.size());
            fds.push_back({0, POLLIN, 0});
        }
        size_t const firstClient = fds.size();
        // POLLOUT is asked for only with output waiting, since an idle socket is nearly always
        // writable and poll() would return at once.
        for (Client& c : m_clients)
            fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        lock.unlock();
        int const ready = ::poll(fds.data(), fds.size(), -1);
        lock.lock();
        if (ready <= 0) continue;
        if (fds[0].revents) m_wake.drain();
        // publish() may have added clients during poll(). They stand at the end, beyond the polled
        // entries, so the earlier indexes still match and the new ones wait for the next pass.
        for (size_t i = 0; i < m_clients.size() && firstClient + i < fds.size(); ++i) {
            Client& c = m_clients[i];
            short const re = fds[firstClient + i].revents;
            if (c.fd < 0 || c.fd != fds[firstClient + i].fd) continue;
            if (re & (POLLIN | POLLHUP | POLLERR)) serveClient(c);
            // Fresh replies are sent at once, without another poll(). If 5000 bytes wait and
            // send() takes 3000, the other 2000 stay queued for POLLOUT.
            if (c.fd >= 0 && !c.out.empty() && (re & POLLOUT || !c.out.empty())) {
                ssize_t const n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                if (n > 0) c.out.erase(0, static_cast<size_t>(n));
                else if (n < 0 && errno != EAGAIN && errno != EINTR) net::closeFd(c.fd);
            }
        }
        std::erase_if(m_clients, [](const Client& c) { return c.fd < 0; });
        if (consoleIndex >= 0 && (fds[consoleIndex].revents & (POLLIN | POLLHUP | POLLERR)))
            handleConsole();
        // Accepting comes after the erase, so with 16 clients a place freed in this pass can go to
        // a newcomer.
        if (listenIndex >= 0 && (fds[listenIndex].revents & POLLIN)) acceptPending();
    }
}
