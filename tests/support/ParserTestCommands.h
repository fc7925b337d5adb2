// A small command set built from every parameter kind, for the parser's tests, fuzz target and
// benchmark. Handlers forward to their parameter as the application does, plus a few test
// commands: a block-taking write that records what arrives, a read answered in 200-byte pieces,
// the help listing and the two per-parser FORMat commands.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "ScpiError.h"
#include "ScpiParser/Command.h"
#include "ScpiParser/ListParameter.h"
#include "ScpiParser/Mnemonic.h"
#include "ScpiParser/ScalarParameter.h"
#include "ScpiParser/ScpiParser.h"
#include "ScpiParser/Utilities.h"

namespace parsertest {

inline constexpr const char* kIdentification = "TESSARIN-TEST,PARSER,000042,1.4.1";
inline constexpr uint32_t kReadPiece = 200;

// Content of the simulated memory behind SERVice:MEMory:READ?.
inline uint8_t memoryByte(uint32_t address) { return static_cast<uint8_t>(address * 7 + 3); }

// Holds the keyword tables, parameters and commands together. The commands keep pointers to the
// parameter members, and several handlers capture `this`, so an instance must stay where it was
// built; copying is deleted for that reason. The FORMat commands have no handlers until install()
// has run.
class TestCommandSet {
public:
    TestCommandSet() {
        optionalInt.setOptional(true);
        // Distinct ids for the two FORMat parameters, whose commands share one pair of parser
        // functions after install().
        byteorder.m_id = 0;
        dataformat.m_id = 1;

        idn = add("*IDN", {&text}, nullptr, [](ArgList*, const IndexVector&, const Values&, Value& r) {
            r = std::string(kIdentification);
            return Error::Info();
        });
        cls = add("*CLS", {&clearEvent}, [this](ArgList*, const IndexVector&, const Values&) {
            ++m_nCls;
            // The error queue is global, so this also drops entries that were queued outside this
            // command set.
            Error::clear();
            return Error::Info();
        });
        add("*OPC", {&optionalInt}, [](ArgList*, const IndexVector&, const Values&) { return Error::Info(); },
            [](ArgList*, const IndexVector&, const Values&, Value& r) {
                r = int32_t{1};
                return Error::Info();
            });
        forward("PORT<idx>[:STATe]", portstate);
        add("PORT<idx>[:STATe]:TOGGle", {&toggle},
            [this](ArgList*, const IndexVector& index, const Values&) {
                // State 0 becomes 1 and any other state becomes 0. The result is stored in
                // portstate, the parameter behind PORT<idx>[:STATe], so the state query reports
                // it.
                int32_t const now = portstate.getValue(index, 0);
                portstate.setValue(index, now ? 0 : 1, 0);
                return Error::Info();
            });
        forward("PORT<idx>:NAME", portname);
        forward("SWITching:BEHavior", behavior);
        forward("PPATtern", ppattern);
        forward("COUNt", count);
        forward("LIMit", limited);
        forward("TEXT", text);
        add("SYSTem:ERRor[:NEXT]", {&text}, nullptr,
            [](ArgList*, const IndexVector&, const Values&, Value& r) {
                // Next() takes the entry out of the queue, so each query moves on to another entry
                // and lowers the number that SYSTem:ERRor:COUNt? reports.
                r = Error::Next();
                return Error::Info();
            });
        // The handler answers from the queue and neither reads nor changes the value that COUNt
        // stores in the same parameter.
        add("SYSTem:ERRor:COUNt", {&count}, nullptr,
            [](ArgList*, const IndexVector&, const Values&, Value& r) {
                r = static_cast<int32_t>(Error::Count());
                return Error::Info();
            });
        help = add("SYSTem:HELP:HEADers", {&helpBytes}, nullptr, commands.m_systHelpHead);
        add("SERVice:MEMory:WRITe", {&address, &writeBytes},
            [this](ArgList*, const IndexVector&, const Values& values) { return write(values); },
            nullptr, "nodoc");
        add("SERVice:MEMory:READ", {&address, &length, &readBytes}, nullptr,
            [this](ArgList*, const IndexVector&, const Values& values, Value& r) {
                return read(values, r);
            },
            "nodoc");
        formatBorder = add("FORMat:BORDer", {&byteorder}, nullptr, nullptr, "nodoc", "formatborder");
        formatData = add("FORMat:DATA", {&dataformat}, nullptr, nullptr, "nodoc", "formatdata");
    }
    TestCommandSet(TestCommandSet const&) = delete;
    TestCommandSet& operator=(TestCommandSet const&) = delete;

