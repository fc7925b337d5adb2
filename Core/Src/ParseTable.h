// The device's command set: parameters, keyword-bound argument lists and commands.
#pragma once

#include "ScpiParser/Command.h"
#include "ScpiParser/ListParameter.h"
#include "ScpiParser/ScalarParameter.h"

class AppDatabase;
class PortstateObserver;
class PortdatastateObserver;
class SwitchingControllerObserver;
class ExtSwitchingLogicObserver;
class SelHostObserver;

namespace ParseTable {

extern Commands commands;

// General-purpose argument parameters.
extern IntParameter intpara;
extern IntParameter optionalintpara;
extern StringParameter stringpara;
extern ByteListParameter bytelistpara;

// Application parameters.
extern MnemonicParameter infodebuglevel;
extern EventParameter save;
extern EventParameter recall;
extern EventParameter preset;
extern MnemonicParameter servicemode;
extern IntParameter servicecode;
extern MnemonicParameter portstate;
extern StringParameter portname;
extern MnemonicListParameter portpattern;
extern IntParameter numports;
extern MnemonicParameter switchingbehavior;
extern EventParameter portstatetoggle;
extern MnemonicParameter switchingcontroller;
extern MnemonicParameter extswitchinglogic;
extern MnemonicParameter extswitchingaction;
extern MnemonicParameter selhost;
extern MnemonicParameter portdatastate;
extern MnemonicParameter portovercurrentstate;
extern EventParameter clearportovercurrentstate;
extern MnemonicParameter byteorder;
extern MnemonicParameter dataformat;

Commands& init(AppDatabase* database);
void initCommonCommands(AppDatabase* database);
void initSystemCommands(AppDatabase* database);
void initStatusCommands();
void initPortSwitchingCommands(AppDatabase* database);
void initOtherCommands(AppDatabase* database);
void initDatabase(AppDatabase* database);
void assignObservers(AppDatabase* database);

Command* getWebCommand(const std::string& token);
Command* getFormatDataCommand();
Command* getFormatBorderCommand();

}  // namespace ParseTable
