// The message path allocates nothing once warmed up: every message of the benchmark's mix, with
// the FORMat handlers installed before it and its reply appended to the channel's buffer, runs
// without a heap allocation from its second pass on.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "DeviceBoot.h"
#include "DeviceFixture.h"

namespace {

class Allocations : public DeviceFixture {
protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        board().plugHost(1, true);
        board().plugHost(2, true);
        ASSERT_EQ(send("SYST:INFO:DEBUG:LEV ERR"), "");
        m_reply.reserve(4000);
    }

    // Allocations of one message.
    uint64_t run(std::string_view message) {
        m_reply.clear();
        uint64_t const before = testsupport::allocationCount();
        devicetest::runMessage(parser(), message, m_reply);
        return testsupport::allocationCount() - before;
    }

    std::vector<uint8_t> m_reply;
};

TEST_F(Allocations, NoMessageOfTheMixAllocatesAfterWarmUp) {
    for (auto message : devicetest::kMessageMix) run(message);  // warm-up
    for (int pass = 0; pass < 3; ++pass) {
        for (auto message : devicetest::kMessageMix)
            EXPECT_EQ(run(message), 0u) << "pass " << pass << ": " << message;
    }
}

// The counter sees what it should: a message that really creates something allocates.
TEST_F(Allocations, CounterSeesAStoreThatCreatesAnElement) {
    for (auto message : devicetest::kMessageMix) run(message);
    EXPECT_GT(run("PORT5:NAME 'A name longer than any short string'\n"), 0u);
}

}  // namespace

