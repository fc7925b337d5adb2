#include "desk/SimDesk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "board/Supervisor.h"
#include "bridges/CdcBridge.h"
#include "bridges/PtyBridge.h"
#include "bridges/ScpiSocketBridge.h"
#include "bridges/TracePty.h"
#include "bus/UsbHostStack.h"
#include "control/BoardControl.h"
#include "control/ControlServer.h"
#include "control/SupervisedBoard.h"
#include "desk/EepromImage.h"
#include "desk/InfoFiles.h"
#include "desk/NewFlash.h"
#include "desk/StopSignals.h"
#include "io/Log.h"
#include "usbip/UsbIpServer.h"

namespace {

constexpr const char* kBusId = "1-1";
constexpr int kEnumerationWaitMs = 10000;
constexpr int kEnumerationLookMs = 50;  // between looks at a board that may have gone dark
// A clean stop lets a save under way end, so the image holds the old or the new settings.
constexpr int kStopSaveWaitMs = 3000;

// A bad file ends the program with one line naming its option, the file and the reason.
int refuse(const char* option, const std::string& file, const std::string& reason) {
    std::fprintf(stderr, "tessarin-sim: %s %s: %s\n", option, file.c_str(), reason.c_str());
    return 1;
}

// `option` is the port's option (e.g. "--scpi-port"): a port in use is told with it.
int listenOrExplain(const std::string& what, const char* option, const std::string& address,
                    uint16_t port) {
    std::string error;
    int const fd = net::listenTcp(address, port, error);
    if (fd >= 0) return fd;
    // errno must still be the one left by the listen call, so nothing that could change it may
    // come between.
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

// Whatever is not one of the two words is a path; a file really called "pty" has to be given as
// "./pty".
bool isTraceFile(const std::string& trace) { return trace != "console" && trace != "pty"; }

}  // namespace

SimDesk::SimDesk(SimOptions options) : m_options(std::move(options)) {}

// The unique_ptr members can be destroyed only where their types are complete, as the includes
// above make them.
SimDesk::~SimDesk() = default;

std::optional<int> SimDesk::start() {
    if (auto exitCode = checkAddresses()) return exitCode;
    if (auto exitCode = checkFiles()) return exitCode;
    if (auto exitCode = openSockets()) return exitCode;
    if (auto exitCode = buildBoard()) return exitCode;
    if (auto exitCode = openWaysIn()) return exitCode;
    connectControl();

    // Events from power-on: in stdio mode the first lines may switch ports before the banner.
    m_pEvents->start();
    m_pSupervisor->start();
    m_pStack->start();
    if (m_pPty) m_pPty->bridge().start();
    if (m_pStdio) m_pStdio->start();
    if (m_pScpi) m_pScpi->start();
    if (m_pUsbip) m_pUsbip->start();
    if (m_pTracePty) m_pTracePty->start();

    // The ways in are up once the device has enumerated on the bus, or did not in time, or the
    // board started nothing (it will not enumerate before a reset: board control must be up).
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEnumerationWaitMs);
    while (!(m_bEnumerated = m_pStack->identity(kEnumerationLookMs) != nullptr) &&
           std::chrono::steady_clock::now() < deadline) {
        if (m_pSupervisor->stats().dark) {
            m_darkReason = sim::verdictText(m_pSupervisor->flashImage().verdict);
            break;
        }
    }
    return std::nullopt;
}

