// The USB device core, both classes and the composite device on the simulated controller: a
// host end in this process enumerates the device and drives control, bulk and interrupt
// transfers while the test thread runs the firmware side. The firmware's transports are
// replaced by recorders, so what the stack hands up is seen as it arrives.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "FirmwarePump.h"
#include "Hal/Hal.h"
#include "board/SimBoard.h"
#include "usb/UsbHostPort.h"
#include "UsbEntry.h"
#include "usb_device2.h"
#include "usbd_cdc.h"
#include "usbd_cdc_if2.h"
#include "usbd_composite.h"
#include "usbd_conf4.h"
#include "usbd_core.h"
#include "usbd_desc2.h"
#include "usbd_usbtmc.h"
#include "usbd_usbtmc_if.h"

using Bytes = std::vector<uint8_t>;

namespace {

// What the stack handed to the firmware's entry points.
struct Recorder {
    std::vector<Bytes> usbtmcPackets;
    std::vector<Bytes> cdcPackets;
    std::vector<usb_setup_req> usbtmcClassRequests;
    // Sent as the data stage of every USBTMC class request while not empty.
    Bytes classAnswer;
    USBD_HandleTypeDef* usbtmcHandle = nullptr;
    USBD_HandleTypeDef* cdcHandle = nullptr;
};
Recorder g_rec;

}  // namespace

// Stand-ins for the firmware's transports (weak: the firmware's own are not linked here).
__attribute__((weak)) int UsbHandleReceiveUsbtmc(uint8_t* data, uint32_t len) {
    g_rec.usbtmcPackets.emplace_back(data, data + len);
    return 1;
}
__attribute__((weak)) int UsbHandleUsbtmcClassRequest(USBD_HandleTypeDef* pdev,
                                                      usb_setup_req* req) {
    g_rec.usbtmcClassRequests.push_back(*req);
    if (!g_rec.classAnswer.empty())
        USBD_CtlSendData(pdev, g_rec.classAnswer.data(),
                         static_cast<uint32_t>(g_rec.classAnswer.size()));
    return 0;
}
__attribute__((weak)) void UsbSetHandleUsbtmc(USBD_HandleTypeDef* pdev) { g_rec.usbtmcHandle = pdev; }
__attribute__((weak)) void UsbEndUsbtmcFunction() {}
__attribute__((weak)) void UsbUsbtmcHaltCleared(uint8_t) {}
__attribute__((weak)) void UsbCdcHaltCleared(uint8_t) {}
__attribute__((weak)) void UsbEndCdcFunction() {}
__attribute__((weak)) int UsbHandleReceiveCdc(uint8_t* data, uint32_t len) {
    g_rec.cdcPackets.emplace_back(data, data + len);
    return 1;
}
__attribute__((weak)) void UsbSetHandleCdc(USBD_HandleTypeDef* pdev) { g_rec.cdcHandle = pdev; }
extern "C" __attribute__((weak)) void OTG_FS_IRQHandler(void) {
    HAL_PCD_IRQHandler(&hpcd_USB_OTG_FS);
}

namespace {

using sim::UsbResult;
using sim::UsbSetup;
using sim::UsbStatus;
using devicetest::onHost;
using devicetest::pumpUntil;

constexpr uint8_t kStdIn = 0x80, kStdOut = 0x00;
constexpr uint8_t kItfIn = 0x81, kItfOut = 0x01, kEpIn = 0x82, kEpOut = 0x02;
constexpr uint8_t kClassItfIn = 0xA1, kClassItfOut = 0x21, kClassEpIn = 0xA2;

class UsbDevice : public testing::Test {
protected:
    // The device starts once per process, as in the firmware (also under --gtest_repeat).
    static void SetUpTestSuite() {
        if (s_host != nullptr) return;
        s_host = sim::makeInProcessUsbHost();
        ASSERT_NE(s_host, nullptr);
        MX_USB_DEVICE_Init_COMPOSITE();
        HAL_NVIC_EnableIRQ(OTG_FS_IRQn);
        ASSERT_TRUE(pumpUntil([] { return s_host->connected(); }));
    }

    void SetUp() override {
        g_rec = Recorder{};
        ASSERT_TRUE(onHost([] { return s_host->busReset(); }));
        ASSERT_EQ(hUsbDeviceFS.dev_state, USBD_STATE_DEFAULT);
    }