    // Query-only commands pass nullptr for `set`, write-only ones leave `query` null. The
    // parameters are passed by pointer and must outlive the command. The result is returned so
    // that a caller can reach the command later, as install() does with the FORMat pair.
    Command* add(const char* pattern, std::initializer_list<Parameter*> args, SetHandler set,
                 QueryHandler query = nullptr, const char* helpText = "help", const char* token = "") {
        auto* command = new Command(pattern, ArgList(args), std::move(set), std::move(query), helpText, token);
        commands.add(command);
        return command;
    }

    // What the main loop does before it hands a message to a channel's parser.
    void install(ScpiParser& parser) {
        // The command set is shared, but the format functions belong to one parser. When two
        // parsers take turns, this has to run before each message, or FORMat would still use the
        // functions of the parser installed last.
        formatBorder->m_set = parser.m_setValueParserFunc;
        formatBorder->m_query = parser.m_getValueParserFunc;
        formatData->m_set = parser.m_setValueParserFunc;
        formatData->m_query = parser.m_getValueParserFunc;
    }

    // Keyword tables.
    Mnemonic onOff{{0, "0", "OFF"}, {0, "OFF", "OFF"}, {1, "1", "ON"}, {1, "ON", "ON"}};
    // Two keywords may share a value: ARBitrary and ANY both stand for 0.
    Mnemonic behaviors{{0, "ARBitrary", "Arbitrary"}, {1, "EXCLusive", "Exclusive"}, {0, "ANY", "Any"}};
    Mnemonic patternKeys{{0, "0", "OFF"}, {0, "OFF", "OFF"}, {1, "1", "ON"},
                         {1, "ON", "ON"}, {2, "X", "Keep"},  {3, "T", "Toggle"}};
    Mnemonic byteOrders{{0, "NORMal", "Normal"}, {1, "SWAPped", "Swapped"}};
    Mnemonic dataFormats{{0, "ASCii", "Ascii"}, {1, "PACKed", "Packed"}};

    // Parameters of every kind.
    MnemonicParameter portstate{{6}, &onOff, "OFF"};
    MnemonicParameter behavior{{1}, &behaviors, "ARBitrary"};
    StringParameter portname{{6}, "\"'", '"', matchNameBlanksAllowed, "-"};
    // Also the reply parameter of *IDN? and SYSTem:ERRor?, whose handlers answer without touching
    // the text stored here.
    StringParameter text{{1}, "\"'", '"', nullptr, ""};
    IntParameter count{{1}, 0, 0, 0};
    IntParameter limited{{1}, 1, 10, 5};
    IntParameter optionalInt{{1}, 0, 0, 0};
    IntParameter address{{1}, 0, 0, 0};
    IntParameter length{{1}, 0, 0, 0};
    EventParameter toggle{{6}};
    EventParameter clearEvent{{1}};
    MnemonicListParameter ppattern{{1}, &patternKeys, {"X", "X", "X", "X", "X", "X"}};
    ByteListParameter writeBytes{{1}, 0, 0, {}};
    ByteListParameter readBytes{{1}, 0, 0, {}};
    ByteListParameter helpBytes{{1}, 0, 0, {}};
    MnemonicParameter byteorder{{1}, &byteOrders, "NORMal"};
    MnemonicParameter dataformat{{1}, &dataFormats, "ASCii"};

    // Declared after the parameters and therefore destroyed before them, as its commands point to
    // them.
    Commands commands;
    Command* idn = nullptr;
    Command* cls = nullptr;
    Command* help = nullptr;
    Command* formatBorder = nullptr;
    Command* formatData = nullptr;

