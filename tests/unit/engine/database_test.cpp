// The settings text and the database: format, save/recall/reset, and a reader that survives
// damaged texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScpiParser/Blob.h"
#include "ScpiParser/Database.h"
#include "ScpiParser/ListParameter.h"
#include "ScpiParser/ScalarParameter.h"
#include "board/SimBoard.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Numbers = std::vector<int32_t>;

// Counts calls without looking at which parameter sent them. The fixture hangs one instance on six
// parameters, so a test reads the total and has to zero m_nCalls after its own setup.
class CountingObserver : public ParameterObserver {
public:
    void parameterChanged(const Parameter*) override { ++m_nCalls; }
    int m_nCalls = 0;
};

// Covers the values 0 and 1, which lets fillAll store 42 in mode as a value without a name. Save
// must then write the number itself.
Mnemonic const behaviour{{0, "ARBitrary", "Arbitrary"}, {1, "EXCLusive", "Exclusive"}};
// 0 and 1 each have two spellings, while X and T stand for 2 and 3. The saved text carries these
// numbers, not the words.
Mnemonic const onOffXT{{0, "0", "0"}, {0, "OFF", "OFF"}, {1, "1", "1"},
                       {1, "ON", "ON"}, {2, "X", "X"},    {3, "T", "T"}};

// One parameter of every kind, registered in an order other than their ids.
class DatabaseTest : public ::testing::Test {
protected:
    // g_storage and Blob::m_data outlive a single test, so both are emptied first. Otherwise a
    // recall could read the text an earlier test had saved.
    void SetUp() override {
        g_storage.clear();
        Blob::m_data.clear();
        // The two flags are persistent, then resettable. names is saved but survives a reset;
        // scratch further down is the opposite, so each flag is tested on its own.
        db.add(&names, 14, true, false);
        db.add(&mode, 9, true, true);
        db.add(&level, 3, true, true);
        db.add(&pattern, 20, true, true);
        db.add(&block, 21, true, true);
        db.add(&toggle, 30, true, true);
        db.add(&scratch, 40, false, true);
        // toggle is left out, so the totals the tests expect cover six parameters, not seven.
        for (Parameter* p : {static_cast<Parameter*>(&names), static_cast<Parameter*>(&mode),
                             static_cast<Parameter*>(&level), static_cast<Parameter*>(&pattern),
                             static_cast<Parameter*>(&block), static_cast<Parameter*>(&scratch)})
            p->addObserver(&observer);
    }

    // Gives every parameter that holds values at least one element, edge values included. Tests
    // that count notifications zero the observer after calling this.
    void fillAll() {
        // The smallest int32_t is written as a difference because 2147483648 does not fit an int,
        // so negating that literal would not be an int expression.
        level.setValue({0}, -2147483647 - 1, ParamQuiet);
        level.setValue({11}, 12, ParamQuiet);
        level.setValue({2}, 7, ParamQuiet);
        mode.setValue({0}, 1, ParamQuiet);
        mode.setValue({5}, 42, ParamQuiet);  // not in the table
        names.setValue({0}, "Printer", ParamQuiet);
        names.setValue({3}, "Scan ner", ParamQuiet);
        // The lists go straight into the maps, whose keys are the zero-based index as decimal
        // text.
        pattern.m_values["0"] = {1, 0, 2, 3};
        // An empty list is still an element and differs from a missing key: it is counted in the
        // record header and saved as "1\t0" followed by an empty line.
        pattern.m_values["1"] = {};
        block.m_values["0"] = {0x00, 0xAB, 0x0F, 0xFF};
        scratch.setValue({0}, 5, ParamQuiet);
    }

    Database db;
    // The last argument is the default: an element that is absent from the map reads as "-", which
    // the damaged-text cases use to recognise an emptied parameter.
    StringParameter names{{6}, "\"'", '"', nullptr, "-"};
    MnemonicParameter mode{{6}, &behaviour, "ARBitrary"};
    // Twelve elements give the keys 0 to 11. fillAll uses the upper end, and the damaged text with
    // key 12 lies just outside.
    IntParameter level{{12}, 0, 0, 0};
    MnemonicListParameter pattern{{2}, &onOffXT, {"OFF"}};
    ByteListParameter block{{1}, 0, 0, {}};
    EventParameter toggle{{6}};
    IntParameter scratch{{1}, 0, 0, 0};
    CountingObserver observer;
};

