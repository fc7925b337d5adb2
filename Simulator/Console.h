#pragma once

#include <iosfwd>
#include <string>

struct ConsoleOptions {
    std::string eepromFile;  // keeps saved settings across runs; empty: an erased chip each run
};

// Boots the application on the simulated board and feeds every line of `in` to one parser
// holding the device's command set. Reply bytes go to `out` unchanged; new error queue entries
// and the trace log to `diag`.
int runConsole(std::istream& in, std::ostream& out, std::ostream& diag, ConsoleOptions const& options);
