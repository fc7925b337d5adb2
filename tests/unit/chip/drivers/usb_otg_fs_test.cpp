// The OTG FS driver (Platform/Stm32f446/UsbOtgFs.cpp) through its Pcd.h operations and its
// interrupt handler, on the register model of the core: the test plays the device core above
// and the host on the bus. Every test ends with the model having seen no sequence the manual
// forbids.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "OtgFsModel.h"
#include "Registers.h"

using chipmodel::OtgFsModel;
using Handshake = OtgFsModel::Handshake;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

std::vector<std::string> m_events;  // the callbacks, in order

}  // namespace

// The device core's side of the contract: what the driver reports.
void HAL_PCD_SetupStageCallback(PCD_HandleTypeDef*) { m_events.push_back("setup"); }
void HAL_PCD_DataOutStageCallback(PCD_HandleTypeDef*, uint8_t ep) {
    m_events.push_back("out " + std::to_string(ep));
}
void HAL_PCD_DataInStageCallback(PCD_HandleTypeDef*, uint8_t ep) {
    m_events.push_back("in " + std::to_string(ep));
}
void HAL_PCD_SOFCallback(PCD_HandleTypeDef*) {}
void HAL_PCD_ResetCallback(PCD_HandleTypeDef* hpcd) {
    m_events.push_back("reset");
    // As the device core does at a bus reset: endpoint 0 both ways.
    HAL_PCD_EP_Open(hpcd, 0x00, 64, EP_TYPE_CTRL);
    HAL_PCD_EP_Open(hpcd, 0x80, 64, EP_TYPE_CTRL);
}
void HAL_PCD_SuspendCallback(PCD_HandleTypeDef*) {}
void HAL_PCD_ResumeCallback(PCD_HandleTypeDef*) {}
void HAL_PCD_ConnectCallback(PCD_HandleTypeDef*) {}
void HAL_PCD_DisconnectCallback(PCD_HandleTypeDef*) {}

namespace {

std::vector<uint8_t> const SetAddress5 = {0x00, 0x05, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00};
std::vector<uint8_t> const SetConfiguration1 = {0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
std::vector<uint8_t> const GetDeviceDescriptor = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};

std::vector<uint8_t> bytes(size_t count, uint8_t first) {
    std::vector<uint8_t> data(count);
    for (size_t i = 0; i < count; ++i) data[i] = static_cast<uint8_t>(first + i);
    return data;
}

class UsbOtgFsDriver : public ::testing::Test {
protected:
    explicit UsbOtgFsDriver(uint32_t coreId = 0x4F54320Au) : m_model(USB_OTG_FS, coreId) {}

    void SetUp() override {
        m_events.clear();
        m_pcd.Instance = USB_OTG_FS;
        ASSERT_EQ(HAL_PCD_Init(&m_pcd), HAL_OK);
        ASSERT_EQ(HAL_PCDEx_SetRxFiFo(&m_pcd, 128), HAL_OK);
        for (uint8_t fifo = 0; fifo < 4; ++fifo) ASSERT_EQ(HAL_PCDEx_SetTxFiFo(&m_pcd, fifo, 32), HAL_OK);
        HAL_NVIC_EnableIRQ(OTG_FS_IRQn);
        ASSERT_EQ(HAL_PCD_Start(&m_pcd), HAL_OK);
        busReset();
        ASSERT_THAT(m_events, ElementsAre("reset"));
        m_events.clear();
    }

    void TearDown() override {
        EXPECT_THAT(m_model.violations(), IsEmpty());
        HAL_NVIC_DisableIRQ(OTG_FS_IRQn);
    }

    // The interrupt runs as long as the core asks for it.
    void pump() {
        for (int i = 0; i < 100 && m_model.interruptPending(); ++i) HAL_PCD_IRQHandler(&m_pcd);
        EXPECT_FALSE(m_model.interruptPending()) << "the interrupt does not end";
    }

    void busReset() {
        m_model.busReset();
        pump();
        m_model.enumerationDone();
        pump();
    }

