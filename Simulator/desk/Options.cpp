/*
 * Turns the command line into SimOptions and derives serial numbers, unique IDs and default image
 * paths. uniqueIdForSerial() and serialOfUniqueId() undo each other for serials below 1000000. The
 * default EEPROM path needs the serial, and the default flash path needs the EEPROM path, so they
 * are worked out in that order.
 */
#include "desk/Options.h"

#include <CLI/CLI.hpp>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace {

// Takes exactly three words: a missing comma fails at the first or second word, an extra one at
// the third. For "390041,3438510F,20313756" the commas are at 6 and 15, so the words start at 0, 7
// and 16. On failure `uid` may already hold the earlier words.
bool parseUid(const std::string& text, std::array<uint32_t, 3>& uid) {
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        size_t const end = text.find(',', start);
        std::string const word = text.substr(start, end == std::string::npos ? end : end - start);
        // Ten characters leave room for "0x" and eight digits, since strtoul with base 16 accepts
        // that prefix.
        if (word.empty() || word.size() > 10) return false;
        char* stop = nullptr;
        unsigned long const value = std::strtoul(word.c_str(), &stop, 16);
        // `stop` must have reached the end of the word, so trailing characters such as the "g" in
        // "12g" are refused.
        if (*stop != 0 || value > 0xFFFFFFFFul) return false;
        uid[static_cast<size_t>(i)] = static_cast<uint32_t>(value);
        if (i < 2 && end == std::string::npos) return false;
        if (i == 2 && end != std::string::npos) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

std::array<uint32_t, 3> uniqueIdForSerial(uint32_t serial) {
    // Words 1 and 2 of the board's own ID stay; word 0 makes the serial number.
    std::array<uint32_t, 3> uid = kBoardUniqueId;
    // XOR cancels itself, so the three words together give `serial` again. Serial 123456 (0x1E240)
    // makes word 0 0x14088419.
    uid[0] = serial ^ uid[1] ^ uid[2];
    return uid;
}

// For kBoardUniqueId the XOR is 0x14306618, or 338716184, whose last six digits give "716184".
// Smaller values are padded with zeros to six digits.
std::string serialOfUniqueId(const std::array<uint32_t, 3>& uid) {
    char text[8];
    std::snprintf(text, sizeof text, "%06lu",
                  static_cast<unsigned long>(uid[0] ^ uid[1] ^ uid[2]) % 1000000ul);
    return text;
}

std::string defaultEepromPath(const std::string& serial) {
    std::string base;
    // A relative XDG_STATE_HOME is ignored, as it would make the path depend on the working
    // directory.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
        base = state;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != 0) {
        base = std::string(home) + "/.local/state";
    } else {
        base = "/tmp";
    }
    return base + "/tessarin/eeprom-" + serial + ".bin";
}

// The result must differ from the EEPROM path, as both files are opened and locked.
// "/a/eeprom-716184.bin" becomes "/a/flash-716184.bin". In "/eeprom/chip.bin" the word is only in
// the folder, before `name`, so ".flash" is appended and the folder stays the same.
std::string defaultFlashPath(const std::string& eepromFile) {
    size_t const slash = eepromFile.rfind('/');
    size_t const name = slash == std::string::npos ? 0 : slash + 1;
    size_t const word = eepromFile.rfind("eeprom");
    if (word == std::string::npos || word < name) return eepromFile + ".flash";
    return eepromFile.substr(0, word) + "flash" + eepromFile.substr(word + 6);
}

