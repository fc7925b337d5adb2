/*
 * Turns a filled-in WaysIn into the two texts that announce a running simulator. Both functions
 * only read the struct and return a string, so the caller decides where the text goes. Each
 * optional way in adds its part only when it is set, and the trace falls back to standard error in
 * both texts.
 */
#include "desk/WaysIn.h"

#include <nlohmann/json.hpp>

namespace waysin {

namespace {

constexpr uint16_t kUsbipDefaultPort = 3240;  // usbip attach needs no --tcp-port for it

std::string hostPort(const WaysIn::Socket& socket) {
    return socket.address + ":" + std::to_string(socket.port);
}

}  // namespace

// Builds the text top to bottom, so the order of the statements is the order of the lines shown.
// Every branch ends its own line with a newline.
std::string banner(const WaysIn& ways) {
    std::string text = "TESSARIN simulator, serial number " + ways.serial +
                       (ways.bVirtualTime ? ", virtual time" : ", real time") + "\n";
    if (ways.pty) {
        text += "  CDC serial port:  " + ways.pty->path +
                (ways.pty->link.empty() ? "" : " (link " + ways.pty->link + ")") + "  VISA: ASRL" +
                ways.pty->path + "::INSTR\n";
    }
    if (ways.bStdio) text += "  CDC serial port:  standard input/output\n";
    if (ways.scpi) {
        text += "  SCPI socket:      " + hostPort(*ways.scpi) + "  VISA: TCPIP::" + ways.scpi->address +
                "::" + std::to_string(ways.scpi->port) + "::SOCKET\n";
    }
    if (ways.usbip) {
        // The attach command names the port only when it differs from the default: 3240 gives
        // `usbip attach`, 3241 gives `usbip --tcp-port 3241 attach`.
        uint16_t const port = ways.usbip->port;
        text += "  USB/IP export:    " + hostPort(*ways.usbip) + " bus id " + ways.usbipBusId +
                "  attach: sudo usbip " +
                (port == kUsbipDefaultPort ? "" : "--tcp-port " + std::to_string(port) + " ") +
                "attach -r " + ways.usbip->address + " -b " + ways.usbipBusId + "\n";
    }
    if (ways.control) {
        text += "  Board control:    " + hostPort(*ways.control) + " (JSON lines)" +
                (ways.bControlConsole ? "; console: type help" : "") + "\n";
    }
    text += "  Trace log:        " + ways.traceFile.value_or("standard error") +
            "\n  EEPROM image:     " + ways.eepromFile + "\n";
    // At most one of these notes appears, and the dark reason wins because it explains more than a
    // missing enumeration.
    if (!ways.darkReason.empty()) {
        text += "  (the board started nothing: its flash " + ways.flashFile + " holds " +
                (ways.darkReason == "another build" ? "another build's image"
                                                    : "no image it can start (" + ways.darkReason + ")") +
                "; board control `boot0 high` and a power cycle start the chip's bootloader)\n";
    } else if (!ways.bEnumerated) {
        text += "  (the device has not enumerated yet)\n";
    }
    return text;
}

// The ordered JSON type keeps keys in insertion order. A socket that is not offered has no key at
// all, whereas `pty` is present even when null.
std::string infoJson(const WaysIn& ways) {
    using Json = nlohmann::ordered_json;
    auto socket = [](const WaysIn::Socket& s) { return Json{{"address", s.address}, {"port", s.port}}; };
    Json j{{"serial", ways.serial}, {"pid", ways.pid}, {"eeprom", ways.eepromFile}};
    j["pty"] = ways.pty ? Json(ways.pty->path) : Json(nullptr);
    if (ways.scpi) j["scpi"] = socket(*ways.scpi);
    if (ways.usbip) {
        j["usbip"] = socket(*ways.usbip);
        j["usbip"]["busid"] = ways.usbipBusId;
    }
    if (ways.control) j["control"] = socket(*ways.control);
    j["trace"] = ways.traceFile.value_or("stderr");
    return j.dump();
}

}  // namespace waysin
