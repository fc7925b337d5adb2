// The test host: a small USB host driver over the host end of the simulated bus. It enumerates
// the device as a host would (keeping every descriptor byte for byte), and speaks the two
// functions of the composite device: USBTMC (bulk messages with their headers, class requests,
// the interrupt endpoint) and CDC-ACM (line requests, bulk data in packets).
//
//     testhost::TestHost host(supervisor.usb());
//     ASSERT_TRUE(host.waitForDevice(5000));          // plugged in, enumerated, configured
//     EXPECT_EQ(host.usbtmc().query("*IDN?\n"), "...\n");
//     host.cdc().startReader();
//     host.cdc().write("PORT3?\r");
//     ASSERT_TRUE(host.cdc().waitForText("\n", 5000));
//
// Every call that waits takes its time-out from TestHost::timeoutMs unless given one. Call
// nothing of it from a completion (the host end's I/O thread).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "usb/UsbHostPort.h"

namespace testhost {

using Bytes = std::vector<uint8_t>;
using sim::UsbResult;
using sim::UsbSetup;
using sim::UsbStatus;

Bytes bytesOf(std::string_view text);
std::string textOf(const Bytes& bytes);
// "09 02 69 00 ..." for failure messages.
std::string hex(const Bytes& bytes);

// ---------------------------------------------------------------- descriptors

struct EndpointInfo {
    uint8_t address = 0;
    uint8_t attributes = 0;
    uint16_t maxPacket = 0;
    uint8_t interval = 0;
    Bytes raw;
};

struct InterfaceInfo {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t numEndpoints = 0;
    uint8_t cls = 0;
    uint8_t subClass = 0;
    uint8_t protocol = 0;
    uint8_t iInterface = 0;
    Bytes raw;
    std::vector<Bytes> functional;  // class-specific descriptors (CDC header, union, ...)
    std::vector<EndpointInfo> endpoints;
};

struct AssociationInfo {
    uint8_t firstInterface = 0;
    uint8_t count = 0;
    uint8_t cls = 0;
    uint8_t subClass = 0;
    uint8_t protocol = 0;
    uint8_t iFunction = 0;
    Bytes raw;
};

struct DeviceInfo {
    Bytes deviceFirst8;      // the first GET_DESCRIPTOR(device), 8 bytes asked for
    Bytes device;            // 18 bytes
    Bytes configFirst9;      // GET_DESCRIPTOR(configuration), 9 bytes asked for
    Bytes configuration;     // the whole set, wTotalLength
    UsbStatus qualifierStatus = UsbStatus::Ok;
    Bytes qualifier;         // device qualifier (empty when stalled)
    Bytes languages;         // string descriptor 0
    std::map<uint8_t, Bytes> strings;     // string descriptors by index, as received
    std::map<uint8_t, std::string> text;  // and their text (UTF-16LE read as Latin-1)
    std::vector<InterfaceInfo> interfaces;
    std::vector<AssociationInfo> associations;

    uint16_t vendorId() const;
    uint16_t productId() const;
    uint16_t bcdDevice() const;
    const InterfaceInfo* findInterface(uint8_t number) const;
    const EndpointInfo* findEndpoint(uint8_t address) const;
};

// Parses a configuration descriptor set; false (with `error`) when it is malformed.
bool parseConfiguration(const Bytes& set, DeviceInfo& info, std::string* error);
// The text of a string descriptor (UTF-16LE code units below 256).
std::string stringText(const Bytes& descriptor);

class TestHost;

// ---------------------------------------------------------------- USBTMC

struct UsbtmcReply {
    UsbStatus status = UsbStatus::Ok;
    bool valid = false;  // at least a 12-byte header arrived
    uint8_t msgId = 0;
    uint8_t bTag = 0;
    uint8_t bTagInverse = 0;
    uint32_t transferSize = 0;
    uint8_t attributes = 0;
    Bytes payload;  // TransferSize bytes after the header (what arrived of them)
    Bytes raw;      // the whole bulk-IN transfer
    bool eom() const { return (attributes & 0x01) != 0; }
    bool termChar() const { return (attributes & 0x02) != 0; }
};

// Class requests of USBTMC and USB488.
namespace usbtmc {
inline constexpr uint8_t kInitiateAbortBulkOut = 1;
inline constexpr uint8_t kCheckAbortBulkOutStatus = 2;
inline constexpr uint8_t kInitiateAbortBulkIn = 3;
inline constexpr uint8_t kCheckAbortBulkInStatus = 4;
inline constexpr uint8_t kInitiateClear = 5;
inline constexpr uint8_t kCheckClearStatus = 6;
inline constexpr uint8_t kGetCapabilities = 7;
inline constexpr uint8_t kIndicatorPulse = 64;
inline constexpr uint8_t kReadStatusByte = 128;
inline constexpr uint8_t kRenControl = 160;
inline constexpr uint8_t kGoToLocal = 161;
inline constexpr uint8_t kLocalLockout = 162;
inline constexpr uint8_t kSuccess = 0x01;
inline constexpr uint8_t kPending = 0x02;
inline constexpr uint8_t kFailed = 0x80;
inline constexpr uint8_t kTransferNotInProgress = 0x81;
inline constexpr uint8_t kSplitNotInProgress = 0x82;
inline constexpr uint8_t kSplitInProgress = 0x83;
inline constexpr uint8_t kDevDepMsgOut = 1;
inline constexpr uint8_t kRequestDevDepMsgIn = 2;
// Payload bytes per transfer of a write split like pyvisa-py's (one packet's payload each),
// and of a write whose every transfer fits one packet with its header.
inline constexpr size_t kPyvisaChunk = 64;
inline constexpr size_t kOnePacketChunk = 52;
}  // namespace usbtmc

struct WriteOptions {
    bool eom = true;
    // Payload bytes per transfer (each with its own header and tag, EOM only on the last);
    // 0: the whole message in one transfer.
    size_t chunk = 0;
    std::optional<uint8_t> tag;  // the first transfer's bTag; default: the next one
};

class Usbtmc {
public:
    explicit Usbtmc(TestHost& host) : m_host(host) {}