TEST_F(DatabaseTest, SaveWritesRecordsByIdAndElementsByByteWiseKey) {
    fillAll();
    db.save();
    // A record is id, TAB, element count, then the elements. A scalar takes one line "key TAB
    // value". A list takes two: key and length, then the content, TAB-separated for keywords and
    // two hex digits per byte for blocks. The four bytes 00 AB 0F FF thus become "0\t4" and
    // "00ab0fff".
    std::string const expected =
        "3\t3\n0\t-2147483648\n11\t12\n2\t7\n"  // "11" sorts before "2"
        "9\t2\n0\t1\n5\t42\n"
        "14\t2\n0\tPrinter\n3\tScan ner\n"
        "20\t2\n0\t4\n1\t0\t2\t3\n1\t0\n\n"
        "21\t1\n0\t4\n00ab0fff\n";  // no record for the event, none for the volatile one
    EXPECT_EQ(Blob::m_data, expected);
    EXPECT_EQ(g_storage, expected);
}

TEST_F(DatabaseTest, ParametersWithoutElementsWriteAHeaderWithCountZero) {
    db.save();
    // The headers have to be there even without elements, because recalling a count of zero
    // empties a parameter, whereas a missing record leaves it as it was.
    EXPECT_EQ(g_storage, "3\t0\n9\t0\n14\t0\n20\t0\n21\t0\n");
}

TEST(Database, NothingPersistentGivesAnEmptyText) {
    Database db;
    IntParameter p({1}, 0, 0, 0);
    db.add(&p, 1, false, true);
    p.setValue({0}, 3, 0);
    // A leftover text shows that save replaces the storage with the empty text instead of skipping
    // the write.
    g_storage = "old";
    db.save();
    EXPECT_EQ(g_storage, "");
}

TEST_F(DatabaseTest, RecallRestoresEverythingSavedAndNotifiesEachRecordOnce) {
    fillAll();
    db.save();
    // Copies are taken because reset empties the maps they are compared with later.
    std::map<std::string, int32_t> const levels = level.m_values;
    std::map<std::string, int32_t> const modes = mode.m_values;
    std::map<std::string, std::string> const texts = names.m_values;
    std::map<std::string, Numbers> const patterns = pattern.m_values;
    std::map<std::string, Bytes> const blocks = block.m_values;

    db.reset();  // the names survive: not resettable
    EXPECT_EQ(names.m_values, texts);
    EXPECT_TRUE(level.m_values.empty() && mode.m_values.empty() && pattern.m_values.empty());
    // Reset left the names in place, so they are cleared by hand; otherwise the comparison after
    // recall would pass even if their record were not read.
    names.m_values.clear();
    scratch.setValue({0}, 9, ParamQuiet);
    observer.m_nCalls = 0;

    db.recall();
    EXPECT_EQ(level.m_values, levels);
    EXPECT_EQ(mode.m_values, modes);
    EXPECT_EQ(names.m_values, texts);
    EXPECT_EQ(pattern.m_values, patterns);
    EXPECT_EQ(block.m_values, blocks);
    EXPECT_EQ(scratch.getValue(0), 9);  // not persistent: not read
    // One call each for level, mode, names, pattern and block. level has three elements and still
    // counts once.
    EXPECT_EQ(observer.m_nCalls, 5);
}

TEST_F(DatabaseTest, ARecordWithCountZeroEmptiesAndNotifiesOnlyWhenElementsWentAway) {
    g_storage = "3\t0\n9\t0\n14\t0\n20\t0\n21\t0\n";
    db.recall();
    EXPECT_EQ(observer.m_nCalls, 0) << "nothing was there: nothing changed";
    fillAll();
    observer.m_nCalls = 0;
    // The same stored text is read a second time, now over filled parameters, so the difference in
    // calls comes from the elements that were removed.
    db.recall();
    EXPECT_TRUE(level.m_values.empty());
    EXPECT_TRUE(mode.m_values.empty());
    EXPECT_TRUE(names.m_values.empty());
    EXPECT_TRUE(pattern.m_values.empty());
    EXPECT_TRUE(block.m_values.empty());
    EXPECT_EQ(observer.m_nCalls, 5) << "every emptied parameter tells its observers";
}

TEST_F(DatabaseTest, AnEmptyKeywordListReadsBackWithoutDisturbingTheNextRecord) {
    // Record 20 holds one element, key 1 with length 0, whose content line is empty. The reader
    // has to consume that line feed too, or it would take it for the start of record 21.
    g_storage = "3\t0\n9\t0\n14\t0\n20\t1\n1\t0\n\n21\t1\n0\t2\n0102\n";
    db.recall();
    EXPECT_EQ(pattern.m_values.size(), 1u);
    EXPECT_TRUE(pattern.m_values.at("1").empty());
    EXPECT_EQ(block.m_values.at("0"), (Bytes{1, 2}));
}

TEST_F(DatabaseTest, NothingStoredChangesNothing) {
    fillAll();
    auto const levels = level.m_values;
    observer.m_nCalls = 0;
    // SetUp emptied the storage and fillAll does not save, so recall meets the end of the text at
    // once. That must not act like a record with count zero.
    db.recall();
    EXPECT_EQ(level.m_values, levels);
    EXPECT_EQ(observer.m_nCalls, 0);
}

