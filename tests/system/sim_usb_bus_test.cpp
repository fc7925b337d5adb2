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
#include "SimSupervisor.h"
#include "SimUsbDevice.h"
#include "SimUsbHost.h"

namespace {

// ---------------------------------------------------------------- the device

// Vendor requests of the echo device.
constexpr uint8_t kPattern = 0x20;       // IN: wValue bytes 0, 1, 2, ...
constexpr uint8_t kStore = 0x21;         // OUT: keeps the data stage
constexpr uint8_t kReadBack = 0x22;      // IN: what kStore kept
constexpr uint8_t kSource = 0x23;        // OUT: wValue pattern bytes armed on 0x82
constexpr uint8_t kSourceZero = 0x24;    // OUT: a zero-length transfer armed on 0x82
constexpr uint8_t kWithdraw = 0x25;      // OUT: withdraws 0x82
constexpr uint8_t kReport = 0x26;        // IN: last withdraw status, 0x82 completions
constexpr uint8_t kHold = 0x30;          // OUT: masks the USB interrupt until PC1 is high
constexpr uint8_t kReset = 0x31;         // OUT: system reset

constexpr uint8_t kDeviceDescriptor[18] = {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64, 0x09, 0x12,
                                           0x01, 0x00, 0x00, 0x01, 0, 0, 0, 1};

struct Echo {
    PCD_HandleTypeDef pcd;
    enum Ep0 : uint8_t { Idle, Data, DataThenZero, ReceivingData, Status } ep0 = Idle;
    uint8_t ctl[256];
    uint8_t stored[256];
    uint16_t storedLength = 0;
    uint8_t rx[64];
    uint8_t tx[64];
    uint8_t source[1024];
    uint8_t report[2] = {0xFF, 0};
    uint16_t pendingRequest = 0;
    bool hold = false;
    bool holding = false;
    bool reset = false;
};
Echo* g_echo = nullptr;

void ep0Status() {
    g_echo->ep0 = Echo::Status;
    HAL_PCD_EP_Transmit(&g_echo->pcd, 0x80, nullptr, 0);
}

void ep0Send(const uint8_t* data, uint16_t size, uint16_t wLength) {
    uint16_t n = std::min(size, wLength);
    std::memcpy(g_echo->ctl, data, n);
    // A data stage shorter than asked for ends with a short packet.
    g_echo->ep0 = (n > 0 && n < wLength && n % 64 == 0) ? Echo::DataThenZero : Echo::Data;
    HAL_PCD_EP_Transmit(&g_echo->pcd, 0x80, g_echo->ctl, n);
}

void ep0Stall() {
    g_echo->ep0 = Echo::Idle;
    HAL_PCD_EP_SetStall(&g_echo->pcd, 0x80);
    HAL_PCD_EP_SetStall(&g_echo->pcd, 0x00);
}

void onReset(PCD_HandleTypeDef*) { g_echo->ep0 = Echo::Idle; }

void onSetup(PCD_HandleTypeDef* hpcd) {
    Echo& e = *g_echo;
    sim::UsbSetup s = sim::UsbSetup::fromBytes(reinterpret_cast<const uint8_t*>(hpcd->Setup));
    uint16_t request = static_cast<uint16_t>(s.bmRequestType << 8 | s.bRequest);
    switch (request) {
    case 0x8006:
        if (s.wValue != 0x0100) return ep0Stall();
        return ep0Send(kDeviceDescriptor, sizeof kDeviceDescriptor, s.wLength);
    case 0x0005:
        HAL_PCD_SetAddress(hpcd, static_cast<uint8_t>(s.wValue));
        return ep0Status();
    case 0x0009:
        HAL_PCD_EP_Open(hpcd, 0x01, 64, EP_TYPE_BULK);
        HAL_PCD_EP_Open(hpcd, 0x81, 64, EP_TYPE_BULK);
        HAL_PCD_EP_Open(hpcd, 0x82, 64, EP_TYPE_BULK);
        HAL_PCD_EP_Receive(hpcd, 0x01, e.rx, sizeof e.rx);
        return ep0Status();
    case 0x0201:  // CLEAR_FEATURE(ENDPOINT_HALT)
        HAL_PCD_EP_ClrStall(hpcd, static_cast<uint8_t>(s.wIndex));
        return ep0Status();
    case 0x0203:  // SET_FEATURE(ENDPOINT_HALT)
        HAL_PCD_EP_SetStall(hpcd, static_cast<uint8_t>(s.wIndex));
        return ep0Status();
    case 0xC000 | kPattern: {
        uint8_t pattern[256];
        std::iota(pattern, pattern + 256, uint8_t{0});
        return ep0Send(pattern, std::min<uint16_t>(s.wValue, 256), s.wLength);
    }
    case 0x4000 | kStore:
        if (s.wLength > sizeof e.ctl) return ep0Stall();
        e.ep0 = Echo::ReceivingData;
        e.pendingRequest = s.wLength;
        HAL_PCD_EP_Receive(hpcd, 0x00, e.ctl, s.wLength);
        return;
    case 0xC000 | kReadBack: return ep0Send(e.stored, e.storedLength, s.wLength);
    case 0x4000 | kSource:
        if (HAL_PCD_EP_Transmit(hpcd, 0x82, e.source, std::min<uint16_t>(s.wValue, 1024)) !=
            HAL_OK) {
            return ep0Stall();
        }
        return ep0Status();
    case 0x4000 | kSourceZero:
        if (HAL_PCD_EP_Transmit(hpcd, 0x82, nullptr, 0) != HAL_OK) return ep0Stall();
        return ep0Status();
    case 0x4000 | kWithdraw:
        e.report[0] = static_cast<uint8_t>(HAL_PCD_EP_Withdraw(hpcd, 0x82));
        return ep0Status();
    case 0xC000 | kReport: return ep0Send(e.report, sizeof e.report, s.wLength);
    case 0x4000 | kHold:
        e.hold = true;
        return ep0Status();
    case 0x4000 | kReset:
        e.reset = true;
        return ep0Status();
    default: return ep0Stall();
    }
}

void onDataOut(PCD_HandleTypeDef* hpcd, uint8_t epnum) {
    Echo& e = *g_echo;
    if (epnum == 0) {
        if (e.ep0 == Echo::ReceivingData) {
            e.storedLength = static_cast<uint16_t>(HAL_PCD_EP_GetRxCount(hpcd, 0));
            std::memcpy(e.stored, e.ctl, e.storedLength);
            ep0Status();
        } else {
            e.ep0 = Echo::Idle;
        }
        return;
    }
    if (epnum == 1) {
        // Echo the packet; the endpoint stays unarmed until the echo has left.
        uint32_t n = HAL_PCD_EP_GetRxCount(hpcd, 0x01);
        std::memcpy(e.tx, e.rx, n);
        HAL_PCD_EP_Transmit(hpcd, 0x81, e.tx, n);
    }
}

void onDataIn(PCD_HandleTypeDef* hpcd, uint8_t epnum) {
    Echo& e = *g_echo;
    if (epnum == 0) {
        if (e.ep0 == Echo::DataThenZero) {
            e.ep0 = Echo::Data;
            HAL_PCD_EP_Transmit(hpcd, 0x80, nullptr, 0);
        } else if (e.ep0 == Echo::Data) {
            e.ep0 = Echo::Status;
            HAL_PCD_EP_Receive(hpcd, 0x00, nullptr, 0);
        } else {
            e.ep0 = Echo::Idle;
        }
        return;
    }
    if (epnum == 1) HAL_PCD_EP_Receive(hpcd, 0x01, e.rx, sizeof e.rx);
    if (epnum == 2) e.report[1]++;
}

constexpr sim::PcdCallbacks kEchoCallbacks{&onReset, &onSetup, &onDataOut, &onDataIn};

void runEcho() {
    HAL_Init();
    g_echo = new Echo;
    std::iota(g_echo->source, g_echo->source + sizeof g_echo->source, uint8_t{0});
    sim::setPcdCallbacks(&kEchoCallbacks);
    g_echo->pcd.Instance = USB_OTG_FS;
    HAL_PCD_Init(&g_echo->pcd);
    HAL_NVIC_EnableIRQ(OTG_FS_IRQn);
    HAL_PCD_Start(&g_echo->pcd);
    for (;;) {
        if (g_echo->hold) {
            g_echo->hold = false;
            g_echo->holding = true;
            HAL_NVIC_DisableIRQ(OTG_FS_IRQn);
        }
        if (g_echo->holding && HAL_GPIO_ReadPin(GPIOC, GPIO_PIN_1) == GPIO_PIN_SET) {
            g_echo->holding = false;
            HAL_NVIC_EnableIRQ(OTG_FS_IRQn);
        }
        if (g_echo->reset) HAL_NVIC_SystemReset();
        HAL_WaitForInterrupt();
    }
}

TESSARIN_BOARD_ENTRY(usbEcho) { runEcho(); }

// ---------------------------------------------------------------- the host side

using sim::UsbResult;
using sim::UsbSetup;
using sim::UsbStatus;

constexpr uint32_t kWait = 5000;

std::vector<uint8_t> pattern(size_t n, uint8_t from = 0) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

// Collects the completions of asynchronous transfers.
class Completions {
public:
    sim::UsbCompletion sink(int key) {
        return [this, key](UsbResult&& r) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_results.emplace_back(key, std::move(r));
            m_changed.notify_all();
        };
    }
    bool waitFor(size_t count, uint32_t ms = kWait) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms),
                                  [&] { return m_results.size() >= count; });
    }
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
        ASSERT_TRUE(usb().waitConnected(0, kWait));
    }

    sim::UsbHostPort& usb() { return m_sup->usb(); }

    UsbResult vendorOut(uint8_t request, uint16_t value, std::vector<uint8_t> data = {}) {
        UsbSetup s{0x40, request, value, 0, static_cast<uint16_t>(data.size())};
        return usb().control(s, std::move(data), kWait);
    }
    UsbResult vendorIn(uint8_t request, uint16_t value, uint16_t length) {
        return usb().control(UsbSetup{0xC0, request, value, 0, length}, {}, kWait);
    }

    void enumerate() {
        ASSERT_TRUE(usb().busReset(kWait));
        UsbResult d = usb().control(UsbSetup{0x80, 6, 0x0100, 0, 64}, {}, kWait);
        ASSERT_EQ(d.status, UsbStatus::Ok);
        EXPECT_EQ(d.data, std::vector<uint8_t>(kDeviceDescriptor, kDeviceDescriptor + 18));
        ASSERT_EQ(usb().control(UsbSetup{0x00, 5, 7, 0, 0}, {}, kWait).status, UsbStatus::Ok);
        EXPECT_EQ(usb().address(), 7);
        ASSERT_EQ(usb().control(UsbSetup{0x00, 9, 1, 0, 0}, {}, kWait).status, UsbStatus::Ok);
    }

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
    for (Case c : {Case{8, 18, 8}, Case{255, 100, 100}, Case{255, 128, 128}, Case{64, 200, 64},
                   Case{255, 0, 0}, Case{128, 128, 128}}) {
        UsbResult r = vendorIn(kPattern, c.offered, c.wLength);
        ASSERT_EQ(r.status, UsbStatus::Ok) << c.wLength << "/" << c.offered;
        EXPECT_EQ(r.data, pattern(c.expected)) << c.wLength << "/" << c.offered;
    }
    for (size_t n : {1u, 64u, 65u, 200u}) {
        UsbResult w = vendorOut(kStore, 0, pattern(n, 3));
        ASSERT_EQ(w.status, UsbStatus::Ok);
        EXPECT_EQ(w.actual, n);
        EXPECT_EQ(vendorIn(kReadBack, 0, 255).data, pattern(n, 3));
    }
}

