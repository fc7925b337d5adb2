// The device's command set: the parameters behind it, their argument lists, and the commands in
// the order of the help listing.
#include "ParseTable.h"

#include "AppDatabase.h"
#include "CommandHandler.h"
#include "MnemonicDefinitions.h"
#include "ParameterObserver.h"
#include "ScpiParser/Utilities.h"
#include "UpdateFunctions.h"

// Definition order matters within this file: the registry first, then the parameters, whose
// keyword tables (inline, from MnemonicDefinitions.h) are built before all of them.
namespace ParseTable {

Commands commands;

// General-purpose argument parameters.
IntParameter intpara{{1}, 0, 0, 0};
IntParameter optionalintpara{{1}, 0, 0, 0};
StringParameter stringpara{{1}, "\"'", '"', nullptr, ""};
ByteListParameter bytelistpara{{1}, 0, 0, {}};

// Application parameters.
MnemonicParameter infodebuglevel{{1}, &MN::InfoDebugLevel, "ERR"};
EventParameter save{{1}};
EventParameter recall{{1}};
EventParameter preset{{1}};
MnemonicParameter servicemode{{1}, &MN::OnOff, "OFF"};
IntParameter servicecode{{1}, 0, 0, 0};
MnemonicParameter portstate{{NumberOfPorts}, &MN::OnOff, "OFF"};
StringParameter portname{{NumberOfPorts}, "\"'", '"', matchNameBlanksAllowed, "-"};
MnemonicListParameter portpattern{{1}, &MN::OnOffXT, {}};
IntParameter numports{{1}, 0, 0, 0};
MnemonicParameter switchingbehavior{{1}, &MN::Switchingbehavior, "ARBitrary"};
EventParameter portstatetoggle{{1}};
MnemonicParameter switchingcontroller{{1}, &MN::SwitchingController, "External"};
MnemonicParameter extswitchinglogic{{1}, &MN::ExtSwitchingLogic, "LOW"};
MnemonicParameter extswitchingaction{{1}, &MN::ExtSwitchingAction, "TOGGle"};
MnemonicParameter selhost{{1}, &MN::SelHost, "HST1"};
MnemonicParameter portdatastate{{NumberOfPorts}, &MN::OnOff, "OFF"};
MnemonicParameter portovercurrentstate{{NumberOfPorts}, &MN::OnOff, "OFF"};
EventParameter clearportovercurrentstate{{NumberOfPorts}};
MnemonicParameter byteorder{{1}, &MN::ByteOrder, "NORMal"};
MnemonicParameter dataformat{{1}, &MN::DataFormat, "ASCii"};

// Argument lists.
ArgList emptyarglist{};
ArgList intarglist{&intpara};
ArgList optionalintarglist{&optionalintpara};
ArgList stringarglist{&stringpara};
ArgList bytelistarglist{&bytelistpara};
ArgList infodebuglevelarglist{&infodebuglevel};
ArgList savearglist{&save};
ArgList recallarglist{&recall};
ArgList presetarglist{&preset};
ArgList portnamearglist{&portname};
ArgList portstatearglist{&portstate};
ArgList portstatetogglearglist{&portstatetoggle};
ArgList portpatternarglist{&portpattern};
ArgList numportsarglist{&numports};
ArgList switchingbehaviorarglist{&switchingbehavior};
ArgList switchingcontrollerarglist{&switchingcontroller};
ArgList extswitchinglogicarglist{&extswitchinglogic};
ArgList extswitchingactionarglist{&extswitchingaction};
ArgList selhostarglist{&selhost};
ArgList portdatastatearglist{&portdatastate};
ArgList portovercurrentstatearglist{&portovercurrentstate};
ArgList clearportovercurrentstatearglist{&clearportovercurrentstate};
ArgList servicecodearglist{&servicecode};
ArgList servmemwritearglist{&intpara, &bytelistpara};
ArgList servmemreadarglist{&intpara, &intpara, &bytelistpara};
ArgList byteorderarglist{&byteorder};
ArgList dataformatarglist{&dataformat};

// Hardware observers.
PortstateObserver portstateobserver;
PortdatastateObserver portdatastateobserver;
SwitchingControllerObserver switchingcontrollerobserver;
ExtSwitchingLogicObserver extswitchinglogicobserver;
SelHostObserver selhostobserver;

namespace {

void add(const char* pattern, const ArgList& args, SetHandler set, QueryHandler query,
         const char* help, const char* token = "") {
    commands.add(new Command(pattern, args, std::move(set), std::move(query), help, token));
}

}  // namespace

void initCommonCommands(AppDatabase* database) {
    SetHandler const dbSet = database->m_setValueParser;
    add("*CLS", emptyarglist, CMD::clearStatus, nullptr, "Clear Status");
    add("*ESE", intarglist, CMD::setEse, CMD::readEse, "Event Status Enable");
    add("*ESR", intarglist, nullptr, CMD::readEsr, "Event Status Register");
    add("*IDN", stringarglist, nullptr, CMD::getIdn, "Identify", "devicename");
    add("*OPC", optionalintarglist, CMD::setOpc, CMD::readOpc, "Operation Complete");
    add("*SAV", savearglist, dbSet, nullptr, "Save settings", "save");
    add("*STB", intarglist, nullptr, CMD::readStb, "Status byte query", "stb_query");
    add("*SRE", intarglist, CMD::setSre, CMD::readSre, "Service Request Enable");
    add("*RCL", recallarglist, dbSet, nullptr, "Recall settings", "recall");
    add("*RST", presetarglist, dbSet, nullptr, "Reset", "reset");
    add("&GTL", emptyarglist, CMD::gotoLocal, nullptr, "nodoc");
}

void initSystemCommands(AppDatabase* database) {
    add("SYSTem:ERRor:COUNt", intarglist, nullptr, CMD::systErrCount,
        "Get number of messages in the error queue");
    add("SYSTem:ERRor:ALL", stringarglist, nullptr, CMD::systErrAll, "Get all errors", "systerrall");
    add("SYSTem:ERRor[:NEXT]", stringarglist, nullptr, CMD::systErrNext, "Get next error");
    add("SYSTem:HELP:HEADers", bytelistarglist, nullptr, commands.m_systHelpHead,
        "Get list of commands");
    add("SYSTem:RESTart", emptyarglist, CMD::restart, nullptr, "Restart device",
        "systemfirmwarerestart");
    add("SYSTem:BOOTloader", emptyarglist, CMD::bootloader, nullptr, "Start bootloader");
    add("SYSTem:FPReset", emptyarglist, database->m_factoryPreset, nullptr, "Factory preset",
        "systemfirmwarefpr");
    add("SYSTem:INFO:DEBUG:LEVel", infodebuglevelarglist, database->m_setValueParser,
        database->m_getValueParser, "nodoc");
}

void initStatusCommands() {
    add("STATus:PRESet", emptyarglist, CMD::statusPreset, nullptr, "Status preset");
    add("STATus:DEVice:CONDition", intarglist, nullptr, CMD::readDevCond,
        "Status device condition register query");
    add("STATus:OPERation:CONDition", intarglist, nullptr, CMD::readOperCond,
        "Status operation condition register query");
    add("STATus:DEVice:EVEnt", intarglist, nullptr, CMD::readDevEvent,
        "Status device event register query", "devevent_query");
    add("STATus:OPERation:EVEnt", intarglist, nullptr, CMD::readOperEvent,
        "Status operation event register query");
    add("STATus:DEVice:ENAB", intarglist, CMD::setDevEnable, CMD::readDevEnable,
        "Status device enable register");
    add("STATus:OPERation:ENAB", intarglist, CMD::setOperEnable, CMD::readOperEnable,
        "Status operation enable register");
    add("STATus:DEVice:NTRansition", intarglist, CMD::setDevNtr, CMD::readDevNtr,
        "Status device negative transition register");
    add("STATus:OPERation:NTRansition", intarglist, CMD::setOperNtr, CMD::readOperNtr,
        "Status operation negative transition register");
    add("STATus:DEVice:PTRansition", intarglist, CMD::setDevPtr, CMD::readDevPtr,
        "Status device positive transition register");
    add("STATus:OPERation:PTRansition", intarglist, CMD::setOperPtr, CMD::readOperPtr,
        "Status operation positive transition register");
}

void initPortSwitchingCommands(AppDatabase* database) {
    SetHandler const dbSet = database->m_setValueParser;
    QueryHandler const dbGet = database->m_getValueParser;
    add("PORT<idx>:NAME", portnamearglist, dbSet, dbGet, "Set port name", "portname");
    add("PORT<idx>[:STATe]", portstatearglist, dbSet, dbGet, "Set port state", "portstate");
    add("PORT<idx>[:STATe]:TOGGle", portstatetogglearglist, dbSet, nullptr, "Toggle port state");
    add("PPATtern", portpatternarglist, dbSet, dbGet, "Set port state pattern");
    add("NPORts", numportsarglist, nullptr, dbGet, "Get number of ports");
    add("SWITching:BEHavior", switchingbehaviorarglist, dbSet, dbGet,
        "Set port switching behavior", "switchingmode");
    add("SWITching:CONTroller", switchingcontrollerarglist, dbSet, dbGet,
        "Set port switching controller", "switchingcontroller");
    add("SWITching:EXTernal:LOGic", extswitchinglogicarglist, dbSet, dbGet,
        "Set external port switching logic", "switchinglogic");
    add("SWITching:EXTernal:ACTion", extswitchingactionarglist, dbSet, dbGet,
        "Set external port switching action", "switchingaction");
    add("USB:HOST:CONNector", selhostarglist, dbSet, dbGet, "Select active USB host", "selhost");
    add("PORT<idx>:DATA[:STATe]", portdatastatearglist, dbSet, dbGet, "Set port data libe state",
        "portdatastate");
    add("PORT<idx>:OCURrent[:STATE]", portovercurrentstatearglist, nullptr, dbGet,
        "Get port overcurrentt state", "portovercurrent");
    add("PORT<idx>:OCURrent:CLR", clearportovercurrentstatearglist, dbSet, nullptr,
        "Clear port overcurrent state", "clrportovercurrent");
}

void initOtherCommands(AppDatabase* database) {
    add("SERVice:UNLock", servicecodearglist, database->m_setValueParser, nullptr, "nodoc");
    add("SERVice:MEMory:WRITe", servmemwritearglist, CMD::servmemwrite, nullptr, "nodoc");
    add("SERVice:MEMory:READ", servmemreadarglist, nullptr, CMD::servmemread, "nodoc");
    // Each channel's own format handlers are installed before every command it runs.
    add("FORMat:BORDer", byteorderarglist, nullptr, nullptr, "nodoc", "formatborder");
    add("FORMat:DATA", dataformatarglist, nullptr, nullptr, "nodoc", "formatdata");
}

void initDatabase(AppDatabase* database) {
    database->add(&servicemode, ParamId::ServiceMode, false, false);
    database->add(&servicecode, ParamId::ServiceCode, false, false);
    database->add(&infodebuglevel, ParamId::InfoDebugLevel, true, false);
    database->add(&portstate, ParamId::PortState, true, true);
    database->add(&portdatastate, ParamId::PortDataState, true, true);
    database->add(&portovercurrentstate, ParamId::PortOvercurrentState, false, true);
    portstate.setUpdateFunction(UPD::updatePortState, database);

    database->add(&portname, ParamId::PortName, true, false);
    database->add(&switchingbehavior, ParamId::SwitchingBehavior, true, true);
    database->add(&switchingcontroller, ParamId::SwitchingController, true, true);
    database->add(&extswitchinglogic, ParamId::ExtSwitchingLogic, true, true);
    database->add(&extswitchingaction, ParamId::ExtSwitchingAction, true, true);
    database->add(&selhost, ParamId::SelHost, true, true);
    selhost.setUpdateFunction(UPD::updateSelHost, database);

    save.setUpdateFunction(UPD::updateSave, database);
    recall.setUpdateFunction(UPD::updateRecall, database);
    preset.setUpdateFunction(UPD::updatePreset, database);
    clearportovercurrentstate.setUpdateFunction(UPD::updateClearPortOvercurrentState, database);

    portpattern.m_id = ParamId::PortPattern;
    numports.m_id = ParamId::NumPorts;
    optionalintpara.setOptional(true);
    byteorder.m_id = ParamId::ByteOrder;
    dataformat.m_id = ParamId::DataFormat;
    portstatetoggle.m_id = ParamId::PortStateToggle;
}

void assignObservers(AppDatabase* database) {
    servicecode.addObserver(database);
    infodebuglevel.addObserver(database);
    portstate.addObserver(&portstateobserver);
    portdatastate.addObserver(&portdatastateobserver);
    switchingcontroller.addObserver(&switchingcontrollerobserver);
    extswitchinglogic.addObserver(&extswitchinglogicobserver);
    selhost.addObserver(&selhostobserver);
}

Commands& init(AppDatabase* database) {
    initCommonCommands(database);
    initSystemCommands(database);
    initStatusCommands();
    initPortSwitchingCommands(database);
    initOtherCommands(database);
    initDatabase(database);
    assignObservers(database);
    return commands;
}

Command* getWebCommand(const std::string& token) {
    int const position = commands.lookupWebToken(token);
    if (position < 0 || static_cast<std::size_t>(position) >= commands.m_commands.size())
        return nullptr;
    return commands.m_commands[static_cast<std::size_t>(position)].get();
}

// The main loop asks for these before every command: found once, then kept (commands live as
// long as the device runs).
Command* getFormatDataCommand() {
    static Command* command = nullptr;
    if (command == nullptr) command = getWebCommand("formatdata");
    return command;
}

Command* getFormatBorderCommand() {
    static Command* command = nullptr;
    if (command == nullptr) command = getWebCommand("formatborder");
    return command;
}

}  // namespace ParseTable