    static UsbResult control(uint8_t bm, uint8_t request, uint16_t value, uint16_t index,
                             uint16_t length, Bytes out = {}) {
        UsbSetup s{bm, request, value, index, length};
        return onHost([&] { return s_host->control(s, out); });
    }
    static UsbResult bulkOut(uint8_t ep, Bytes data) {
        return onHost([&] { return s_host->bulkOut(ep, data); });
    }
    static UsbResult in(uint8_t ep, uint32_t length) {
        return onHost([&] { return s_host->bulkIn(ep, length); });
    }

    static void address() {
        ASSERT_EQ(control(kStdOut, USB_REQ_SET_ADDRESS, 7, 0, 0).status, UsbStatus::Ok);
        ASSERT_EQ(hUsbDeviceFS.dev_state, USBD_STATE_ADDRESSED);
    }
    static void configure() {
        address();
        ASSERT_EQ(control(kStdOut, USB_REQ_SET_CONFIGURATION, 1, 0, 0).status, UsbStatus::Ok);
        ASSERT_EQ(hUsbDeviceFS.dev_state, USBD_STATE_CONFIGURED);
    }
    static Bytes descriptor(uint8_t type, uint8_t index, uint16_t length) {
        UsbResult r = control(kStdIn, USB_REQ_GET_DESCRIPTOR, static_cast<uint16_t>(type << 8 | index),
                              type == USB_DESC_TYPE_STRING && index != 0 ? 0x0409 : 0, length);
        EXPECT_EQ(r.status, UsbStatus::Ok) << int(type) << "/" << int(index);
        return r.data;
    }

