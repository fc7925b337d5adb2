/*
 * Accepts USB/IP clients on a listening socket and runs each as a UsbIpConnection with its own
 * thread. The accept loop also wakes when a connection ends, so that reap() can join and drop it.
 * m_mutex guards the connection list and the quit flag, and connections are stopped outside it
 * because that joins their threads.
 */
#include "usbip/UsbIpServer.h"

#include <poll.h>
#include <pthread.h>

#include "io/Log.h"
#include "usbip/UsbIpConnection.h"

UsbIpServer::UsbIpServer(UsbHostStack& stack, int listenFd, std::string busId)
    : m_stack(stack), m_listenFd(listenFd), m_busId(std::move(busId)) {
    // Bus events are passed on under the list lock, so deviceEvent() must return quickly.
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
    if (!m_thread.joinable()) return;
    {
        std::lock_guard lock(m_mutex);
        m_bQuit = true;
    }
    m_wake.notify();
    // The accept thread is joined first, so no connection can be added after the list is taken.
    m_thread.join();
    std::vector<std::shared_ptr<UsbIpConnection>> connections;
    {
        std::lock_guard lock(m_mutex);
        connections.swap(m_connections);
    }
    for (auto& c : connections) c->stop();
}

void UsbIpServer::connectionEnded() { m_wake.notify(); }

bool UsbIpServer::deviceInfo(usbip::DeviceInfo& info, uint32_t waitMs) {
    auto identity = m_stack.identity(waitMs);
    // The 18 bytes are a full device descriptor; the code below reads up to d[17].
    if (!identity || identity->device.size() < 18) return false;
    const std::vector<uint8_t>& d = identity->device;
    info.path = "/sys/devices/platform/tessarin-sim/usb1/" + m_busId;
    info.busId = m_busId;
    info.busNum = 1;
    info.devNum = UsbHostStack::kAddress;
    info.speed = usbip::kSpeedFull;
    info.idVendor = identity->idVendor();
    info.idProduct = identity->idProduct();
    info.bcdDevice = identity->bcdDevice();
    info.bDeviceClass = d[4];
    info.bDeviceSubClass = d[5];
    info.bDeviceProtocol = d[6];
    info.bConfigurationValue = identity->configurationValue();
    info.bNumConfigurations = d[17];
    info.interfaces.clear();
    for (const simusb::InterfaceInfo& i : identity->interfaces)
        info.interfaces.push_back({i.cls, i.subclass, i.protocol});
    return true;
}

// Moves ended connections out under the lock and joins them after releasing it, so bus events are
// not held up.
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
        if (fds[0].revents) m_wake.drain();
        // Runs before accepting, so slots of ended connections are free again when the limit is
        // checked.
        reap();
        if (!(fds[1].revents & POLLIN)) continue;
        int const fd = net::acceptClient(m_listenFd);
        if (fd < 0) continue;
        std::lock_guard lock(m_mutex);
        // With eight connections listed, a ninth client is closed at once without a reply.
        if (m_connections.size() >= kMaxConnections) {
            simlog::line("USB/IP " + net::peerName(fd) + ": too many connections; closed");
            ::close(fd);
            continue;
        }
        auto connection = std::make_shared<UsbIpConnection>(*this, fd);
        m_connections.push_back(connection);
        connection->start();
    }
}
