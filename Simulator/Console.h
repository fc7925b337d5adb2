#pragma once

#include <iosfwd>

// Feeds every line of `in` to one parser holding the device's command set.
int runConsole(std::istream& in, std::ostream& out, std::ostream& diag);
