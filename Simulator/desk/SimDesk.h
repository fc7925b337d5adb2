// The simulator program's desk: it owns the supervised board, the USB host stack and every way
// in to them (pseudo-terminal or standard I/O, SCPI socket, USB/IP export, board control), starts
// them in order, reports them (banner, info files) and stops them in the reverse order.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "desk/Options.h"
#include "desk/WaysIn.h"
#include "io/Net.h"

namespace sim {
class Supervisor;
}
class BoardControl;
class BoardEvents;
class CdcBridge;
class ControlServer;
class PtyBridge;
class ScpiSocketBridge;
class StopSignals;
class SupervisedBoard;
class TracePty;
class UsbHostStack;
class UsbIpServer;

class SimDesk {
public:
    explicit SimDesk(SimOptions options);
    ~SimDesk();
    SimDesk(const SimDesk&) = delete;
    SimDesk& operator=(const SimDesk&) = delete;

    // Checks every file and opens every socket before the board powers on, then starts the
    // board and the ways in and waits until the device has enumerated (at most 10 s). An exit
    // status when the program cannot start (the reason already printed), none on success.
    std::optional<int> start();
    // After start().
    WaysIn waysIn() const;
    // Shows the banner and writes the info files; false (with a log line) when one cannot be
    // written, which ends the program since a script waits for it.
    bool reportWaysIn();
    // Opens board control (its console prompt follows the banner) and returns on a stop signal,
    // `quit` from board control or the end of standard input in stdio mode.
    void serve(StopSignals& signals);
    // After a start() that succeeded: stops the ways in, then the board; removes the info files.
    void stop();

private:
    std::optional<int> checkAddresses() const;
    std::optional<int> checkFiles();
    std::optional<int> openSockets();
    std::optional<int> buildBoard();
    std::optional<int> openWaysIn();
    void connectControl();
    void requestQuit();

    SimOptions m_options;
    std::array<uint32_t, 3> m_uid{};
    bool m_bDefaultId = true;
    std::string m_serial;
    int m_eepromFd = -1;
    int m_flashFd = -1;  // handed to the board, as the EEPROM image
    std::string m_runtimeFile;
    int m_scpiFd = -1;
    int m_usbipFd = -1;
    int m_controlFd = -1;
    uint16_t m_scpiPort = 0;
    uint16_t m_usbipPort = 0;
    uint16_t m_controlPort = 0;
    bool m_bEnumerated = false;
    std::string m_darkReason;  // why the board started nothing at power-on (empty: it did not)

    // Declared in the order they are made, so they are destroyed in the reverse order.
    std::unique_ptr<sim::Supervisor> m_pSupervisor;
    std::unique_ptr<TracePty> m_pTracePty;
    std::unique_ptr<UsbHostStack> m_pStack;
    std::atomic<bool> m_bQuit{false};
    net::Wakeup m_quitWake;
    std::unique_ptr<PtyBridge> m_pPty;
    std::unique_ptr<CdcBridge> m_pStdio;
    std::unique_ptr<ScpiSocketBridge> m_pScpi;
    std::unique_ptr<UsbIpServer> m_pUsbip;
    std::unique_ptr<SupervisedBoard> m_pBoardPort;
    std::unique_ptr<BoardControl> m_pControl;
    std::unique_ptr<ControlServer> m_pControlServer;
    std::unique_ptr<BoardEvents> m_pEvents;
};