TEST_F(DatabaseTest, AForeignIdLeavesTheParameterAndReadingGoesOnAfterItsHeader) {
    // Both start at 1, so a record applied to the wrong parameter would show: level has to stay 1
    // while mode changes to 0.
    level.setValue({0}, 1, ParamQuiet);
    mode.setValue({0}, 1, ParamQuiet);
    // Record 4 is unknown: level (3) stops after its header, mode (9) then reads the element
    // line "9 1" as its own header.
    g_storage = "4\t1\n9\t1\n0\t0\n";
    db.recall();
    EXPECT_EQ(level.getValue({0}, 0), 1);
    EXPECT_EQ(mode.getValue({0}, 0), 0);
}

TEST_F(DatabaseTest, ResetClearsResettableParametersAndNotifiesThem) {
    fillAll();
    observer.m_nCalls = 0;
    db.reset();
    EXPECT_TRUE(level.m_values.empty());
    EXPECT_TRUE(scratch.m_values.empty());
    EXPECT_EQ(names.getValue({3}, 0), "Scan ner");
    // Also five, but a different five than after recall: scratch is resettable and counts here,
    // names is not and drops out.
    EXPECT_EQ(observer.m_nCalls, 5);  // level, mode, pattern, block, scratch
    g_storage = "untouched";
    db.reset();
    EXPECT_EQ(g_storage, "untouched");  // reset saves nothing
}

TEST_F(DatabaseTest, LookupAndNotificationWalks) {
    EXPECT_EQ(db.lookup(9), &mode);
    EXPECT_EQ(level.m_id, 3u);
    EXPECT_TRUE(names.isPersistent());
    EXPECT_FALSE(names.isResettable());
    EXPECT_EQ(db.lookup(10), nullptr);
    observer.m_nCalls = 0;
    db.initialize();
    // Each observed parameter is notified once although none has an element yet, whatever its
    // persistent and resettable flags are.
    EXPECT_EQ(observer.m_nCalls, 6);
    db.updateSettings();
    EXPECT_EQ(observer.m_nCalls, 12);
}

// ------------------------------------------------------------ damaged texts

struct DamagedCase {
    const char* name;
    // A std::string, not a char pointer, because one case contains a zero byte and passes its
    // length of 8 explicitly.
    std::string text;
    int32_t level0;       // level element 0 afterwards (starts at 100)
    std::string name0;    // names element 0 afterwards (starts at "old")
    size_t blockSize;     // block element 0 size afterwards (starts at 3)
};

TEST_F(DatabaseTest, DamagedTextsKeepWhatCannotBeReadAndNeverReadPastTheEnd) {
    std::string const longName(257, 'n');
    // A damaged record is dropped whole: "3\t2\n0\t5\n" promises two elements and has one, so
    // level keeps 100 instead of taking the 5. Cases that begin with "3\t0" empty level first, so
    // it reads 0, and their later damage must leave block at 3 bytes. The valid case shows that
    // upper-case hex digits are accepted.
    DamagedCase const cases[] = {
        {"cut in header", "3\t", 100, "old", 3},
        {"cut after id", "3", 100, "old", 3},
        {"count not a number", "3\tx\n0\t1\n", 100, "old", 3},
        {"negative count", "3\t-1\n", 100, "old", 3},
        {"empty id", "\t1\n0\t1\n", 100, "old", 3},
        {"count larger than entries", "3\t2\n0\t5\n", 100, "old", 3},
        {"cut before the last LF", "3\t1\n0\t5", 100, "old", 3},
        {"key outside the dimensions", "3\t1\n12\t5\n", 100, "old", 3},
        {"key with a leading zero", "3\t1\n00\t5\n", 100, "old", 3},
        {"key not a number", "3\t1\nA\t5\n", 100, "old", 3},
        {"value out of range", "3\t1\n0\t2147483648\n", 100, "old", 3},
        {"value too long", "3\t1\n0\t000000000001\n", 100, "old", 3},
        {"value with plus", "3\t1\n0\t+1\n", 100, "old", 3},
        {"value empty", "3\t1\n0\t\n", 100, "old", 3},
        {"zero bytes", std::string("3\t1\n0\t\0\n", 8), 100, "old", 3},
        // Records before the damage are used; reading stops at it.
        {"damage in second record", "3\t1\n0\t5\n9\t1\n0\tx\n14\t1\n0\tnew\n", 5, "old", 3},
        {"string too long", "3\t1\n0\t5\n9\t0\n14\t1\n0\t" + longName + "\n", 5, "old", 3},
        {"string cut", "3\t1\n0\t5\n9\t0\n14\t1\n0\tne", 5, "old", 3},
        {"keyword list too short", "3\t0\n9\t0\n14\t0\n20\t1\n0\t3\n1\t2\n21\t0\n", 0, "-", 3},
        {"keyword list count huge", "3\t0\n9\t0\n14\t0\n20\t1\n0\t99999\n1\n", 0, "-", 3},
        {"empty keyword list line not empty", "3\t0\n9\t0\n14\t0\n20\t1\n0\t0\n1\n", 0, "-", 3},
        {"hex odd", "3\t0\n9\t0\n14\t0\n20\t0\n21\t1\n0\t2\nabc\n", 0, "-", 3},
        {"hex not hex", "3\t0\n9\t0\n14\t0\n20\t0\n21\t1\n0\t2\nzz00\n", 0, "-", 3},
        {"hex count beyond the text", "3\t0\n9\t0\n14\t0\n20\t0\n21\t1\n0\t1000\nab\n", 0, "-", 3},
        {"hex line too long", "3\t0\n9\t0\n14\t0\n20\t0\n21\t1\n0\t1\nabcd\n", 0, "-", 3},
        {"hex cut", "3\t0\n9\t0\n14\t0\n20\t0\n21\t1\n0\t2\nab", 0, "-", 3},
        {"whole text valid", "3\t0\n9\t0\n14\t0\n20\t0\n21\t1\n0\t1\nAb\n", 0, "-", 1},
        {"garbage", "\xff\xfe\t\t\n\n\n", 100, "old", 3},
    };
    for (auto const& c : cases) {
        // The maps are refilled for every case, since a case before may have emptied or changed
        // them.
        level.m_values = {{"0", 100}};
        names.m_values = {{"0", "old"}};
        block.m_values = {{"0", {1, 2, 3}}};
        g_storage = c.text;
        db.recall();
        EXPECT_EQ(level.getValue({0}, 0), c.level0) << c.name;
        EXPECT_EQ(names.getValue({0}, 0), c.name0) << c.name;
        // Indexing creates a missing element with size 0. Every case expects at least one byte, so
        // a lost block shows up as a failure, not as an exception.
        EXPECT_EQ(block.m_values["0"].size(), c.blockSize) << c.name;
    }
}