// USB/IP, the SCPI socket and board control authenticate no one: a socket other hosts can reach
// is opened only when asked for explicitly, and then with a warning.
std::optional<int> SimDesk::checkAddresses() const {
    const SimOptions& o = m_options;
    struct Way {
        bool bOpen;
        const char* option;
        const std::string& address;
    };
    // A way that is switched off is skipped, so a remote address does no harm next to its --no
    // option. The first address refused ends the check.
    for (const Way& way : {Way{!o.bNoScpi, "--scpi-address", o.scpiAddress},
                           Way{!o.bNoUsbip, "--usbip-address", o.usbipAddress},
                           Way{!o.bNoControl, "--control-address", o.controlAddress}}) {
        if (!way.bOpen || o.bAllowRemote || net::isLoopback(way.address)) continue;
        std::fprintf(stderr,
                     "tessarin-sim: %s %s: not a loopback address; --allow-remote lets other "
                     "hosts reach it (no authentication)\n",
                     way.option, way.address.c_str());
        return 1;
    }
    // The warning depends on the option alone and appears even if the addresses are loopback ones.
    if (o.bAllowRemote) {
        std::fprintf(stderr,
                     "tessarin-sim: warning: --allow-remote: USB/IP, the SCPI socket and board "
                     "control have no authentication; anyone who reaches their addresses can use "
                     "the device\n");
    }
    return std::nullopt;
}

