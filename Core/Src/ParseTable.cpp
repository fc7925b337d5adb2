// The device's command set: the parameters behind it, their argument lists, and the commands in
// the order of the help listing.
#include "ParseTable.h"

#include "AppDatabase.h"
#include "CommandHandler.h"
#include "MnemonicDefinitions.h"
#include "ParameterObserver.h"
#include "ScpiParser/Utilities.h"
#include "UpdateFunctions.h"

#include <cstdint>
#include <span>

namespace ParseTable {

namespace {

// Every object of the command set in one piece of static storage, built in this order before main
// and never destroyed, as on the device: one start-up function and no destructor to register per
// object. The names below refer to the pieces.
struct Objects {
    // Starts out without any of the device's commands. The tables further down are added only when
    // init() runs, well after this object has been built.
    Commands commands;

    // General-purpose argument parameters.
    IntParameter intpara{{1}, 0, 0, 0};
    // Kept apart from intpara because initDatabase() marks it optional. The flag belongs to the
    // parameter object, so setting it on intpara would also make the argument optional for *ESE,
    // *SRE and the other commands that use intarglist.
    IntParameter optionalintpara{{1}, 0, 0, 0};
    // Shared by *IDN and the two error text queries through stringarglist, so a change to its
    // quoting or default reaches all three.
    StringParameter stringpara{{1}, "\"'", '"', nullptr, ""};
    ByteListParameter bytelistpara{{1}, 0, 0, {}};

    // Application parameters.
    MnemonicParameter infodebuglevel{{1}, &MN::InfoDebugLevel, "ERR"};
    // Holds no setting to store: *SAV goes through the database's setter, and the work hangs on
    // the update function that initDatabase() attaches. recall and preset follow the same scheme.
    EventParameter save{{1}};
    EventParameter recall{{1}};
    EventParameter preset{{1}};
    // Registered with the database but placed in no argument list, so no command in the tables
    // below takes it as an argument.
    MnemonicParameter servicemode{{1}, &MN::OnOff, "OFF"};
    IntParameter servicecode{{1}, 0, 0, 0};
    // One element per port, which is what the <idx> in the PORT patterns selects.
    // PortstateObserver drives at most six of them, so raising NumberOfPorts beyond six also means
    // extending its pin tables.
    MnemonicParameter portstate{{NumberOfPorts}, &MN::OnOff, "OFF"};
    StringParameter portname{{NumberOfPorts}, "\"'", '"', matchNameBlanksAllowed, "-"};
    // Uses the wider OnOffXT table because a pattern position may also be X (2) or T (3). The
    // OnOff table of portstate knows only 0 and 1, so the two tables are not interchangeable.
    MnemonicListParameter portpattern{{1}, &MN::OnOffXT, {}};
    IntParameter numports{{1}, 0, 0, 0};
    MnemonicParameter switchingbehavior{{1}, &MN::Switchingbehavior, "ARBitrary"};
    EventParameter portstatetoggle{{1}};
    MnemonicParameter switchingcontroller{{1}, &MN::SwitchingController, "External"};
    MnemonicParameter extswitchinglogic{{1}, &MN::ExtSwitchingLogic, "LOW"};
    MnemonicParameter extswitchingaction{{1}, &MN::ExtSwitchingAction, "TOGGle"};
    // HST1 stands for 0 in its table and HST2 for 1. SelHostObserver sets the multiplexer pin for
    // 1 and resets it for any other value.
    MnemonicParameter selhost{{1}, &MN::SelHost, "HST1"};
    MnemonicParameter portdatastate{{NumberOfPorts}, &MN::OnOff, "OFF"};
    MnemonicParameter portovercurrentstate{{NumberOfPorts}, &MN::OnOff, "OFF"};
    // Has a port dimension although it is an event, since PORT<idx>:OCURrent:CLR addresses a
    // single port. portstatetoggle, by contrast, is declared with one element.
    EventParameter clearportovercurrentstate{{NumberOfPorts}};
    MnemonicParameter byteorder{{1}, &MN::ByteOrder, "NORMal"};
    MnemonicParameter dataformat{{1}, &MN::DataFormat, "ASCii"};

