// The message path allocates nothing once warmed up: every message of the benchmark's mix, with
// the FORMat handlers installed before it and its reply appended to the channel's buffer, runs
// without a heap allocation from its second pass on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "DeviceBoot.h"
#include "DeviceFixture.h"

namespace {

uint64_t g_allocations = 0;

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
        uint64_t const before = g_allocations;
        devicetest::runMessage(parser(), message, m_reply);
        return g_allocations - before;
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

// Counting every heap allocation of this program.
void* operator new(std::size_t size) {
    ++g_allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    std::abort();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    ++g_allocations;
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