// `o` comes in holding the defaults, which capture_default_str() copies into the help text;
// options not given leave their fields as they were. An empty result means the program goes on.
std::optional<int> parseOptions(int argc, char** argv, SimOptions& o) {
    CLI::App app{"tessarin-sim: the TESSARIN USB port switch on a simulated board, reachable "
                 "over a pseudo-terminal, a SCPI socket, USB/IP and a board control socket"};
    // The sockets' options, so that --stdio can tell which ways in were asked for.
    CLI::Option* socketOptions[3][2] = {
        {app.add_option("--scpi-address", o.scpiAddress, "Address of the SCPI socket")->capture_default_str(),
         app.add_option("--scpi-port", o.scpiPort, "Port of the SCPI socket (0: a free one)")
             ->capture_default_str()},
        {app.add_option("--usbip-address", o.usbipAddress, "Address of the USB/IP export")->capture_default_str(),
         app.add_option("--usbip-port", o.usbipPort, "Port of the USB/IP export (0: a free one)")
             ->capture_default_str()},
        {app.add_option("--control-address", o.controlAddress, "Address of the board control socket")
             ->capture_default_str(),
         app.add_option("--control-port", o.controlPort, "Port of the board control socket (0: a free one)")
             ->capture_default_str()}};
    app.add_flag("--allow-remote", o.bAllowRemote,
                 "Let the socket addresses be other than loopback (nothing on them authenticates)");
    app.add_flag("--no-scpi", o.bNoScpi, "No SCPI socket");
    app.add_flag("--no-usbip", o.bNoUsbip, "No USB/IP export");
    app.add_flag("--no-control", o.bNoControl, "No board control socket");
    app.add_flag("--no-pty", o.bNoPty, "No CDC pseudo-terminal");
    app.add_option("--pty-link", o.ptyLink, "Stable symlink to the CDC pseudo-terminal");
    auto* serial = app.add_option("--serial", o.serial, "Serial number, six digits (sets the chip's unique ID)")
                       ->check([](const std::string& s) {
                           // checkFiles() passes this text to std::stoul, so digits alone keep it
                           // from throwing, and six of them keep the serial within what
                           // serialOfUniqueId() can give back.
                           if (s.size() != 6 || s.find_first_not_of("0123456789") != std::string::npos)
                               return std::string("six digits expected");
                           return std::string();
                       });
    std::string uidText;
    app.add_option("--uid", uidText, "The chip's 96-bit unique ID as three hex words W0,W1,W2")
        ->excludes(serial);
    app.add_option("--eeprom", o.eepromFile,
                   "EEPROM image file (default: $XDG_STATE_HOME or ~/.local/state, "
                   "tessarin/eeprom-<serial>.bin; created erased)");
    app.add_option("--flash", o.flashFile,
                   "Flash image file of 512 KiB (default: beside the EEPROM image, "
                   "flash-<serial>.bin; created with the simulator's own image)");
    app.add_option("--trace", o.trace, "Where the trace log goes: console (standard error), pty, or a file")
        ->capture_default_str();
    app.add_flag("--virtual-time", o.bVirtualTime, "Virtual instead of real time");
    app.add_option("--hosts", o.hosts, "Hosts present at start")
        ->check(CLI::IsMember({"both", "1", "2", "none"}))
        ->capture_default_str();
    app.add_flag("--stdio", o.bStdio,
                 "The CDC serial function on standard input/output (board events and trace on "
                 "standard error); the sockets only when their address or port is given");
    app.add_option("--info-file", o.infoFile, "Write the ways in as one JSON object to this file once they are up");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help as a ParseError too; exit() prints the help or the error and
        // returns the matching code, 0 for help.
        return app.exit(e);
    }
    if (o.bStdio) {
        // Standard I/O is for scripts: a socket on its default port would collide with a
        // simulator already running, so only the ways in asked for are opened.
        bool* off[3] = {&o.bNoScpi, &o.bNoUsbip, &o.bNoControl};
        // count() tells an option that was given from one left at its default, even when the
        // values are equal. With "--stdio --scpi-port 0" SCPI stays open and the other two are
        // turned off. Flags are only ever set here, so an explicit --no-scpi still wins. `off`
        // must keep the order of socketOptions.
        for (size_t i = 0; i < 3; ++i)
            if (socketOptions[i][0]->count() == 0 && socketOptions[i][1]->count() == 0) *off[i] = true;
    }
    // The text is converted only after parsing has succeeded, so `o.uid` stays unset unless all
    // three words are valid.
    if (!uidText.empty()) {
        std::array<uint32_t, 3> uid{};
        if (!parseUid(uidText, uid)) {
            std::fprintf(stderr, "--uid: three hex words expected, e.g. 390041,3438510F,20313756\n");
            return 2;
        }
        o.uid = uid;
    }
    return std::nullopt;
}
