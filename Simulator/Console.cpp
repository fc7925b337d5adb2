#include "Console.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "AppDatabase.h"
#include "Clock.h"
#include "GpioInit.h"
#include "ParseTable.h"
#include "STMTrace.h"
#include "ScpiError.h"
#include "ScpiParser/ScpiParser.h"
#include "SimBoard.h"
#include "SimSupervisor.h"

namespace {

void writeAll(int fd, const void* data, std::size_t size) {
    auto const* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t const n = ::write(fd, p, size);
        if (n <= 0) return;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void echoError(int number, std::string const& detail) {
    std::string line = "error: " + std::to_string(number) + ",\"" + Error::textOf(number);
    if (!detail.empty()) line += ";" + detail;
    line += "\"\n";
    writeAll(2, line.data(), line.size());
}

// One line of standard input without read-ahead: after a reset the next firmware process must
// find the following lines still unread.
bool readLine(std::string& line) {
    line.clear();
    char c;
    for (;;) {
        ssize_t const n = ::read(0, &c, 1);
        if (n <= 0) return !line.empty();
        if (c == '\n') return true;
        line += c;
    }
}

// The two FORMat commands act on the parser that runs the command.
void installFormatHandlers(ScpiParser& parser) {
    for (Command* command :
         {ParseTable::getFormatBorderCommand(), ParseTable::getFormatDataCommand()}) {
        command->m_set = parser.m_setValueParserFunc;
        command->m_query = parser.m_getValueParserFunc;
    }
}

void writeReply(std::vector<uint8_t> const& bytes) { writeAll(1, bytes.data(), bytes.size()); }

// The firmware side: the application part of the start-up, then one message per line.
void consoleFirmware() {
    Error::setStoredHook(echoError);
    MX_GPIO_Init();
    clockInit();
    TraceInit();
    auto* database = new AppDatabase();  // lives for the whole run, as on the device
    Commands& commands = ParseTable::init(database);
    ParseTable::infodebuglevel.setValue(5, 0);
    database->initialize();
    database->recall();

    ScpiParser parser;
    std::string line;
    while (readLine(line)) {
        installFormatHandlers(parser);
        writeReply(parser.parse(commands, line));
        // A reply in pieces: poll for the rest as the main loop does.
        while (parser.m_getMoreBytes) {
            installFormatHandlers(parser);
            writeReply(parser.parse(commands, "dummy"));
        }
        TraceFlushMessageQueue();
    }
}

}  // namespace

TESSARIN_BOARD_ENTRY(console) { consoleFirmware(); }

int runConsole(ConsoleOptions const& options) {
    sim::SupervisorOptions board;
    board.entry = "console";
    board.realTime = true;
    board.eepromFile = options.eepromFile;
    board.uart = sim::UartSink::Stderr;
    sim::Supervisor supervisor(board);
    supervisor.start();
    while (!supervisor.waitForHalt(1000)) {
    }
    sim::BoardStats const stats = supervisor.stats();
    bool const crashed = !stats.history.empty() && stats.history.back() == sim::ResetCause::Crashed;
    supervisor.stop();
    if (crashed) {
        std::fprintf(stderr, "tessarin-sim: the firmware crashed (status %d)\n", stats.lastExitStatus);
        return 1;
    }
    return 0;
}
