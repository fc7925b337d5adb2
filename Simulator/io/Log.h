// One line at a time on standard error, from any thread.
#pragma once

#include <string>

namespace simlog {

void line(const std::string& text);  // "tessarin-sim: " + text + "\n"
// Off: nothing is written (unit tests that drive bad input on purpose).
void setEnabled(bool on);

}  // namespace simlog
