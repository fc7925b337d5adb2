// The device's command set: parameters, keyword-bound argument lists and commands.
#pragma once

#include "ScpiParser/Command.h"
#include "ScpiParser/ListParameter.h"
#include "ScpiParser/ScalarParameter.h"

// Gives the rest of the program access to one shared set of parameters, argument lists, observers
// and commands. init() fills the registry, wires the parameters to the database and attaches the
// observers; it has to run before commands are looked up or executed. Afterwards a command can be
// found by its token. The database and observer classes are only declared here, so code that calls
// their members must include their own headers.
class AppDatabase;
class PortstateObserver;
class PortdatastateObserver;
class SwitchingControllerObserver;
class ExtSwitchingLogicObserver;
class SelHostObserver;

namespace ParseTable {

// A reference to an object built during static initialisation; do not use it from static
// constructors in other source files. The same goes for every reference below.
extern Commands& commands;

// General-purpose argument parameters.
extern IntParameter& intpara;
// The only parameter that initDatabase() marks optional; use intpara where the argument is
// required.
extern IntParameter& optionalintpara;
extern StringParameter& stringpara;
extern ByteListParameter& bytelistpara;

// Application parameters.
extern MnemonicParameter& infodebuglevel;
extern EventParameter& save;
extern EventParameter& recall;
extern EventParameter& preset;
extern MnemonicParameter& servicemode;
extern IntParameter& servicecode;
extern MnemonicParameter& portstate;
extern StringParameter& portname;
// Accepts X and T besides on and off, unlike portstate.
extern MnemonicListParameter& portpattern;
extern IntParameter& numports;
extern MnemonicParameter& switchingbehavior;
extern EventParameter& portstatetoggle;
extern MnemonicParameter& switchingcontroller;
extern MnemonicParameter& extswitchinglogic;
extern MnemonicParameter& extswitchingaction;
extern MnemonicParameter& selhost;
extern MnemonicParameter& portdatastate;
extern MnemonicParameter& portovercurrentstate;
extern EventParameter& clearportovercurrentstate;
extern MnemonicParameter& byteorder;
extern MnemonicParameter& dataformat;

// Argument lists.
extern ArgList& emptyarglist;
// Shared by many commands, so changing it or its parameter affects all of them.
extern ArgList& intarglist;
extern ArgList& optionalintarglist;
extern ArgList& stringarglist;
extern ArgList& bytelistarglist;
extern ArgList& infodebuglevelarglist;
extern ArgList& savearglist;
extern ArgList& recallarglist;
extern ArgList& presetarglist;
extern ArgList& portnamearglist;
extern ArgList& portstatearglist;
extern ArgList& portstatetogglearglist;
extern ArgList& portpatternarglist;
extern ArgList& numportsarglist;
extern ArgList& switchingbehaviorarglist;
extern ArgList& switchingcontrollerarglist;
extern ArgList& extswitchinglogicarglist;
extern ArgList& extswitchingactionarglist;
extern ArgList& selhostarglist;
extern ArgList& portdatastatearglist;
extern ArgList& portovercurrentstatearglist;
extern ArgList& clearportovercurrentstatearglist;
extern ArgList& servicecodearglist;
extern ArgList& servmemwritearglist;
extern ArgList& servmemreadarglist;
extern ArgList& byteorderarglist;
extern ArgList& dataformatarglist;

// Hardware observers of the settings.
extern PortstateObserver& portstateobserver;
// The type is incomplete here; passing it as a ParameterObserver needs ParameterObserver.h.
extern PortdatastateObserver& portdatastateobserver;
extern SwitchingControllerObserver& switchingcontrollerobserver;
extern ExtSwitchingLogicObserver& extswitchinglogicobserver;
extern SelHostObserver& selhostobserver;

// Builds the whole command set and wires the parameters to the database; once per start.
Commands& init(AppDatabase* database);
// This and the following functions are the steps of init(), which already calls each of them once.
// Calling one again would repeat its registrations.
void initCommonCommands(AppDatabase* database);
void initSystemCommands(AppDatabase* database);
void initStatusCommands();
void initPortSwitchingCommands(AppDatabase* database);
void initOtherCommands(AppDatabase* database);
void initDatabase(AppDatabase* database);
void assignObservers(AppDatabase* database);

// The command carrying the token, or null.
Command* getWebCommand(const std::string& token);
// Null until the command has been registered; after the first success the same pointer is returned
// without another search. The registry owns the command.
Command* getFormatDataCommand();
Command* getFormatBorderCommand();

}  // namespace ParseTable
