// The simulated USB bus end to end: a small device written straight on the controller runs on
// a supervised board, the host end talks to it across the process boundary.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "Hal/Hal.h"
#include "Hal/Pcd.h"
#include "board/Supervisor.h"
#include "usb/UsbEchoDevice.h"
#include "usb/UsbHostPort.h"

namespace {

// The fixture picks this entry by the string "usbEcho" in its supervisor options, so the two names
// must stay the same.
TESSARIN_BOARD_ENTRY(usbEcho) { sim::runUsbEchoDevice(); }

using namespace sim::usbecho;

// ---------------------------------------------------------------- the host side

using sim::UsbResult;
using sim::UsbSetup;
using sim::UsbStatus;

// Milliseconds. It bounds waits that are expected to succeed; a test that expects a time-out
// passes a shorter value of its own.
constexpr uint32_t kWait = 5000;

// Values count up from `from` in eight bits and would wrap after 255. A start value lets a test
// name the middle of a longer run: pattern(36, 64) is what remains of pattern(100) after its first
// 64 bytes.
std::vector<uint8_t> pattern(size_t n, uint8_t from = 0) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

// Collects the completions of asynchronous transfers.
class Completions {
public:
    // The callback keeps a pointer to this object, so the object must outlive any transfer that
    // can still complete. The key tells the transfers apart in the results, which are stored in
    // order of completion.
    sim::UsbCompletion sink(int key) {
        return [this, key](UsbResult&& r) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_results.emplace_back(key, std::move(r));
            m_changed.notify_all();
        };
    }
    // The count is the total since construction, not the number of new completions, so results
    // that arrived before the call are included. Returns false when the time runs out first.
    bool waitFor(size_t count, uint32_t ms = kWait) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms),
                                  [&] { return m_results.size() >= count; });
    }
    // Hands out a copy taken under the lock, so a test can walk it while further completions are
    // still being added.
    std::vector<std::pair<int, UsbResult>> results() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_results;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<int, UsbResult>> m_results;
};

class SimUsbBus : public ::testing::Test {
protected:
    void SetUp() override {
        m_sup = std::make_unique<sim::Supervisor>(sim::SupervisorOptions{.entry = "usbEcho"});
        m_sup->start();
        // The tests that restart the device pass the connectionId() they noted earlier in place of
        // 0, to wait for the new connection and not be satisfied by the old one.
        ASSERT_TRUE(usb().waitConnected(0, kWait));
    }

    sim::UsbHostPort& usb() { return m_sup->usb(); }

    UsbResult vendorOut(uint8_t request, uint16_t value, std::vector<uint8_t> data = {}) {
        // Request type 0x40 is a vendor request to the device, host to device. wLength is taken
        // from the data here, before the next line moves the vector away.
        UsbSetup s{0x40, request, value, 0, static_cast<uint16_t>(data.size())};
        return usb().control(s, std::move(data), kWait);
    }
    UsbResult vendorIn(uint8_t request, uint16_t value, uint16_t length) {
        // 0xC0 is the same vendor request type with the direction bit set, device to host.
        return usb().control(UsbSetup{0xC0, request, value, 0, length}, {}, kWait);
    }

    // Follows the order a host must keep: reset, read the device descriptor, SET_ADDRESS (request
    // 5), SET_CONFIGURATION (request 9). The descriptor read asks for 64 bytes and ends early on
    // the 18 that exist. A failed ASSERT in here returns from this helper only, not from the
    // calling test.
    void enumerate() {
        ASSERT_TRUE(usb().busReset(kWait));
        UsbResult d = usb().control(UsbSetup{0x80, 6, 0x0100, 0, 64}, {}, kWait);
        ASSERT_EQ(d.status, UsbStatus::Ok);
        EXPECT_EQ(d.data, std::vector<uint8_t>(kDeviceDescriptor, kDeviceDescriptor + 18));
        ASSERT_EQ(usb().control(UsbSetup{0x00, 5, 7, 0, 0}, {}, kWait).status, UsbStatus::Ok);
        EXPECT_EQ(usb().address(), 7);
        ASSERT_EQ(usb().control(UsbSetup{0x00, 9, 1, 0, 0}, {}, kWait).status, UsbStatus::Ok);
    }