TEST_F(SimUsbBus, UnknownRequestStallsAndTheNextSetupClearsIt) {
    enumerate();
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
    usb().submitIn(0x82, 4096, done.sink(1));
    ASSERT_EQ(vendorOut(kSource, 128).status, UsbStatus::Ok);
    EXPECT_TRUE(done.results().empty());
    ASSERT_EQ(vendorOut(kSourceZero, 0).status, UsbStatus::Ok);
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(done.results()[0].second.data, pattern(128));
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
    EXPECT_EQ(usb().bulkIn(0x81, 64, kWait).data, std::vector<uint8_t>{1});
    EXPECT_EQ(usb().bulkIn(0x81, 64, kWait).data, std::vector<uint8_t>{2});
    EXPECT_EQ(usb().bulkIn(0x81, 64, kWait).data, std::vector<uint8_t>{3});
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
    usb().submitOut(0x01, pattern(130), false, out.sink(1));
    EXPECT_EQ(usb().bulkIn(0x81, 64, kWait).data, pattern(64));
    EXPECT_EQ(usb().bulkIn(0x81, 512, kWait).data, pattern(66, 64));
    ASSERT_TRUE(out.waitFor(1));
    EXPECT_EQ(out.results()[0].second.actual, 130u);
    // A 64-byte transfer with the zero packet asked for: 64, then the zero-length packet.
    Completions zlp;
    usb().submitOut(0x01, pattern(64), true, zlp.sink(1));
    EXPECT_EQ(usb().bulkIn(0x81, 64, kWait).data, pattern(64));
    UsbResult empty = usb().bulkIn(0x81, 64, kWait);
    EXPECT_EQ(empty.status, UsbStatus::Ok);
    EXPECT_TRUE(empty.data.empty());
    ASSERT_TRUE(zlp.waitFor(1));
}