    // The 12-byte bulk-OUT header (bTagInverse = ~bTag).
    static Bytes header(uint8_t msgId, uint8_t tag, uint32_t transferSize, uint8_t attributes,
                        uint8_t termChar = 0);
    // bTag 1..255, never 0, advanced by every header this class builds.
    uint8_t nextTag();
    uint8_t lastTag() const { return m_lastTag; }

    // One DEV_DEP_MSG_OUT transfer carrying `payload`, padded to a multiple of 4 with
    // alignment bytes (zeros), EOM set when `eom`.
    static Bytes devDepMsgOut(uint8_t tag, std::string_view payload, bool eom = true);
    // DEV_DEP_MSG_OUT transfer(s), padded to a multiple of 4 with alignment bytes.
    UsbResult write(std::string_view message, WriteOptions options = {});
    // Any bytes on bulk OUT 0x01, as they are.
    UsbResult writeRaw(Bytes bytes, bool zeroPacket = false);
    // REQUEST_DEV_DEP_MSG_IN.
    UsbResult requestIn(uint32_t transferSize, std::optional<uint8_t> termChar = std::nullopt,
                        std::optional<uint8_t> tag = std::nullopt);
    // One bulk-IN transfer of at most `length` bytes (as the Linux driver reads: 4096).
    UsbtmcReply readIn(uint32_t length = 4096, std::optional<uint32_t> timeoutMs = std::nullopt);
    // requestIn + readIn until a transfer with EOM (at most `maxRequests`); the payloads joined.
    // Every transfer's header is kept in replies().
    std::string read(uint32_t transferSize = 4096, int maxRequests = 64);
    // write(text) then read(); "" when anything failed (see replies() and the status).
    std::string query(std::string_view text, uint32_t transferSize = 4096);
    const std::vector<UsbtmcReply>& replies() const { return m_replies; }

    // ---- class requests (data stage as returned; status in the result) ----
    UsbResult classIn(uint8_t request, uint16_t value, uint16_t length, bool toEndpoint = false,
                      uint16_t index = 0xFFFF);
    UsbResult getCapabilities();
    UsbResult initiateClear();
    UsbResult checkClearStatus();
    UsbResult initiateAbortBulkOut(uint8_t tag);
    UsbResult checkAbortBulkOutStatus();
    UsbResult initiateAbortBulkIn(uint8_t tag);
    UsbResult checkAbortBulkInStatus();
    UsbResult indicatorPulse();
    // wValue = the tag (2..127 as the hosts use).
    UsbResult readStatusByte(uint8_t tag);
    UsbResult renControl(bool on);
    UsbResult goToLocal();
    UsbResult localLockout();
    // The Linux driver's clear: INITIATE_CLEAR, CHECK_CLEAR_STATUS while pending (draining
    // bulk IN when asked), then CLEAR_FEATURE(HALT) on bulk OUT. True when all succeeded.
    bool linuxClear();
    // python-usbtmc's clear: INITIATE_CLEAR, CHECK_CLEAR_STATUS every 100 ms while pending
    // (never draining), then CLEAR_FEATURE(HALT) on bulk OUT.
    bool pythonClear();
    // The Linux driver's aborts after a time-out (auto_abort): INITIATE_ABORT_BULK_IN (FAILED
    // counts as nothing to abort), drain bulk IN, CHECK_ABORT_BULK_IN_STATUS while pending with
    // data; INITIATE_ABORT_BULK_OUT, CHECK_ABORT_BULK_OUT_STATUS while pending, CLEAR_FEATURE.
    bool linuxAbortBulkIn(uint8_t tag);
    bool linuxAbortBulkOut(uint8_t tag);

