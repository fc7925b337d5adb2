// The firmware's trace log on a pseudo-terminal of its own (--trace pty): what the UART sends
// is taken from the supervisor and written there while a terminal has it open.
#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "board/Supervisor.h"
#include "io/Net.h"

class TracePty {
public:
    explicit TracePty(sim::Supervisor& supervisor) : m_supervisor(supervisor) {}
    ~TracePty();
    bool open(std::string& error);
    const std::string& path() const { return m_path; }
    void start();
    void stop();

private:
    void run();

    sim::Supervisor& m_supervisor;
    int m_master = -1;
    std::string m_path;
    std::thread m_thread;
    net::Wakeup m_wake;
    std::mutex m_mutex;
    bool m_bQuit = false;
};
