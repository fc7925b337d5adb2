// The common, system and status commands of the device, and the form rules every command of the
// set follows, through the parser on the simulated board.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "DeviceFixture.h"
#include "FirmwareVersion.h"
#include "STMTrace.h"
#include "ScpiStatus.h"

namespace {

// Sends command text through the device's parser and compares the reply with the expected one,
// then reads the error queue to see that a command was taken or refused for the right reason.
// Tables of cases feed the parameterized fixtures, and single tests cover sequences whose order
// matters. send gives the raw reply with its line feed, ask gives it without. errors and
// errorCodes empty the queue they read, so each check sees just the errors since the one before
// it.
struct Exchange {
    const char* message;
    const char* reply;  // without the final line feed
};

std::ostream& operator<<(std::ostream& os, const Exchange& e) { return os << e.message; }

// ---- a fresh device ----

class FreshDevice : public DeviceFixture, public testing::WithParamInterface<Exchange> {};

// A matching reply is not enough: a query that answers and also queues an error fails on the
// second check.
TEST_P(FreshDevice, Replies) {
    EXPECT_EQ(ask(GetParam().message), GetParam().reply);
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

// Each case runs on a fixture object of its own, so no case sees a setting left by another. The
// error entries carry a pair of quotes around the whole entry, and the quotes inside it are not
// doubled.
INSTANTIATE_TEST_SUITE_P(
    Defaults, FreshDevice,
    testing::Values(Exchange{"SWIT:CONT?", "EXT"}, Exchange{"SWIT:EXT:ACT?", "TOGG"},
                    Exchange{"SWIT:EXT:LOG?", "LOW"}, Exchange{"USB:HOST:CONN?", "HST1"},
                    Exchange{"SWIT:BEH?", "ARB"}, Exchange{"NPOR?", "6"},
                    Exchange{"PPAT?", "0,0,0,0,0,0"}, Exchange{"PORT1?", "0"},
                    Exchange{"PORT6:STAT?", "0"}, Exchange{"PORT4:NAME?", "\"-\""},
                    Exchange{"PORT3:DATA?", "0"}, Exchange{"PORT2:OCUR?", "0"},
                    Exchange{"SYST:INFO:DEBUG:LEV?", "INFO"}, Exchange{"*ESE?", "0"},
                    Exchange{"*SRE?", "0"}, Exchange{"*STB?", "0"}, Exchange{"*ESR?", "0"},
                    Exchange{"*OPC?", "1"}, Exchange{"SYST:ERR:COUN?", "0"},
                    Exchange{"SYST:ERR?", "\"0,\"No error\"\""},
                    Exchange{"SYST:ERR:ALL?", "\"0,\"No error\"\""}, Exchange{"STAT:DEV:ENAB?", "0"},
                    Exchange{"STAT:OPER:PTR?", "65535"}, Exchange{"STAT:DEV:NTR?", "0"},
                    Exchange{"STAT:DEV:COND?", "0"}, Exchange{"STAT:OPER:EVE?", "0"},
                    Exchange{"FORM:DATA?", "ASC"}, Exchange{"FORM:BORD?", "NORM"}));

TEST_F(DeviceFixture, IdentificationIsNameSerialAndVersionInQuotes) {
    std::string const reply = ask("*IDN?");
    // regex_match must cover the whole reply, so the outer quotes count, and so do exactly six
    // digits before the comma.
    std::regex const identity("\"TESSARIN-[0-9]{6}," + devicetest::firmwareVersionPattern() + "\"");
    EXPECT_TRUE(std::regex_match(reply, identity)) << reply;
}

// ---- settings and registers: set, then query ----

struct SettingCase {
    // Must hold no query, because the test expects it to give no reply at all.
    const char* set;
    const char* query;
    const char* reply;
};

std::ostream& operator<<(std::ostream& os, const SettingCase& c) { return os << c.set; }

class Setting : public DeviceFixture, public testing::WithParamInterface<SettingCase> {};

// A set that is accepted returns an empty string, not even a line feed; the value shows only
// through the query that follows.
TEST_P(Setting, IsStoredAndReplied) {
    EXPECT_EQ(send(GetParam().set), "");
    EXPECT_EQ(errors(), std::vector<std::string>{});
    // For a value that is too wide the query gives its low bits: 260 - 256 = 4 in an 8-bit
    // register, 70000 - 65536 = 4464 in a 16-bit one, and -1 reads back as 255.
    EXPECT_EQ(ask(GetParam().query), GetParam().reply);
}

// Values wider than the register are cut to its width.
INSTANTIATE_TEST_SUITE_P(
    RegisterWidths, Setting,
    testing::Values(SettingCase{"*ESE 511", "*ESE?", "255"}, SettingCase{"*ESE -1", "*ESE?", "255"},
                    SettingCase{"*SRE 260", "*SRE?", "4"}, SettingCase{"*ESE #H3C", "*ESE?", "60"},
                    SettingCase{"STAT:DEV:ENAB 65537", "STAT:DEV:ENAB?", "1"},
                    SettingCase{"STAT:OPER:ENAB 70000", "STAT:OPER:ENAB?", "4464"},
                    SettingCase{"STAT:DEV:NTR 131071", "STAT:DEV:NTR?", "65535"},
                    SettingCase{"STAT:OPER:NTR 5", "STAT:OPER:NTR?", "5"},
                    SettingCase{"STAT:DEV:PTR 65536", "STAT:DEV:PTR?", "0"},
                    SettingCase{"STATUS:OPERATION:PTRANSITION 9", "STAT:OPER:PTR?", "9"}));

// Keywords are taken in short or long form and any case, but replied in the short form in
// capitals. In "SWIT:BEH exclusive;BEH arb" the second command continues under SWIT and the last
// value wins. ON reads back as 1, while a name keeps its case and its quotes.
INSTANTIATE_TEST_SUITE_P(
    Keywords, Setting,
    testing::Values(SettingCase{"SWIT:BEH EXCL", "SWIT:BEH?", "EXCL"},
                    SettingCase{"SWIT:BEH exclusive;BEH arb", "SWIT:BEH?", "ARB"},
                    SettingCase{"SWIT:CONT CMD", "SWIT:CONT?", "CMD"},
                    SettingCase{"SWIT:EXT:LOG HIGH", "SWIT:EXT:LOG?", "HIGH"},
                    SettingCase{"SWIT:EXT:ACT SET", "SWIT:EXT:ACT?", "SET"},
                    SettingCase{"SWIT:EXT:ACT toggle", "SWIT:EXT:ACT?", "TOGG"},
                    SettingCase{"SYST:INFO:DEBUG:LEV WARN", "SYST:INFO:DEBUG:LEV?", "WARN"},
                    SettingCase{"PORT2:DATA ON", "PORT2:DATA:STAT?", "1"},
                    SettingCase{"PORT5:STAT 1", "PORT5?", "1"},
                    SettingCase{"PORT6:NAME \"Scanner_2\"", "PORT6:NAME?", "\"Scanner_2\""}));

// MIN, MAX and DEF name no value of a register: refused, nothing changes.
class RegisterKeyword : public DeviceFixture,
                        public testing::WithParamInterface<std::tuple<const char*, const char*>> {};

TEST_P(RegisterKeyword, IsRefusedAndChangesNothing) {
    auto [header, keyword] = GetParam();
    std::string const h(header);
    // 3 is neither 0 nor all ones, so a keyword wrongly stored as a lowest, highest or default
    // value would show in the last query.
    ASSERT_EQ(send(h + " 3"), "");
    EXPECT_EQ(send(h + " " + keyword), "");
    // The code is -224, an illegal parameter value, and not the -102 that an unknown keyword gets
    // from the settings that take keywords.
    EXPECT_EQ(errorCodes(), std::vector<int>{-224});
    EXPECT_EQ(ask(h + "?"), "3");
}

// Every header meets every keyword, 8 x 3 = 24 tests; "max" in small letters shows that case makes
// no difference to the refusal.
INSTANTIATE_TEST_SUITE_P(
    Setters, RegisterKeyword,
    testing::Combine(testing::Values("*ESE", "*SRE", "STAT:DEV:ENAB", "STAT:OPER:ENAB",
                                     "STAT:DEV:NTR", "STAT:OPER:NTR", "STAT:DEV:PTR",
                                     "STAT:OPER:PTR"),
                     testing::Values("MIN", "max", "DEF")));

// A query may name MIN, MAX or DEF; a register has none of them, so its query replies the
// register as without the keyword (and a clear-on-read register is read).
TEST_F(DeviceFixture, RegisterQueriesReplyTheRegisterWhateverKeywordTheyAreGiven) {
    // *OPC sets bit 0 of the event status register, which gives the first query a 1 to read and
    // clear.
    ASSERT_EQ(send("*OPC"), "");
    EXPECT_EQ(ask("*ESR? MIN"), "1");
    EXPECT_EQ(ask("*ESR?"), "0") << "the query with the keyword read (and cleared) the register";
    // The enables get 36, 16 and 8, values that differ from 0 and from the full width, so a reply
    // made from the keyword instead of the register would be noticed.
    ASSERT_EQ(send("*ESE 36;*SRE 16;STAT:DEV:ENAB 8"), "");
    struct Case {
        const char* query;
        const char* reply;
    } const cases[] = {{"*ESE? MAX", "36"},        {"*SRE? def", "16"},         {"*STB? MAX", "0"},
                       {"SYST:ERR:COUN? DEF", "0"}, {"STAT:DEV:COND? MIN", "0"}, {"STAT:DEV:ENAB? MIN", "8"},
                       {"STAT:OPER:EVE? MAX", "0"}, {"STAT:DEV:PTR? DEF", "65535"}};
    for (Case const& c : cases) EXPECT_EQ(ask(c.query), c.reply) << c.query;
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

// *OPC takes one optional integer: the query lets it through and replies 1 at any time.
TEST_F(DeviceFixture, OperationCompleteQueryTakesItsOptionalArgument) {
    for (const char* query : {"*OPC?", "*OPC? 5", "*OPC? 0", "*OPC? MAX"}) EXPECT_EQ(ask(query), "1") << query;
    EXPECT_EQ(errors(), std::vector<std::string>{});
    // Two arguments are refused by their count. The refused query still ends its reply with a line
    // feed, but the 1 is left out.
    EXPECT_EQ(send("*OPC? 1,2"), "\n");
    EXPECT_EQ(errorCodes(), std::vector<int>{-115});
}

TEST_F(DeviceFixture, ClearStatusKeepsTheEventStatusRegister) {
    // *OPC sets bit 0 and *CLS comes before the read, so the 1 shows that *CLS left this register
    // alone. It is the read itself that clears it, as the next query shows.
    EXPECT_EQ(ask("*OPC;*CLS;*ESR?"), "1");
    EXPECT_EQ(ask("*ESR?"), "0") << "clear on read";
}

TEST_F(DeviceFixture, ClearStatusEmptiesTheErrorQueueAndItsStatusBit) {
    run("PORT7 ON");
    run("SWIT:BEH SOMETIMES");
    ASSERT_EQ(ask("SYST:ERR:COUN?"), "2");
    // 4 is bit 2 of the status byte, set while the error queue holds entries. Asking for the count
    // removes none, so both errors are still queued here.
    EXPECT_EQ(ask("*STB?"), "4");
    EXPECT_EQ(ask("*STB?"), "4") << "the status byte is not cleared by reading";
    EXPECT_EQ(send("*CLS"), "");
    EXPECT_EQ(ask("SYST:ERR:COUN?"), "0");
    EXPECT_EQ(ask("*STB?"), "0");
}

TEST_F(DeviceFixture, EventSummaryReachesTheStatusByte) {
    // *ESE 1 lets bit 0 through to the summary, and *OPC then sets that bit. The summary is bit 5
    // of the status byte, hence 32, and it falls back to 0 once *ESR? has cleared the event.
    ASSERT_EQ(send("*ESE 1;*OPC"), "");
    EXPECT_EQ(ask("*STB?"), "32");
    EXPECT_EQ(ask("*ESR?"), "1");
    EXPECT_EQ(ask("*STB?"), "0");
}

TEST_F(DeviceFixture, DeviceEnableRecomputesTheSummaryAtOnce) {
    // Sets the condition directly, as no command can. Bit 3 has the value 8; its rise passes the
    // transition filter and is latched as an event, but with the enable register still at 0 no
    // summary appears in the status byte.
    ScpiStatus::Device.SetBit(3, true);
    EXPECT_EQ(ask("STAT:DEV:COND?"), "8");
    EXPECT_EQ(ask("*STB?"), "0");
    // No condition changes between the two status byte queries, so the 2 can come only from the
    // write to the enable register, which has to look at events latched earlier.
    EXPECT_EQ(send("STAT:DEV:ENAB 8"), "");
    EXPECT_EQ(ask("*STB?"), "2");
    EXPECT_EQ(ask("STAT:DEV:EVE?"), "8");
    EXPECT_EQ(ask("STAT:DEV:EVE?"), "0") << "reading the event clears it";
    EXPECT_EQ(ask("*STB?"), "0");
    EXPECT_EQ(ask("STAT:DEV:COND?"), "8") << "the condition stays";
}

TEST_F(DeviceFixture, StatusPresetTakesNoArgument) {
    EXPECT_EQ(send("STAT:PRES"), "");
    EXPECT_EQ(errors(), std::vector<std::string>{});
    // The queue was emptied by the check above, so the -115 belongs to this message alone.
    EXPECT_EQ(send("STAT:PRES 1"), "");
    EXPECT_EQ(errorCodes(), std::vector<int>{-115});
}

TEST_F(DeviceFixture, ErrorQueriesReplyQuotedEntries) {
    run("PORT7 ON");
    run("SWIT:BEH SOMETIMES");
    EXPECT_EQ(ask("SYST:ERR:COUN?"), "2");
    // Entries come out oldest first, and each read removes one. SYST:ERR? and its NEXT form are
    // the same query, so the third read finds the queue empty and gets the "No error" entry, which
    // is not itself an error.
    EXPECT_EQ(ask("SYST:ERR?"), "\"-114,\"Header suffix out of range\"\"");
    EXPECT_EQ(ask("SYST:ERR:NEXT?"), "\"-102,\"Syntax error;Illegal mnemonic\"\"");
    EXPECT_EQ(ask("SYST:ERR?"), "\"0,\"No error\"\"");
    run("PORT7 ON");
    run("NOSUCH");
    // Takes all entries in a single reply and leaves the queue empty, which the count confirms.
    std::string const all = ask("SYST:ERR:ALL?");
    EXPECT_EQ(all.front(), '"');
    EXPECT_NE(all.find("-114"), std::string::npos);
    EXPECT_EQ(ask("SYST:ERR:COUN?"), "0");
}

TEST_F(DeviceFixture, GoToLocalSucceeds) {
    EXPECT_EQ(send("&GTL"), "");
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

// ---- trace level ----

TEST_F(DeviceFixture, TraceLevelTakesKeywordsOnly) {
    EXPECT_EQ(send("SYST:INFO:DEBUG:LEV DEBUG"), "");
    EXPECT_EQ(ask("SYST:INFO:DEBUG:LEV?"), "DEBUG");
    // The keyword has to reach the trace module itself, not just the stored setting: DEBUG is
    // level 6 there and ERR is level 3.
    EXPECT_EQ(TraceGetLevel(), 6);
    EXPECT_EQ(send("SYST:INFO:DEBUG:LEV err"), "");
    EXPECT_EQ(TraceGetLevel(), 3);
    // The levels are numbers inside, yet a number is refused as a keyword, and the level stays at
    // the ERR set before.
    EXPECT_EQ(send("SYST:INFO:DEBUG:LEV 5"), "");
    EXPECT_EQ(errors(), std::vector<std::string>{"-102,\"Syntax error;Illegal mnemonic\""});
    EXPECT_EQ(ask("SYST:INFO:DEBUG:LEV?"), "ERR");
}

TEST_F(DeviceFixture, TraceLevelFiltersTheLogAtOnce) {
    // Called for its effect: it empties the log gathered so far, so the search below sees only
    // what the next commands write.
    trace();
    run("SYST:INFO:DEBUG:LEV ERR");
    run("PORT1 ON");
    EXPECT_EQ(trace().find("setPortPattern"), std::string::npos);
    run("SYST:INFO:DEBUG:LEV INFO");
    run("PORT1 OFF");
    // The same kind of switching command is logged again as soon as the level is back at INFO, so
    // the silence before came from the filter and not from a missing message.
    EXPECT_NE(trace().find("setPortPattern OFF,OFF,OFF,OFF,OFF,OFF,"), std::string::npos);
}

// ---- form rules ----

struct Refusal {
    // Must cause exactly one error, since the test asserts a single queue entry.
    const char* message;
    int code;
    const char* detail;  // part of the entry
};

std::ostream& operator<<(std::ostream& os, const Refusal& r) { return os << r.message; }

class Refused : public DeviceFixture, public testing::WithParamInterface<Refusal> {};

TEST_P(Refused, WithItsError) {
    // Covers both forms of refusal: a set replies nothing and a query replies a bare line feed.
    // The search finds no other character in either and returns npos.
    EXPECT_EQ(send(GetParam().message).find_first_not_of('\n'), std::string::npos);
    std::vector<std::string> const entries = errors();
    // An ASSERT, because the lines below index the first entry, which an empty queue does not
    // have.
    ASSERT_EQ(entries.size(), 1u);
    // atoi stops at the comma, so an entry starting "-102," gives -102. The detail is compared as
    // well because several refusals share that code.
    EXPECT_EQ(std::atoi(entries[0].c_str()), GetParam().code) << entries[0];
    EXPECT_NE(entries[0].find(GetParam().detail), std::string::npos) << entries[0];
}

// These commands act and have no value to reply. The SERV cases run without unlocking and still
// get -102 instead of the protection error -203, so the form is checked first.
INSTANTIATE_TEST_SUITE_P(
    QueryNotAllowed, Refused,
    testing::Values(Refusal{"*CLS?", -102, "Query not allowed"}, Refusal{"*SAV?", -102, "Query not allowed"},
                    Refusal{"*RCL?", -102, "Query not allowed"}, Refusal{"*RST?", -102, "Query not allowed"},
                    Refusal{"&GTL?", -102, "Query not allowed"}, Refusal{"STAT:PRES?", -102, "Query not allowed"},
                    Refusal{"SYST:REST?", -102, "Query not allowed"},
                    Refusal{"SYST:BOOT?", -102, "Query not allowed"},
                    Refusal{"SYST:FPR?", -102, "Query not allowed"},
                    Refusal{"PORT1:TOGG?", -102, "Query not allowed"},
                    Refusal{"PORT1:OCUR:CLR?", -102, "Query not allowed"},
                    Refusal{"SERV:UNL?", -102, "Query not allowed"},
                    Refusal{"SERV:MEM:WRIT?", -102, "Query not allowed"}));

// A set of a read-only header is refused as such with or without a parameter, not for the number
// of its parameters.
INSTANTIATE_TEST_SUITE_P(
    SetNotAllowed, Refused,
    testing::Values(Refusal{"*ESR 1", -102, "Set not allowed"}, Refusal{"*STB 1", -102, "Set not allowed"},
                    Refusal{"*IDN", -102, "Set not allowed"}, Refusal{"SYST:ERR:COUN 1", -102, "Set not allowed"},
                    Refusal{"SYST:ERR:ALL", -102, "Set not allowed"}, Refusal{"SYST:ERR", -102, "Set not allowed"},
                    Refusal{"SYST:HELP:HEAD", -102, "Set not allowed"},
                    Refusal{"STAT:DEV:COND 1", -102, "Set not allowed"},
                    Refusal{"STAT:OPER:EVE 1", -102, "Set not allowed"},
                    Refusal{"NPOR 6", -102, "Set not allowed"}, Refusal{"PORT1:OCUR 1", -102, "Set not allowed"},
                    Refusal{"SERV:MEM:READ 1,2", -102, "Set not allowed"}));

// Too few parameters give -109 and too many give -115, for sets and queries alike. The memory read
// needs two numbers, so one alone is too few.
INSTANTIATE_TEST_SUITE_P(
    ArgumentCounts, Refused,
    testing::Values(Refusal{"*ESE", -109, "Missing parameter"}, Refusal{"SWIT:BEH", -109, "Missing parameter"},
                    Refusal{"PORT1:NAME", -109, "Missing parameter"},
                    Refusal{"SERV:MEM:READ? 1", -109, "Missing parameter"},
                    Refusal{"*ESE 1,2", -115, "Unexpected number of parameters"},
                    Refusal{"PORT1 ON,OFF", -115, "Unexpected number of parameters"},
                    Refusal{"NPOR? 1", -115, "Unexpected number of parameters"}));

// Only the exact short or long form counts: EXTE lies between EXT and EXTERNAL, and TOG is one
// letter short of TOGG. A bad value gives -102, while an unknown header gives -113.
INSTANTIATE_TEST_SUITE_P(
    Keywords, Refused,
    testing::Values(Refusal{"SWIT:CONT EXTE", -102, "Illegal mnemonic"},
                    Refusal{"SWIT:BEH 1", -102, "Illegal mnemonic"},
                    Refusal{"USB:HOST:CONN HOST2", -102, "Illegal mnemonic"},
                    Refusal{"SWIT:EXT:LOG MEDIUM", -102, "Illegal mnemonic"},
                    Refusal{"SWIT:EXT:ACT TOG", -102, "Illegal mnemonic"},
                    Refusal{"FORM:DATA BINary", -102, "Illegal mnemonic"},
                    Refusal{"PORT1 2", -102, "Illegal mnemonic"},
                    Refusal{"NOSUCH:COMMand", -113, "Undefined header"}));

TEST_F(DeviceFixture, KeywordsInShortAndLongFormAnyCase) {
    for (const char* form : {"EXT", "EXTERNAL", "external", "ExTeRnAl", "ext"}) {
        // EXT is also the default, so the setting is moved to CMD before each form; otherwise a
        // form that did nothing would still pass.
        ASSERT_EQ(send("SWIT:CONT CMD"), "");
        EXPECT_EQ(send(std::string("SWITCHING:CONTROLLER ") + form), "");
        EXPECT_EQ(ask("SWIT:CONT?"), "EXT") << form;
    }
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

// ---- format settings: one per channel ----

TEST_F(DeviceFixture, FormatSettingsBelongToTheChannel) {
    // BORD after the semicolon continues under FORM, so both settings change in one message, on
    // the Cdc channel alone.
    EXPECT_EQ(send("FORM:DATA PACK;BORD SWAP", Cdc), "");
    EXPECT_EQ(ask("FORM:DATA?", Cdc), "PACK");
    EXPECT_EQ(ask("FORM:BORD?", Cdc), "SWAP");
    EXPECT_EQ(ask("FORM:DATA?", Usbtmc), "ASC");
    EXPECT_EQ(ask("FORM:BORD?", Usbtmc), "NORM");
    // Now the channels are set crosswise. A single shared setting would give the last value, NORM,
    // on both.
    EXPECT_EQ(send("FORMAT:BORDER swapped", Usbtmc), "");
    EXPECT_EQ(send("FORM:BORD NORM", Cdc), "");
    EXPECT_EQ(ask("FORM:BORD?", Usbtmc), "SWAP");
    EXPECT_EQ(ask("FORM:BORD?", Cdc), "NORM");
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

// ---- help listing ----

const char* const kDocumentedHeaders[] = {
    "*CLS/nquery/",
    "*ESE?",
    "*ESR?/qonly/",
    "*IDN?/qonly/",
    "*OPC?",
    "*SAV/nquery/",
    "*STB?/qonly/",
    "*SRE?",
    "*RCL/nquery/",
    "*RST/nquery/",
    "SYSTem:ERRor:COUNt?/qonly/",
    "SYSTem:ERRor:ALL?/qonly/",
    "SYSTem:ERRor[:NEXT]?/qonly/",
    "SYSTem:HELP:HEADers?/qonly/",
    "SYSTem:RESTart/nquery/",
    "SYSTem:BOOTloader/nquery/",
    "SYSTem:FPReset/nquery/",
    "STATus:PRESet/nquery/",
    "STATus:DEVice:CONDition?/qonly/",
    "STATus:OPERation:CONDition?/qonly/",
    "STATus:DEVice:EVEnt?/qonly/",
    "STATus:OPERation:EVEnt?/qonly/",
    "STATus:DEVice:ENAB?",
    "STATus:OPERation:ENAB?",
    "STATus:DEVice:NTRansition?",
    "STATus:OPERation:NTRansition?",
    "STATus:DEVice:PTRansition?",
    "STATus:OPERation:PTRansition?",
    "PORT<idx>:NAME?",
    "PORT<idx>[:STATe]?",
    "PORT<idx>[:STATe]:TOGGle/nquery/",
    "PPATtern?",
    "NPORts?/qonly/",
    "SWITching:BEHavior?",
    "SWITching:CONTroller?",
    "SWITching:EXTernal:LOGic?",
    "SWITching:EXTernal:ACTion?",
    "USB:HOST:CONNector?",
    "PORT<idx>:DATA[:STATe]?",
    "PORT<idx>:OCURrent[:STATE]?/qonly/",
    "PORT<idx>:OCURrent:CLR/nquery/",
};

TEST_F(DeviceFixture, HelpListsTheDocumentedCommandsInOrderInOneBlock) {
    std::vector<std::string> const pieces = sendPieces("SYST:HELP:HEAD?");
    ASSERT_EQ(pieces.size(), 1u) << "the listing fits one piece";
    std::string const& reply = pieces[0];
    // The block header is '#', the digit 3 for three length digits, then the length 892. With the
    // final line feed that makes 5 + 892 + 1 = 898 characters.
    ASSERT_EQ(reply.substr(0, 5), "#3892");
    ASSERT_EQ(reply.size(), 5u + 892u + 1u);
    EXPECT_EQ(reply.back(), '\n');

    std::string expected;
    // Each header ends in its own line feed, the last one too, which counts in the 892 and comes
    // before the line feed that ends the reply.
    for (const char* line : kDocumentedHeaders) expected += std::string(line) + "\n";
    // A new documented command means changing this count, the table and the length 892 together;
    // the order of the table is compared as well.
    EXPECT_EQ(std::size(kDocumentedHeaders), 41u);
    EXPECT_EQ(reply.substr(5, 892), expected);
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(DeviceFixture, UndocumentedCommandsWorkButAreNotListed) {
    std::string const listing = send("SYST:HELP:HEAD?");
    // The search is case-sensitive, so these are spelled the way the listing would write them.
    for (const char* hidden : {"&GTL", "SYSTem:INFO", "SERVice", "FORMat"})
        EXPECT_EQ(listing.find(hidden), std::string::npos) << hidden;
    // The colon before FORM goes back to the root of the command tree; without it the header would
    // be looked up under the path of the SYST command before it.
    EXPECT_EQ(send("&GTL;SYST:INFO:DEBUG:LEV INFO;:FORM:DATA ASC"), "");
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

}  // namespace
