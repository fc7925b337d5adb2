#pragma once

#include <string>

struct ConsoleOptions {
    std::string eepromFile;  // keeps saved settings across runs; empty: an erased chip each run
};

// Runs the console on the supervised simulated board: the firmware's child process reads program
// messages from standard input, one per line, hands each to one parser holding the device's
// command set, and writes the reply bytes to standard output unchanged; new error queue entries
// and the trace log go to standard error. A reset of the device (SYSTem:RESTart, factory preset,
// bootloader entry, watchdog) starts the firmware afresh, and it reads on where the last one
// stopped. Returns when standard input ends.
int runConsole(ConsoleOptions const& options);
