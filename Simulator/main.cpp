// tessarin-sim: the firmware on the simulated board, with every way in a host has to it: the
// CDC serial function on a pseudo-terminal (or standard I/O), the USBTMC function on a SCPI
// socket, the whole device as a USB/IP export, and a board control console and socket.
#include "board/Supervisor.h"
#include "desk/Options.h"
#include "desk/SimDesk.h"
#include "desk/StopSignals.h"

int main(int argc, char** argv) {
    // A firmware process started by the board's supervisor runs its entry here and never returns.
    sim::runBoardChildIfRequested();

    SimOptions options;
    if (auto exitCode = parseOptions(argc, argv, options)) return *exitCode;
    StopSignals stopSignals;  // before the first thread starts

    SimDesk desk(std::move(options));
    if (auto exitCode = desk.start()) return *exitCode;
    bool const bReported = desk.reportWaysIn();
    desk.serve(stopSignals);
    desk.stop();
    return bReported ? 0 : 1;
}
