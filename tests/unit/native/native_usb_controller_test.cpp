// The simulated USB controller in-process: a small device on the HAL_PCD_* operations, the
// test thread as the firmware's thread (it delivers the interrupts), the host end on its own
// I/O thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "FirmwarePump.h"
#include "Hal/Hal.h"
#include "Hal/Pcd.h"
#include "board/SimBoard.h"
#include "usb/UsbDeviceEnd.h"
#include "usb/UsbHostPort.h"

namespace {

using sim::UsbResult;
using sim::UsbSetup;
using sim::UsbStatus;
using devicetest::onHost;
using devicetest::pumpUntil;

// The device side of a test: the controller handle, what the callbacks have seen, and two switches
// that change how onDataOut behaves. It must outlive the started controller, which is given the
// address of rx.
struct Device {
    PCD_HandleTypeDef pcd;
    // Holds one packet. The controller may write here from HAL_PCD_EP_Receive on, so the content
    // must be copied out before the endpoint is armed again.
    uint8_t rx[64];
    std::vector<uint8_t> received;
    std::vector<uint32_t> packetSizes;
    int resets = 0;
    int dataIns = 0;
    bool maskOnDataOut = false;  // the OUT callback disables the USB interrupt
    // When false, endpoint 1 stays unarmed after a packet until the test itself calls
    // HAL_PCD_EP_Receive.
    bool rearm = true;
};
// The callbacks get only the PCD handle and reach the current test's Device through this pointer.
// It has to be set before the controller starts and stay set until the callbacks are removed.
Device* g_dev = nullptr;

void onReset(PCD_HandleTypeDef*) { g_dev->resets++; }

void onSetup(PCD_HandleTypeDef* hpcd) {
    UsbSetup s = UsbSetup::fromBytes(reinterpret_cast<const uint8_t*>(hpcd->Setup));
    // Type 0x00 with request 9 is the standard SET_CONFIGURATION. The bulk endpoints are opened
    // here because a bus reset closes them, and OUT is armed before the status stage so that the
    // host can send as soon as its request has completed.
    if (s.bmRequestType == 0x00 && s.bRequest == 9) {
        HAL_PCD_EP_Open(hpcd, 0x01, 64, EP_TYPE_BULK);
        HAL_PCD_EP_Open(hpcd, 0x81, 64, EP_TYPE_BULK);
        HAL_PCD_EP_Receive(hpcd, 0x01, g_dev->rx, sizeof g_dev->rx);
    }
    // Everything else is accepted without a data stage.
    HAL_PCD_EP_Transmit(hpcd, 0x80, nullptr, 0);
}

void onDataOut(PCD_HandleTypeDef* hpcd, uint8_t epnum) {
    if (epnum != 1) return;
    uint32_t n = HAL_PCD_EP_GetRxCount(hpcd, 0x01);
    g_dev->packetSizes.push_back(n);
    // Copy first, arm later: once armed, the next packet may overwrite rx.
    g_dev->received.insert(g_dev->received.end(), g_dev->rx, g_dev->rx + n);
    // Masking comes before the arming below, so a further packet can still land in rx while its
    // event has to wait.
    if (g_dev->maskOnDataOut) HAL_NVIC_DisableIRQ(OTG_FS_IRQn);
    if (g_dev->rearm) HAL_PCD_EP_Receive(hpcd, 0x01, g_dev->rx, sizeof g_dev->rx);
}

// Counts completed IN transfers on every endpoint, the empty status stage of a control request
// included.
void onDataIn(PCD_HandleTypeDef*, uint8_t) { g_dev->dataIns++; }

constexpr sim::PcdCallbacks kCallbacks{&onReset, &onSetup, &onDataOut, &onDataIn};

class InProcessBus : public ::testing::Test {
protected:
    void SetUp() override {
        sim::board().reset();
        m_dev = std::make_unique<Device>();
        // The pointer is set before the callbacks are registered, as they use it without a check.
        g_dev = m_dev.get();
        sim::setPcdCallbacks(&kCallbacks);
        m_host = sim::makeInProcessUsbHost();
        ASSERT_NE(m_host, nullptr);
        m_dev->pcd.Instance = USB_OTG_FS;
        ASSERT_EQ(HAL_PCD_Init(&m_dev->pcd), HAL_OK);
        HAL_NVIC_EnableIRQ(OTG_FS_IRQn);
        ASSERT_EQ(HAL_PCD_Start(&m_dev->pcd), HAL_OK);
        // The host end runs on its own thread, so the connection shows up some time after the
        // start and has to be waited for.
        ASSERT_TRUE(pumpUntil([&] { return m_host->connected(); }));
    }

