// The ways in a running simulator offers a host, as the banner tells a person and the info file
// tells a program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct WaysIn {
    struct Socket {
        std::string address;
        uint16_t port = 0;
    };
    struct Pty {
        std::string path;
        std::string link;  // empty: no stable symlink
    };

    std::string serial;
    int pid = 0;
    bool bVirtualTime = false;
    std::string eepromFile;
    std::optional<Pty> pty;
    bool bStdio = false;  // the CDC function on standard input/output
    std::optional<Socket> scpi;
    std::optional<Socket> usbip;
    std::string usbipBusId;
    std::optional<Socket> control;
    bool bControlConsole = false;
    std::optional<std::string> traceFile;  // the trace pty or file; none: standard error
    bool bEnumerated = true;
    std::string darkReason;  // the board started nothing: what its flash holds
    std::string flashFile;
};

namespace waysin {

// The lines the program shows at start, each way in with what a host tool needs to reach it.
std::string banner(const WaysIn& ways);
// One JSON object (no line end): serial, pid, EEPROM image, pty (or null), the sockets, trace.
std::string infoJson(const WaysIn& ways);

}  // namespace waysin