    // Argument lists.
    ArgList emptyarglist{};
    // The lists are given the addresses of the parameters above, not copies. Those addresses stay
    // valid because the enclosing storage is neither moved nor destroyed. Many status and event
    // commands share this list, so a limit meant for one of them needs a parameter and a list of
    // its own.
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
    // The same intpara fills both integer positions, so both follow the same rules. A range or
    // flag set on it would apply to each position and to the write command as well.
    ArgList servmemreadarglist{&intpara, &intpara, &bytelistpara};
    ArgList byteorderarglist{&byteorder};
    ArgList dataformatarglist{&dataformat};

    // Hardware observers.
    PortstateObserver portstateobserver;
    PortdatastateObserver portdatastateobserver;
    // This observer and the next one hold no data and ignore which parameter called them; both
    // just reset the external inputs.
    SwitchingControllerObserver switchingcontrollerobserver;
    ExtSwitchingLogicObserver extswitchinglogicobserver;
    SelHostObserver selhostobserver;
};

// A union does not construct or destroy a member of class type by itself. The constructor
// therefore builds o explicitly, and the empty destructor leaves it alive, so parameters, lists
// and commands remain usable during shutdown. Turning this into a plain struct would bring back
// the destruction of every member at exit.
union Storage {
    Storage() : o() {}
    ~Storage() {}
    Objects o;
};

// Built by a constructor at start-up, and the order relative to static objects of other source
// files is not defined. Static constructors elsewhere must not use the names below, because the
// references may already be bound while the objects behind them are not yet built.
Storage storage;

}  // namespace

// Each reference names one member of storage and owns nothing. A new parameter or list needs three
// matching places: the member in Objects, the reference here and the extern declaration in the
// header.
Commands& commands = storage.o.commands;
IntParameter& intpara = storage.o.intpara;
IntParameter& optionalintpara = storage.o.optionalintpara;
StringParameter& stringpara = storage.o.stringpara;
ByteListParameter& bytelistpara = storage.o.bytelistpara;
MnemonicParameter& infodebuglevel = storage.o.infodebuglevel;
EventParameter& save = storage.o.save;
EventParameter& recall = storage.o.recall;
EventParameter& preset = storage.o.preset;
MnemonicParameter& servicemode = storage.o.servicemode;
IntParameter& servicecode = storage.o.servicecode;
MnemonicParameter& portstate = storage.o.portstate;
StringParameter& portname = storage.o.portname;
MnemonicListParameter& portpattern = storage.o.portpattern;
IntParameter& numports = storage.o.numports;
MnemonicParameter& switchingbehavior = storage.o.switchingbehavior;
EventParameter& portstatetoggle = storage.o.portstatetoggle;
MnemonicParameter& switchingcontroller = storage.o.switchingcontroller;
MnemonicParameter& extswitchinglogic = storage.o.extswitchinglogic;
MnemonicParameter& extswitchingaction = storage.o.extswitchingaction;
MnemonicParameter& selhost = storage.o.selhost;
MnemonicParameter& portdatastate = storage.o.portdatastate;
MnemonicParameter& portovercurrentstate = storage.o.portovercurrentstate;
EventParameter& clearportovercurrentstate = storage.o.clearportovercurrentstate;
MnemonicParameter& byteorder = storage.o.byteorder;
MnemonicParameter& dataformat = storage.o.dataformat;
// The constexpr command tables take addresses through these names. That compiles only because each
// reference is bound to a member of an object with static storage, which makes its address a
// constant. Binding one to something obtained at run time would break the tables.
ArgList& emptyarglist = storage.o.emptyarglist;
ArgList& intarglist = storage.o.intarglist;
ArgList& optionalintarglist = storage.o.optionalintarglist;
ArgList& stringarglist = storage.o.stringarglist;
ArgList& bytelistarglist = storage.o.bytelistarglist;
ArgList& infodebuglevelarglist = storage.o.infodebuglevelarglist;
ArgList& savearglist = storage.o.savearglist;
ArgList& recallarglist = storage.o.recallarglist;
ArgList& presetarglist = storage.o.presetarglist;
ArgList& portnamearglist = storage.o.portnamearglist;
ArgList& portstatearglist = storage.o.portstatearglist;
ArgList& portstatetogglearglist = storage.o.portstatetogglearglist;
ArgList& portpatternarglist = storage.o.portpatternarglist;
ArgList& numportsarglist = storage.o.numportsarglist;
ArgList& switchingbehaviorarglist = storage.o.switchingbehaviorarglist;
ArgList& switchingcontrollerarglist = storage.o.switchingcontrollerarglist;
ArgList& extswitchinglogicarglist = storage.o.extswitchinglogicarglist;
ArgList& extswitchingactionarglist = storage.o.extswitchingactionarglist;
ArgList& selhostarglist = storage.o.selhostarglist;
ArgList& portdatastatearglist = storage.o.portdatastatearglist;
ArgList& portovercurrentstatearglist = storage.o.portovercurrentstatearglist;
ArgList& clearportovercurrentstatearglist = storage.o.clearportovercurrentstatearglist;
ArgList& servicecodearglist = storage.o.servicecodearglist;
ArgList& servmemwritearglist = storage.o.servmemwritearglist;
ArgList& servmemreadarglist = storage.o.servmemreadarglist;
ArgList& byteorderarglist = storage.o.byteorderarglist;
ArgList& dataformatarglist = storage.o.dataformatarglist;
PortstateObserver& portstateobserver = storage.o.portstateobserver;
PortdatastateObserver& portdatastateobserver = storage.o.portdatastateobserver;
SwitchingControllerObserver& switchingcontrollerobserver = storage.o.switchingcontrollerobserver;
ExtSwitchingLogicObserver& extswitchinglogicobserver = storage.o.extswitchinglogicobserver;
SelHostObserver& selhostobserver = storage.o.selhostobserver;

namespace {

using SetFunction = Error::Info (*)(ArgList*, const IndexVector&, const Values&);
using QueryFunction = Error::Info (*)(ArgList*, const IndexVector&, const Values&, Value&);

// Handlers that exist only at run time, bound to the database or the command registry.
enum Bound : uint8_t {
    // The entry's own set and query pointers are used as they stand, including null for a
    // direction the command does not offer.
    None = 0,
    // The values are separate bits so that they can be combined: DbSet | DbGet is 1 | 2 = 3, which
    // binds both directions to the database.
    DbSet = 1,         // the database's setter
    DbGet = 2,         // the database's query
    // Tested after DbSet in addCommands(), so it would win if an entry carried both bits.
    FactoryPreset = 4, // the database's factory preset, as the setter
    HelpHeaders = 8,   // the registry's header listing, as the query
};

// One command as a constant: the list is built by one loop instead of a call per command.
struct CommandEntry {
    // Written in SCPI notation: capitals give the short form, square brackets enclose an optional
    // node, and <idx> marks a numeric suffix.
    const char* pattern;
    // Must not be null, because addCommands() dereferences it. A command without arguments points
    // to emptyarglist instead.
    const ArgList* args;
    // A null here means either that the command has no set form or that bound supplies the
    // handler; look at both fields together. The same holds for query.
    SetFunction set;
    QueryFunction query;
    const char* help;
    // The key for getWebCommand(). The tokens formatdata and formatborder are also spelled out in
    // the two getters at the end, so renaming one here means renaming it there.
    const char* token;
    uint8_t bound;
};

// Starts from the handlers in each entry and lets the bits in bound replace them. The database may
// be null only if no entry in the table carries DbSet, DbGet or FactoryPreset, as those are the
// only cases that dereference it. Example: PORT<idx>[:STATe] has null handlers and bound 3, so it
// receives the database's setter and query; *CLS has bound 0 and keeps CMD::clearStatus with no
// query.
void addCommands(std::span<const CommandEntry> entries, AppDatabase* database) {
    for (CommandEntry const& e : entries) {
        SetHandler set = e.set;
        QueryHandler query = e.query;
        // The database's handlers are read at this moment, so they must be in place before init()
        // is called.
        if (e.bound & DbSet) set = database->m_setValueParser;
        if (e.bound & FactoryPreset) set = database->m_factoryPreset;
        if (e.bound & DbGet) query = database->m_getValueParser;
        // Comes from the registry, not the database, so this bit also works with a null database.
        if (e.bound & HelpHeaders) query = commands.m_systHelpHead;
        // Allocated once per entry and handed over to the registry, which keeps its commands in
        // smart pointers; nothing here deletes them. Running a table twice would add its commands
        // a second time.
        commands.add(new Command(e.pattern, *e.args, set, query, e.help, e.token));
    }
}

// The IEEE 488.2 common commands, plus &GTL. *SAV, *RCL and *RST carry event parameters and only
// need the database's setter; the status registers have handlers of their own.
constexpr CommandEntry commonCommands[] = {
    {"*CLS", &emptyarglist, CMD::clearStatus, nullptr, "Clear Status", "", None},
    {"*ESE", &intarglist, CMD::setEse, CMD::readEse, "Event Status Enable", "", None},
    {"*ESR", &intarglist, nullptr, CMD::readEsr, "Event Status Register", "", None},
    {"*IDN", &stringarglist, nullptr, CMD::getIdn, "Identify", "devicename", None},
    {"*OPC", &optionalintarglist, CMD::setOpc, CMD::readOpc, "Operation Complete", "", None},
    {"*SAV", &savearglist, nullptr, nullptr, "Save settings", "save", DbSet},
    {"*STB", &intarglist, nullptr, CMD::readStb, "Status byte query", "stb_query", None},
    {"*SRE", &intarglist, CMD::setSre, CMD::readSre, "Service Request Enable", "", None},
    {"*RCL", &recallarglist, nullptr, nullptr, "Recall settings", "recall", DbSet},
    {"*RST", &presetarglist, nullptr, nullptr, "Reset", "reset", DbSet},
    {"&GTL", &emptyarglist, CMD::gotoLocal, nullptr, "nodoc", "", None},
};

// SYSTem:FPReset has an empty argument list and so no parameter through which the ordinary setter
// could act; it gets the factory preset handler instead. The error queries have no set handler.
constexpr CommandEntry systemCommands[] = {
    {"SYSTem:ERRor:COUNt", &intarglist, nullptr, CMD::systErrCount,
     "Get number of messages in the error queue", "", None},
    {"SYSTem:ERRor:ALL", &stringarglist, nullptr, CMD::systErrAll, "Get all errors", "systerrall",
     None},
    {"SYSTem:ERRor[:NEXT]", &stringarglist, nullptr, CMD::systErrNext, "Get next error", "", None},
    {"SYSTem:HELP:HEADers", &bytelistarglist, nullptr, nullptr, "Get list of commands", "",
     HelpHeaders},
    {"SYSTem:RESTart", &emptyarglist, CMD::restart, nullptr, "Restart device",
     "systemfirmwarerestart", None},
    {"SYSTem:BOOTloader", &emptyarglist, CMD::bootloader, nullptr, "Start bootloader", "", None},
    {"SYSTem:FPReset", &emptyarglist, nullptr, nullptr, "Factory preset", "systemfirmwarefpr",
     FactoryPreset},
    {"SYSTem:INFO:DEBUG:LEVel", &infodebuglevelarglist, nullptr, nullptr, "nodoc", "",
     DbSet | DbGet},
};

// Every handler is named in the table and no entry uses bound, which is why initStatusCommands()
// can do without a database. Condition and event registers are query only; the enable and
// transition registers have both directions.
constexpr CommandEntry statusCommands[] = {
    {"STATus:PRESet", &emptyarglist, CMD::statusPreset, nullptr, "Status preset", "", None},
    {"STATus:DEVice:CONDition", &intarglist, nullptr, CMD::readDevCond,
     "Status device condition register query", "", None},
    {"STATus:OPERation:CONDition", &intarglist, nullptr, CMD::readOperCond,
     "Status operation condition register query", "", None},
    {"STATus:DEVice:EVEnt", &intarglist, nullptr, CMD::readDevEvent,
     "Status device event register query", "devevent_query", None},
    {"STATus:OPERation:EVEnt", &intarglist, nullptr, CMD::readOperEvent,
     "Status operation event register query", "", None},
    {"STATus:DEVice:ENAB", &intarglist, CMD::setDevEnable, CMD::readDevEnable,
     "Status device enable register", "", None},
    {"STATus:OPERation:ENAB", &intarglist, CMD::setOperEnable, CMD::readOperEnable,
     "Status operation enable register", "", None},
    {"STATus:DEVice:NTRansition", &intarglist, CMD::setDevNtr, CMD::readDevNtr,
     "Status device negative transition register", "", None},
    {"STATus:OPERation:NTRansition", &intarglist, CMD::setOperNtr, CMD::readOperNtr,
     "Status operation negative transition register", "", None},
    {"STATus:DEVice:PTRansition", &intarglist, CMD::setDevPtr, CMD::readDevPtr,
     "Status device positive transition register", "", None},
    {"STATus:OPERation:PTRansition", &intarglist, CMD::setOperPtr, CMD::readOperPtr,
     "Status operation positive transition register", "", None},
};

// All of these run through the database, so the handler columns stay null and bound alone decides
// what is possible. NPORts and the overcurrent state have only DbGet and cannot be set by command;
// toggling and clearing have only DbSet and cannot be queried.
constexpr CommandEntry portSwitchingCommands[] = {
    {"PORT<idx>:NAME", &portnamearglist, nullptr, nullptr, "Set port name", "portname",
     DbSet | DbGet},
    {"PORT<idx>[:STATe]", &portstatearglist, nullptr, nullptr, "Set port state", "portstate",
     DbSet | DbGet},
    {"PORT<idx>[:STATe]:TOGGle", &portstatetogglearglist, nullptr, nullptr, "Toggle port state",
     "", DbSet},
    {"PPATtern", &portpatternarglist, nullptr, nullptr, "Set port state pattern", "",
     DbSet | DbGet},
    {"NPORts", &numportsarglist, nullptr, nullptr, "Get number of ports", "", DbGet},
    {"SWITching:BEHavior", &switchingbehaviorarglist, nullptr, nullptr,
     "Set port switching behavior", "switchingmode", DbSet | DbGet},
    {"SWITching:CONTroller", &switchingcontrollerarglist, nullptr, nullptr,
     "Set port switching controller", "switchingcontroller", DbSet | DbGet},
    {"SWITching:EXTernal:LOGic", &extswitchinglogicarglist, nullptr, nullptr,
     "Set external port switching logic", "switchinglogic", DbSet | DbGet},
    {"SWITching:EXTernal:ACTion", &extswitchingactionarglist, nullptr, nullptr,
     "Set external port switching action", "switchingaction", DbSet | DbGet},
    {"USB:HOST:CONNector", &selhostarglist, nullptr, nullptr, "Select active USB host", "selhost",
     DbSet | DbGet},
    {"PORT<idx>:DATA[:STATe]", &portdatastatearglist, nullptr, nullptr,
     "Set port data libe state", "portdatastate", DbSet | DbGet},
    {"PORT<idx>:OCURrent[:STATE]", &portovercurrentstatearglist, nullptr, nullptr,
     "Get port overcurrentt state", "portovercurrent", DbGet},
    {"PORT<idx>:OCURrent:CLR", &clearportovercurrentstatearglist, nullptr, nullptr,
     "Clear port overcurrent state", "clrportovercurrent", DbSet},
};

// The FORMat entries are registered with neither handler. They must still be in the registry,
// because getFormatDataCommand() and getFormatBorderCommand() find them there by token.
constexpr CommandEntry otherCommands[] = {
    {"SERVice:UNLock", &servicecodearglist, nullptr, nullptr, "nodoc", "", DbSet},
    {"SERVice:MEMory:WRITe", &servmemwritearglist, CMD::servmemwrite, nullptr, "nodoc", "", None},
    {"SERVice:MEMory:READ", &servmemreadarglist, nullptr, CMD::servmemread, "nodoc", "", None},
    // Each channel's own format handlers are installed before every command it runs.
    {"FORMat:BORDer", &byteorderarglist, nullptr, nullptr, "nodoc", "formatborder", None},
    {"FORMat:DATA", &dataformatarglist, nullptr, nullptr, "nodoc", "formatdata", None},
};

}  // namespace

void initCommonCommands(AppDatabase* database) { addCommands(commonCommands, database); }
void initSystemCommands(AppDatabase* database) { addCommands(systemCommands, database); }
// Passes a null database. Giving a status entry a database bit would dereference it, so this
// function would first need the pointer as its siblings have it.
void initStatusCommands() { addCommands(statusCommands, nullptr); }
void initPortSwitchingCommands(AppDatabase* database) {
    addCommands(portSwitchingCommands, database);
}
void initOtherCommands(AppDatabase* database) { addCommands(otherCommands, database); }

// Registers the stored settings under their ids and attaches the update functions, each of which
// receives the database as its context. Parameters that are not settings get just an id or just an
// update function.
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