    void TearDown() override {
        // The host goes first, then the controller, then the callbacks, and g_dev last, so that no
        // callback can meet a null pointer.
        m_host.reset();
        HAL_PCD_DeInit(&m_dev->pcd);
        sim::setPcdCallbacks(nullptr);
        g_dev = nullptr;
    }

    // Brings the device to the configured state by a bus reset and SET_CONFIGURATION with value 1.
    // The reset counts in Device::resets, and the status stage counts in dataIns.
    void configure() {
        ASSERT_TRUE(onHost([&] { return m_host->busReset(); }));
        ASSERT_EQ(onHost([&] { return m_host->control(UsbSetup{0x00, 9, 1, 0, 0}); }).status,
                  UsbStatus::Ok);
    }

    // Submits an OUT transfer; the flag turns true at its completion.
    std::shared_ptr<std::atomic<bool>> submitOut(std::vector<uint8_t> data) {
        // The completion holds its own reference to the flag, so a transfer that ends after the
        // test has given up still writes to live memory. The flag is atomic because the host end
        // works on another thread.
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The result is not looked at: true means that the transfer has ended, not that it
        // succeeded.
        m_host->submitOut(0x01, std::move(data), false, [done](UsbResult&&) { *done = true; });
        return done;
    }

    std::unique_ptr<Device> m_dev;
    std::unique_ptr<sim::UsbHostPort> m_host;
};

TEST(NativeUsbController, WithoutAHostTheDeviceSeesNoBus) {
    sim::board().reset();
    Device dev;
    g_dev = &dev;
    sim::setPcdCallbacks(&kCallbacks);
    // With -1 there is no channel to a host. Starting the controller must succeed all the same.
    sim::attachUsbChannel(-1);
    dev.pcd.Instance = USB_OTG_FS;
    ASSERT_EQ(HAL_PCD_Init(&dev.pcd), HAL_OK);
    HAL_NVIC_EnableIRQ(OTG_FS_IRQn);
    EXPECT_EQ(HAL_PCD_Start(&dev.pcd), HAL_OK);
    // Repeated deliveries give a late event the chance to show up before the checks for none.
    for (int i = 0; i < 100; ++i) sim::board().deliverInterrupts();
    EXPECT_FALSE(sim::board().irqPending(OTG_FS_IRQn));
    EXPECT_EQ(dev.resets, 0);
    EXPECT_EQ(HAL_PCD_Stop(&dev.pcd), HAL_OK);
    HAL_PCD_DeInit(&dev.pcd);
    sim::setPcdCallbacks(nullptr);
    g_dev = nullptr;
}

TEST_F(InProcessBus, BusResetClosesEndpointsAndReachesTheFirmware) {
    configure();
    // This one reset is the one that configure() makes.
    EXPECT_EQ(m_dev->resets, 1);
    EXPECT_TRUE(m_dev->pcd.OUT_ep[1].is_open);
    ASSERT_TRUE(onHost([&] { return m_host->busReset(); }));
    EXPECT_EQ(m_dev->resets, 2);
    EXPECT_FALSE(m_dev->pcd.OUT_ep[1].is_open);
    EXPECT_FALSE(m_dev->pcd.IN_ep[1].is_open);
    // Endpoint 0 must be open again after the reset with its 64-byte packets, or the host could
    // not send the next SET_CONFIGURATION.
    EXPECT_TRUE(m_dev->pcd.IN_ep[0].is_open);
    EXPECT_EQ(m_dev->pcd.IN_ep[0].maxpacket, 64);
}

TEST_F(InProcessBus, MaskedInterruptHoldsEventsUntilEnabled) {
    configure();
    // The interrupt is masked before the transfer is submitted; otherwise the packet could be
    // reported at once.
    HAL_NVIC_DisableIRQ(OTG_FS_IRQn);
    auto done = submitOut({1, 2, 3});
    // The packet lands in the armed buffer (the host's transfer completes), the firmware
    // hears nothing while its interrupt is masked.
    ASSERT_TRUE(pumpUntil([&] { return done->load() && sim::board().irqPending(OTG_FS_IRQn); }));
    EXPECT_TRUE(m_dev->received.empty());
    // There is no pumping between this call and the check, so enabling the interrupt must itself
    // deliver the pending event.
    HAL_NVIC_EnableIRQ(OTG_FS_IRQn);
    EXPECT_EQ(m_dev->received, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(InProcessBus, ACallbackThatMasksTheInterruptEndsThePass) {
    configure();
    m_dev->maskOnDataOut = true;
    // Two packets: the second waits behind the masked interrupt.
    auto done = submitOut(std::vector<uint8_t>(100, 7));
    // The 100 bytes travel as packets of 64 and 36.
    ASSERT_TRUE(pumpUntil([&] { return !m_dev->packetSizes.empty(); }));
    for (int i = 0; i < 100; ++i) sim::board().deliverInterrupts();
    EXPECT_EQ(m_dev->packetSizes, std::vector<uint32_t>{64});
    // The switch is cleared before the interrupt is enabled, or the second packet's callback would
    // mask it again.
    m_dev->maskOnDataOut = false;
    HAL_NVIC_EnableIRQ(OTG_FS_IRQn);
    ASSERT_TRUE(pumpUntil([&] { return done->load() && m_dev->packetSizes.size() == 2; }));
    EXPECT_EQ(m_dev->packetSizes, (std::vector<uint32_t>{64, 36}));
}

TEST_F(InProcessBus, FlushDropsAPacketNotYetReported) {
    configure();
    HAL_NVIC_DisableIRQ(OTG_FS_IRQn);
    auto done = submitOut({9});
    ASSERT_TRUE(pumpUntil([&] { return done->load() && sim::board().irqPending(OTG_FS_IRQn); }));
    // The host already counts this packet as delivered, but the firmware has not heard of it. The
    // flush drops the pending event and also disarms the endpoint.
    EXPECT_EQ(HAL_PCD_EP_Flush(&m_dev->pcd, 0x01), HAL_OK);
    HAL_NVIC_EnableIRQ(OTG_FS_IRQn);
    EXPECT_TRUE(m_dev->received.empty());
    // Not armed after the flush: the next packet waits until the firmware arms again.
    auto next = submitOut({10});
    for (int i = 0; i < 100; ++i) sim::board().deliverInterrupts();
    EXPECT_FALSE(next->load());
    HAL_PCD_EP_Receive(&m_dev->pcd, 0x01, m_dev->rx, sizeof m_dev->rx);
    ASSERT_TRUE(pumpUntil([&] { return next->load() && !m_dev->received.empty(); }));
    EXPECT_EQ(m_dev->received, std::vector<uint8_t>{10});
}

TEST_F(InProcessBus, OutEndpointNotArmedAgainHoldsTheHostBack) {
    configure();
    m_dev->rearm = false;
    // Three packets: the first lands, the rest wait (the host retries the NAKed token) until
    // the firmware arms the endpoint again, one packet per arming.
    auto done = submitOut(std::vector<uint8_t>(150, 3));
    ASSERT_TRUE(pumpUntil([&] { return !m_dev->packetSizes.empty(); }));
    for (int i = 0; i < 100; ++i) sim::board().deliverInterrupts();
    EXPECT_EQ(m_dev->packetSizes, std::vector<uint32_t>{64});
    EXPECT_FALSE(done->load());
    // rearm is still false, so each round arms exactly one packet: 150 bytes go as 64, 64 and 22.
    for (std::size_t packets : {2u, 3u}) {
        HAL_PCD_EP_Receive(&m_dev->pcd, 0x01, m_dev->rx, sizeof m_dev->rx);
        ASSERT_TRUE(pumpUntil([&] { return m_dev->packetSizes.size() == packets; }));
    }
    ASSERT_TRUE(pumpUntil([&] { return done->load(); }));
    EXPECT_EQ(m_dev->packetSizes, (std::vector<uint32_t>{64, 64, 22}));
    EXPECT_EQ(m_dev->received, std::vector<uint8_t>(150, 3));
}

TEST_F(InProcessBus, RefusesWhatTheChipWouldRefuse) {
    configure();
    PCD_HandleTypeDef* pcd = &m_dev->pcd;
    EXPECT_EQ(HAL_PCDEx_SetRxFiFo(pcd, 128), HAL_OK);
    EXPECT_EQ(HAL_PCDEx_SetTxFiFo(pcd, 0, 192), HAL_OK);      // 320 words in all
    EXPECT_EQ(HAL_PCDEx_SetTxFiFo(pcd, 1, 1), HAL_ERROR);     // 321
    EXPECT_EQ(HAL_PCDEx_SetTxFiFo(pcd, 1, 0), HAL_OK);
    EXPECT_EQ(HAL_PCDEx_SetTxFiFo(pcd, 6, 16), HAL_ERROR);    // no such FIFO
    // A full-speed bulk endpoint takes packets of at most 64 bytes.
    EXPECT_EQ(HAL_PCD_EP_Open(pcd, 0x82, 65, EP_TYPE_BULK), HAL_ERROR);
    EXPECT_EQ(HAL_PCD_EP_Open(pcd, 0x86, 64, EP_TYPE_BULK), HAL_ERROR);
    static const uint8_t bytes[3] = {1, 2, 3};
    EXPECT_EQ(HAL_PCD_EP_Transmit(pcd, 0x81, bytes, 3), HAL_OK);
    // The first transmit is still waiting for the host, and an endpoint holds one transfer at a
    // time.
    EXPECT_EQ(HAL_PCD_EP_Transmit(pcd, 0x81, bytes, 2), HAL_BUSY);
    EXPECT_EQ(HAL_PCD_EP_Withdraw(pcd, 0x81), HAL_OK);
    // The transfer has already been taken back, so there is nothing left to withdraw.
    EXPECT_EQ(HAL_PCD_EP_Withdraw(pcd, 0x81), HAL_ERROR);
    EXPECT_EQ(HAL_PCD_EP_Transmit(pcd, 0x81, bytes, 2), HAL_OK);
    UsbResult in = onHost([&] { return m_host->bulkIn(0x81, 64); });
    // Only the second transmit arrives; nothing of the withdrawn three bytes may reach the host.
    EXPECT_EQ(in.data, (std::vector<uint8_t>{1, 2}));
}

TEST_F(InProcessBus, TransfersLargerThanAChannelMessageCrossInPieces) {
    configure();
    std::vector<uint8_t> big(100'000);
    std::iota(big.begin(), big.end(), uint8_t{0});
    auto done = submitOut(big);
    ASSERT_TRUE(pumpUntil([&] { return done->load(); }));
    EXPECT_EQ(m_dev->received, big);
    // Rounded up: 100,000 bytes are 1562 full packets and one of 32 bytes, 1563 in all.
    EXPECT_EQ(m_dev->packetSizes.size(), (big.size() + 63) / 64);
    // And back: one transmit of 70 000 bytes to one host request.
    std::vector<uint8_t> reply(big.begin(), big.begin() + 70'000);
    ASSERT_EQ(HAL_PCD_EP_Transmit(&m_dev->pcd, 0x81, reply.data(), 70'000), HAL_OK);
    // The host asks for one byte more than is sent, so the transfer ends by its short last packet:
    // 70,000 = 1093 * 64 + 48.
    UsbResult in = onHost([&] { return m_host->bulkIn(0x81, 70'001); });
    EXPECT_EQ(in.data, reply);
    EXPECT_EQ(m_dev->dataIns, 1 + 1);  // the configuration's status stage and the transfer
}

TEST_F(InProcessBus, ANewHostReplacesTheOldOne) {
    std::atomic<int> unplugs{0};
    m_host->setConnectionListener([&](bool connected) {
        if (!connected) unplugs++;
    });
    // -1 stands for not completed yet; the wait below takes any value from 0 up as a status.
    auto pending = std::make_shared<std::atomic<int>>(-1);
    // The device transmits nothing on 0x81, so this request is still open when the second host
    // arrives.
    m_host->submitIn(0x81, 64, [pending](UsbResult&& r) { *pending = static_cast<int>(r.status); });
    auto second = sim::makeInProcessUsbHost();
    ASSERT_TRUE(pumpUntil([&] { return second->connected(); }));
    // The old host end no longer has a device: its transfer ended as on an unplug.
    ASSERT_TRUE(pumpUntil([&] { return *pending >= 0 && unplugs == 1; }));
    EXPECT_EQ(*pending, static_cast<int>(UsbStatus::Disconnected));
    EXPECT_FALSE(m_host->connected());
    // The listener refers to the local counter, so it is removed before the old host end is
    // destroyed and the counter goes out of scope.
    m_host->setConnectionListener(nullptr);
    m_host = std::move(second);
    // The device was not started again, so this shows that it works with the new host as it
    // stands.
    configure();
}

}  // namespace
