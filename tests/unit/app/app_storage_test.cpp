// Saving, recalling, resetting and factory presetting the settings against the simulated EEPROM.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "Clock.h"
#include "DeviceBoot.h"
#include "DeviceFixture.h"
#include "Eeprom.h"
#include "Hal/Rcc.h"
#include "STMTrace.h"
#include "board/Supervisor.h"

namespace {

// Stands in the first word of a stored image that a recall accepts. Any other value except
// kInvalid is traced as a wrong format, while kInvalid is traced as an empty storage.
constexpr uint32_t kMagic = 0x17346FCC;
constexpr uint32_t kInvalid = 0xDEADDEAD;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The settings that tell a recall's outcome apart: port states and the names of ports 1 and 3.
using State = std::tuple<std::string, std::string, std::string>;

// Reads and forges the image on the simulated chip directly, past the device's own save. The
// layout is the magic at byte 0, the text length at byte 4 and the text from byte 8, with both
// words low byte first.
class Storage : public DeviceFixture {
protected:
    uint32_t word(uint32_t offset) {
        auto e = board().eeprom();
        // The bytes CC 6F 34 17 give 0x17346FCC. Each byte is widened before its shift, because a
        // byte above 0x7F shifted by 24 would not fit a signed int.
        return static_cast<uint32_t>(e[offset]) | static_cast<uint32_t>(e[offset + 1]) << 8 |
               static_cast<uint32_t>(e[offset + 2]) << 16 | static_cast<uint32_t>(e[offset + 3]) << 24;
    }
    void putWord(uint32_t offset, uint32_t value) {
        auto e = board().eeprom();
        for (int i = 0; i < 4; ++i) e[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    // Takes the length word from the chip as it stands, so an image must have been saved or
    // written before the call.
    std::string storedText() {
        auto e = board().eeprom();
        return std::string(reinterpret_cast<const char*>(e.data()) + 8, word(4));
    }
    // The length goes in as given and is not derived from the text, so a test can claim more bytes
    // than it writes. The text itself must fit on the chip behind byte 8.
    void writeImage(uint32_t magic, uint32_t length, const std::string& text) {
        putWord(0, magic);
        putWord(4, length);
        std::copy(text.begin(), text.end(), board().eeprom().begin() + 8);
    }

    State state() { return {ask("PPAT?"), ask("PORT1:NAME?"), ask("PORT3:NAME?")}; }
};

const State kDefaults{"0,0,0,0,0,0", "\"-\"", "\"-\""};
const State kOld{"1,0,0,0,0,0", "\"Old\"", "\"-\""};
// Port 1 is still called "Old" because the tests that expect this state switch port 1 off but do
// not rename it.
const State kNew{"0,0,1,0,0,0", "\"Old\"", "\"New\""};

TEST_F(Storage, SaveWritesMagicLengthAndTheSettingsText) {
    ASSERT_EQ(send("PORT2 ON;PORT1:NAME 'Printer'"), "");
    EXPECT_EQ(send("*SAV"), "");
    EXPECT_EQ(errors(), std::vector<std::string>{});
    EXPECT_EQ(word(0), kMagic);
    std::string const text = storedText();
    EXPECT_EQ(text.size(), word(4));
    // Indices in the text count from 0, so port 1's name is entry 0 of record 14. That record
    // holds one entry because a single port was named.
    EXPECT_TRUE(contains(text, "14\t1\n0\tPrinter\n")) << text;
    // Record 13 announces six entries, one per port. Entry 0 is port 1, still off, and entry 1 is
    // port 2, switched on above.
    EXPECT_TRUE(contains(text, "13\t6\n0\t0\n1\t1\n")) << text;
    EXPECT_FALSE(contains(text, "\n7\t")) << "the service mode is not persistent";
    EXPECT_EQ(board().eeprom()[8 + text.size()], 0xFF) << "nothing written behind the text";
    EXPECT_FALSE(EEPROM::Stream::m_open);
}

TEST_F(Storage, PersistentSettingsComeBackAfterARestart) {
    board().plugHost(2, true);
    // A command after a semicolon continues at the level of the one before it. After PORT5:DATA
    // the next header therefore needs a leading colon to start from the root again.
    ASSERT_EQ(send("PORT2 ON;PORT5:DATA ON;:PORT1:NAME 'Printer 1';:PORT6:NAME \"Cam\""), "");
    ASSERT_EQ(send("SWIT:BEH EXCL;CONT CMD;EXT:LOG HIGH;:SWIT:EXT:ACT SET"), "");
    ASSERT_EQ(send("USB:HOST:CONN HST2;:SYST:INFO:DEBUG:LEV DEBUG"), "");
    // Unlocked before the save, so that the refused memory read after the restart proves that the
    // unlocking was not stored.
    ASSERT_EQ(send("SERV:UNL " + std::to_string(devicetest::kUnlockCode)), "");
    ASSERT_EQ(send("*SAV"), "");
    ASSERT_EQ(errors(), std::vector<std::string>{});

    restart();
    EXPECT_EQ(ask("PPAT?"), "0,1,0,0,0,0");
    EXPECT_EQ(ask("PORT5:DATA?"), "1");
    EXPECT_EQ(ask("PORT1:NAME?"), "\"Printer 1\"");
    EXPECT_EQ(ask("PORT6:NAME?"), "\"Cam\"");
    EXPECT_EQ(ask("SWIT:BEH?"), "EXCL");
    EXPECT_EQ(ask("SWIT:CONT?"), "CMD");
    EXPECT_EQ(ask("SWIT:EXT:LOG?"), "HIGH");
    EXPECT_EQ(ask("SWIT:EXT:ACT?"), "SET");
    EXPECT_EQ(ask("USB:HOST:CONN?"), "HST2");
    EXPECT_EQ(ask("SYST:INFO:DEBUG:LEV?"), "DEBUG");
    // Asks the trace module itself, since the query above could report the stored setting without
    // the level being in force.
    EXPECT_EQ(TraceGetLevel(), 6);
    // The recall drove the hardware to the stored states.
    EXPECT_TRUE(board().portPower(2));
    EXPECT_TRUE(board().portData(5));
    EXPECT_EQ(board().selectedHost(), 2);
    EXPECT_EQ(send("SERV:MEM:READ? 134217728,1"), "\n");
    EXPECT_EQ(errorCodes(), std::vector<int>{-203}) << "the service mode starts OFF";
}

TEST_F(Storage, TraceLevelSurvivesSaveAndRestartButNotTouchedByReset) {
    ASSERT_EQ(send("SYST:INFO:DEBUG:LEV DEBUG"), "");
    // Port 4 is switched on first to show that *RST did take effect: the port goes back to 0 while
    // the level stays at DEBUG.
    ASSERT_EQ(send("PORT4 ON;*RST"), "");
    EXPECT_EQ(ask("SYST:INFO:DEBUG:LEV?"), "DEBUG");
    EXPECT_EQ(ask("PORT4?"), "0");
    ASSERT_EQ(send("*SAV"), "");
    restart();
    EXPECT_EQ(ask("SYST:INFO:DEBUG:LEV?"), "DEBUG");
    EXPECT_EQ(TraceGetLevel(), 6);
}

TEST_F(Storage, RecallRestoresTheSavedSettings) {
    ASSERT_EQ(send("PORT1 ON;PORT1:NAME 'Old';*SAV"), "");
    ASSERT_EQ(send("PORT1 OFF;PORT3 ON;PORT3:NAME 'New'"), "");
    EXPECT_EQ(send("*RCL"), "");
    EXPECT_EQ(state(), kOld) << "the names are the stored ones, the one not stored is back at -";
    EXPECT_TRUE(board().portPower(1));
    EXPECT_FALSE(board().portPower(3));
}

// Saved before any port was switched, the port records are empty; recalling them later must
// still switch the ports that were turned on meanwhile off again.
TEST_F(Storage, RecallOfEmptyPortRecordsSwitchesThePinsOffToo) {
    ASSERT_EQ(send("*SAV"), "");
    ASSERT_EQ(send("PPAT 1,1,0,0,0,0;:PORT4:DATA ON"), "");
    ASSERT_TRUE(board().portPower(1));
    EXPECT_EQ(send("*RCL"), "");
    EXPECT_EQ(ask("PPAT?"), "0,0,0,0,0,0");
    // Looks at the board's lines as well, for power and data. A recall that merely corrected what
    // PPAT? reports would pass the query and fail here.
    for (int port = 1; port <= 6; ++port) {
        EXPECT_FALSE(board().portPower(port)) << port;
        EXPECT_FALSE(board().portData(port)) << port;
    }
}

TEST_F(Storage, NewChipReadsAsForeignAndChangesNothing) {
    EXPECT_TRUE(contains(trace(), "Recall storage has wrong format")) << "at start-up";
    ASSERT_EQ(send("PORT1 ON"), "");
    EXPECT_EQ(send("*RCL"), "");
    EXPECT_TRUE(contains(trace(), "Recall storage has wrong format"));
    EXPECT_EQ(ask("PORT1?"), "1");
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

// An invalidated image must be told apart from a new chip: both leave the defaults, but the trace
// says "empty" here and "wrong format" there.
TEST_F(Storage, InvalidatedImageReadsAsEmpty) {
    ASSERT_EQ(send("PORT1 ON;PORT1:NAME 'Old';*SAV"), "");
    invalidateUserStorage();
    EXPECT_EQ(word(0), kInvalid);
    // Drops what was traced so far. The first start on a new chip logged "wrong format", which
    // would otherwise fail the check on the log below.
    trace();
    restart();
    std::string const log = trace();
    EXPECT_TRUE(contains(log, "Recall storage is empty"));
    EXPECT_FALSE(contains(log, "wrong format"));
    EXPECT_EQ(state(), kDefaults);
}

struct LengthCase {
    // 0 stands for the real length of the saved text, which is known only once the test has saved
    // it.
    uint32_t length;
    bool accepted;
};

// Lets googletest show the length when it prints a parameter, instead of the raw bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const LengthCase& c) { return os << c.length; }

class RecallLength : public Storage, public testing::WithParamInterface<LengthCase> {};

// Only a text up to the image's bound (EEPROM::MaxTextLength) can be a stored image.
TEST_P(RecallLength, AcceptedOnlyUpToTheImageBound) {
    ASSERT_EQ(send("PORT1:NAME 'Stored';*SAV"), "");
    // Renaming after the save makes the outcome visible: an accepted image brings "Stored" back, a
    // refused one leaves "-".
    ASSERT_EQ(send("PORT1:NAME '-'"), "");
    std::string text = storedText();
    uint32_t const length = GetParam().length == 0 ? static_cast<uint32_t>(text.size()) : GetParam().length;
    // The header still claims the full length, but the bytes written are capped. A claim of
    // 0xFFFFFFFF would otherwise need a 4 GB string, and 8 + 32760 bytes already reach 32768.
    text.resize(std::min<uint32_t>(length, 32760), '\n');  // what follows the records is not read
    writeImage(kMagic, length, text);
    trace();
    EXPECT_EQ(send("*RCL"), "");
    std::string const log = trace();
    EXPECT_EQ(contains(log, "Recall storage has wrong format"), !GetParam().accepted) << log;
    EXPECT_EQ(ask("PORT1:NAME?"), GetParam().accepted ? "\"Stored\"" : "\"-\"");
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

// 4096 and 4097 lie on either side of the bound. The low 16 bits of 0x20000 are all zero, so a
// length cut to 16 bits would pass for an empty text and trace no wrong format.
INSTANTIATE_TEST_SUITE_P(Lengths, RecallLength,
                         testing::Values(LengthCase{0 /* the text's own */, true}, LengthCase{4096, true},
                                         LengthCase{4097, false}, LengthCase{32760, false},
                                         LengthCase{32761, false}, LengthCase{0x1FFFF, false},
                                         LengthCase{0x20000, false}, LengthCase{0xFFFFFFFF, false}));

// A damaged length behind a valid magic is refused before anything is read: read at the bus's
// real 10 kHz, 32,760 bytes would take 29 s.
TEST_F(Storage, DamagedLengthIsRefusedWithoutReadingIt) {
    writeImage(kMagic, 32760, "");
    // One byte takes nine clock periods with its acknowledge bit, which at 10 kHz is 900 us.
    board().setI2cByteTimeUs(900);
    trace();
    uint32_t const before = board().tick();
    EXPECT_EQ(send("*RCL"), "");
    // At 900 us a byte, 1000 ms have room for about 1100 bytes, so reading the claimed 32760 would
    // break this limit by far.
    EXPECT_LT(board().tick() - before, 1000u);
    EXPECT_TRUE(contains(trace(), "Recall storage has wrong format"));
    board().setI2cByteTimeUs(0);
}

// A valid image without any records leaves port 2 on and traces no error. This differs from an
// image whose port records are present but empty, which switches the ports off.
TEST_F(Storage, EmptyTextChangesNothing) {
    writeImage(kMagic, 0, "");
    ASSERT_EQ(send("PORT2 ON"), "");
    trace();
    EXPECT_EQ(send("*RCL"), "");
    EXPECT_FALSE(contains(trace(), "EEprom"));
    EXPECT_EQ(ask("PORT2?"), "1");
}

class DamagedText : public Storage, public testing::WithParamInterface<std::string> {};

// Whatever the text holds, the device goes on; what the reader cannot use keeps its value.
TEST_P(DamagedText, LeavesTheDeviceWorking) {
    std::string const text = GetParam();
    writeImage(kMagic, static_cast<uint32_t>(text.size()), text);
    // Port 2 is on beforehand because several texts carry a 0 for it (entry 1 of record 13) in a
    // record that breaks off. Applying such a record piece by piece would switch the port off.
    ASSERT_EQ(send("PORT2 ON;PORT2:NAME 'Before'"), "");
    EXPECT_EQ(send("*RCL"), "");
    EXPECT_EQ(ask("PORT2?"), "1");
    EXPECT_EQ(ask("PORT2:NAME?"), "\"Before\"");
    EXPECT_EQ(ask("NPOR?"), "6");
    EXPECT_EQ(send("PORT3 ON"), "");
    EXPECT_EQ(ask("PPAT?"), "0,1,1,0,0,0");
}

// The texts include a letter where a number belongs, a count too large for 32 bits, a negative
// count and records that end before their announced entries. The one with a 0 byte is built with
// its length of 9, since a plain literal would end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Texts, DamagedText,
    testing::Values("garbage", "9\t1\n0\tx\n13\t6\n0\t0\n1\t0\n", "9\t1\n", "9\t99999999999\n",
                    "13\t6\n0\t0\n1\t", "13\t-5\n", "9\t1\n0\t5\n13\t6\n0\t0\n1\t0\n2",
                    std::string(300, '\t'), std::string("9\t1\n0\t5\0\n", 9),
                    "14\t1\n0\t" /* cut inside a name */));

TEST_F(Storage, ChipAbsentSaveAndRecallFailQuietly) {
    ASSERT_EQ(send("PORT1 ON;PORT1:NAME 'Old';*SAV"), "");
    // A copy of the whole chip, compared after the chip is back, to show that the failed save
    // changed no byte.
    std::vector<uint8_t> const image(board().eeprom().begin(), board().eeprom().end());
    board().setEepromPresent(false);
    trace();
    ASSERT_EQ(send("PORT3 ON;PORT3:NAME 'New'"), "");
    EXPECT_EQ(send("*SAV"), "");
    EXPECT_TRUE(contains(trace(), "Cannot open EEprom"));
    EXPECT_EQ(send("*RCL"), "");
    EXPECT_TRUE(contains(trace(), "Cannot open EEprom"));
    EXPECT_EQ(errors(), std::vector<std::string>{}) << "storage failures only reach the trace";
    EXPECT_EQ(state(), (State{"1,0,1,0,0,0", "\"Old\"", "\"New\""}));
    EXPECT_FALSE(EEPROM::Stream::m_open);

    // With no chip to read, the start falls back to the defaults. The later *RCL then shows that a
    // recall works again once the chip answers, without another restart.
    restart();
    EXPECT_EQ(state(), kDefaults);
    board().setEepromPresent(true);
    EXPECT_EQ(std::vector<uint8_t>(board().eeprom().begin(), board().eeprom().end()), image);
    EXPECT_EQ(send("*RCL"), "");
    EXPECT_EQ(state(), kOld);
}

// ---- a save that is cut off ----

class InterruptedSave : public Storage {
protected:
    // An old image on the chip and other settings in memory, ready for the save under test.
    void prepare() {
        board().reset();
        restart();
        ASSERT_EQ(send("PORT1 ON;PORT1:NAME 'Old';*SAV"), "");
        ASSERT_EQ(send("PORT1 OFF;PORT3 ON;PORT3:NAME 'New'"), "");
        trace();
    }
    // Write transfers of one complete save.
    uint32_t writesPerSave() {
        prepare();
        // Cleared after prepare(), whose own *SAV would otherwise be counted too. The result is
        // the highest write number at which a fault can be placed.
        board().clearI2cLog();
        run("*SAV");
        uint32_t n = 0;
        for (const sim::I2cTransfer& t : board().i2cLog())
            if (t.kind == sim::I2cTransfer::Write) ++n;
        return n;
    }
    // Saves with the fault armed, restores the chip and starts again; the recalled settings.
    template <typename Fault>
    State saveWith(Fault arm) {
        prepare();
        arm();
        EXPECT_EQ(send("*SAV"), "");
        std::string const log = trace();
        // Either message is accepted, as the fault may surface while the chip is being opened or
        // during a write.
        EXPECT_TRUE(contains(log, "Error writing EEprom") || contains(log, "Cannot open EEprom")) << log;
        EXPECT_EQ(errors(), std::vector<std::string>{});
        EXPECT_FALSE(EEPROM::Stream::m_open);
        board().restoreEepromPower();
        restart();
        return state();
    }
};

TEST_F(InterruptedSave, PowerCutAtAnyWriteNeverLeavesAPartialImage) {
    uint32_t const writes = writesPerSave();
    ASSERT_GE(writes, 4u) << "invalid magic, length and text, valid magic";
    for (uint32_t n = 1; n <= writes; ++n) {
        // The number of bytes of the cut write that still reach the chip. Two bytes leave a mixed
        // first word: 0x1734DEAD when the invalid code is cut, 0xDEAD6FCC when the final magic is
        // cut. Neither is the valid magic, so the defaults come up.
        for (uint32_t landing : {0u, 2u}) {
            State const got = saveWith([&] { board().cutEepromPowerDuringWrite(n, landing); });
            // Until the first byte of the invalid code lands the old image stands whole.
            State const expected = n == 1 && landing == 0 ? kOld : kDefaults;
            EXPECT_EQ(got, expected) << "power cut in write " << n << " of " << writes << " after "
                                     << landing << " bytes";
        }
    }
}

TEST_F(InterruptedSave, PowerCutAfterTheLastMagicByteKeepsTheNewImage) {
    uint32_t const writes = writesPerSave();
    prepare();
    // All four bytes of the magic land before the power goes, so the image is complete although
    // the save was interrupted. No error trace is demanded here, which is why saveWith() is not
    // used.
    board().cutEepromPowerDuringWrite(writes, 4);
    EXPECT_EQ(send("*SAV"), "");
    board().restoreEepromPower();
    restart();
    EXPECT_EQ(state(), kNew);
}

TEST_F(InterruptedSave, FailingTransferAtAnyWriteNeverLeavesAPartialImage) {
    uint32_t const writes = writesPerSave();
    for (uint32_t n = 1; n <= writes; ++n) {
        State const got = saveWith([&] { board().failEepromTransfer(n); });
        // A refused transfer puts nothing on the chip. Refusing the first one leaves the old image
        // valid; from the second on the invalid code is already in place and stays there.
        EXPECT_EQ(got, n == 1 ? kOld : kDefaults) << "transfer " << n << " of " << writes << " refused";
    }
}

TEST_F(InterruptedSave, LaterSaveMakesTheImageValidAgain) {
    saveWith([&] { board().failEepromTransfer(3); });
    // The restart inside saveWith() came up with defaults, so the settings have to be entered
    // again before they can be saved.
    ASSERT_EQ(send("PORT3 ON;PORT3:NAME 'New';:PORT1:NAME 'Old'"), "");
    ASSERT_EQ(send("*SAV"), "");
    restart();
    EXPECT_EQ(state(), kNew);
}

TEST_F(Storage, LongNamesSpanManyPages) {
    std::string message;
    for (int port = 1; port <= 6; ++port) {
        std::string const name(60, static_cast<char>('a' + port));
        ASSERT_EQ(send("PORT" + std::to_string(port) + ":NAME '" + name + "'"), "");
    }
    ASSERT_EQ(send("*SAV"), "");
    // Six names of 60 characters make 360 bytes before any index, tab or line end is added.
    EXPECT_GT(word(4), 6u * 60u);
    restart();
    // Port 6 was named with 'a' + 6, which is 'g'.
    EXPECT_EQ(ask("PORT6:NAME?"), "\"" + std::string(60, 'g') + "\"");
}

// ---- across real resets ----

constexpr uint32_t kWait = 30'000;  // real-time guard against a hang, not a time limit

// Tells the second start from the first. Both enter the same board entry, and the reset flags show
// whether software caused the reset.
bool softwareReset() { return (HAL_RCC_GetResetFlags() & RCC_FLAG_SFTRST) != 0; }

// Prints each reply on its own line of the UART.
void report(ScpiParser& parser, const char* query) {
    std::string reply = devicetest::execute(parser, query);
    // The reply's own line feed goes, so that query and reply share one line that ends in \r\n.
    // The tests match that ending too, which rules out extra text after the value.
    if (!reply.empty() && reply.back() == '\n') reply.pop_back();
    TraceRaw(2, true, "%s %s\r\n", query, reply.c_str());
}

// First start: settings saved, then the factory preset. Second start: what came up.
TESSARIN_BOARD_ENTRY(factoryPresetThenStart) {
    clockInit();
    devicetest::boot();
    ScpiParser parser;
    if (!softwareReset()) {
        // All three settings differ from their defaults and are saved, so finding defaults on the
        // second start means that the preset discarded the stored image.
        devicetest::execute(parser, "PORT2 ON;PORT2:NAME 'Kept';SYST:INFO:DEBUG:LEV DEBUG");
        devicetest::execute(parser, "*SAV");
        devicetest::execute(parser, "SYST:FPR");
        // Reached only if the preset comes back instead of resetting; the test checks that this
        // line is missing from the output.
        TraceRaw(2, true, "factory preset returned\r\n");
        return;
    }
    report(parser, "PPAT?");
    report(parser, "PORT2:NAME?");
    report(parser, "SYST:INFO:DEBUG:LEV?");
}

TEST(StorageAcrossResets, FactoryPresetRestartsWithDefaults) {
    // The entry is looked up by name, so the string must match the name given to
    // TESSARIN_BOARD_ENTRY.
    sim::Supervisor sup({.entry = "factoryPresetThenStart"});
    sup.start();
    ASSERT_TRUE(sup.waitForHalt(kWait)) << sup.uart();
    std::string const out = sup.uart();
    // Exactly one reset: none would mean the preset did not restart the device, more would mean
    // that the second start reset again.
    EXPECT_EQ(sup.stats().softwareResets, 1u) << out;
    EXPECT_FALSE(contains(out, "factory preset returned")) << out;
    EXPECT_TRUE(contains(out, "Recall storage is empty")) << out;
    EXPECT_TRUE(contains(out, "PPAT? 0,0,0,0,0,0\r\n")) << out;
    EXPECT_TRUE(contains(out, "PORT2:NAME? \"-\"\r\n")) << out;
    // Unlike *RST, which keeps the trace level, the factory preset takes it back to INFO.
    EXPECT_TRUE(contains(out, "SYST:INFO:DEBUG:LEV? INFO\r\n")) << out;
}

// First start: level DEBUG saved, then SYSTem:RESTart. Second start: the level.
TESSARIN_BOARD_ENTRY(saveThenRestart) {
    clockInit();
    devicetest::boot();
    ScpiParser parser;
    if (!softwareReset()) {
        // The commands of a message run from left to right, so *SAV has to stand before SYST:REST
        // for the settings to be on the chip when the reset comes.
        devicetest::execute(parser, "SYST:INFO:DEBUG:LEV DEBUG;:PORT4 ON;*SAV;:SYST:REST");
        TraceRaw(2, true, "restart returned\r\n");
        return;
    }
    report(parser, "SYST:INFO:DEBUG:LEV?");
    report(parser, "PORT4?");
    // Reports the level in force in the trace module, beside the setting queried above; DEBUG is
    // 6.
    TraceRaw(2, true, "level %d\r\n", TraceGetLevel());
}

TEST(StorageAcrossResets, SavedTraceLevelAndPortsComeBackAfterRestart) {
    sim::Supervisor sup({.entry = "saveThenRestart"});
    sup.start();
    ASSERT_TRUE(sup.waitForHalt(kWait)) << sup.uart();
    std::string const out = sup.uart();
    EXPECT_EQ(sup.stats().softwareResets, 1u) << out;
    EXPECT_FALSE(contains(out, "restart returned")) << out;
    EXPECT_TRUE(contains(out, "SYST:INFO:DEBUG:LEV? DEBUG\r\n")) << out;
    EXPECT_TRUE(contains(out, "PORT4? 1\r\n")) << out;
    EXPECT_TRUE(contains(out, "level 6\r\n")) << out;
}

}  // namespace
