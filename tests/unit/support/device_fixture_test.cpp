// The device fixture fails a test that leaves something unread, unless the test said so.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "DeviceFixture.h"

namespace {

// Tests the fixture's own end-of-test check by calling it early, inside a macro that expects it to
// fail. Each test leaves an error entry or a reply unread, or first declares that it will. SetUp
// stores the running fixture in a static so that the macro's statement can reach it.
class FixtureChecks : public DeviceFixture {
protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        s_self = this;
    }
    // EXPECT_NONFATAL_FAILURE takes no local state, hence the fixture through a static.
    static void checkSelf() { s_self->checkNothingUnread(); }
    static FixtureChecks* s_self;
};
FixtureChecks* FixtureChecks::s_self = nullptr;

TEST_F(FixtureChecks, AnUnreadErrorEntryFailsTheTest) {
    EXPECT_EQ(send("PORT9 ON"), "");
    // The macro wants exactly one non-fatal failure containing this text, so a second complaint
    // would fail the test too.
    EXPECT_NONFATAL_FAILURE(checkSelf(), "-114,\"Header suffix out of range");
    EXPECT_EQ(errorCount(), 0u) << "the entries are reported once";
}

TEST_F(FixtureChecks, AReplyLeftInPiecesFailsTheTest) {
    ASSERT_EQ(send("SERV:UNL " + std::to_string(devicetest::kUnlockCode)), "");
    // #41000 announces four length digits and 1000 bytes; parsing once leaves the rest pending.
    EXPECT_EQ(parseOnce("SERV:MEM:READ? 134217728,1000").substr(0, 6), "#41000");
    EXPECT_NONFATAL_FAILURE(checkSelf(), "reply in pieces pending on the CDC channel");
    EXPECT_FALSE(parser(Cdc).m_getMoreBytes) << "the check reads the reply to its end";
}

TEST_F(FixtureChecks, AReplyToAMessageThatShouldNotReplyFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(run("*OPC?"), "no reply expected to \"*OPC?\"");
}

TEST_F(FixtureChecks, WhatTheTestDeclaresIsLeftWithoutFailure) {
    ASSERT_EQ(send("SERV:UNL " + std::to_string(devicetest::kUnlockCode)), "");
    expectErrors();
    allowUnreadReplies();
    EXPECT_EQ(send("PORT9 ON"), "");
    EXPECT_EQ(parseOnce("SERV:MEM:READ? 134217728,1000", Usbtmc).substr(0, 6), "#41000");
    checkSelf();
    EXPECT_EQ(errorCount(), 0u);
}

}  // namespace
