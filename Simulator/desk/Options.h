// The command line of tessarin-sim.
#pragma once

#include <cstdint>
#include <array>
#include <optional>
#include <string>

struct SimOptions {
    std::string scpiAddress = "127.0.0.1";
    uint16_t scpiPort = 5025;
    std::string usbipAddress = "127.0.0.1";
    uint16_t usbipPort = 3240;
    std::string controlAddress = "127.0.0.1";
    uint16_t controlPort = 5027;
    bool bNoScpi = false;
    bool bNoUsbip = false;
    bool bNoControl = false;
    bool bNoPty = false;
    bool bAllowRemote = false;  // sockets on addresses other hosts reach (none authenticates)
    std::string ptyLink;
    std::string serial;  // six digits; empty: the board's default unique ID
    std::optional<std::array<uint32_t, 3>> uid;
    std::string eepromFile;
    std::string flashFile;
    std::string trace = "console";  // console | pty | FILE
    bool bVirtualTime = false;
    std::string hosts = "both";  // both | 1 | 2 | none
    bool bStdio = false;
    std::string infoFile;
};

// Parses the command line; returns an exit code when the program should end at once (--help,
// a bad option), with the message already printed.
std::optional<int> parseOptions(int argc, char** argv, SimOptions& options);

// The unique ID of the simulated board as it comes.
inline constexpr std::array<uint32_t, 3> kBoardUniqueId = {0x00390041u, 0x3438510Fu, 0x20313756u};

// The unique ID words whose serial number (w0 ^ w1 ^ w2, last six decimal digits) is `serial`.
std::array<uint32_t, 3> uniqueIdForSerial(uint32_t serial);
// The serial number the firmware derives from a unique ID.
std::string serialOfUniqueId(const std::array<uint32_t, 3>& uid);
// Default EEPROM image path: $XDG_STATE_HOME (or ~/.local/state)/tessarin/eeprom-<serial>.bin.
std::string defaultEepromPath(const std::string& serial);
// Default flash image path, beside the EEPROM image: its file name with "eeprom" (the last
// one) changed to "flash" (eeprom-<serial>.bin -> flash-<serial>.bin), or ".flash" added.
std::string defaultFlashPath(const std::string& eepromFile);
