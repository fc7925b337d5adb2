// Boots the device's application in this process on the simulated board, the way start-up does:
// pins as main configures them, the application database and the command set (built once per
// process), the trace level set to INFO, every observer notified once, the stored settings
// recalled. Header-only, so the fuzz targets can use it as well as the unit tests' fixture.
//
// A process builds the command set once (its registry and parameters are globals); `freshState`
// puts every piece of firmware state that a reset would renew back to its power-on value, so
// boots can follow one another in one process as real resets would.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "AppDatabase.h"
#include "Eeprom.h"
#include "ExternalInput.h"
#include "GpioInit.h"
#include "Hal/Gpio.h"
#include "ParseTable.h"
#include "STMTrace.h"
#include "ScpiError.h"
#include "ScpiParser/Blob.h"
#include "ScpiParser/Command.h"
#include "ScpiParser/ScpiParser.h"
#include "ScpiStatus.h"
#include "Start.h"

namespace devicetest {

struct Application {
    AppDatabase* database;
    Commands* commands;
};

// The application of this process: constructed and built into the command set at the first
// call, then kept for the life of the process (as on the device, it is never destroyed).
inline Application& application() {
    static Application app = [] {
        auto* database = new AppDatabase();
        Commands& commands = ParseTable::init(database);
        return Application{database, &commands};
    }();
    return app;
}

// The pin configuration of main.
inline void configurePins() { MX_GPIO_Init(); }

// Every parameter of the command set, the status registers, the error queue, the input monitors
// and the EEPROM stream as a reset leaves them. Nothing is notified.
inline void freshState() {
    application();
    using namespace ParseTable;
    for (IntParameter* p : {&intpara, &optionalintpara, &servicecode, &numports}) p->m_values.clear();
    for (MnemonicParameter* p :
         {&infodebuglevel, &servicemode, &portstate, &switchingbehavior, &switchingcontroller,
          &extswitchinglogic, &extswitchingaction, &selhost, &portdatastate, &portovercurrentstate,
          &byteorder, &dataformat})
        p->m_values.clear();
    for (StringParameter* p : {&stringpara, &portname}) p->m_values.clear();
    portpattern.m_values.clear();
    bytelistpara.m_values.clear();
    for (Parameter* p : std::initializer_list<Parameter*>{&intpara, &bytelistpara, &portpattern})
        p->m_pendingBlockBytes = 0;

    Error::clear();
    for (ScpiStatus::StatusRegister* r : {&ScpiStatus::Stb, &ScpiStatus::Esr}) {
        r->m_value = 0;
        r->m_enable = 0;
    }
    for (ScpiStatus::Register* r : {&ScpiStatus::Device, &ScpiStatus::Operation}) {
        r->m_condition = 0;
        r->m_ptr = 0xFFFF;
        r->m_ntr = 0;
        r->m_event = 0;
        r->m_enable = 0;
    }

    for (ExternalInput* table : {ExternalPortInputs, OvercurrentInputs}) {
        for (int i = 0; i < 6; ++i) {
            table[i].m_lastTick = 0;
            table[i].m_state = 0;
        }
    }
    for (ExternalInput* input : {&ExternalHostInput, &ToggleHost}) {
        input->m_lastTick = 0;
        input->m_state = 0;
    }

    EEPROM::Stream::Close();
    Blob::m_data.clear();
}

// Start-up from the pin configuration to the recalled settings (the part of the boot sequence
// that concerns the application). The board is taken as it is.
inline AppDatabase& boot() {
    Application& app = application();
    freshState();
    configurePins();
    TraceInit();
    ParseTable::infodebuglevel.setValue(5, 0);
    app.database->initialize();
    app.database->recall();
    return *app.database;
}

// A mix of remote-control traffic, one program message per entry as a client sends them: settings,
// queries, errors, compound messages, status registers. The benchmark measures it and a test
// guards that it runs without heap allocation.
inline constexpr std::string_view kMessageMix[] = {
    "*CLS\n",
    "*IDN?\n",
    "PORT3 ON\n",
    "PORT3?\n",
    "port3:state off\n",
    "PORT2:STAT:TOGG\n",
    "PORT1:NAME 'Printer 1'\n",
    "PORT1:NAME?\n",
    "PPAT 1,X,T,0,0,0\n",
    "PPAT?\n",
    "PORT9 ON\n",
    "FOO\n",
    "SYST:ERR?\n",
    "*IDN?;SYST:ERR?\n",
    "SYST:ERR:COUN?\n",
    "SWIT:BEH EXCL\n",
    "SWIT:BEH?\n",
    "USB:HOST:CONN HST2\n",
    "USB:HOST:CONN?\n",
    "STAT:DEV:ENAB 8\n",
    "*ESE 32\n",
    "*ESE?\n",
    "*OPC?\n",
    "*STB?\n",
};

// One message as the main loop runs it: the FORMat handlers installed, the reply appended to the
// channel's buffer (which the loop clears for each pass).
inline void runMessage(ScpiParser& parser, std::string_view message, std::vector<uint8_t>& reply) {
    Runtime::installFormatHandlers(parser);
    parser.parse(*application().commands, message, reply);
}

// Runs one program message and, for a reply in pieces, the loop's continuation polls up to its
// last piece (at most `maxPolls`). One entry per parse call.
inline std::vector<std::string> executePieces(ScpiParser& parser, std::string_view message,
                                              int maxPolls = 100000) {
    Commands& commands = *application().commands;
    std::vector<std::string> pieces;
    Runtime::installFormatHandlers(parser);
    std::vector<uint8_t> bytes = parser.parse(commands, message);
    pieces.emplace_back(bytes.begin(), bytes.end());
    for (int i = 0; parser.m_getMoreBytes && i < maxPolls; ++i) {
        Runtime::installFormatHandlers(parser);
        bytes = parser.parse(commands, Runtime::ContinuationPoll);
        pieces.emplace_back(bytes.begin(), bytes.end());
    }
    return pieces;
}

// The whole reply of one program message.
inline std::string execute(ScpiParser& parser, std::string_view message) {
    std::string reply;
    for (std::string const& piece : executePieces(parser, message)) reply += piece;
    return reply;
}

}  // namespace devicetest
