// Keyword tables of the device's settings: (value, mnemonic, plain name); a reply shows the short
// form of the first entry with the value.
//
// The tables are inline variables: a keyword parameter resolves its default text against its
// table when it is constructed, and an inline variable is initialised before any ordinary static
// object defined after this include in the same file, so every file that defines parameters over
// these tables finds them built, whatever the link order of the files.
#pragma once

#include "ScpiParser/Mnemonic.h"

namespace MN {

inline const Mnemonic OnOff{{0, "0", "OFF"}, {0, "OFF", "OFF"}, {1, "1", "ON"}, {1, "ON", "ON"}};

inline const Mnemonic OnOffXT{{0, "0", "0"}, {0, "OFF", "OFF"}, {1, "1", "1"},
                              {1, "ON", "ON"}, {2, "X", "X"},     {3, "T", "T"}};

inline const Mnemonic Switchingbehavior{{0, "ARBitrary", "Arbitrary"}, {1, "EXCLusive", "Exclusive"}};

inline const Mnemonic SwitchingController{{0, "CMD", "Command"}, {1, "EXTernal", "External"}};

inline const Mnemonic ExtSwitchingLogic{{0, "LOW", "Low"}, {1, "HIGH", "High"}};

inline const Mnemonic ExtSwitchingAction{{0, "SET", "Set"}, {1, "TOGGle", "Toggle"}};

inline const Mnemonic SelHost{{0, "HST1", "Host1"}, {1, "HST2", "Host2"}};

inline const Mnemonic ByteOrder{{0, "NORMal", "Normal"}, {1, "SWAPped", "Swapped"}};

inline const Mnemonic DataFormat{{0, "ASCii", "Ascii"}, {1, "PACKed", "Packed"}};

inline const Mnemonic InfoDebugLevel{{3, "ERR", "Error"},
                                     {4, "WARN", "Warning"},
                                     {5, "INFO", "Info"},
                                     {6, "DEBUG", "Debug"}};

}  // namespace MN