    // Observed effects.
    int m_nCls = 0;
    // Stays -1 until a write brings a numeric address; the later parts of that write leave it
    // unchanged.
    int32_t m_writeAddress = -1;
    std::vector<std::vector<uint8_t>> m_writeParts;  // every part the write handler received
    // Joins the parts in the order of arrival. Since write() drops the old parts when a new write
    // starts, this is the content of the latest write only.
    std::vector<uint8_t> written() const {
        std::vector<uint8_t> all;
        for (auto const& part : m_writeParts) all.insert(all.end(), part.begin(), part.end());
        return all;
    }

private:
    void forward(const char* pattern, Parameter& parameter) {
        add(pattern, {&parameter}, parameter.setParameterFunc(), parameter.getParameterFunc());
    }

    // The type of the last value tells the calls apart. A ByteView is a further part and is added
    // to those recorded. Anything else starts a new write: a numeric address is stored, earlier
    // parts are dropped and a byte vector, if present, becomes the first part. A start without
    // bytes followed by views of 300 and 20 bytes leaves two parts, 320 bytes in all.
    Error::Info write(Values const& values) {
        // Has to come first, because back() and front() need at least one value.
        if (values.empty()) return Error::Info(Error::MissingParameter, nullptr);
        if (auto const* view = std::get_if<ByteView>(&values.back())) {
            // Copies the bytes, so the record does not depend on how long the viewed memory lasts.
            m_writeParts.emplace_back(view->begin(), view->end());
            return Error::Info();
        }
        if (auto const* first = std::get_if<int32_t>(&values.front())) m_writeAddress = *first;
        m_writeParts.clear();
        if (auto const* bytes = std::get_if<std::vector<uint8_t>>(&values.back()))
            m_writeParts.push_back(*bytes);
        return Error::Info();
    }

    // A read in pieces of at most 200 bytes; a read longer than one piece writes its own block
    // header into the first piece.
    Error::Info read(Values const& values, Value& result) {
        std::vector<uint8_t> piece;
        // Address and length start a new read and replace an unfinished one. With fewer values the
        // call continues from m_readAddress and m_readRest.
        if (values.size() >= 2) {
            // MIN, MAX and DEF arrive as keywords; the firmware's read refuses them likewise.
            auto const* first = std::get_if<int32_t>(&values[0]);
            auto const* count = std::get_if<int32_t>(&values[1]);
            // Both values are checked before any member changes, so a refused read leaves the
            // previous position intact.
            if (first == nullptr || count == nullptr)
                return Error::Info(Error::IllegalParameterValue, "MIN, MAX and DEF not accepted");
            m_readAddress = static_cast<uint32_t>(*first);
            m_readRest = static_cast<uint32_t>(*count);
            // The header must announce the total length, not that of the piece. For 450 bytes, n
            // is "450" and the header "#3450", so the first piece has 5 + 200 bytes and the next
            // two have 200 and 50. A read of exactly 200 bytes fits one piece and gets no header
            // here.
            if (m_readRest > kReadPiece) {
                std::string const n = std::to_string(m_readRest);
                std::string const header = "#" + std::to_string(n.size()) + n;
                piece.assign(header.begin(), header.end());
            }
        }
        // A length of 0 gives an empty piece and ends the read at once.
        uint32_t const n = std::min(m_readRest, kReadPiece);
        for (uint32_t i = 0; i < n; ++i) piece.push_back(memoryByte(m_readAddress + i));
        m_readAddress += n;
        m_readRest -= n;
        result = std::move(piece);
        Error::Info answer;
        // Signals that another call is needed rather than a failure; the last piece returns the
        // default code and so ends the reply.
        if (m_readRest != 0) answer.code = Error::MoreReplyPending;
        return answer;
    }

    // Position and remaining length of the read in progress. There is one pair per command set, so
    // parsers sharing the set cannot interleave two reads.
    uint32_t m_readAddress = 0;
    uint32_t m_readRest = 0;
};

// The reply bytes as text.
inline std::string asText(std::vector<uint8_t> const& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Removes and returns every queued error entry.
inline std::vector<std::string> drainErrors() {
    std::vector<std::string> entries;
    while (Error::Count() != 0) entries.push_back(Error::Next());
    return entries;
}

}  // namespace parsertest
