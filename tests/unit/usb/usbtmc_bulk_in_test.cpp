// The USBTMC bulk-IN bookkeeping on its own: events in (a transfer armed, taken, a newer
// request, an abort, a clear, a halt cleared, a session end), its decisions out, against an
// endpoint that only records what it was asked.
#include <gtest/gtest.h>

#include "UsbtmcBulkIn.h"

namespace {

// An endpoint whose transfer is waiting (busy, not begun), being taken (busy, begun) or gone.
class FakeEndpoint final : public UsbtmcInEndpoint {
public:
    bool busy() override { return m_bBusy; }
    bool withdraw() override {
        ++m_nWithdrawCalls;
        if (!m_bBusy || m_bBegun) return false;
        m_bBusy = false;
        return true;
    }

    bool m_bBusy = false;
    bool m_bBegun = false;
    int m_nWithdrawCalls = 0;
};

constexpr uint8_t Tag = 7;
constexpr uint32_t Start = 10;
constexpr uint32_t End = 90;

struct Fixture {
    FakeEndpoint endpoint;
    UsbtmcBulkIn bulkIn;

    // A transfer handed to the endpoint, with EOM set or clear.
    void arm(bool eom, uint8_t tag = Tag) {
        bulkIn.armed(tag, Start, End, eom);
        endpoint.m_bBusy = true;
    }
    // The host took the transfer whole: the endpoint is free.
    void taken() {
        endpoint.m_bBusy = false;
        bulkIn.look(endpoint);
    }
};

TEST(UsbtmcBulkIn, ANewerRequestTakesBackTheWaitingTransferWithItsFifoRange) {
    Fixture f;
    f.arm(true);
    UsbtmcBulkIn::Withdrawn const w = f.bulkIn.newerRequest(f.endpoint);
    EXPECT_TRUE(w.done);
    EXPECT_EQ(w.tag, Tag);
    EXPECT_EQ(w.start, Start);
    EXPECT_EQ(w.end, End);
    EXPECT_FALSE(f.bulkIn.inFlight());
    EXPECT_FALSE(f.bulkIn.newerRequest(f.endpoint).done) << "withdrawn once only";
}

// The cases in which a newer request leaves the endpoint alone.
TEST(UsbtmcBulkIn, ANewerRequestLeavesATransferThatIsBegunGoneOrForgotten) {
    struct Case {
        const char* what;
        void (*setUp)(Fixture&);
    };
    Case const cases[] = {
        {"nothing armed", [](Fixture&) {}},
        {"host began taking it", [](Fixture& f) { f.arm(true); f.endpoint.m_bBegun = true; }},
        {"it left", [](Fixture& f) { f.arm(true); f.taken(); }},
        {"session ended", [](Fixture& f) { f.arm(true); f.bulkIn.endSession(); }},
        {"given up", [](Fixture& f) { f.arm(true); f.bulkIn.forget(); }},
        {"halt cleared", [](Fixture& f) { f.arm(true); f.bulkIn.haltCleared(); }},
    };
    for (Case const& c : cases) {
        Fixture f;
        c.setUp(f);
        bool const busyBefore = f.endpoint.m_bBusy;
        EXPECT_FALSE(f.bulkIn.newerRequest(f.endpoint).done) << c.what;
        EXPECT_EQ(f.endpoint.m_bBusy, busyBefore) << c.what;
    }
}

TEST(UsbtmcBulkIn, LookForgetsOnlyATransferThatLeft) {
    Fixture f;
    f.arm(true);
    f.bulkIn.look(f.endpoint);
    EXPECT_TRUE(f.bulkIn.inFlight()) << "still on the endpoint";
    f.taken();
    EXPECT_FALSE(f.bulkIn.inFlight());
}

TEST(UsbtmcBulkIn, AbortBulkInDecisions) {
    struct Case {
        const char* what;
        bool eom;          // of the transfer armed
        bool begun;        // the host began taking it
        bool left;         // it left before the abort
        uint8_t abortTag;  // the tag the abort names
        bool withdrawn;
        bool dropReply;
    };
    Case const cases[] = {
        {"its tag, waiting", true, false, false, Tag, true, true},
        {"its tag, waiting, reply under way", false, false, false, Tag, true, true},
        {"another tag, waiting, reply complete", true, false, false, 9, false, false},
        {"another tag, reply begun and left", false, false, true, 9, false, true},
        {"its tag, left with EOM: nothing begun", true, false, true, Tag, false, false},
        {"its tag, being taken", false, true, false, Tag, false, false},
    };
    for (Case const& c : cases) {
        Fixture f;
        f.arm(c.eom);
        f.endpoint.m_bBegun = c.begun;
        if (c.left) f.taken();
        UsbtmcBulkIn::Abort const a = f.bulkIn.abortBulkIn(c.abortTag, f.endpoint);
        EXPECT_EQ(a.withdrawn, c.withdrawn) << c.what;
        EXPECT_EQ(a.dropReply, c.dropReply) << c.what;
        // A dropped reply is no longer under way: a second abort drops nothing.
        if (c.dropReply) EXPECT_FALSE(f.bulkIn.abortBulkIn(c.abortTag, f.endpoint).dropReply) << c.what;
    }
}

TEST(UsbtmcBulkIn, AReplyUnderWayEndsWithEomOrTheSession) {
    Fixture f;
    f.arm(false);
    f.taken();
    f.arm(true);
    f.taken();
    EXPECT_FALSE(f.bulkIn.abortBulkIn(9, f.endpoint).dropReply) << "its last transfer left";

    f.arm(false);
    f.taken();
    f.bulkIn.endSession();
    EXPECT_FALSE(f.bulkIn.abortBulkIn(9, f.endpoint).dropReply) << "the session ended";

    f.arm(false);
    f.taken();
    f.bulkIn.haltCleared();
    EXPECT_FALSE(f.bulkIn.abortBulkIn(9, f.endpoint).dropReply) << "dropped at the halt";
}

TEST(UsbtmcBulkIn, ClearTakesBackWhatWaitsAndEndsTheSession) {
    Fixture f;
    f.arm(false);
    f.bulkIn.clear(f.endpoint);
    EXPECT_EQ(f.endpoint.m_nWithdrawCalls, 1);
    EXPECT_FALSE(f.endpoint.m_bBusy);
    EXPECT_FALSE(f.bulkIn.inFlight());
    EXPECT_FALSE(f.bulkIn.abortBulkIn(9, f.endpoint).dropReply) << "nothing under way";

    // Even a transfer no longer waited for (given up after busy answers) is taken back.
    Fixture g;
    g.arm(true);
    g.bulkIn.forget();
    g.bulkIn.clear(g.endpoint);
    EXPECT_FALSE(g.endpoint.m_bBusy);

    // A free endpoint is not asked.
    Fixture h;
    h.bulkIn.clear(h.endpoint);
    EXPECT_EQ(h.endpoint.m_nWithdrawCalls, 0);
}

}  // namespace