TEST_F(SimUsbBus, StalledEndpointAnswersStallUntilCleared) {
    enumerate();
    ASSERT_EQ(usb().control(UsbSetup{0x02, 3, 0, 0x81, 0}, {}, kWait).status, UsbStatus::Ok);
    EXPECT_EQ(usb().bulkIn(0x81, 64, kWait).status, UsbStatus::Stall);
    ASSERT_EQ(usb().control(UsbSetup{0x02, 3, 0, 0x01, 0}, {}, kWait).status, UsbStatus::Ok);
    EXPECT_EQ(usb().bulkOut(0x01, {1}, false, kWait).status, UsbStatus::Stall);
    ASSERT_EQ(usb().control(UsbSetup{0x02, 1, 0, 0x01, 0}, {}, kWait).status, UsbStatus::Ok);
    ASSERT_EQ(usb().control(UsbSetup{0x02, 1, 0, 0x81, 0}, {}, kWait).status, UsbStatus::Ok);
    EXPECT_EQ(echo({9}), std::vector<uint8_t>{9});
}

TEST_F(SimUsbBus, UnconfiguredEndpointsDoNotAnswer) {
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
    usb().submitIn(0x81, 64, done.sink(2));
    usb().submitOut(0x01, {5, 6}, false, done.sink(1));
    // The controller takes the packet into the armed buffer, but the firmware hears nothing.
    ASSERT_TRUE(done.waitFor(1));
    ASSERT_TRUE(m_sup->waitUntil([&] { return m_sup->board().irqPending(OTG_FS_IRQn); }, kWait));
    EXPECT_EQ(done.results().size(), 1u);
    EXPECT_EQ(done.results()[0].first, 1);
    m_sup->board().drive(sim::pins::kExternalPort[0], true);
    ASSERT_TRUE(done.waitFor(2));
    EXPECT_EQ(done.results()[1].second.data, (std::vector<uint8_t>{5, 6}));
}