    // Meant for data of at most 64 bytes: the device echoes packet by packet and a single IN
    // request of 64 is made, so longer data would need further reads.
    std::vector<uint8_t> echo(const std::vector<uint8_t>& data) {
        UsbResult out = usb().bulkOut(0x01, data, false, kWait);
        EXPECT_EQ(out.status, UsbStatus::Ok);
        UsbResult in = usb().bulkIn(0x81, 64, kWait);
        EXPECT_EQ(in.status, UsbStatus::Ok);
        return in.data;
    }

    std::unique_ptr<sim::Supervisor> m_sup;
};

TEST_F(SimUsbBus, EnumeratesAndEchoesPackets) {
    enumerate();
    EXPECT_EQ(echo({1, 2, 3}), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(echo(pattern(64)), pattern(64));
}

TEST_F(SimUsbBus, ControlDataStagesInPackets) {
    enumerate();
    // wanted, offered -> received
    struct Case {
        uint16_t wLength;
        uint16_t offered;
        size_t expected;
    };
    // The data stage ends at wLength or at a short packet. Offered 100 of 255, the device sends 64
    // and a short 36. Offered 128 of 255, both packets are full, so a zero-length packet has to
    // end the stage. With 128 of 128 the host's length is reached and no such packet is needed.
    for (Case c : {Case{8, 18, 8}, Case{255, 100, 100}, Case{255, 128, 128}, Case{64, 200, 64},
                   Case{255, 0, 0}, Case{128, 128, 128}}) {
        UsbResult r = vendorIn(kPattern, c.offered, c.wLength);
        ASSERT_EQ(r.status, UsbStatus::Ok) << c.wLength << "/" << c.offered;
        EXPECT_EQ(r.data, pattern(c.expected)) << c.wLength << "/" << c.offered;
    }
    // The sizes stand around the packet limit: one short packet, exactly one full packet, 64 + 1,
    // and three full packets plus 8. The read back asks for 255, more than was stored, so its
    // length shows what the device really kept.
    for (size_t n : {1u, 64u, 65u, 200u}) {
        UsbResult w = vendorOut(kStore, 0, pattern(n, 3));
        ASSERT_EQ(w.status, UsbStatus::Ok);
        EXPECT_EQ(w.actual, n);
        EXPECT_EQ(vendorIn(kReadBack, 0, 255).data, pattern(n, 3));
    }
}

TEST_F(SimUsbBus, UnknownRequestStallsAndTheNextSetupClearsIt) {
    enumerate();
    // The three forms cover a data stage to the host, no data stage, and a data stage to the
    // device. The valid request after them succeeds without any clear request, since a stall on
    // endpoint 0 lasts only until the next SETUP.
    EXPECT_EQ(vendorIn(0x7F, 0, 8).status, UsbStatus::Stall);
    EXPECT_EQ(vendorOut(0x7F, 0).status, UsbStatus::Stall);
    EXPECT_EQ(vendorOut(0x7F, 0, {1, 2}).status, UsbStatus::Stall);
    EXPECT_EQ(vendorIn(kPattern, 4, 4).data, pattern(4));
}

TEST_F(SimUsbBus, InTransfersEndAtShortPacketsOrTheHostsLength) {
    enumerate();
    // 100 bytes: the host asking 64 at a time gets 64, then the short 36.
    ASSERT_EQ(vendorOut(kSource, 100).status, UsbStatus::Ok);
    EXPECT_EQ(usb().bulkIn(0x82, 64, kWait).data, pattern(64));
    EXPECT_EQ(usb().bulkIn(0x82, 64, kWait).data, pattern(36, 64));
    // 128 bytes in one request of 4096: no short packet yet, so the request waits for the
    // zero-length packet the device sends next.
    Completions done;
    // Submitted before the device has data, with a length neither full packet can reach. The 128
    // bytes therefore gather in this one request, which must still be open after them.
    usb().submitIn(0x82, 4096, done.sink(1));
    ASSERT_EQ(vendorOut(kSource, 128).status, UsbStatus::Ok);
    EXPECT_TRUE(done.results().empty());
    ASSERT_EQ(vendorOut(kSourceZero, 0).status, UsbStatus::Ok);
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(done.results()[0].second.data, pattern(128));
    // The transfers are those of 100, 128 and 0 bytes. The count is per device transfer: the 100
    // bytes took two host requests but count once.
    EXPECT_EQ(vendorIn(kReport, 0, 2).data[1], 3);  // three transfers completed on 0x82
}

TEST_F(SimUsbBus, OutPacketsWaitWhileTheEndpointIsNotArmed) {
    enumerate();
    // The first packet is taken; the echo then waits for its IN, so the endpoint is not armed
    // and the second transfer must wait until the host reads the first echo.
    Completions done;
    usb().submitOut(0x01, {1}, false, done.sink(1));
    ASSERT_TRUE(done.waitFor(1));
    usb().submitOut(0x01, {2}, false, done.sink(2));
    usb().submitOut(0x01, {3}, false, done.sink(3));
    // Reading an echo lets the device arm its OUT endpoint again, which admits the next waiting
    // transfer. The three reads therefore release the OUT transfers one at a time.
    EXPECT_EQ(usb().bulkIn(0x81, 64, kWait).data, std::vector<uint8_t>{1});
    EXPECT_EQ(usb().bulkIn(0x81, 64, kWait).data, std::vector<uint8_t>{2});
    EXPECT_EQ(usb().bulkIn(0x81, 64, kWait).data, std::vector<uint8_t>{3});
    // Three in total, including the first completion already waited for above.
    ASSERT_TRUE(done.waitFor(3));
    std::vector<int> order;
    for (auto& [key, r] : done.results()) {
        EXPECT_EQ(r.status, UsbStatus::Ok);
        order.push_back(key);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(SimUsbBus, MultiPacketOutAndZeroLengthPackets) {
    enumerate();
    // 130 bytes leave as 64, 64, 2: each packet is echoed on its own, and a host request
    // larger than a packet reads on over the full ones up to the short one.
    Completions out;
    // This has to be asynchronous: the second packet is not taken until the echo of the first has
    // been read, so a blocking write would wait for reads that come after it.
    usb().submitOut(0x01, pattern(130), false, out.sink(1));
    EXPECT_EQ(usb().bulkIn(0x81, 64, kWait).data, pattern(64));
    EXPECT_EQ(usb().bulkIn(0x81, 512, kWait).data, pattern(66, 64));
    ASSERT_TRUE(out.waitFor(1));
    EXPECT_EQ(out.results()[0].second.actual, 130u);
    // A 64-byte transfer with the zero packet asked for: 64, then the zero-length packet.
    Completions zlp;
    usb().submitOut(0x01, pattern(64), true, zlp.sink(1));
    EXPECT_EQ(usb().bulkIn(0x81, 64, kWait).data, pattern(64));
    // The Ok status matters as much as the empty data: it shows a zero-length echo arrived, where
    // a device that missed the packet would leave this read to time out.
    UsbResult empty = usb().bulkIn(0x81, 64, kWait);
    EXPECT_EQ(empty.status, UsbStatus::Ok);
    EXPECT_TRUE(empty.data.empty());
    ASSERT_TRUE(zlp.waitFor(1));
}

TEST_F(SimUsbBus, StalledEndpointAnswersStallUntilCleared) {
    enumerate();
    // Request type 0x02 addresses an endpoint. Request 3 sets and request 1 clears feature 0, the
    // endpoint halt, on the endpoint named in the index. IN and OUT are halted separately, and the
    // final echo needs both cleared.
    ASSERT_EQ(usb().control(UsbSetup{0x02, 3, 0, 0x81, 0}, {}, kWait).status, UsbStatus::Ok);
    EXPECT_EQ(usb().bulkIn(0x81, 64, kWait).status, UsbStatus::Stall);
    ASSERT_EQ(usb().control(UsbSetup{0x02, 3, 0, 0x01, 0}, {}, kWait).status, UsbStatus::Ok);
    EXPECT_EQ(usb().bulkOut(0x01, {1}, false, kWait).status, UsbStatus::Stall);
    ASSERT_EQ(usb().control(UsbSetup{0x02, 1, 0, 0x01, 0}, {}, kWait).status, UsbStatus::Ok);
    ASSERT_EQ(usb().control(UsbSetup{0x02, 1, 0, 0x81, 0}, {}, kWait).status, UsbStatus::Ok);
    EXPECT_EQ(echo({9}), std::vector<uint8_t>{9});
}

TEST_F(SimUsbBus, UnconfiguredEndpointsDoNotAnswer) {
    // A bus reset alone, without enumerate(), leaves the device with no configuration selected.
    // The 200 ms below are short because running out of time is the expected result.
    ASSERT_TRUE(usb().busReset(kWait));
    EXPECT_EQ(usb().bulkOut(0x01, {1}, false, 200).status, UsbStatus::Timeout);
    EXPECT_EQ(usb().bulkIn(0x81, 64, 200).status, UsbStatus::Timeout);
    // Endpoint 0 answers at once.
    EXPECT_EQ(usb().control(UsbSetup{0x80, 6, 0x0100, 0, 18}, {}, kWait).status, UsbStatus::Ok);
}

TEST_F(SimUsbBus, MaskedInterruptHoldsTheDeviceBackUntilUnmasked) {
    enumerate();
    ASSERT_EQ(vendorOut(kHold, 0).status, UsbStatus::Ok);
    Completions done;
    // The IN request is already waiting before the data goes out, so an echo would complete it at
    // once if the firmware ran. That gives the later check for a single completion its meaning.
    usb().submitIn(0x81, 64, done.sink(2));
    usb().submitOut(0x01, {5, 6}, false, done.sink(1));
    // The controller takes the packet into the armed buffer, but the firmware hears nothing.
    ASSERT_TRUE(done.waitFor(1));
    ASSERT_TRUE(m_sup->waitUntil([&] { return m_sup->board().irqPending(OTG_FS_IRQn); }, kWait));
    EXPECT_EQ(done.results().size(), 1u);
    EXPECT_EQ(done.results()[0].first, 1);
    // The release comes over a pin because a control request would need the very interrupt that is
    // held back.
    m_sup->board().drive(BoardPins::ExternalPort[0], true);
    ASSERT_TRUE(done.waitFor(2));
    EXPECT_EQ(done.results()[1].second.data, (std::vector<uint8_t>{5, 6}));
}

TEST_F(SimUsbBus, WithdrawTakesBackOnlyAnUntouchedTransfer) {
    enumerate();
    ASSERT_EQ(vendorOut(kSource, 100).status, UsbStatus::Ok);
    ASSERT_EQ(vendorOut(kWithdraw, 0).status, UsbStatus::Ok);
    // The report holds the result of the last withdrawal, then the number of transfers completed
    // on 0x82. The zero shows that a withdrawn transfer is not counted as completed.
    EXPECT_EQ(vendorIn(kReport, 0, 2).data, (std::vector<uint8_t>{HAL_OK, 0}));
    // Gone: the endpoint is free for the next transfer.
    ASSERT_EQ(vendorOut(kSource, 10).status, UsbStatus::Ok);
    EXPECT_EQ(usb().bulkIn(0x82, 64, kWait).data, pattern(10));
    // Partly taken: it stays and the rest still arrives.
    ASSERT_EQ(vendorOut(kSource, 100).status, UsbStatus::Ok);
    // Takes 64 of the 100 bytes, after which the withdrawal must be refused. The 36 bytes read
    // later start at value 64, so nothing was lost or sent twice.
    EXPECT_EQ(usb().bulkIn(0x82, 64, kWait).data, pattern(64));
    ASSERT_EQ(vendorOut(kWithdraw, 0).status, UsbStatus::Ok);
    EXPECT_EQ(vendorIn(kReport, 0, 2).data[0], HAL_ERROR);
    EXPECT_EQ(usb().bulkIn(0x82, 64, kWait).data, pattern(36, 64));
    // Nothing armed.
    ASSERT_EQ(vendorOut(kWithdraw, 0).status, UsbStatus::Ok);
    EXPECT_EQ(vendorIn(kReport, 0, 2).data[0], HAL_ERROR);
}

TEST_F(SimUsbBus, CancelledTransferNeverCompletes) {
    enumerate();
    Completions done;
    // Cancelled before the device had anything: the device's next transfer goes to the next
    // request.
    auto first = usb().submitIn(0x82, 64, done.sink(1));
    EXPECT_TRUE(usb().cancel(first));
    // A second cancel of the same transfer finds nothing to take back and reports false.
    EXPECT_FALSE(usb().cancel(first));
    usb().submitIn(0x82, 64, done.sink(2));
    ASSERT_EQ(vendorOut(kSource, 5).status, UsbStatus::Ok);
    ASSERT_TRUE(done.waitFor(1));
    // Cancelled after the device moved bytes into it: those bytes are lost.
    auto third = usb().submitIn(0x82, 4096, done.sink(3));
    ASSERT_EQ(vendorOut(kSource, 128).status, UsbStatus::Ok);
    // The count reaches 2 once the 5-byte and the 128-byte transfers have left the device. Without
    // this wait the cancel could come before the bytes moved, and they would go to the next
    // request instead.
    ASSERT_TRUE(m_sup->waitUntil([&] { return vendorIn(kReport, 0, 2).data[1] == 2; }, kWait));
    EXPECT_TRUE(usb().cancel(third));
    ASSERT_EQ(vendorOut(kSource, 3).status, UsbStatus::Ok);
    EXPECT_EQ(usb().bulkIn(0x82, 64, kWait).data, pattern(3));
    auto results = done.results();
    // Neither cancelled request, key 1 or key 3, may have called its sink; the single result
    // belongs to key 2.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, 2);
    EXPECT_EQ(results[0].second.data, pattern(5));
}

TEST_F(SimUsbBus, ResetIsAnUnplugAndTheRestartedDeviceEnumeratesAgain) {
    enumerate();
    std::mutex mutex;
    std::vector<bool> events;
    // The listener refers to local variables, so it is removed again before the test ends.
    usb().setConnectionListener([&](bool connected) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(connected);
    });
    uint64_t before = usb().connectionId();
    Completions pending;
    usb().submitIn(0x81, 64, pending.sink(1));
    ASSERT_EQ(vendorOut(kReset, 0).status, UsbStatus::Ok);
    ASSERT_TRUE(pending.waitFor(1));
    EXPECT_EQ(pending.results()[0].second.status, UsbStatus::Disconnected);
    ASSERT_TRUE(usb().waitConnected(before, kWait));
    EXPECT_EQ(usb().connectionId(), before + 1);
    // The new connection starts at the default address 0, not the 7 given to the old one;
    // enumerate() assigns it afresh.
    EXPECT_EQ(usb().address(), 0);
    enumerate();
    EXPECT_EQ(echo({4, 2}), (std::vector<uint8_t>{4, 2}));
    EXPECT_EQ(m_sup->stats().softwareResets, 1u);
    usb().setConnectionListener(nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    // One unplug and one new connection. The connection that already existed when the listener was
    // set is not reported.
    EXPECT_EQ(events, (std::vector<bool>{false, true}));
}

TEST_F(SimUsbBus, TransfersWithoutADeviceCompleteDisconnected) {
    m_sup->powerOff();
    // The host end learns of the power loss with some delay. Waiting for it here makes the
    // transfers below meet a missing device and not one that is just leaving.
    ASSERT_TRUE(m_sup->waitUntil([&] { return !usb().connected(); }, kWait));
    EXPECT_EQ(usb().bulkIn(0x81, 64, kWait).status, UsbStatus::Disconnected);
    EXPECT_EQ(usb().control(UsbSetup{0x80, 6, 0x0100, 0, 18}, {}, kWait).status,
              UsbStatus::Disconnected);
    EXPECT_FALSE(usb().busReset(100));
    // Read while the power is off, so the wait after powerOn() cannot be met by the earlier
    // connection.
    uint64_t before = usb().connectionId();
    m_sup->powerOn();
    ASSERT_TRUE(usb().waitConnected(before, kWait));
    enumerate();
}

// Which system call a thread of this process is blocked in, from /proc; -1 when running.
long blockedSyscall(const std::string& threadName) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -2;
    long found = -2;
    while (dirent* entry = readdir(dir)) {
        std::string tid = entry->d_name;
        if (tid == "." || tid == "..") continue;
        std::ifstream comm("/proc/self/task/" + tid + "/comm");
        std::string name;
        std::getline(comm, name);
        // Linux cuts thread names to 15 characters, so a longer name passed in would never match;
        // "usb host end" has 12.
        if (name != threadName) continue;
        std::ifstream sys("/proc/self/task/" + tid + "/syscall");
        std::string first;
        sys >> first;
        found = first == "running" ? -1 : std::stol(first);
    }
    closedir(dir);
    return found;
}

TEST_F(SimUsbBus, IdleHostEndBlocksInPoll) {
    enumerate();
    // Sampled repeatedly, because the thread may be busy with the end of the enumeration at the
    // first look.
    ASSERT_TRUE(m_sup->waitUntil(
        [] {
            long call = blockedSyscall("usb host end");
            // Which of the two calls a poll() ends in depends on the C library and the
            // architecture, so both are accepted.
            return call == SYS_poll || call == SYS_ppoll;
        },
        kWait));
}

}  // namespace
