// The control socket (JSON lines over TCP, several clients) and the console on standard input,
// both running BoardControl; board events go to every client and the console.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/BoardControl.h"
#include "io/Net.h"

class ControlServer {
public:
    static constexpr size_t kMaxClients = 16;
    static constexpr size_t kMaxLine = 64 * 1024;
    static constexpr size_t kMaxBacklog = 1u << 20;  // events and replies a client has not read

    struct Options {
        int listenFd = -1;        // -1: no socket
        bool bConsole = false;    // read commands from standard input
        int consoleOut = 1;       // where console replies and events go
        int eventOut = -1;        // events only (e.g. standard error in stdio mode); -1: none
        std::function<void()> onQuit;
    };

    ControlServer(BoardControl& control, Options options);
    ~ControlServer();

    void start();
    void stop();
    // Sends one event object to every client and to the console (any thread).
    void publish(const nlohmann::ordered_json& event);

private:
    struct Client {
        int fd = -1;
        std::string in;
        std::string out;
        bool bDiscarding = false;
    };

    void run();
    void serveClient(Client& client);
    // Queues a line for a client; one that has more than kMaxBacklog unread is closed.
    void queue(Client& client, const std::string& line, const char* what);
    void refuse(int fd);
    // Takes every connection waiting on the listening socket (lock held).
    void acceptPending();
    void handleConsole();
    void writeConsole(const std::string& text);

    BoardControl& m_control;
    Options m_options;
    net::Wakeup m_wake;
    std::thread m_thread;
    std::mutex m_mutex;
    bool m_bQuit = false;
    bool m_bStarted = false;  // the console shows events once the banner is out
    std::vector<Client> m_clients;
    std::string m_console;
    bool m_bConsoleEnded = false;
};