TEST_F(SimUsbBus, WithdrawTakesBackOnlyAnUntouchedTransfer) {
    enumerate();
    ASSERT_EQ(vendorOut(kSource, 100).status, UsbStatus::Ok);
    ASSERT_EQ(vendorOut(kWithdraw, 0).status, UsbStatus::Ok);
    EXPECT_EQ(vendorIn(kReport, 0, 2).data, (std::vector<uint8_t>{HAL_OK, 0}));
    // Gone: the endpoint is free for the next transfer.
    ASSERT_EQ(vendorOut(kSource, 10).status, UsbStatus::Ok);
    EXPECT_EQ(usb().bulkIn(0x82, 64, kWait).data, pattern(10));
    // Partly taken: it stays and the rest still arrives.
    ASSERT_EQ(vendorOut(kSource, 100).status, UsbStatus::Ok);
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
    EXPECT_FALSE(usb().cancel(first));
    usb().submitIn(0x82, 64, done.sink(2));
    ASSERT_EQ(vendorOut(kSource, 5).status, UsbStatus::Ok);
    ASSERT_TRUE(done.waitFor(1));
    // Cancelled after the device moved bytes into it: those bytes are lost.
    auto third = usb().submitIn(0x82, 4096, done.sink(3));
    ASSERT_EQ(vendorOut(kSource, 128).status, UsbStatus::Ok);
    ASSERT_TRUE(m_sup->waitUntil([&] { return vendorIn(kReport, 0, 2).data[1] == 2; }, kWait));
    EXPECT_TRUE(usb().cancel(third));
    ASSERT_EQ(vendorOut(kSource, 3).status, UsbStatus::Ok);
    EXPECT_EQ(usb().bulkIn(0x82, 64, kWait).data, pattern(3));
    auto results = done.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, 2);
    EXPECT_EQ(results[0].second.data, pattern(5));
}

TEST_F(SimUsbBus, ResetIsAnUnplugAndTheRestartedDeviceEnumeratesAgain) {
    enumerate();
    std::mutex mutex;
    std::vector<bool> events;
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
    EXPECT_EQ(usb().address(), 0);
    enumerate();
    EXPECT_EQ(echo({4, 2}), (std::vector<uint8_t>{4, 2}));
    EXPECT_EQ(m_sup->stats().softwareResets, 1u);
    usb().setConnectionListener(nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(events, (std::vector<bool>{false, true}));
}

TEST_F(SimUsbBus, TransfersWithoutADeviceCompleteDisconnected) {
    m_sup->powerOff();
    ASSERT_TRUE(m_sup->waitUntil([&] { return !usb().connected(); }, kWait));
    EXPECT_EQ(usb().bulkIn(0x81, 64, kWait).status, UsbStatus::Disconnected);
    EXPECT_EQ(usb().control(UsbSetup{0x80, 6, 0x0100, 0, 18}, {}, kWait).status,
              UsbStatus::Disconnected);
    EXPECT_FALSE(usb().busReset(100));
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
    ASSERT_TRUE(m_sup->waitUntil(
        [] {
            long call = blockedSyscall("usb host end");
            return call == SYS_poll || call == SYS_ppoll;
        },
        kWait));
}

}  // namespace