    // The event parameters are not added to the database. Their effect comes from these functions,
    // so an event without one needs another way to be recognised, as portstatetoggle has with its
    // id.
    save.setUpdateFunction(UPD::updateSave, database);
    recall.setUpdateFunction(UPD::updateRecall, database);
    preset.setUpdateFunction(UPD::updatePreset, database);
    clearportovercurrentstate.setUpdateFunction(UPD::updateClearPortOvercurrentState, database);

    // These are not added to the database either and carry only an id. Their argument lists still
    // pass them to the handlers of their commands.
    portpattern.m_id = ParamId::PortPattern;
    numports.m_id = ParamId::NumPorts;
    // Affects *OPC alone, the one command that uses optionalintarglist.
    optionalintpara.setOptional(true);
    byteorder.m_id = ParamId::ByteOrder;
    dataformat.m_id = ParamId::DataFormat;
    portstatetoggle.m_id = ParamId::PortStateToggle;
}

// The default values were set at construction, before any observer was attached, so they have not
// driven a pin. Only notifications after this point reach the hardware. The parameters refer to
// the observers from here on, so the database must live as long as they do.
void assignObservers(AppDatabase* database) {
    // The database itself observes these two; the others go to the hardware observers in storage.
    servicecode.addObserver(database);
    infodebuglevel.addObserver(database);
    portstate.addObserver(&portstateobserver);
    portdatastate.addObserver(&portdatastateobserver);
    // A change of controller or logic writes no pin directly; it resets the external inputs, so
    // their present levels act again.
    switchingcontroller.addObserver(&switchingcontrollerobserver);
    extswitchinglogic.addObserver(&extswitchinglogicobserver);
    selhost.addObserver(&selhostobserver);
}

