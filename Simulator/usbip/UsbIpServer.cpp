/*
 * Accepts USB/IP clients on one listening socket and keeps a list of their connections. A single
 * thread polls the socket and a wakeup, which both stop() and an ending connection notify, so
 * ended connections are reaped without a timer. Bus events and the board's dark state reach the
 * listed connections from other threads; the mutex guards the list and the quit flag.
 */
#include "usbip/UsbIpServer.h"

#include <poll.h>
#include <pthread.h>

#include "io/Log.h"
#include "usbip/UsbIpConnection.h"

UsbIpServer::UsbIpServer(UsbHostStack& stack, int listenFd, std::string busId)
    : m_stack(stack), m_listenFd(listenFd), m_busId(std::move(busId)) {
    m_stack.addListener([this](bool) {
        std::lock_guard lock(m_mutex);
        for (auto& c : m_connections) c->deviceEvent();
    });
}

UsbIpServer::~UsbIpServer() {
    stop();
    net::closeFd(m_listenFd);
}

void UsbIpServer::start() {
    m_thread = std::thread([this] { run(); });
    pthread_setname_np(m_thread.native_handle(), "usbip server");
}

void UsbIpServer::stop() {
    // Makes a second call harmless: the destructor calls stop() again after an explicit one, when
    // the thread is already joined.
    if (!m_thread.joinable()) return;
    {
        std::lock_guard lock(m_mutex);
        m_bQuit = true;
    }
    m_wake.notify();
    m_thread.join();
    std::vector<std::shared_ptr<UsbIpConnection>> connections;
    {
        std::lock_guard lock(m_mutex);
        connections.swap(m_connections);
    }
    // Stopped outside the mutex, so bus events and boardDark() do not wait for it.
    for (auto& c : connections) c->stop();
}

void UsbIpServer::boardDark() {
    std::lock_guard lock(m_mutex);
    for (auto& c : m_connections) c->boardDark();
}

void UsbIpServer::reap() {
    std::vector<std::shared_ptr<UsbIpConnection>> ended;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if ((*it)->ended()) {
                ended.push_back(*it);
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : ended) c->stop();
}

void UsbIpServer::run() {
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_bQuit) return;
        }
        pollfd fds[2] = {{m_wake.fd(), POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0) continue;
        // Drained before reaping, so a notification that comes during the reap still wakes the
        // next poll.
        if (fds[0].revents) m_wake.drain();
        reap();
        if (!(fds[1].revents & POLLIN)) continue;
        int const fd = net::acceptClient(m_listenFd);
        if (fd < 0) continue;
        std::lock_guard lock(m_mutex);
        // With 8 listed, a ninth client is accepted and closed at once.
        if (m_connections.size() >= kMaxConnections) {
            simlog::line("USB/IP " + net::peerName(fd) + ": too many connections; closed");
            ::close(fd);
            continue;
        }
        auto connection =
            std::make_shared<UsbIpConnection>(m_stack, m_busId, [this] { m_wake.notify(); }, fd);
        m_connections.push_back(connection);
        connection->start();
    }
}
