// The control socket's server: which clients an event reaches.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "control/BoardControl.h"
#include "control/ControlServer.h"
#include "io/Net.h"

namespace {

class IdleBoard : public BoardPort {
public:
    void plugHost(int, bool) override {}
    void setOvercurrent(int, bool) override {}
    void setInput(const std::string&, bool) override {}
    void setVbus(bool) override {}
    void pressButton() override {}
    void holdButton(bool) override {}
    void setBoot0(bool) override {}
    void setWriteProtected(int, bool) override {}
    void setReadProtected(bool) override {}
    void setEeprom(Eeprom) override {}
    void powerCycle() override {}
    void pinReset() override {}
    nlohmann::ordered_json show() override { return nlohmann::ordered_json::object(); }
    nlohmann::ordered_json led() override { return nlohmann::ordered_json::object(); }
};

int connectTo(uint16_t port) {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One line from a blocking socket, or "" after five seconds without one.
std::string readLine(int fd) {
    std::string line;
    char c;
    while (line.empty() || line.back() != '\n') {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0 || ::recv(fd, &c, 1, 0) != 1) return "";
        line += c;
    }
    return line;
}

TEST(ControlServer, EventReachesAClientWhoseConnectReturnedBeforeIt) {
    std::string error;
    IdleBoard board;
    BoardControl control(board);
    ControlServer::Options options;
    options.listenFd = net::listenTcp("127.0.0.1", 0, error);
    ASSERT_GE(options.listenFd, 0) << error;
    uint16_t const port = net::localPort(options.listenFd);
    ControlServer server(control, options);
    // The connection waits in the backlog: the server thread has not run yet to take it, as
    // when it is slow to be scheduled after the client's connect returned.
    int const client = connectTo(port);
    ASSERT_GE(client, 0);
    server.publish({{"event", "port"}, {"port", 6}});
    server.start();
    EXPECT_EQ(readLine(client), "{\"event\":\"port\",\"port\":6}\n");
    server.stop();
    ::close(client);
}

}  // namespace
