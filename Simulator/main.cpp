// tessarin-sim: the firmware on the simulated board. For now it runs as a console: program
// messages from standard input, one per line; reply bytes to standard output exactly as the
// parser returns them; new error queue entries and the trace log to standard error.
#include <CLI/CLI.hpp>

#include "Console.h"
#include "SimSupervisor.h"

int main(int argc, char** argv) {
    // A firmware process started by the board's supervisor runs its entry here and never returns.
    sim::runBoardChildIfRequested();

    CLI::App app{"TESSARIN USB port switch on a simulated board"};
    ConsoleOptions options;
    app.add_option("--eeprom", options.eepromFile,
                   "Keep the EEPROM contents (saved settings) in this file");
    CLI11_PARSE(app, argc, argv);
    return runConsole(options);
}
