#include "Console.h"

#include <istream>
#include <ostream>
#include <string>

#include "AppDatabase.h"
#include "Clock.h"
#include "GpioInit.h"
#include "ParseTable.h"
#include "STMTrace.h"
#include "ScpiError.h"
#include "ScpiParser/ScpiParser.h"
#include "SimBoard.h"

namespace {

std::ostream* g_diag = nullptr;

void echoError(int number, std::string const& detail) {
    if (!g_diag) return;
    *g_diag << "error: " << number << ",\"" << Error::textOf(number) << (detail.empty() ? "" : ";")
            << detail << "\"\n";
    g_diag->flush();
}

// The two FORMat commands act on the parser that runs the command.
void installFormatHandlers(ScpiParser& parser) {
    for (Command* command :
         {ParseTable::getFormatBorderCommand(), ParseTable::getFormatDataCommand()}) {
        command->m_set = parser.m_setValueParserFunc;
        command->m_query = parser.m_getValueParserFunc;
    }
}

void write(std::ostream& out, std::vector<uint8_t> const& bytes) {
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int runConsole(std::istream& in, std::ostream& out, std::ostream& diag, ConsoleOptions const& options) {
    g_diag = &diag;
    Error::setStoredHook(echoError);

    sim::SimBoard& board = sim::board();
    board.setRealTime(true);
    board.setUartEcho(true);
    if (!options.eepromFile.empty() && !board.useEepromFile(options.eepromFile)) {
        diag << "cannot use EEPROM file " << options.eepromFile << "\n";
        return 2;
    }

    // The application part of the start-up: pins, settings database, command set, defaults
    // applied to the hardware, stored settings recalled.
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
    while (std::getline(in, line)) {
        installFormatHandlers(parser);
        write(out, parser.parse(commands, line));
        // A reply in pieces: poll for the rest as the main loop does.
        while (parser.m_getMoreBytes) {
            installFormatHandlers(parser);
            write(out, parser.parse(commands, "dummy"));
        }
        out.flush();
        TraceFlushMessageQueue();
    }
    return 0;
}
