// Keyword tables of the device's settings: (value, mnemonic, plain name); a reply shows the short
// form of the first entry with the value.
//
// The entries are constant arrays and the tables views of them, initialised as constants: a
// keyword parameter resolves its default text against its table when it is constructed, and
// constant initialisation comes before every static constructor, whatever the link order of the
// files.
#pragma once

#include "ScpiParser/Mnemonic.h"

namespace MN {

namespace entries {
inline constexpr KeywordTable::Entry OnOff[] = {
    {0, "0", "OFF"}, {0, "OFF", "OFF"}, {1, "1", "ON"}, {1, "ON", "ON"}};
inline constexpr KeywordTable::Entry OnOffXT[] = {{0, "0", "0"}, {0, "OFF", "OFF"}, {1, "1", "1"},
                                              {1, "ON", "ON"}, {2, "X", "X"},     {3, "T", "T"}};
inline constexpr KeywordTable::Entry Switchingbehavior[] = {{0, "ARBitrary", "Arbitrary"},
                                                        {1, "EXCLusive", "Exclusive"}};
inline constexpr KeywordTable::Entry SwitchingController[] = {{0, "CMD", "Command"},
                                                          {1, "EXTernal", "External"}};
inline constexpr KeywordTable::Entry ExtSwitchingLogic[] = {{0, "LOW", "Low"}, {1, "HIGH", "High"}};
inline constexpr KeywordTable::Entry ExtSwitchingAction[] = {{0, "SET", "Set"},
                                                         {1, "TOGGle", "Toggle"}};
inline constexpr KeywordTable::Entry SelHost[] = {{0, "HST1", "Host1"}, {1, "HST2", "Host2"}};
inline constexpr KeywordTable::Entry ByteOrder[] = {{0, "NORMal", "Normal"},
                                                {1, "SWAPped", "Swapped"}};
inline constexpr KeywordTable::Entry DataFormat[] = {{0, "ASCii", "Ascii"}, {1, "PACKed", "Packed"}};
inline constexpr KeywordTable::Entry InfoDebugLevel[] = {
    {3, "ERR", "Error"}, {4, "WARN", "Warning"}, {5, "INFO", "Info"}, {6, "DEBUG", "Debug"}};
}  // namespace entries

inline constexpr KeywordTable OnOff{entries::OnOff};
inline constexpr KeywordTable OnOffXT{entries::OnOffXT};
inline constexpr KeywordTable Switchingbehavior{entries::Switchingbehavior};
inline constexpr KeywordTable SwitchingController{entries::SwitchingController};
inline constexpr KeywordTable ExtSwitchingLogic{entries::ExtSwitchingLogic};
inline constexpr KeywordTable ExtSwitchingAction{entries::ExtSwitchingAction};
inline constexpr KeywordTable SelHost{entries::SelHost};
inline constexpr KeywordTable ByteOrder{entries::ByteOrder};
inline constexpr KeywordTable DataFormat{entries::DataFormat};
inline constexpr KeywordTable InfoDebugLevel{entries::InfoDebugLevel};

}  // namespace MN
