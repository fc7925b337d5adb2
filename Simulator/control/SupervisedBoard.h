// Board control and board events on the supervised board: the commands act on the board's pins
// and the supervisor; output pins, resets and USB connection changes become events.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "board/Supervisor.h"
#include "control/BoardControl.h"

class SupervisedBoard : public BoardPort {
public:
    explicit SupervisedBoard(sim::Supervisor& supervisor) : m_supervisor(supervisor) {}

    void plugHost(int host, bool present) override;
    void setOvercurrent(int port, bool active) override;
    void setInput(const std::string& input, bool high) override;
    void setVbus(bool present) override;
    void pressButton() override;
    void holdButton(bool held) override;
    void setBoot0(bool high) override;
    void setWriteProtected(int sector, bool on) override;
    void setReadProtected(bool on) override;
    void setEeprom(Eeprom state) override;
    void powerCycle() override;
    void pinReset() override;
    nlohmann::ordered_json show() override;
    nlohmann::ordered_json led() override;

    void setUsbConnected(std::function<bool()> connected) { m_usbConnected = std::move(connected); }

private:
    sim::Supervisor& m_supervisor;
    std::function<bool()> m_usbConnected;
};

// Watches the board's outputs (20 times a second: reading shared memory costs nothing) and
// reports changes; USB connection changes are reported at once.
class BoardEvents {
public:
    using Sink = std::function<void(const nlohmann::ordered_json&)>;
    BoardEvents(sim::Supervisor& supervisor, Sink sink);
    ~BoardEvents();
    void start();
    void stop();
    // From the bus listener (any thread, does not block).
    void usbChanged(bool connected);

private:
    void run();

    sim::Supervisor& m_supervisor;
    Sink m_sink;
    std::thread m_thread;
    std::mutex m_mutex;
    bool m_bQuit = false;
    std::vector<bool> m_usbChanges;
};