    // ---- interrupt IN 0x84 ----
    // Keeps one request pending on 0x84 (the descriptor's packet size) and queues what arrives.
    void startInterruptReader();
    void stopInterruptReader();
    std::optional<Bytes> nextNotification(std::optional<uint32_t> timeoutMs = std::nullopt);
    size_t queuedNotifications();

    uint8_t interfaceNumber = 0;

private:
    // Shared with the completions, which may still run on the I/O thread after this is gone.
    struct Reader {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Bytes> notifications;
        bool bReading = false;
        sim::UsbHostPort::TransferId id = 0;
    };
    static void submitInterrupt(const std::shared_ptr<Reader>& reader, sim::UsbHostPort& port,
                                uint32_t length);
    // Asks `check` while it answers PENDING, then clears the halt of bulk OUT.
    bool pollThenClearHalt(UsbResult (Usbtmc::*check)(), uint32_t intervalMs);

    TestHost& m_host;
    uint8_t m_lastTag = 0;
    std::vector<UsbtmcReply> m_replies;
    std::shared_ptr<Reader> m_pReader = std::make_shared<Reader>();
};

// ---------------------------------------------------------------- CDC-ACM

class Cdc {
public:
    explicit Cdc(TestHost& host) : m_host(host) {}

    UsbResult setLineCoding(uint32_t baud = 9600, uint8_t stopBits = 0, uint8_t parity = 0,
                            uint8_t dataBits = 8);
    UsbResult setControlLineState(uint16_t value);
    UsbResult write(std::string_view bytes);
    UsbResult writeBytes(Bytes bytes, bool zeroPacket = false);

    // Keeps `pending` IN requests of one packet each on 0x82, so every completion is one packet.
    void startReader(int pending = 2);
    void stopReader();
    // Everything received so far (packets in order, with their sizes).
    std::vector<Bytes> packets();
    std::string text();
    std::string takeText();
    bool waitForText(std::string_view text, std::optional<uint32_t> timeoutMs = std::nullopt);
    bool waitForBytes(size_t count, std::optional<uint32_t> timeoutMs = std::nullopt);
    // Sends a line and waits until a reply ending in "\n" arrives; the reply without it, "" on
    // time-out. Clears what was received before.
    std::string ask(std::string_view line, std::optional<uint32_t> timeoutMs = std::nullopt);

    uint8_t controlInterface = 1;

private:
    // Shared with the completions, which may still run on the I/O thread after this is gone.
    struct Reader {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Bytes> packets;
        size_t taken = 0;  // packets already returned by takeText
        bool bReading = false;
        std::vector<sim::UsbHostPort::TransferId> ids;
        std::string unread() const;  // with mutex held
        size_t unreadBytes() const;
    };
    static void submitOne(const std::shared_ptr<Reader>& reader, sim::UsbHostPort& port);

    TestHost& m_host;
    std::shared_ptr<Reader> m_pReader = std::make_shared<Reader>();
};

// ---------------------------------------------------------------- the host

class TestHost {
public:
    explicit TestHost(sim::UsbHostPort& port);
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    sim::UsbHostPort& port() { return m_port; }

    // Waits for a device plugged in after the last enumeration (or any, the first time), then
    // enumerates it.
    bool waitForDevice(std::optional<uint32_t> timeoutMs = std::nullopt);
    // Bus reset, descriptors, address, configuration 1; false with lastError() on a failure.
    bool enumerate();
    const std::string& lastError() const { return m_error; }
    const DeviceInfo& device() const { return m_device; }
    uint64_t enumeratedConnection() const { return m_connection; }

    UsbResult getDescriptor(uint8_t type, uint8_t index, uint16_t length, uint16_t langId = 0);
    UsbResult control(const UsbSetup& setup, Bytes out = {},
                      std::optional<uint32_t> timeoutMs = std::nullopt);
    UsbResult clearHalt(uint8_t ep);
    UsbResult setConfiguration(uint8_t value);
    UsbResult bulkOut(uint8_t ep, Bytes data, bool zeroPacket = false,
                      std::optional<uint32_t> timeoutMs = std::nullopt);
    UsbResult bulkIn(uint8_t ep, uint32_t length, std::optional<uint32_t> timeoutMs = std::nullopt);

    Usbtmc& usbtmc() { return m_usbtmc; }
    Cdc& cdc() { return m_cdc; }

    uint32_t timeoutMs = 5000;

private:
    sim::UsbHostPort& m_port;
    DeviceInfo m_device;
    std::string m_error;
    uint64_t m_connection = 0;
    uint8_t m_nextAddress = 1;
    Usbtmc m_usbtmc;
    Cdc m_cdc;
};

}  // namespace testhost