    void setup(std::vector<uint8_t> const& packet) {
        m_model.hostSetup(packet);
        pump();
    }

    OtgFsModel::InPacket hostIn(uint32_t ep) {
        OtgFsModel::InPacket packet = m_model.hostIn(ep);
        pump();
        return packet;
    }

    Handshake hostOut(uint32_t ep, std::vector<uint8_t> const& packet) {
        Handshake h = m_model.hostOut(ep, packet);
        pump();
        return h;
    }

    // The status stage of a request without data: a zero-length packet on IN 0.
    void statusIn() {
        ASSERT_EQ(HAL_PCD_EP_Transmit(&m_pcd, 0x80, nullptr, 0), HAL_OK);
        OtgFsModel::InPacket zlp = hostIn(0);
        ASSERT_EQ(zlp.handshake, Handshake::Ack);
        ASSERT_THAT(zlp.data, IsEmpty());
    }

    // The class's endpoints as SET_CONFIGURATION opens them: bulk IN 1 and OUT 1, with a
    // receive armed on OUT 1.
    void openClassEndpoints() {
        ASSERT_EQ(HAL_PCD_EP_Open(&m_pcd, 0x81, 64, EP_TYPE_BULK), HAL_OK);
        ASSERT_EQ(HAL_PCD_EP_Open(&m_pcd, 0x01, 64, EP_TYPE_BULK), HAL_OK);
        ASSERT_EQ(HAL_PCD_EP_Receive(&m_pcd, 0x01, m_rx, sizeof m_rx), HAL_OK);
    }

    void closeClassEndpoints() {
        ASSERT_EQ(HAL_PCD_EP_Close(&m_pcd, 0x81), HAL_OK);
        ASSERT_EQ(HAL_PCD_EP_Close(&m_pcd, 0x01), HAL_OK);
    }

    // Enumeration up to configured, as the device core answers the host's requests.
    void configure() {
        setup(SetAddress5);
        ASSERT_EQ(HAL_PCD_SetAddress(&m_pcd, 5), HAL_OK);
        statusIn();
        setup(SetConfiguration1);
        openClassEndpoints();
        statusIn();
        ASSERT_THAT(m_events, ElementsAre("setup", "in 0", "setup", "in 0"));
        m_events.clear();
    }