// Fills the registry first, then sets ids, flags and update functions, and attaches the observers
// last. No command should run before this returns, since until then its parameters may lack their
// id or update function. A second call would register commands and observers again.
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
    // Yields an index into m_commands, with a negative value for no match.
    int const position = commands.lookupWebToken(token);
    // The sign is tested before the cast, which would turn -1 into a huge unsigned number. The
    // upper bound is exclusive: with 10 commands, 9 is the last valid position and 10 gives null.
    if (position < 0 || static_cast<std::size_t>(position) >= commands.m_commands.size())
        return nullptr;
    // The registry keeps ownership; callers must not delete the result.
    return commands.m_commands[static_cast<std::size_t>(position)].get();
}

// The main loop asks for these before every command: found once, then kept (commands live as
// long as the device runs).
Command* getFormatDataCommand() {
    // Only a successful search is remembered. A call made before init() returns null and leaves
    // the pointer null, so a later call searches again. Once set, the pointer is never refreshed,
    // so the command must not be removed from the registry.
    static Command* command = nullptr;
    if (command == nullptr) command = getWebCommand("formatdata");
    return command;
}

Command* getFormatBorderCommand() {
    // Cached independently of the data format command, under the same rules.
    static Command* command = nullptr;
    if (command == nullptr) command = getWebCommand("formatborder");
    return command;
}

}  // namespace ParseTable
