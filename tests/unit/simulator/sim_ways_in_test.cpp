// The banner and the info file of the simulator program, byte for byte: people copy the VISA
// resource strings and the usbip command from the banner, and host tools parse the info file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "desk/WaysIn.h"

namespace {

// Everything switched on except standard input/output and a trace file. The tests start from this
// and change what they need, so a new value here changes the expected texts of all of them.
WaysIn allWays() {
    WaysIn ways;
    ways.serial = "716184";
    ways.pid = 4242;
    ways.bVirtualTime = true;
    ways.eepromFile = "/state/tessarin/eeprom-716184.bin";
    ways.pty = WaysIn::Pty{"/dev/pts/7", ""};
    ways.scpi = WaysIn::Socket{"127.0.0.1", 5025};
    ways.usbip = WaysIn::Socket{"127.0.0.1", 3240};
    ways.usbipBusId = "1-1";
    ways.control = WaysIn::Socket{"127.0.0.1", 5027};
    ways.bControlConsole = true;
    return ways;
}

// Compares the whole text, so spacing, line order and the final newline count too.
TEST(SimWaysIn, BannerNamesEveryWayIn) {
    EXPECT_EQ(waysin::banner(allWays()),
              "TESSARIN simulator, serial number 716184, virtual time\n"
              "  CDC serial port:  /dev/pts/7  VISA: ASRL/dev/pts/7::INSTR\n"
              "  SCPI socket:      127.0.0.1:5025  VISA: TCPIP::127.0.0.1::5025::SOCKET\n"
              "  USB/IP export:    127.0.0.1:3240 bus id 1-1  attach: sudo usbip attach -r 127.0.0.1 -b 1-1\n"
              "  Board control:    127.0.0.1:5027 (JSON lines); console: type help\n"
              "  Trace log:        standard error\n"
              "  EEPROM image:     /state/tessarin/eeprom-716184.bin\n");
}

TEST(SimWaysIn, BannerLinesFollowTheWaysIn) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the lambdas below capture nothing.
        void (*change)(WaysIn&);
        const char* line;  // a line the banner must hold
        const char* absent;  // text it must not hold (nullptr: nothing to check)
    };
    // Some expected texts run over a line end to prove that nothing stands in between: without
    // sockets, the trace line follows the serial port line directly. Port 3240 is the usual one
    // for usbip and needs no option, while 47512 must appear as --tcp-port before the attach
    // command.
    const Case cases[] = {
        {"real time", [](WaysIn& w) { w.bVirtualTime = false; },
         "TESSARIN simulator, serial number 716184, real time\n", "virtual time"},
        {"pty link", [](WaysIn& w) { w.pty->link = "/tmp/tty-sim"; },
         "  CDC serial port:  /dev/pts/7 (link /tmp/tty-sim)  VISA: ASRL/dev/pts/7::INSTR\n", nullptr},
        {"stdio", [](WaysIn& w) { w.pty.reset(); w.bStdio = true; w.bControlConsole = false; },
         "  CDC serial port:  standard input/output\n"
         "  SCPI socket:      127.0.0.1:5025  VISA: TCPIP::127.0.0.1::5025::SOCKET\n", "console"},
        {"usbip on another port", [](WaysIn& w) { w.usbip->port = 47512; },
         "  USB/IP export:    127.0.0.1:47512 bus id 1-1  attach: sudo usbip --tcp-port 47512 attach "
         "-r 127.0.0.1 -b 1-1\n", nullptr},
        {"IPv6 SCPI socket", [](WaysIn& w) { w.scpi = WaysIn::Socket{"::1", 5025}; },
         "  SCPI socket:      ::1:5025  VISA: TCPIP::::1::5025::SOCKET\n", nullptr},
        {"no sockets", [](WaysIn& w) { w.scpi.reset(); w.usbip.reset(); w.control.reset(); },
         "  CDC serial port:  /dev/pts/7  VISA: ASRL/dev/pts/7::INSTR\n  Trace log:", "socket"},
        {"trace file", [](WaysIn& w) { w.traceFile = "/tmp/trace.log"; },
         "  Trace log:        /tmp/trace.log\n  EEPROM image:", "standard error"},
        {"not enumerated", [](WaysIn& w) { w.bEnumerated = false; },
         "  EEPROM image:     /state/tessarin/eeprom-716184.bin\n"
         "  (the device has not enumerated yet)\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one change does not carry over to the next.
        WaysIn ways = allWays();
        c.change(ways);
        std::string const banner = waysin::banner(ways);
        EXPECT_NE(banner.find(c.line), std::string::npos) << banner;
        // Guards against a null pointer, which find() must not be given.
        if (c.absent) EXPECT_EQ(banner.find(c.absent), std::string::npos) << banner;
    }
}

TEST(SimWaysIn, InfoFileHoldsTheWaysInInOrder) {
    // A comparison as text also fixes the order of the keys, which a comparison of parsed JSON
    // objects would not.
    EXPECT_EQ(waysin::infoJson(allWays()),
              R"({"serial":"716184","pid":4242,"eeprom":"/state/tessarin/eeprom-716184.bin",)"
              R"("pty":"/dev/pts/7","scpi":{"address":"127.0.0.1","port":5025},)"
              R"("usbip":{"address":"127.0.0.1","port":3240,"busid":"1-1"},)"
              R"("control":{"address":"127.0.0.1","port":5027},"trace":"stderr"})");

    WaysIn ways = allWays();
    // The two kinds of missing entry differ: with standard input/output the pty key stays and is
    // null, while the keys of sockets that are not open are left out. The trace file replaces the
    // "stderr" written when none is set.
    ways.pty.reset();
    ways.bStdio = true;
    ways.scpi.reset();
    ways.usbip.reset();
    ways.control.reset();
    ways.traceFile = "/dev/pts/9";
    EXPECT_EQ(waysin::infoJson(ways),
              R"({"serial":"716184","pid":4242,"eeprom":"/state/tessarin/eeprom-716184.bin",)"
              R"("pty":null,"trace":"/dev/pts/9"})");
}

}  // namespace