    OtgFsModel m_model;
    PCD_HandleTypeDef m_pcd;
    uint8_t m_rx[256] = {};
};

TEST_F(UsbOtgFsDriver, EnumeratesToConfiguredAndMovesDataBothWays) {
    configure();
    EXPECT_EQ(m_model.address(), 5u);
    EXPECT_TRUE(m_model.active(true, 1));
    EXPECT_TRUE(m_model.active(false, 1));
    EXPECT_EQ(m_model.dataToggle(true, 1), 0u);

    EXPECT_EQ(hostOut(1, bytes(10, 1)), Handshake::Ack);
    EXPECT_THAT(m_events, ElementsAre("out 1"));
    ASSERT_EQ(HAL_PCD_EP_GetRxCount(&m_pcd, 0x01), 10u);
    EXPECT_EQ(std::vector<uint8_t>(m_rx, m_rx + 10), bytes(10, 1));

    std::vector<uint8_t> const reply = bytes(100, 7);
    ASSERT_EQ(HAL_PCD_EP_Transmit(&m_pcd, 0x81, reply.data(), 100), HAL_OK);
    pump();
    OtgFsModel::InPacket first = hostIn(1);
    OtgFsModel::InPacket second = hostIn(1);
    EXPECT_EQ(first.data, bytes(64, 7));
    EXPECT_EQ(second.data, bytes(36, 7 + 64));
    EXPECT_THAT(m_events, ElementsAre("out 1", "in 1"));
}

// Endpoint 0 sends packet by packet (its size register counts to 127 bytes); a bulk transfer
// larger than its TX FIFO is refilled as the host empties it. One completion each.
TEST_F(UsbOtgFsDriver, LongTransfersGoOutWhole) {
    setup(GetDeviceDescriptor);
    std::vector<uint8_t> const descriptor = bytes(100, 1);
    ASSERT_EQ(HAL_PCD_EP_Transmit(&m_pcd, 0x80, descriptor.data(), 100), HAL_OK);
    pump();
    EXPECT_EQ(hostIn(0).data, bytes(64, 1));
    EXPECT_EQ(hostIn(0).data, bytes(36, 1 + 64));
    EXPECT_THAT(m_events, ElementsAre("setup", "in 0"));
    m_events.clear();

    configure();
    std::vector<uint8_t> const reply = bytes(300, 5);
    ASSERT_EQ(HAL_PCD_EP_Transmit(&m_pcd, 0x81, reply.data(), 300), HAL_OK);
    EXPECT_EQ(HAL_PCD_EP_Transmit(&m_pcd, 0x81, reply.data(), 300), HAL_BUSY);
    pump();
    std::vector<uint8_t> received;
    for (int i = 0; i < 5; ++i) {
        OtgFsModel::InPacket packet = hostIn(1);
        ASSERT_EQ(packet.handshake, Handshake::Ack) << i;
        received.insert(received.end(), packet.data.begin(), packet.data.end());
    }
    EXPECT_EQ(received, reply);
    EXPECT_THAT(m_events, ElementsAre("in 1"));
}

// USB 2.0 9.4.5: SET_CONFIGURATION, even with the value in use, ends every halt and starts the
// endpoints at DATA0. The device core closes and opens the class's endpoints.
TEST_F(UsbOtgFsDriver, SetConfigurationAgainClearsHaltsAndToggles) {
    configure();
    std::vector<uint8_t> const reply = bytes(8, 0);
    ASSERT_EQ(HAL_PCD_EP_Transmit(&m_pcd, 0x81, reply.data(), 8), HAL_OK);
    pump();
    ASSERT_EQ(hostIn(1).handshake, Handshake::Ack);
    ASSERT_EQ(m_model.dataToggle(true, 1), 1u);
    // SET_FEATURE(ENDPOINT_HALT) on both.
    ASSERT_EQ(HAL_PCD_EP_SetStall(&m_pcd, 0x81), HAL_OK);
    ASSERT_EQ(HAL_PCD_EP_SetStall(&m_pcd, 0x01), HAL_OK);
    ASSERT_EQ(hostIn(1).handshake, Handshake::Stall);

    setup(SetConfiguration1);
    closeClassEndpoints();
    openClassEndpoints();
    statusIn();

    EXPECT_FALSE(m_model.stalled(true, 1));
    EXPECT_FALSE(m_model.stalled(false, 1));
    EXPECT_EQ(m_model.dataToggle(true, 1), 0u);
    EXPECT_EQ(hostIn(1).handshake, Handshake::Nak);
    EXPECT_EQ(hostOut(1, bytes(4, 9)), Handshake::Ack);
}

// A halt set while an IN transfer is armed takes the transfer back: it never goes out, not even
// after the halt is cleared, and no completion is reported.
TEST_F(UsbOtgFsDriver, HaltOnAnArmedInEndpointDropsItsTransfer) {
    configure();
    std::vector<uint8_t> const reply = bytes(100, 3);
    ASSERT_EQ(HAL_PCD_EP_Transmit(&m_pcd, 0x81, reply.data(), 100), HAL_OK);
    pump();
    ASSERT_GT(m_model.txFifoBytes(1), 0u);

    ASSERT_EQ(HAL_PCD_EP_SetStall(&m_pcd, 0x81), HAL_OK);
    EXPECT_FALSE(m_model.enabled(true, 1));
    EXPECT_EQ(m_model.txFifoBytes(1), 0u);
    EXPECT_EQ(hostIn(1).handshake, Handshake::Stall);

    ASSERT_EQ(HAL_PCD_EP_ClrStall(&m_pcd, 0x81), HAL_OK);
    EXPECT_EQ(hostIn(1).handshake, Handshake::Nak);
    std::vector<uint8_t> const next = bytes(5, 50);
    ASSERT_EQ(HAL_PCD_EP_Transmit(&m_pcd, 0x81, next.data(), 5), HAL_OK);
    pump();
    EXPECT_EQ(hostIn(1).data, next);
    EXPECT_THAT(m_events, ElementsAre("in 1"));
}

// An OUT halt is set under global OUT NAK; the receive it disabled takes packets again once the
// halt is cleared.
TEST_F(UsbOtgFsDriver, HaltOnAnArmedOutEndpointKeepsItsReceive) {
    configure();
    ASSERT_EQ(HAL_PCD_EP_SetStall(&m_pcd, 0x01), HAL_OK);
    EXPECT_EQ(hostOut(1, bytes(4, 1)), Handshake::Stall);
    ASSERT_EQ(HAL_PCD_EP_ClrStall(&m_pcd, 0x01), HAL_OK);
    EXPECT_EQ(hostOut(1, bytes(4, 1)), Handshake::Ack);
    EXPECT_THAT(m_events, ElementsAre("out 1"));
    EXPECT_EQ(HAL_PCD_EP_GetRxCount(&m_pcd, 0x01), 4u);
}

// A bus reset while transfers are armed and a SETUP is half read: every endpoint but 0 is
// disabled and closed, the receive FIFO holds nothing of the old session.
TEST_F(UsbOtgFsDriver, BusResetWithEndpointsArmedDisablesAndFlushes) {
    configure();
    std::vector<uint8_t> const reply = bytes(100, 3);
    ASSERT_EQ(HAL_PCD_EP_Transmit(&m_pcd, 0x81, reply.data(), 100), HAL_OK);
    pump();
    m_model.hostSetup(GetDeviceDescriptor);  // its status entry is still in the FIFO at the reset
    m_model.busReset();
    pump();
    m_model.enumerationDone();
    pump();

    EXPECT_THAT(m_events, ElementsAre("reset"));
    for (uint32_t ep = 1; ep < OtgFsModel::Endpoints; ++ep) {
        EXPECT_FALSE(m_model.enabled(true, ep)) << ep;
        EXPECT_FALSE(m_model.enabled(false, ep)) << ep;
        EXPECT_FALSE(m_model.active(true, ep)) << ep;
        EXPECT_FALSE(m_model.active(false, ep)) << ep;
    }
    EXPECT_EQ(m_model.txFifoBytes(1), 0u);
    EXPECT_EQ(m_model.rxFifoEntries(), 0u);
    EXPECT_EQ(m_model.address(), 0u);
    m_events.clear();
    configure();  // the next session enumerates as the first did
}

// With no OUT endpoint armed nothing drains the receive FIFO on the way: the reset's flush drops
// the rest of a SETUP the host sent before it, which is never reported.
TEST_F(UsbOtgFsDriver, BusResetDropsAHalfReadSetup) {
    m_model.hostSetup(GetDeviceDescriptor);
    m_model.busReset();
    pump();
    m_model.enumerationDone();
    pump();
    EXPECT_THAT(m_events, ElementsAre("reset"));
    EXPECT_EQ(m_model.rxFifoEntries(), 0u);
}

// CLEAR_FEATURE(ENDPOINT_HALT) starts the endpoint at DATA0, halted before or not.
TEST_F(UsbOtgFsDriver, ClearHaltResetsTheToggleHaltedOrNot) {
    configure();
    std::vector<uint8_t> const reply = bytes(8, 0);
    ASSERT_EQ(HAL_PCD_EP_Transmit(&m_pcd, 0x81, reply.data(), 8), HAL_OK);
    pump();
    ASSERT_EQ(hostIn(1).handshake, Handshake::Ack);
    ASSERT_EQ(hostOut(1, bytes(4, 0)), Handshake::Ack);
    ASSERT_EQ(HAL_PCD_EP_ClrStall(&m_pcd, 0x81), HAL_OK);
    ASSERT_EQ(HAL_PCD_EP_ClrStall(&m_pcd, 0x01), HAL_OK);
    EXPECT_EQ(m_model.dataToggle(true, 1), 0u);
    EXPECT_EQ(m_model.dataToggle(false, 1), 0u);
}

// Withdrawing an IN transfer the host has not started (USBTMC's and CDC's abort): NAK, disable,
// flush; the endpoint takes a new transfer. Once the host took a packet, nothing changes.
TEST_F(UsbOtgFsDriver, WithdrawTakesBackAnUntouchedInTransferOnly) {
    configure();
    std::vector<uint8_t> const stale = bytes(10, 1);
    ASSERT_EQ(HAL_PCD_EP_Transmit(&m_pcd, 0x81, stale.data(), 10), HAL_OK);
    pump();
    ASSERT_EQ(HAL_PCD_EP_Withdraw(&m_pcd, 0x81), HAL_OK);
    EXPECT_FALSE(m_model.enabled(true, 1));
    EXPECT_EQ(m_model.txFifoBytes(1), 0u);
    EXPECT_EQ(hostIn(1).handshake, Handshake::Nak);

    std::vector<uint8_t> const reply = bytes(100, 40);
    ASSERT_EQ(HAL_PCD_EP_Transmit(&m_pcd, 0x81, reply.data(), 100), HAL_OK);
    pump();
    EXPECT_EQ(hostIn(1).data, bytes(64, 40));
    EXPECT_EQ(HAL_PCD_EP_Withdraw(&m_pcd, 0x81), HAL_ERROR);
    EXPECT_EQ(hostIn(1).data, bytes(36, 40 + 64));
    EXPECT_THAT(m_events, ElementsAre("in 1"));
}

// Closing an OUT endpoint with a receive armed disables it first (writing 0 cannot clear EPENA).
TEST_F(UsbOtgFsDriver, CloseDisablesAnArmedOutEndpoint) {
    configure();
    closeClassEndpoints();
    EXPECT_FALSE(m_model.enabled(false, 1));
    EXPECT_FALSE(m_model.active(false, 1));
    EXPECT_EQ(hostOut(1, bytes(4, 1)), Handshake::Nak);
    EXPECT_THAT(m_events, IsEmpty());
}

// SETUP packets back to back, no OUT arming between them: each one finds room (STUPCNT).
TEST_F(UsbOtgFsDriver, BackToBackSetupPacketsAllArrive) {
    for (int i = 0; i < 5; ++i) setup(GetDeviceDescriptor);
    EXPECT_EQ(m_events, std::vector<std::string>(5, "setup"));
    std::vector<uint8_t> setupSeen(8);
    std::memcpy(setupSeen.data(), m_pcd.Setup, 8);
    EXPECT_EQ(setupSeen, GetDeviceDescriptor);
}

// Endpoint 0's stall ends with the next SETUP, and only there.
TEST_F(UsbOtgFsDriver, Endpoint0StallEndsAtTheNextSetup) {
    setup(GetDeviceDescriptor);
    ASSERT_EQ(HAL_PCD_EP_SetStall(&m_pcd, 0x80), HAL_OK);
    EXPECT_EQ(hostIn(0).handshake, Handshake::Stall);
    setup(GetDeviceDescriptor);
    EXPECT_FALSE(m_model.stalled(true, 0));
}

// Core revision 3.10a completes endpoint 0 OUT with every SETUP: no data stage is reported.
class UsbOtgFsDriverCore310a : public UsbOtgFsDriver {
protected:
    UsbOtgFsDriverCore310a() : UsbOtgFsDriver(0x4F54310Au) {}
};

TEST_F(UsbOtgFsDriverCore310a, SetupIsReportedWithoutAnOutCompletion) {
    EXPECT_EQ(m_pcd.core_id, 0x4F54310Au);
    setup(GetDeviceDescriptor);
    EXPECT_THAT(m_events, ElementsAre("setup"));
}

}  // namespace
