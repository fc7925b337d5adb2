// tessarin-sim: the firmware on the simulated board, with every way in a host has to it: the
// CDC serial function on a pseudo-terminal (or standard I/O), the USBTMC function on a SCPI
// socket, the whole device as a USB/IP export, and a board control console and socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "SimSupervisor.h"
#include "bridges/CdcBridge.h"
#include "bridges/PtyBridge.h"
#include "bridges/ScpiSocketBridge.h"
#include "bridges/TracePty.h"
#include "bus/UsbBus.h"
#include "control/BoardControl.h"
#include "control/ControlServer.h"
#include "control/SupervisedBoard.h"
#include "desk/EepromImage.h"
#include "desk/InfoFiles.h"
#include "desk/Options.h"
#include "io/Log.h"
#include "io/Net.h"
#include "usbip/UsbIpServer.h"

namespace {

constexpr const char* kBusId = "1-1";

// `option` is the port's option (e.g. "--scpi-port"): a port in use is told with it.
int listenOrExplain(const std::string& what, const char* option, const std::string& address,
                    uint16_t port) {
    std::string error;
    int const fd = net::listenTcp(address, port, error);
    if (fd >= 0) return fd;
    if (errno == EADDRINUSE) {
        std::fprintf(stderr,
                     "tessarin-sim: %s: %s %u: port in use on %s (another simulator?); "
                     "%s 0 picks a free one\n",
                     what.c_str(), option, port, address.c_str(), option);
    } else {
        std::fprintf(stderr, "tessarin-sim: %s: cannot listen on %s\n", what.c_str(), error.c_str());
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    // A firmware process started by the board's supervisor runs its entry here and never returns.
    sim::runBoardChildIfRequested();

    SimOptions o;
    if (auto exitCode = parseOptions(argc, argv, o)) return *exitCode;

    // Ctrl-C and SIGTERM are taken by the main thread alone (every thread and the firmware
    // children inherit the mask; the supervisor ends its children itself).
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    int const signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);

    std::array<uint32_t, 3> const uid =
        o.uid ? *o.uid : uniqueIdForSerial(o.serial.empty() ? 0 : std::stoul(o.serial));
    bool const bDefaultId = !o.uid && o.serial.empty();
    // Without --serial or --uid the board keeps its own unique ID.
    std::string const serial = bDefaultId ? serialOfUniqueId(kBoardUniqueId) : serialOfUniqueId(uid);
    // Every file is checked before anything starts: a bad one ends the program with one line
    // naming its option, the file and the reason (exit status 1).
    auto refuse = [](const char* option, const std::string& file, const std::string& reason) {
        std::fprintf(stderr, "tessarin-sim: %s %s: %s\n", option, file.c_str(), reason.c_str());
        return 1;
    };
    std::string error;
    if (o.eepromFile.empty()) {
        // Only the default state folder is made; an explicit path's folder must exist.
        o.eepromFile = defaultEepromPath(serial);
        if (!infofiles::makeParents(o.eepromFile, error)) return refuse("--eeprom", o.eepromFile, error);
    }
    int const eepromFd = eepromimage::open(o.eepromFile, error);
    if (eepromFd < 0) return refuse("--eeprom", o.eepromFile, error);
    bool const bTraceFile = o.trace != "console" && o.trace != "pty";
    if (bTraceFile) {
        int const fd = ::open(o.trace.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd < 0) return refuse("--trace", o.trace, std::strerror(errno));
        ::close(fd);
    }
    if (!o.infoFile.empty() && !infofiles::canWrite(o.infoFile, error))
        return refuse("--info-file", o.infoFile, error);
    // The runtime info file, which host tools find by themselves.
    std::string const runtimeFolder = infofiles::runtimeFolder(error);
    if (runtimeFolder.empty()) {
        std::fprintf(stderr, "tessarin-sim: runtime info folder %s\n", error.c_str());
        return 1;
    }
    std::string const runtimeFile = infofiles::runtimeFileName(runtimeFolder, ::getpid());

    // Sockets first: a port in use ends the program before the board powers on.
    int scpiFd = -1, usbipFd = -1, controlFd = -1;
    if (!o.bNoScpi &&
        (scpiFd = listenOrExplain("SCPI socket", "--scpi-port", o.scpiAddress, o.scpiPort)) < 0)
        return 1;
    if (!o.bNoUsbip &&
        (usbipFd = listenOrExplain("USB/IP", "--usbip-port", o.usbipAddress, o.usbipPort)) < 0)
        return 1;
    if (!o.bNoControl && (controlFd = listenOrExplain("control socket", "--control-port",
                                                      o.controlAddress, o.controlPort)) < 0)
        return 1;
    uint16_t const scpiPort = scpiFd >= 0 ? net::localPort(scpiFd) : 0;
    uint16_t const usbipPort = usbipFd >= 0 ? net::localPort(usbipFd) : 0;
    uint16_t const controlPort = controlFd >= 0 ? net::localPort(controlFd) : 0;

    sim::SupervisorOptions board;
    board.entry = "firmware";
    board.realTime = !o.bVirtualTime;
    board.eepromFile = o.eepromFile;
    board.eepromFd = eepromFd;
    // A clean stop lets a save under way end, so the image holds the old or the new settings.
    board.stopSaveWaitMs = 3000;
    board.maxStarts = 0;
    if (o.trace == "console") {
        board.uart = sim::UartSink::Stderr;
    } else if (o.trace == "pty") {
        board.uart = sim::UartSink::Capture;
    } else if (bTraceFile) {
        board.uart = sim::UartSink::File;
        board.uartFile = o.trace;
    }
    sim::Supervisor supervisor(board);
    if (!bDefaultId) supervisor.board().setUniqueId(uid[0], uid[1], uid[2]);
    supervisor.board().plugHost(1, o.hosts == "both" || o.hosts == "1");
    supervisor.board().plugHost(2, o.hosts == "both" || o.hosts == "2");
    supervisor.board().setVbus(true);

    std::unique_ptr<TracePty> tracePty;
    if (o.trace == "pty") {
        tracePty = std::make_unique<TracePty>(supervisor);
        std::string error;
        if (!tracePty->open(error)) {
            std::fprintf(stderr, "tessarin-sim: %s\n", error.c_str());
            return 1;
        }
    }

    UsbBus bus(supervisor.usb());
    std::atomic<bool> bQuit{false};
    net::Wakeup quitWake;
    auto requestQuit = [&] {
        bQuit = true;
        quitWake.notify();
    };

    std::unique_ptr<PtyBridge> pty;
    std::unique_ptr<CdcBridge> stdio;
    if (o.bStdio) {
        CdcBridge::Options cdc;
        cdc.readFd = 0;
        cdc.writeFd = 1;
        cdc.bLinePaced = true;
        cdc.onFinished = requestQuit;
        stdio = std::make_unique<CdcBridge>(std::move(cdc));
        bus.addBridge(stdio.get());
    } else if (!o.bNoPty) {
        pty = std::make_unique<PtyBridge>();
        std::string error;
        if (!pty->open(o.ptyLink, error)) {
            std::fprintf(stderr, "tessarin-sim: %s\n", error.c_str());
            return 1;
        }
        bus.addBridge(&pty->bridge());
    }
    std::unique_ptr<ScpiSocketBridge> scpi;
    if (scpiFd >= 0) {
        scpi = std::make_unique<ScpiSocketBridge>(scpiFd);
        bus.addBridge(scpi.get());
    }
    std::unique_ptr<UsbIpServer> usbip;
    if (usbipFd >= 0) usbip = std::make_unique<UsbIpServer>(bus, usbipFd, kBusId);

    SupervisedBoard boardPort(supervisor);
    boardPort.setUsbConnected([&bus] { return bus.connected(); });
    BoardControl control(boardPort);
    ControlServer::Options controlOptions;
    controlOptions.listenFd = controlFd;
    controlOptions.bConsole = !o.bStdio;
    controlOptions.consoleOut = 1;
    controlOptions.eventOut = o.bStdio ? 2 : -1;
    controlOptions.onQuit = requestQuit;
    ControlServer controlServer(control, controlOptions);
    BoardEvents events(supervisor, [&](const nlohmann::ordered_json& e) { controlServer.publish(e); });
    bus.addListener([&events](bool connected) { events.usbChanged(connected); });

    // Events from power-on: in stdio mode the first lines may switch ports before the banner.
    events.start();
    supervisor.start();
    bus.start();
    if (pty) pty->bridge().start();
    if (stdio) stdio->start();
    if (scpi) scpi->start();
    if (usbip) usbip->start();
    if (tracePty) tracePty->start();

    // The ways in are up once the device has enumerated on the bus (or did not within 10 s).
    bool const bEnumerated = bus.identity(10000) != nullptr;
    std::string const info = [&] {
        nlohmann::ordered_json j{{"serial", serial}, {"pid", ::getpid()}, {"eeprom", o.eepromFile}};
        j["pty"] = pty ? nlohmann::ordered_json(pty->path()) : nlohmann::ordered_json(nullptr);
        if (scpi) j["scpi"] = {{"address", o.scpiAddress}, {"port", scpiPort}};
        if (usbip) j["usbip"] = {{"address", o.usbipAddress}, {"port", usbipPort}, {"busid", kBusId}};
        if (controlFd >= 0) j["control"] = {{"address", o.controlAddress}, {"port", controlPort}};
        j["trace"] = tracePty ? tracePty->path() : o.trace == "console" ? "stderr" : o.trace;
        return j.dump();
    }();

    std::string banner = "TESSARIN simulator, serial number " + serial +
                         (o.bVirtualTime ? ", virtual time" : ", real time") + "\n";
    if (pty) {
        banner += "  CDC serial port:  " + pty->path() +
                  (o.ptyLink.empty() ? "" : " (link " + o.ptyLink + ")") + "  VISA: ASRL" +
                  pty->path() + "::INSTR\n";
    }
    if (stdio) banner += "  CDC serial port:  standard input/output\n";
    if (scpi) {
        banner += "  SCPI socket:      " + o.scpiAddress + ":" + std::to_string(scpiPort) +
                  "  VISA: TCPIP::" + o.scpiAddress + "::" + std::to_string(scpiPort) + "::SOCKET\n";
    }
    if (usbip) {
        banner += "  USB/IP export:    " + o.usbipAddress + ":" + std::to_string(usbipPort) +
                  " bus id " + kBusId + "  attach: sudo usbip " +
                  (usbipPort == 3240 ? "" : "--tcp-port " + std::to_string(usbipPort) + " ") +
                  "attach -r " + o.usbipAddress + " -b " + kBusId + "\n";
    }
    if (controlFd >= 0)
        banner += "  Board control:    " + o.controlAddress + ":" + std::to_string(controlPort) +
                  " (JSON lines)" + (o.bStdio ? "" : "; console: type help") + "\n";
    banner += "  Trace log:        " +
              (tracePty ? tracePty->path() : o.trace == "console" ? std::string("standard error") : o.trace) +
              "\n  EEPROM image:     " + o.eepromFile + "\n";
    if (!bEnumerated) banner += "  (the device has not enumerated yet)\n";
    int const bannerFd = o.bStdio ? 2 : 1;
    net::writeAll(bannerFd, banner.data(), banner.size());
    // A script waits for these files: one that cannot be written ends the program.
    int exitStatus = 0;
    for (const std::string* path : {static_cast<const std::string*>(&o.infoFile), &runtimeFile}) {
        if (path->empty() || infofiles::writeAtomically(*path, info + "\n", error)) continue;
        simlog::line("cannot write the info file " + *path + ": " + error);
        exitStatus = 1;
        bQuit = true;
    }
    controlServer.start();

    while (!bQuit) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {quitWake.fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si{};
            [[maybe_unused]] ssize_t n = ::read(signalFd, &si, sizeof si);
            break;
        }
        quitWake.drain();
    }

    controlServer.stop();
    events.stop();
    if (usbip) usbip->stop();
    bus.stop();
    if (scpi) scpi->stop();
    if (stdio) stdio->stop();
    if (pty) pty->close();
    if (tracePty) tracePty->stop();
    supervisor.stop();
    if (!o.infoFile.empty()) std::remove(o.infoFile.c_str());
    std::remove(runtimeFile.c_str());
    return exitStatus;
}