// Every file is checked before anything starts (exit status 1).
std::optional<int> SimDesk::checkFiles() {
    SimOptions& o = m_options;
    m_uid = o.uid ? *o.uid : uniqueIdForSerial(o.serial.empty() ? 0 : std::stoul(o.serial));
    m_bDefaultId = !o.uid && o.serial.empty();
    // Without --serial or --uid the board keeps its own unique ID.
    m_serial = m_bDefaultId ? serialOfUniqueId(kBoardUniqueId) : serialOfUniqueId(m_uid);
    std::string error;
    if (o.eepromFile.empty()) {
        // Only the default state folder is made; an explicit path's folder must exist.
        o.eepromFile = defaultEepromPath(m_serial);
        if (!infofiles::makeParents(o.eepromFile, error)) return refuse("--eeprom", o.eepromFile, error);
    }
    m_eepromFd = eepromimage::open(o.eepromFile, error);
    if (m_eepromFd < 0) return refuse("--eeprom", o.eepromFile, error);
    if (o.flashFile.empty()) o.flashFile = defaultFlashPath(o.eepromFile);
    std::vector<uint8_t> const newFlash = newflash::content(TESSARIN_TARGET_IMAGE_PATH);
    m_flashFd = eepromimage::open(o.flashFile, newFlash, error);
    if (m_flashFd < 0) return refuse("--flash", o.flashFile, error);
    if (isTraceFile(o.trace)) {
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
    m_runtimeFile = infofiles::runtimeFileName(runtimeFolder, ::getpid());
    return std::nullopt;
}

// Sockets first: a port in use ends the program before the board powers on.
std::optional<int> SimDesk::openSockets() {
    const SimOptions& o = m_options;
    // The descriptor is assigned inside the condition, so a socket that is switched off is not
    // tried and one that fails ends the start; listenOrExplain() has printed the reason by then.
    if (!o.bNoScpi &&
        (m_scpiFd = listenOrExplain("SCPI socket", "--scpi-port", o.scpiAddress, o.scpiPort)) < 0)
        return 1;
    if (!o.bNoUsbip &&
        (m_usbipFd = listenOrExplain("USB/IP", "--usbip-port", o.usbipAddress, o.usbipPort)) < 0)
        return 1;
    if (!o.bNoControl && (m_controlFd = listenOrExplain("control socket", "--control-port",
                                                        o.controlAddress, o.controlPort)) < 0)
        return 1;
    // Asks for the real port, since port 0 lets the system choose one. These numbers, not the
    // options, go into the banner and the info files.
    m_scpiPort = m_scpiFd >= 0 ? net::localPort(m_scpiFd) : 0;
    m_usbipPort = m_usbipFd >= 0 ? net::localPort(m_usbipFd) : 0;
    m_controlPort = m_controlFd >= 0 ? net::localPort(m_controlFd) : 0;
    return std::nullopt;
}

std::optional<int> SimDesk::buildBoard() {
    const SimOptions& o = m_options;
    sim::SupervisorOptions board;
    board.entry = "firmware";
    board.bootloaderEntry = "systemBootloader";
    board.realTime = !o.bVirtualTime;
    board.eepromFile = o.eepromFile;
    board.eepromFd = m_eepromFd;
    board.flashFd = m_flashFd;
    board.stopSaveWaitMs = kStopSaveWaitMs;
    board.maxStarts = 0;
    if (o.trace == "console") {
        board.uart = sim::UartSink::Stderr;
    } else if (o.trace == "pty") {
        board.uart = sim::UartSink::Capture;
    } else {
        board.uart = sim::UartSink::File;
        board.uartFile = o.trace;
    }
    m_pSupervisor = std::make_unique<sim::Supervisor>(board);
    sim::Supervisor& supervisor = *m_pSupervisor;
    if (!m_bDefaultId) supervisor.board().setUniqueId(m_uid[0], m_uid[1], m_uid[2]);
    supervisor.board().plugHost(1, o.hosts == "both" || o.hosts == "1");
    supervisor.board().plugHost(2, o.hosts == "both" || o.hosts == "2");
    supervisor.board().setVbus(true);

    if (o.trace == "pty") {
        m_pTracePty = std::make_unique<TracePty>(supervisor);
        std::string error;
        if (!m_pTracePty->open(error)) {
            std::fprintf(stderr, "tessarin-sim: %s\n", error.c_str());
            return 1;
        }
    }
    m_pStack = std::make_unique<UsbHostStack>(supervisor.usb());
    return std::nullopt;
}

// The bridges the host stack hands the device to while no USB/IP import has it, and the export.
std::optional<int> SimDesk::openWaysIn() {
    const SimOptions& o = m_options;
    if (o.bStdio) {
        CdcBridge::Options cdc;
        cdc.readFd = 0;
        cdc.writeFd = 1;
        cdc.bLinePaced = true;
        cdc.onFinished = [this] { requestQuit(); };
        m_pStdio = std::make_unique<CdcBridge>(std::move(cdc));
        m_pStack->addBridge(m_pStdio.get());
    } else if (!o.bNoPty) {
        m_pPty = std::make_unique<PtyBridge>();
        std::string error;
        if (!m_pPty->open(o.ptyLink, error)) {
            std::fprintf(stderr, "tessarin-sim: %s\n", error.c_str());
            return 1;
        }
        m_pStack->addBridge(&m_pPty->bridge());
    }
    if (m_scpiFd >= 0) {
        m_pScpi = std::make_unique<ScpiSocketBridge>(m_scpiFd);
        m_pStack->addBridge(m_pScpi.get());
    }
    if (m_usbipFd >= 0) {
        m_pUsbip = std::make_unique<UsbIpServer>(*m_pStack, m_usbipFd, kBusId);
        m_pSupervisor->setDarkListener([server = m_pUsbip.get()] { server->boardDark(); });
    }
    return std::nullopt;
}

// Board control on the console and the control socket; board events go to both.
void SimDesk::connectControl() {
    // Runs before any thread is started, because the callbacks set here hold plain pointers to the
    // stack, the control server and the event watcher.
    m_pBoardPort = std::make_unique<SupervisedBoard>(*m_pSupervisor);
    m_pBoardPort->setUsbConnected([stack = m_pStack.get()] { return stack->connected(); });
    m_pControl = std::make_unique<BoardControl>(*m_pBoardPort);
    ControlServer::Options controlOptions;
    controlOptions.listenFd = m_controlFd;
    // In stdio mode descriptors 0 and 1 carry the serial function, so there is no console and
    // events go to standard error.
    controlOptions.bConsole = !m_options.bStdio;
    controlOptions.consoleOut = 1;
    controlOptions.eventOut = m_options.bStdio ? 2 : -1;
    controlOptions.onQuit = [this] { requestQuit(); };
    m_pControlServer = std::make_unique<ControlServer>(*m_pControl, controlOptions);
    // A USB change takes two steps: the listener below queues it with usbChanged(), and the
    // watcher's own thread then publishes it here. The thread of the bus is thus not held up by a
    // slow reader of events.
    m_pEvents = std::make_unique<BoardEvents>(
        *m_pSupervisor, [server = m_pControlServer.get()](const nlohmann::ordered_json& e) {
            server->publish(e);
        });
    m_pStack->addListener(
        [events = m_pEvents.get()](bool connected) { events->usbChanged(connected); });
}

WaysIn SimDesk::waysIn() const {
    const SimOptions& o = m_options;
    WaysIn ways;
    ways.serial = m_serial;
    ways.pid = ::getpid();
    ways.bVirtualTime = o.bVirtualTime;
    ways.eepromFile = o.eepromFile;
    if (m_pPty) ways.pty = WaysIn::Pty{m_pPty->path(), o.ptyLink};
    ways.bStdio = m_pStdio != nullptr;
    if (m_pScpi) ways.scpi = WaysIn::Socket{o.scpiAddress, m_scpiPort};
    if (m_pUsbip) ways.usbip = WaysIn::Socket{o.usbipAddress, m_usbipPort};
    ways.usbipBusId = kBusId;
    if (m_controlFd >= 0) ways.control = WaysIn::Socket{o.controlAddress, m_controlPort};
    ways.bControlConsole = !o.bStdio;
    if (m_pTracePty) {
        ways.traceFile = m_pTracePty->path();
    } else if (o.trace != "console") {
        ways.traceFile = o.trace;
    }
    ways.bEnumerated = m_bEnumerated;
    ways.darkReason = m_darkReason;
    ways.flashFile = o.flashFile;
    return ways;
}

bool SimDesk::reportWaysIn() {
    WaysIn const ways = waysIn();
    std::string const banner = waysin::banner(ways);
    // In stdio mode standard output is the CDC function's.
    net::writeAll(m_options.bStdio ? 2 : 1, banner.data(), banner.size());
    std::string const info = waysin::infoJson(ways) + "\n";
    bool bWritten = true;
    for (const std::string* path : {&m_options.infoFile, &m_runtimeFile}) {
        std::string error;
        // An empty path means that no --info-file was asked for. A failure does not end the loop,
        // so the other file is still tried.
        if (path->empty() || infofiles::writeAtomically(*path, info, error)) continue;
        simlog::line("cannot write the info file " + *path + ": " + error);
        bWritten = false;
        // Makes a later serve() return at once; it needs no wake, because serve() looks at the
        // flag before it waits.
        m_bQuit = true;
    }
    return bWritten;
}

void SimDesk::serve(StopSignals& signals) {
    // The control server starts here and not in start(), so if the caller reports first, commands
    // come after the banner.
    m_pControlServer->start();
    while (!m_bQuit) {
        // A true result ends the loop. Otherwise the quit descriptor woke it: the wake is drained
        // and the flag is tested again.
        if (signals.wait(m_quitWake.fd())) break;
        m_quitWake.drain();
    }
}

void SimDesk::stop() {
    m_pControlServer->stop();
    m_pEvents->stop();
    m_pSupervisor->setDarkListener(nullptr);
    if (m_pUsbip) m_pUsbip->stop();
    m_pStack->stop();
    if (m_pScpi) m_pScpi->stop();
    if (m_pStdio) m_pStdio->stop();
    if (m_pPty) m_pPty->close();
    if (m_pTracePty) m_pTracePty->stop();
    m_pSupervisor->stop();
    if (!m_options.infoFile.empty()) std::remove(m_options.infoFile.c_str());
    std::remove(m_runtimeFile.c_str());
}

void SimDesk::requestQuit() {
    // The flag comes before the wake. The other way round, serve() could drain the wake, find the
    // flag still false and wait again with nothing left to wake it.
    m_bQuit = true;
    m_quitWake.notify();
}