    static inline std::unique_ptr<sim::UsbHostPort> s_host;
};

Bytes tableBytes(uint8_t* (*get)(USBD_SpeedTypeDef, uint16_t*)) {
    uint16_t len = 0;
    uint8_t* p = get(USBD_SPEED_FULL, &len);
    return {p, p + len};
}

TEST_F(UsbDevice, DescriptorsAreAnsweredWholeOrCutToTheHostsLength) {
    Bytes device = tableBytes(USBD_FS_DeviceDescriptor);
    EXPECT_EQ(descriptor(USB_DESC_TYPE_DEVICE, 0, 8), Bytes(device.begin(), device.begin() + 8));
    address();
    EXPECT_EQ(descriptor(USB_DESC_TYPE_DEVICE, 0, 64), device);

    uint16_t len = 0;
    uint8_t* cfg = USBD_Composite_GetFSCfgDesc(&len);
    EXPECT_EQ(descriptor(USB_DESC_TYPE_CONFIGURATION, 0, 9), Bytes(cfg, cfg + 9));
    EXPECT_EQ(descriptor(USB_DESC_TYPE_CONFIGURATION, 0, 0xFF), Bytes(cfg, cfg + len));

    EXPECT_EQ(descriptor(USB_DESC_TYPE_STRING, 0, 0xFF), (Bytes{4, 3, 0x09, 0x04}));
    EXPECT_EQ(descriptor(USB_DESC_TYPE_STRING, 3, 0xFF), tableBytes(USBD_FS_SerialStrDescriptor));
    EXPECT_EQ(descriptor(USB_DESC_TYPE_STRING, 2, 0xFF), tableBytes(USBD_FS_ProductStrDescriptor));
    EXPECT_EQ(descriptor(USB_DESC_TYPE_STRING, 5, 0xFF),
              tableBytes(USBD_FS_InterfaceStrDescriptorUsbtmc));
}

TEST_F(UsbDevice, UnknownDescriptorsAndRequestsStallAndTheNextRequestWorks) {
    struct Case {
        uint8_t bm, request;
        uint16_t value, index, length;
    };
    const Case cases[] = {
        {kStdIn, USB_REQ_GET_DESCRIPTOR, 0x0306, 0x0409, 0xFF},  // string 6
        {kStdIn, USB_REQ_GET_DESCRIPTOR, 0x0600, 0, 10},         // qualifier: full speed only
        {kStdIn, USB_REQ_GET_DESCRIPTOR, 0x0700, 0, 0xFF},       // other-speed configuration
        {kStdIn, USB_REQ_GET_DESCRIPTOR, 0x0F00, 0, 0xFF},       // BOS
        {kStdOut, USB_REQ_SET_FEATURE, 1, 0, 0},                 // remote wake-up not offered
        {kStdOut, USB_REQ_SET_CONFIGURATION, 2, 0, 0},           // no configuration 2
        {kStdIn, USB_REQ_GET_CONFIGURATION, 0, 0, 1},            // not addressed yet
        {0xC0, 0x01, 0, 0, 4},                                   // vendor request
        {kStdOut, USB_REQ_SET_ADDRESS, 200, 0, 0},               // address out of range
    };
    for (const Case& c : cases) {
        EXPECT_EQ(control(c.bm, c.request, c.value, c.index, c.length).status, UsbStatus::Stall)
            << int(c.request) << " " << std::hex << c.value;
        EXPECT_EQ(descriptor(USB_DESC_TYPE_DEVICE, 0, 18).size(), 18u) << "after " << int(c.request);
    }
}

TEST_F(UsbDevice, ConfigurationInitialisesBothFunctionsAndZeroTakesThemDown) {
    address();
    EXPECT_EQ(control(kStdIn, USB_REQ_GET_CONFIGURATION, 0, 0, 1).data, Bytes{0});
    EXPECT_EQ(USBD_USBTMC_GetState(&hUsbDeviceFS), nullptr);

    ASSERT_EQ(control(kStdOut, USB_REQ_SET_CONFIGURATION, 1, 0, 0).status, UsbStatus::Ok);
    EXPECT_EQ(control(kStdIn, USB_REQ_GET_CONFIGURATION, 0, 0, 1).data, Bytes{1});
    EXPECT_NE(USBD_USBTMC_GetState(&hUsbDeviceFS), nullptr);
    EXPECT_NE(USBD_CDC_GetState(&hUsbDeviceFS), nullptr);
    EXPECT_EQ(g_rec.cdcHandle, &hUsbDeviceFS);
    // Bookkeeping the transports rely on: speed, endpoints in use, interval.
    EXPECT_EQ(hUsbDeviceFS.dev_speed, USBD_SPEED_FULL);
    EXPECT_TRUE(hUsbDeviceFS.ep_in[1].is_used && hUsbDeviceFS.ep_out[1].is_used);
    EXPECT_EQ(hUsbDeviceFS.ep_in[4].maxpacket, 8u);
    EXPECT_EQ(hUsbDeviceFS.ep_in[4].bInterval, 16u);
    EXPECT_TRUE(hUsbDeviceFS.ep_in[2].is_used && hUsbDeviceFS.ep_out[2].is_used &&
                hUsbDeviceFS.ep_in[3].is_used);
    // Self-powered, as the configuration says.
    EXPECT_EQ(control(kStdIn, USB_REQ_GET_STATUS, 0, 0, 2).data, (Bytes{1, 0}));

    ASSERT_EQ(control(kStdOut, USB_REQ_SET_CONFIGURATION, 0, 0, 0).status, UsbStatus::Ok);
    EXPECT_EQ(hUsbDeviceFS.dev_state, USBD_STATE_ADDRESSED);
    EXPECT_EQ(USBD_USBTMC_GetState(&hUsbDeviceFS), nullptr);
    EXPECT_EQ(USBD_CDC_GetState(&hUsbDeviceFS), nullptr);
    EXPECT_EQ(control(kItfIn, USB_REQ_GET_STATUS, 0, 0, 2).status, UsbStatus::Stall);
}

TEST_F(UsbDevice, BusResetDeconfigures) {
    configure();
    ASSERT_TRUE(onHost([] { return s_host->busReset(); }));
    EXPECT_EQ(hUsbDeviceFS.dev_state, USBD_STATE_DEFAULT);
    EXPECT_EQ(hUsbDeviceFS.dev_config, 0u);
    EXPECT_EQ(USBD_USBTMC_GetState(&hUsbDeviceFS), nullptr);
    EXPECT_EQ(USBD_CDC_GetState(&hUsbDeviceFS), nullptr);
    EXPECT_EQ(USBTMC_Transmit_FS(nullptr, 0), USBD_FAIL);
    EXPECT_EQ(CDC_Transmit_FS(nullptr, 0), USBD_FAIL);
}

TEST_F(UsbDevice, InterfaceRequestsOnlyOnceConfigured) {
    address();
    EXPECT_EQ(control(kItfIn, USB_REQ_GET_STATUS, 0, 0, 2).status, UsbStatus::Stall);
    configure();
    for (uint16_t itf : {0, 1, 2}) {
        EXPECT_EQ(control(kItfIn, USB_REQ_GET_STATUS, 0, itf, 2).data, (Bytes{0, 0})) << itf;
        EXPECT_EQ(control(kItfIn, USB_REQ_GET_INTERFACE, 0, itf, 1).data, Bytes{0}) << itf;
        EXPECT_EQ(control(kItfOut, USB_REQ_SET_INTERFACE, 0, itf, 0).status, UsbStatus::Ok);
        EXPECT_EQ(control(kItfOut, USB_REQ_CLEAR_FEATURE, 0, itf, 0).status, UsbStatus::Ok);
    }
    // There is no interface 3.
    EXPECT_EQ(control(kItfIn, USB_REQ_GET_STATUS, 0, 3, 2).status, UsbStatus::Stall);
}

TEST_F(UsbDevice, EndpointHaltSetReportedAndClearedAgain) {
    configure();
    EXPECT_EQ(control(kEpIn, USB_REQ_GET_STATUS, 0, 0x81, 2).data, (Bytes{0, 0}));
    ASSERT_EQ(control(kEpOut, USB_REQ_SET_FEATURE, 0, 0x81, 0).status, UsbStatus::Ok);
    EXPECT_EQ(control(kEpIn, USB_REQ_GET_STATUS, 0, 0x81, 2).data, (Bytes{1, 0}));
    EXPECT_EQ(in(0x81, 64).status, UsbStatus::Stall);
    ASSERT_EQ(control(kEpOut, USB_REQ_CLEAR_FEATURE, 0, 0x81, 0).status, UsbStatus::Ok);
    EXPECT_EQ(control(kEpIn, USB_REQ_GET_STATUS, 0, 0x81, 2).data, (Bytes{0, 0}));
    // Hosts clear halts that were never set; the endpoint goes on working.
    ASSERT_EQ(control(kEpOut, USB_REQ_CLEAR_FEATURE, 0, 0x01, 0).status, UsbStatus::Ok);
    ASSERT_EQ(bulkOut(0x01, Bytes{1, 2, 3}).status, UsbStatus::Ok);
    ASSERT_TRUE(pumpUntil([] { return !g_rec.usbtmcPackets.empty(); }));
    EXPECT_EQ(g_rec.usbtmcPackets[0], (Bytes{1, 2, 3}));
    // Endpoints the configuration does not have.
    EXPECT_EQ(control(kEpIn, USB_REQ_GET_STATUS, 0, 0x85, 2).status, UsbStatus::Stall);
    EXPECT_EQ(control(kEpOut, USB_REQ_SET_FEATURE, 0, 0x03, 0).status, UsbStatus::Stall);
}

TEST_F(UsbDevice, BulkOutPacketsReachEachFunctionWholeAndInOrder) {
    configure();
    // Five packets queued at once: each must arrive intact although the endpoint is re-armed
    // before the previous packet is processed.
    Bytes message(300);
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(bulkOut(0x02, message).status, UsbStatus::Ok);
    ASSERT_EQ(bulkOut(0x01, message).status, UsbStatus::Ok);
    ASSERT_TRUE(pumpUntil([] { return g_rec.cdcPackets.size() == 5 && g_rec.usbtmcPackets.size() == 5; }));
    for (auto* packets : {&g_rec.cdcPackets, &g_rec.usbtmcPackets}) {
        for (size_t k = 0; k < 5; ++k) {
            auto from = message.begin() + static_cast<long>(64 * k);
            auto to = k == 4 ? message.end() : from + 64;
            EXPECT_EQ((*packets)[k], Bytes(from, to)) << "packet " << k;
        }
    }
}

TEST_F(UsbDevice, BulkInTransfersEndWithAShortOrZeroLengthPacket) {
    configure();
    struct Case {
        uint8_t ep;
        size_t length;
    };
    // 64 and 128 bytes are whole packets: a zero-length packet must end them.
    const Case cases[] = {{0x81, 20}, {0x81, 64}, {0x81, 128}, {0x82, 130}, {0x82, 64}, {0x82, 0}};
    for (const Case& c : cases) {
        static Bytes data;
        data.assign(c.length, static_cast<uint8_t>(c.length));
        auto inProgress = [&] {
            return c.ep == 0x81 ? Usbtmc_Transmit_GetState() != 0
                                : USBD_CDC_GetState(&hUsbDeviceFS)->pipe.TxState != 0;
        };
        uint8_t r = c.ep == 0x81 ? USBTMC_Transmit_FS(data.data(), static_cast<uint16_t>(c.length))
                                 : CDC_Transmit_FS(data.data(), static_cast<uint16_t>(c.length));
        EXPECT_EQ(r, USBD_OK);
        // One transfer at a time. The host asks only after the second try: a read already
        // waiting would take the whole transfer at the first delivery point (the end of the
        // transmit's masked section), and the second try would then rightly be accepted.
        ASSERT_TRUE(inProgress()) << "the host has not asked for it yet";
        uint8_t again = c.ep == 0x81 ? USBTMC_Transmit_FS(data.data(), 1) : CDC_Transmit_FS(data.data(), 1);
        EXPECT_EQ(again, USBD_BUSY) << "a second transfer while the first is in progress";
        std::optional<UsbResult> got;
        std::atomic<bool> finished{false};
        std::thread host([&] {
            got = s_host->bulkIn(c.ep, 4096);
            finished.store(true);
        });
        ASSERT_TRUE(pumpUntil([&] { return finished.load(); }));
        host.join();
        EXPECT_EQ(got->status, UsbStatus::Ok);
        EXPECT_EQ(got->data, data) << std::hex << int(c.ep) << " " << std::dec << c.length;
        EXPECT_TRUE(pumpUntil([&] { return !inProgress(); }));
    }
}

TEST_F(UsbDevice, WithdrawnUsbtmcTransferNeverReachesTheHost) {
    configure();
    static uint8_t stale[] = {'o', 'l', 'd'};
    static uint8_t fresh[] = {'n', 'e', 'w', '!'};
    EXPECT_NE(Usbtmc_Transmit_Withdraw(), 0) << "nothing to withdraw";
    ASSERT_EQ(USBTMC_Transmit_FS(stale, sizeof stale), USBD_OK);
    EXPECT_EQ(Usbtmc_Transmit_GetState(), 1);
    EXPECT_EQ(Usbtmc_Transmit_Withdraw(), 0);
    EXPECT_EQ(Usbtmc_Transmit_GetState(), 0);
    ASSERT_EQ(USBTMC_Transmit_FS(fresh, sizeof fresh), USBD_OK);
    EXPECT_EQ(in(0x81, 64).data, Bytes(fresh, fresh + sizeof fresh));
    ASSERT_TRUE(pumpUntil([] { return Usbtmc_Transmit_GetState() == 0; }));
    EXPECT_NE(Usbtmc_Transmit_Withdraw(), 0) << "a transfer the host took cannot be withdrawn";
}

// A CDC piece nobody reads is taken back; so is the zero-length packet that ends a full piece
// the host took and then stopped: the next reader's first bytes are its own.
TEST_F(UsbDevice, WithdrawnCdcPieceNeverReachesTheHost) {
    configure();
    static uint8_t stale[64];
    static uint8_t full[64];
    static uint8_t fresh[] = {'n', 'e', 'w', '!'};
    std::fill(std::begin(stale), std::end(stale), 'o');
    std::fill(std::begin(full), std::end(full), 'f');
    EXPECT_NE(CDC_Transmit_Withdraw(), 0) << "nothing to withdraw";
    ASSERT_EQ(CDC_Transmit_FS(stale, sizeof stale), USBD_OK);
    EXPECT_EQ(CDC_Transmit_GetState(), CdcDataPending);
    EXPECT_EQ(CDC_Transmit_Withdraw(), 0);
    EXPECT_EQ(CDC_Transmit_GetState(), CdcIdle);

    ASSERT_EQ(CDC_Transmit_FS(full, sizeof full), USBD_OK);
    EXPECT_EQ(in(0x82, 64).data, Bytes(full, full + sizeof full));
    ASSERT_TRUE(pumpUntil([] { return CDC_Transmit_GetState() == CdcZlpPending; }));
    EXPECT_EQ(CDC_Transmit_Withdraw(), 0);
    EXPECT_EQ(CDC_Transmit_GetState(), CdcIdle);

    ASSERT_EQ(CDC_Transmit_FS(fresh, sizeof fresh), USBD_OK);
    EXPECT_EQ(in(0x82, 64).data, Bytes(fresh, fresh + sizeof fresh));
    ASSERT_TRUE(pumpUntil([] { return CDC_Transmit_GetState() == CdcIdle; }));
    EXPECT_NE(CDC_Transmit_Withdraw(), 0) << "a piece the host took cannot be withdrawn";
}

TEST_F(UsbDevice, InterruptNotificationLeavesOnItsOwnEndpoint) {
    configure();
    static uint8_t note[2] = {0x81, 0x50};
    ASSERT_EQ(Usbtmc_Transmit_IRQ(note, 2), USBD_OK);
    EXPECT_EQ(in(0x84, 2).data, (Bytes{0x81, 0x50}));
    // One the host has not come for gives way to the next (a status byte answer).
    static uint8_t stale[2] = {0x81, 0x44};
    static uint8_t answer[2] = {0x85, 0x10};
    ASSERT_EQ(Usbtmc_Transmit_IRQ(stale, 2), USBD_OK);
    ASSERT_EQ(Usbtmc_Transmit_IRQ(answer, 2), USBD_OK);
    EXPECT_EQ(in(0x84, 2).data, (Bytes{0x85, 0x10}));
    // Its completion is routed to the CDC class, which must not take it for its own.
    static uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(CDC_Transmit_FS(data, 3), USBD_OK);
    EXPECT_EQ(in(0x82, 64).data, (Bytes{1, 2, 3}));
}

TEST_F(UsbDevice, UsbtmcClassRequestsReachTheTransportWithTheirDataStage) {
    configure();
    g_rec.classAnswer = Bytes(24, 0);
    g_rec.classAnswer[0] = 1;
    UsbResult caps = control(kClassItfIn, 7, 0, 0, 0x18);
    EXPECT_EQ(caps.status, UsbStatus::Ok);
    EXPECT_EQ(caps.data, g_rec.classAnswer);
    // To the interrupt endpoint: USBTMC too.
    g_rec.classAnswer = {0x80, 0x05};
    EXPECT_EQ(control(kClassEpIn, 3, 5, 0x84, 2).data, (Bytes{0x80, 0x05}));
    // To a CDC endpoint: not the USBTMC transport's.
    EXPECT_EQ(control(kClassEpIn, 3, 5, 0x82, 2).data, (Bytes{0, 0}));
    ASSERT_EQ(g_rec.usbtmcClassRequests.size(), 2u);
    EXPECT_EQ(g_rec.usbtmcClassRequests[0].bRequest, 7);
    EXPECT_EQ(g_rec.usbtmcClassRequests[1].wIndex, 0x84);
    EXPECT_EQ(g_rec.usbtmcHandle, &hUsbDeviceFS);
    // A request without data stage gets its status stage; no answer is no stall.
    g_rec.classAnswer.clear();
    EXPECT_EQ(control(kClassItfIn, 160, 1, 0, 0).status, UsbStatus::Ok);
    // OUT data that no class takes is refused rather than left waiting.
    EXPECT_EQ(control(kClassItfOut, 1, 0, 0, 4, Bytes{1, 2, 3, 4}).status, UsbStatus::Stall);
    EXPECT_EQ(descriptor(USB_DESC_TYPE_DEVICE, 0, 18).size(), 18u);
}

TEST_F(UsbDevice, ControlReadOfWholePacketsShortOfTheRequestEndsWithZeroLengthPacket) {
    configure();
    g_rec.classAnswer = Bytes(64, 0x5A);
    UsbResult r = control(kClassItfIn, 7, 0, 0, 100);
    EXPECT_EQ(r.status, UsbStatus::Ok);
    EXPECT_EQ(r.data, g_rec.classAnswer);
    // Longer answers than the host asked for are cut to its length.
    g_rec.classAnswer = Bytes(24, 0x11);
    EXPECT_EQ(control(kClassItfIn, 7, 0, 0, 3).data, (Bytes{0x11, 0x11, 0x11}));
}

TEST_F(UsbDevice, UsbtmcClassRequestBeforeConfigurationStalls) {
    address();
    EXPECT_EQ(control(kClassItfIn, 7, 0, 0, 0x18).status, UsbStatus::Stall);
    EXPECT_TRUE(g_rec.usbtmcClassRequests.empty());
}

TEST_F(UsbDevice, CdcLineCodingIsStoredAndAnsweredAndOtherRequestsAccepted) {
    configure();
    Bytes coding{0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08};  // 9600 8N1
    ASSERT_EQ(control(kClassItfOut, CDC_SET_LINE_CODING, 0, 1, 7, coding).status, UsbStatus::Ok);
    EXPECT_EQ(control(kClassItfIn, CDC_GET_LINE_CODING, 0, 1, 7).data, coding);
    EXPECT_EQ(control(kClassItfOut, CDC_SET_CONTROL_LINE_STATE, 3, 1, 0).status, UsbStatus::Ok);
    EXPECT_EQ(control(kClassItfOut, CDC_SEND_BREAK, 100, 1, 0).status, UsbStatus::Ok);
    EXPECT_EQ(control(kClassItfOut, CDC_SET_CONTROL_LINE_STATE, 0, 1, 0).status, UsbStatus::Ok);
    // A data stage the class cannot hold is refused, not taken in part.
    EXPECT_EQ(control(kClassItfOut, CDC_SET_LINE_CODING, 0, 1, 65, Bytes(65, 1)).status,
              UsbStatus::Stall);
    EXPECT_EQ(control(kClassItfIn, CDC_GET_LINE_CODING, 0, 1, 7).data, coding);
    // The byte pipe still works after the requests.
    ASSERT_EQ(bulkOut(0x02, Bytes{'x', '\r'}).status, UsbStatus::Ok);
    ASSERT_TRUE(pumpUntil([] { return !g_rec.cdcPackets.empty(); }));
    EXPECT_EQ(g_rec.cdcPackets[0], (Bytes{'x', '\r'}));
}

}  // namespace

