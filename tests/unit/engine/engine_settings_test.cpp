// The settings text stays byte for byte: an image written by an earlier build is recalled into
// the same settings, and saving them again writes the same text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceFixture.h"
#include "ScpiParser/Blob.h"

namespace {

// Saved by an earlier build after: PORT1 ON, PORT3 ON, PORT2:DATA ON, three port names (one
// longer than a short string), SWIT:CONT CMD, SWIT:EXT:LOG HIGH, SWIT:EXT:ACT SET,
// USB:HOST:CONN HST2, SYST:INFO:DEBUG:LEV WARN.
const char* const EarlierImage =
    "9\t1\n"
    "0\t4\n"
    "13\t6\n"
    "0\t1\n"
    "1\t0\n"
    "2\t1\n"
    "3\t0\n"
    "4\t0\n"
    "5\t0\n"
    "14\t3\n"
    "0\tPrinter 1\n"
    "3\tx\n"
    "5\tA rather long port name of forty chars\n"
    "17\t0\n"
    "33\t1\n"
    "0\t0\n"
    "34\t1\n"
    "0\t1\n"
    "35\t1\n"
    "0\t0\n"
    "36\t1\n"
    "0\t1\n"
    "37\t6\n"
    "0\t1\n"
    "1\t1\n"
    "2\t1\n"
    "3\t0\n"
    "4\t0\n"
    "5\t0\n";

class Settings : public DeviceFixture {};

TEST_F(Settings, ImageOfAnEarlierBuildIsRecalledAndSavedUnchanged) {
    Blob::m_data = EarlierImage;
    Blob blob;
    database().saveToStorage(blob);
    restart();

    struct Case {
        const char* query;
        const char* reply;
    } const cases[] = {
        {"PPAT?", "1,0,1,0,0,0"},
        {"PORT2:DATA?", "1"},
        {"PORT3:DATA?", "1"},
        {"PORT4:DATA?", "0"},
        {"PORT1:NAME?", "\"Printer 1\""},
        {"PORT4:NAME?", "\"x\""},
        {"PORT6:NAME?", "\"A rather long port name of forty chars\""},
        {"PORT5:NAME?", "\"-\""},
        {"SWIT:CONT?", "CMD"},
        {"SWIT:EXT:LOG?", "HIGH"},
        {"SWIT:EXT:ACT?", "SET"},
        {"USB:HOST:CONN?", "HST2"},
        {"SYST:INFO:DEBUG:LEV?", "WARN"},
        {"SWIT:BEH?", "ARB"},
    };
    for (Case const& c : cases) EXPECT_EQ(ask(c.query), c.reply) << c.query;
    EXPECT_TRUE(board().portPower(1));
    EXPECT_FALSE(board().portPower(2));
    EXPECT_TRUE(board().portPower(3));

    ASSERT_EQ(send("*SAV"), "");
    EXPECT_EQ(Blob::m_data, EarlierImage);
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

}  // namespace