TEST(Blob, FieldReadersConsumeTheirTerminatorAndRefuseWhatDoesNotFit) {
    Blob::m_data = std::string("12\t-7\n2147483648\tabcdefghijk\tq\n", 31);
    Blob blob;
    int number = 0;
    EXPECT_TRUE(blob >> number);
    EXPECT_EQ(number, 12);
    long wide = 0;
    EXPECT_TRUE(blob >> wide);
    EXPECT_EQ(wide, -7);
    number = 5;
    EXPECT_FALSE(blob >> number);  // beyond int, consumed anyway
    EXPECT_EQ(number, 5);
    std::string key = "k";
    // The refused field is consumed up to its TAB and key keeps its old content, so the next read
    // finds "q".
    EXPECT_FALSE(blob >> key);  // 11 characters
    EXPECT_EQ(key, "k");
    EXPECT_TRUE(blob >> key);
    EXPECT_EQ(key, "q");
    EXPECT_TRUE(blob.atEnd());
    EXPECT_FALSE(blob >> number);
    EXPECT_FALSE(blob.skipLineFeed());
}

TEST(Blob, GetlineStopsAtTheTerminatorOrTheBufferAndAlwaysEndsWithZero) {
    Blob::m_data = "abcdef\tgh";
    Blob blob;
    // Room for three characters and the closing zero. The six characters before the TAB therefore
    // take two calls, and the TAB is still unread after them.
    char buffer[4];
    EXPECT_EQ(blob.getline(buffer, sizeof buffer), 3u);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(blob.getline(buffer, sizeof buffer), 3u);
    EXPECT_STREQ(buffer, "def");
    // A return of 0 does not mean the end of the text: here the field had exactly filled the
    // buffer twice, and this call consumes just its terminator.
    EXPECT_EQ(blob.getline(buffer, sizeof buffer), 0u);  // the TAB
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(blob.getline(buffer, sizeof buffer), 2u);  // up to the end
    EXPECT_STREQ(buffer, "gh");
    EXPECT_TRUE(blob.atEnd());
}

TEST(Database, AddingAnIdTwiceIsAFatalAssertion) {
    // The statement runs in a child process, so the fatal exit does not end the test program. The
    // pattern accepts any line number, which keeps it valid when Database changes.
    EXPECT_EXIT(
        {
            Database db;
            IntParameter a({1}, 0, 0, 0);
            IntParameter b({1}, 0, 0, 0);
            db.add(&a, 7, true, true);
            db.add(&b, 7, true, true);
        },
        testing::ExitedWithCode(sim::kExitWatchdogReset),
        "Assert: Core/Src/ScpiParser/Database \\([0-9]+\\): m_data.find\\(id\\) == "
        "m_data.end\\(\\)");
}

}  // namespace