namespace {

TEST_F(UsbDevice, AbandonedControlReadDoesNotBlockTheNextRequest) {
    configure();
    // The host gives up on a read after the device has queued its answer on endpoint 0.
    g_rec.classAnswer = Bytes(24, 0x22);
    std::atomic<bool> completed{false};
    auto id = s_host->submitControl(UsbSetup{kClassItfIn, 7, 0, 0, 24}, {},
                                    [&](UsbResult&&) { completed.store(true); });
    ASSERT_TRUE(pumpUntil([] { return !g_rec.usbtmcClassRequests.empty(); }));
    s_host->cancel(id);
    EXPECT_EQ(descriptor(USB_DESC_TYPE_DEVICE, 0, 18), tableBytes(USBD_FS_DeviceDescriptor));
    g_rec.classAnswer = Bytes(24, 0x33);
    EXPECT_EQ(control(kClassItfIn, 7, 0, 0, 24).data, g_rec.classAnswer);
}

// Deterministic pseudo-random requests of every type and recipient, with data stages both
// ways: each is answered or stalled, and the device still enumerates afterwards.
TEST_F(UsbDevice, ArbitraryControlRequestsAreAnsweredOrStalled) {
    configure();
    g_rec.classAnswer = Bytes(40, 0x44);
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<uint16_t>(seed >> 16);
    };
    for (int i = 0; i < 300; ++i) {
        uint8_t bm = static_cast<uint8_t>(next() & 0xE3);  // direction, type, recipient 0-3
        auto request = static_cast<uint8_t>(next());
        if (i % 3 == 0) request &= 0x0F;  // standard request numbers more often
        uint16_t value = next();
        uint16_t index = next() & 0x83;
        uint16_t length = next() % 200;
        // SET_ADDRESS is the one request that moves the host's idea of the device.
        if ((bm & 0x60) == 0 && request == USB_REQ_SET_ADDRESS) continue;
        Bytes out;
        if ((bm & 0x80) == 0) out.assign(length, static_cast<uint8_t>(i));
        UsbResult r = control(bm, request, value, index, length, out);
        ASSERT_TRUE(r.status == UsbStatus::Ok || r.status == UsbStatus::Stall)
            << i << ": " << sim::usbStatusName(r.status) << std::hex << " bm " << int(bm) << " req "
            << int(request) << " value " << value << " index " << index << " length " << length;
        ASSERT_LE(r.data.size(), length);
    }
    ASSERT_TRUE(onHost([] { return s_host->busReset(); }));
    configure();
    EXPECT_EQ(descriptor(USB_DESC_TYPE_DEVICE, 0, 18), tableBytes(USBD_FS_DeviceDescriptor));
    ASSERT_EQ(bulkOut(0x02, Bytes{'o', 'k'}).status, UsbStatus::Ok);
    EXPECT_TRUE(pumpUntil([] { return !g_rec.cdcPackets.empty(); }));
}

}  // namespace
