// The simulator's USB/IP export against a scripted device on the host end of the bus: what the
// Linux vhci driver relies on (replies cut to the request, stalls as -EPIPE, IN URBs pending
// until data exists, an unlinked URB never answered, an interrupt URB never failed, the import
// kept across a device reset) and that malformed requests close only their own connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "bus/UsbHostStack.h"
#include "io/Log.h"
#include "io/Net.h"
#include "usbip/UsbIpCodec.h"
#include "usbip/UsbIpServer.h"

namespace {

// USB/IP packs a device id as the bus number in the upper 16 bits and the device number in the
// lower 16, so this is bus 1.
constexpr uint32_t kDevid = (1u << 16) | UsbHostStack::kAddress;

// A composite device like ours: USBTMC (bulk 0x01/0x81, interrupt 0x84) and CDC (0x83, 0x02/0x82).
std::vector<uint8_t> configurationDescriptor() {
    // The fifth byte announces three interfaces and the sixth is configuration value 1, the value
    // the tests later select with SET_CONFIGURATION. The total length in byte 2 is still zero
    // here.
    std::vector<uint8_t> c = {9, 2, 0, 0, 3, 1, 0, 0x80, 50};
    auto add = [&](std::initializer_list<uint8_t> d) { c.insert(c.end(), d); };
    add({9, 4, 0, 0, 3, 0xFE, 3, 1, 0});
    add({7, 5, 0x01, 2, 64, 0, 0});
    add({7, 5, 0x81, 2, 64, 0, 0});
    add({7, 5, 0x84, 3, 2, 0, 10});
    add({9, 4, 1, 0, 1, 2, 2, 0, 0});
    add({7, 5, 0x83, 3, 8, 0, 16});
    add({9, 4, 2, 0, 2, 0x0A, 0, 0, 0});
    add({7, 5, 0x02, 2, 64, 0, 0});
    add({7, 5, 0x82, 2, 64, 0, 0});
    // The total length is known once every descriptor is appended: 9 + 9 + 21 + 9 + 7 + 9 + 14 =
    // 78 bytes. It fits the low byte, so the high byte at index 3 stays 0.
    c[2] = static_cast<uint8_t>(c.size());
    return c;
}

// The ids are little-endian: 0x09, 0x12 is vendor 0x1209 and 0x01, 0x00 is product 0x0001. They
// match the initial m_ids, so the descriptor the fake serves equals this one until setIds changes
// it.
const std::vector<uint8_t> kDeviceDescriptor = {18, 1, 0x00, 0x02, 0xEF, 2, 1, 64, 0x09, 0x12,
                                                0x01, 0x00, 0x41, 0x01, 0, 0, 0, 1};

// Host end with a scripted device. Completions run on a worker thread, never in the submit.
class FakeUsbHost : public sim::UsbHostPort {
public:
    // The worker starts inside the constructor and uses the mutex, the condition variable and the
    // queues at once. m_worker is therefore declared last, so that the other members are built
    // before it.
    FakeUsbHost() : m_worker([this] { work(); }) {}
    ~FakeUsbHost() override {
        {
            // The flag is set under the mutex so that the worker cannot miss it between testing
            // its wait condition and going to sleep. Joining before the members are destroyed
            // keeps the thread from using dead state.
            std::lock_guard lock(m_mutex);
            m_bQuit = true;
        }
        m_changed.notify_all();
        m_worker.join();
    }

    bool connected() const override { return m_bConnected; }
    uint64_t connectionId() const override { return m_connection; }
    void setConnectionListener(std::function<void(bool)> listener) override {
        std::lock_guard lock(m_mutex);
        m_listener = std::move(listener);
    }
    // Reports the present state at once and ignores both the connection id and the timeout.
    bool waitConnected(uint64_t, uint32_t) override { return m_bConnected; }
    // Counts the reset and leaves pending transfers and the connection id alone; a device restart
    // is scripted with unplug and plug instead.
    bool busReset(uint32_t) override {
        std::lock_guard lock(m_mutex);
        ++m_nBusResets;
        return m_bConnected;
    }
    uint8_t address() const override { return 1; }

    TransferId submitControl(const sim::UsbSetup& s, std::vector<uint8_t> out,
                             sim::UsbCompletion done) override {
        std::lock_guard lock(m_mutex);
        sim::UsbResult r;
        // Recorded before the connection check, so requests made while unplugged are listed as
        // well. Tests compare this list to see which requests got as far as the device.
        controls.push_back(s);
        if (!m_bConnected) {
            r.status = sim::UsbStatus::Disconnected;
        } else if (s.bmRequestType == 0x80 && s.bRequest == 6) {
            // The high byte of wValue is the descriptor type: 1 is the device descriptor, 2 the
            // configuration, and other types give an empty vector, which becomes a stall.
            // Emptiness is tested before the cut to wLength, so a request for zero bytes of a
            // known descriptor is not taken for a stall.
            std::vector<uint8_t> d = (s.wValue >> 8) == 1 ? deviceDescriptor()
                                     : (s.wValue >> 8) == 2 ? configurationDescriptor()
                                                            : std::vector<uint8_t>{};
            if (d.empty()) r.status = sim::UsbStatus::Stall;
            if (d.size() > s.wLength) d.resize(s.wLength);
            r.data = d;
        } else if (s.bmRequestType == 0xA1 && s.bRequest == 99) {
            r.status = sim::UsbStatus::Stall;  // a class request the device refuses
        } else if (s.bmRequestType == 0x01 && s.bRequest == 11) {
            r.status = sim::UsbStatus::Stall;  // one alternate setting only
        }
        r.actual = static_cast<uint32_t>(r.data.size());
        (void)out;
        // Requests that match no branch above complete with no data, and this includes
        // SET_CONFIGURATION and CLEAR_FEATURE.
        return queue(std::move(done), std::move(r));
    }
    TransferId submitOut(uint8_t ep, std::vector<uint8_t> data, bool, sim::UsbCompletion done) override {
        std::lock_guard lock(m_mutex);
        sim::UsbResult r;
        r.status = m_bConnected ? sim::UsbStatus::Ok : sim::UsbStatus::Disconnected;
        r.actual = static_cast<uint32_t>(data.size());
        outs.emplace_back(ep, std::move(data));
        return queue(std::move(done), std::move(r));
    }
    // While connected, an IN transfer does not complete by itself. It stays in m_pendingIn until
    // deviceSends, stall, cancel or an unplug takes it out; while disconnected it goes straight to
    // the worker as Disconnected.
    TransferId submitIn(uint8_t ep, uint32_t length, sim::UsbCompletion done) override {
        std::lock_guard lock(m_mutex);
        TransferId const id = ++m_nextId;
        if (!m_bConnected) {
            sim::UsbResult r;
            r.status = sim::UsbStatus::Disconnected;
            m_ready.push_back({std::move(done), std::move(r)});
            m_changed.notify_all();
            return id;
        }
        m_pendingIn[ep].push_back({id, length, std::move(done)});
        // Wakes waitPendingIn, which sleeps on the same condition variable as the worker. With two
        // kinds of waiter, notify_one could wake the wrong one, hence notify_all.
        m_changed.notify_all();
        return id;
    }
    // Removes the transfer and drops its completion without calling it. The result is false when
    // the id is no longer pending, for instance because its completion is already queued or has
    // run.
    bool cancel(TransferId id) override {
        std::lock_guard lock(m_mutex);
        for (auto& [ep, list] : m_pendingIn)
            for (auto it = list.begin(); it != list.end(); ++it)
                if (it->id == id) {
                    list.erase(it);
                    ++cancels;
                    return true;
                }
        return false;
    }

    // ---- the script ----
    // The device sends `data` on an IN endpoint: completes the oldest pending transfer there.
    void deviceSends(uint8_t ep, std::vector<uint8_t> data) {
        std::lock_guard lock(m_mutex);
        auto& list = m_pendingIn[ep];
        ASSERT_FALSE(list.empty()) << "no transfer pending on " << int(ep);
        Pending p = std::move(list.front());
        list.pop_front();
        sim::UsbResult r;
        // A transfer is cut to the length that was asked for and the rest is dropped: 200 bytes
        // sent to a 128-byte request arrive as 128.
        if (data.size() > p.length) data.resize(p.length);
        r.actual = static_cast<uint32_t>(data.size());
        r.data = std::move(data);
        m_ready.push_back({std::move(p.done), std::move(r)});
        m_changed.notify_all();
    }
    // Fails every transfer pending on the endpoint, oldest first. The fake keeps no halt state, so
    // a transfer submitted afterwards pends as usual.
    void stall(uint8_t ep) {
        std::lock_guard lock(m_mutex);
        for (Pending& p : m_pendingIn[ep]) {
            sim::UsbResult r;
            r.status = sim::UsbStatus::Stall;
            m_ready.push_back({std::move(p.done), std::move(r)});
        }
        m_pendingIn[ep].clear();
        m_changed.notify_all();
    }
    size_t pendingIn(uint8_t ep) {
        std::lock_guard lock(m_mutex);
        return m_pendingIn[ep].size();
    }
    bool waitPendingIn(uint8_t ep, size_t n) {
        std::unique_lock lock(m_mutex);
        // submitIn notifies after adding a transfer, so this wakes when the n-th one arrives. It
        // gives up after ten seconds and returns false.
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_pendingIn[ep].size() >= n; });
    }
    // The device that comes up at the next plug-in says it is `vendor`:`product`.
    void setIds(uint16_t vendor, uint16_t product) { m_ids = (uint32_t{vendor} << 16) | product; }
    void unplug() { setConnected(false); }
    void plug() { setConnected(true); }
    int busResets() {
        std::lock_guard lock(m_mutex);
        return m_nBusResets;
    }

    std::vector<sim::UsbSetup> controls;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> outs;
    int cancels = 0;

private:
    struct Pending {
        TransferId id;
        uint32_t length;
        sim::UsbCompletion done;
    };

    std::vector<uint8_t> deviceDescriptor() const {
        std::vector<uint8_t> d = kDeviceDescriptor;
        // Reads the atomic once, so all four bytes come from the same setIds call. For 0x0483DF11
        // the bytes from index 8 are 0x83, 0x04, 0x11, 0xDF, little-endian as USB wants them.
        uint32_t const ids = m_ids;
        d[8] = static_cast<uint8_t>(ids >> 16);
        d[9] = static_cast<uint8_t>(ids >> 24);
        d[10] = static_cast<uint8_t>(ids);
        d[11] = static_cast<uint8_t>(ids >> 8);
        return d;
    }

    // Unplugging moves every pending IN transfer to the worker as Disconnected, so the lists are
    // empty when it returns. Plugging in raises the connection id, by which a user of the port can
    // tell a restarted device from the earlier one.
    void setConnected(bool on) {
        std::function<void(bool)> listener;
        {
            std::lock_guard lock(m_mutex);
            m_bConnected = on;
            if (on) {
                ++m_connection;
            } else {
                for (auto& [ep, list] : m_pendingIn) {
                    for (Pending& p : list) {
                        sim::UsbResult r;
                        r.status = sim::UsbStatus::Disconnected;
                        m_ready.push_back({std::move(p.done), std::move(r)});
                    }
                    list.clear();
                }
            }
            // The listener is copied under the lock and called after it is released, because it
            // may call back into this class, and m_mutex is not recursive.
            listener = m_listener;
            m_changed.notify_all();
        }
        if (listener) listener(on);
    }

    // The caller must hold m_mutex. The completion can run as soon as that lock is released,
    // possibly before the submitter has stored the returned id.
    TransferId queue(sim::UsbCompletion done, sim::UsbResult r) {
        m_ready.push_back({std::move(done), std::move(r)});
        m_changed.notify_all();
        return ++m_nextId;
    }

    void work() {
        std::unique_lock lock(m_mutex);
        while (!m_bQuit) {
            // The predicate covers spurious wakeups and the notifications meant for waitPendingIn.
            // The inner loop then empties the queue before m_bQuit is looked at again, so
            // completions that are already queued still run at shutdown.
            m_changed.wait(lock, [&] { return m_bQuit || !m_ready.empty(); });
            while (!m_ready.empty()) {
                auto item = std::move(m_ready.front());
                m_ready.pop_front();
                // The item is taken off the queue first and the completion runs unlocked, since it
                // may submit or cancel another transfer and would otherwise deadlock on m_mutex.
                lock.unlock();
                item.first(std::move(item.second));
                lock.lock();
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_bQuit = false;
    // Atomic because connected and waitConnected read it without the mutex; the connection id and
    // the ids below are read or written without it too.
    std::atomic<bool> m_bConnected{true};
    std::atomic<uint64_t> m_connection{1};
    std::function<void(bool)> m_listener;
    TransferId m_nextId = 0;
    std::map<uint8_t, std::deque<Pending>> m_pendingIn;
    std::deque<std::pair<sim::UsbCompletion, sim::UsbResult>> m_ready;
    int m_nBusResets = 0;
    std::atomic<uint32_t> m_ids{0x12090001};
    std::thread m_worker;
};

// A USB/IP client speaking to the server over loopback.
class Client {
public:
    explicit Client(uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Client() { ::close(m_fd); }
    void send(const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(net::writeAll(m_fd, bytes.data(), bytes.size()));
    }
    // Exactly n bytes, or fewer when the server closed or nothing came within the timeout.
    std::vector<uint8_t> read(size_t n, int timeoutMs = 5000) {
        std::vector<uint8_t> out;
        while (out.size() < n) {
            pollfd p{m_fd, POLLIN, 0};
            // The timeout applies to each wait for more data and not to the whole read, so a slow
            // but steady sender can take longer than timeoutMs.
            if (::poll(&p, 1, timeoutMs) <= 0) break;
            uint8_t buffer[4096];
            ssize_t const got = ::recv(m_fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0) break;
            out.insert(out.end(), buffer, buffer + got);
        }
        return out;
    }
    // True when the server closed the connection (EOF within the timeout).
    bool closedByServer() {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
        uint8_t b;
        // Zero from recv means an orderly close. A byte that was still waiting, or a connection
        // reset, gives false, so replies must be read before this is called.
        return ::recv(m_fd, &b, 1, 0) == 0;
    }
    // Nothing arrives within a short while (used only where an answer would be a fault).
    bool silentFor(int ms) {
        pollfd p{m_fd, POLLIN, 0};
        // An end of file also makes the socket readable, so a connection closed by the server does
        // not count as silent.
        return ::poll(&p, 1, ms) == 0;
    }

    bool importDevice(const std::string& busId = "1-1") {
        std::vector<uint8_t> req;
        // Writes the common header, whose code field at bytes 2 and 3 is then overwritten with the
        // request form.
        usbip::putOpCommon(req, usbip::kOpReqImport, 0);
        req[3] = 0x03;  // request code 0x8003
        req[2] = 0x80;
        // The bus id travels in a field of fixed size padded with zeros, so busId must be shorter
        // than kBusIdSize to stay terminated.
        std::vector<uint8_t> id(usbip::kBusIdSize, 0);
        std::copy(busId.begin(), busId.end(), id.begin());
        req.insert(req.end(), id.begin(), id.end());
        send(req);
        std::vector<uint8_t> head = read(8);
        // The status is the second word of the reply header. A refusal carries no device record,
        // so nothing more is read then; after a success the record is consumed so that the next
        // read starts at a URB reply.
        if (head.size() != 8 || usbip::be32(head.data() + 4) != 0) return false;
        return read(usbip::kDeviceSize).size() == usbip::kDeviceSize;
    }

    // ep is the bare endpoint number, with the direction sent separately: ep 2 with in set reaches
    // the fake as 0x82. setup may hold up to eight bytes and stays empty for bulk and interrupt
    // URBs; out follows the header directly.
    void submit(uint32_t seqnum, uint32_t ep, bool in, uint32_t length, std::vector<uint8_t> setup = {},
                std::vector<uint8_t> out = {}) {
        usbip::Command c;
        c.command = usbip::kCmdSubmit;
        c.seqnum = seqnum;
        c.devid = kDevid;
        c.direction = in ? usbip::kDirIn : usbip::kDirOut;
        c.ep = ep;
        c.transferBufferLength = length;
        std::copy(setup.begin(), setup.end(), c.setup);
        std::vector<uint8_t> bytes = usbip::encodeCommand(c);
        bytes.insert(bytes.end(), out.begin(), out.end());
        send(bytes);
    }
    // An unlink has its own sequence number, which its reply carries; victim is the number of the
    // URB to withdraw.
    void unlink(uint32_t seqnum, uint32_t victim) {
        usbip::Command c;
        c.command = usbip::kCmdUnlink;
        c.seqnum = seqnum;
        c.devid = kDevid;
        c.unlinkSeqnum = victim;
        send(usbip::encodeCommand(c));
    }

    struct Reply {
        uint32_t command = 0, seqnum = 0;
        int32_t status = 0;
        uint32_t actual = 0;
        std::vector<uint8_t> data;
    };
    // One RET_SUBMIT or RET_UNLINK; IN data is read as actual_length says (`inData`).
    Reply reply(bool inData) {
        Reply r;
        std::vector<uint8_t> h = read(usbip::kHeaderSize);
        EXPECT_EQ(h.size(), usbip::kHeaderSize);
        if (h.size() != usbip::kHeaderSize) return r;
        r.command = usbip::be32(h.data());
        r.seqnum = usbip::be32(h.data() + 4);
        r.status = static_cast<int32_t>(usbip::be32(h.data() + 20));
        r.actual = usbip::be32(h.data() + 24);
        // For an OUT URB, actual counts the bytes the device took and no payload follows. Callers
        // pass false there, or this would wait for data that does not come.
        if (inData && r.command == usbip::kRetSubmit) r.data = read(r.actual);
        return r;
    }

private:
    int m_fd = -1;
};

class SimUsbIpServer : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // Port 0 lets the system pick a free port, which localPort then reports, so tests running
        // side by side do not collide.
        int const fd = net::listenTcp("127.0.0.1", 0, error);
        ASSERT_GE(fd, 0) << error;
        m_port = net::localPort(fd);
        m_pStack = std::make_unique<UsbHostStack>(host);
        m_pServer = std::make_unique<UsbIpServer>(*m_pStack, fd, "1-1");
        m_pStack->start();
        m_pServer->start();
        // Waits up to five seconds for the stack to have identified the fake device, so that each
        // test starts with a device to list and import.
        ASSERT_NE(m_pStack->identity(5000), nullptr);
    }
    void TearDown() override {
        // The server uses the stack and the stack uses host, so they are stopped in that order.
        // Member order gives the same sequence on destruction, with host going last.
        m_pServer->stop();
        m_pStack->stop();
        // Undoes the switch-off made by the malformed-request test, also when that test stops at a
        // failed assertion.
        simlog::setEnabled(true);
    }

    FakeUsbHost host;
    uint16_t m_port = 0;
    std::unique_ptr<UsbHostStack> m_pStack;
    std::unique_ptr<UsbIpServer> m_pServer;
};

// Sends OP_REQ_DEVLIST; the reply's first 12 bytes (header and count) follow.
void requestDevlist(Client& c) {
    std::vector<uint8_t> req;
    // The request code is the reply code with the top bit set, so the high byte becomes 0x80.
    usbip::putOpCommon(req, usbip::kOpRepDevlist, 0);
    req[2] = 0x80;
    c.send(req);
}

TEST_F(SimUsbIpServer, DevlistDescribesTheDeviceAndItsInterfaces) {
    Client c(m_port);
    requestDevlist(c);
    std::vector<uint8_t> const head = c.read(12);
    ASSERT_EQ(head.size(), 12u);
    EXPECT_EQ(usbip::be16(head.data() + 2), usbip::kOpRepDevlist);
    EXPECT_EQ(usbip::be32(head.data() + 8), 1u);
    // The device record is followed by four bytes for each interface, 3 * 4 = 12. The bus id
    // starts at byte 256, the speed at 296, the vendor at 300 and the interface count at 311; the
    // interface classes are then at 312, 316 and 320.
    std::vector<uint8_t> const dev = c.read(usbip::kDeviceSize + 12);
    ASSERT_EQ(dev.size(), usbip::kDeviceSize + 12);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dev.data() + 256)), "1-1");
    EXPECT_EQ(usbip::be32(dev.data() + 296), usbip::kSpeedFull);
    EXPECT_EQ(usbip::be16(dev.data() + 300), 0x1209);
    EXPECT_EQ(dev[311], 3);
    EXPECT_EQ(dev[312], 0xFE);
    EXPECT_EQ(dev[316], 0x02);
    EXPECT_EQ(dev[320], 0x0A);
}

TEST_F(SimUsbIpServer, ImportOfAnotherBusIdIsRefused) {
    Client c(m_port);
    EXPECT_FALSE(c.importDevice("2-1"));
}

TEST_F(SimUsbIpServer, SecondImportIsRefusedWhileTheFirstLasts) {
    // This client stays open to the end of the test, which holds the import while the second one
    // tries.
    Client a(m_port);
    ASSERT_TRUE(a.importDevice());
    Client b(m_port);
    EXPECT_FALSE(b.importDevice());
}

TEST_F(SimUsbIpServer, ControlInIsCutToWLengthAndSetAddressStaysLocal) {
    Client c(m_port);
    ASSERT_TRUE(c.importDevice());
    // GET_DESCRIPTOR with wValue 0x0100 and wLength 8 asks for the first 8 of the device
    // descriptor's 18 bytes.
    c.submit(1, 0, true, 8, {0x80, 6, 0, 1, 0, 0, 8, 0});
    Client::Reply r = c.reply(true);
    EXPECT_EQ(r.seqnum, 1u);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.actual, 8u);
    EXPECT_EQ(r.data, std::vector<uint8_t>(kDeviceDescriptor.begin(), kDeviceDescriptor.begin() + 8));

    size_t const before = host.controls.size();
    // SET_ADDRESS with address 9. The stack has its own address for the device, so the server has
    // to answer this itself with success.
    c.submit(2, 0, false, 0, {0x00, 5, 9, 0, 0, 0, 0, 0});
    r = c.reply(false);
    EXPECT_EQ(r.seqnum, 2u);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(host.controls.size(), before);  // never reached the device
}

TEST_F(SimUsbIpServer, StallsAreEpipeButSetInterfaceAndClearHaltSucceed) {
    Client c(m_port);
    ASSERT_TRUE(c.importDevice());
    // The fake refuses class request 99, and the stall must arrive as -32, which is -EPIPE on
    // Linux.
    c.submit(1, 0, true, 4, {0xA1, 99, 0, 0, 0, 0, 4, 0});
    EXPECT_EQ(c.reply(true).status, -32);
    // SET_INTERFACE is stalled by the fake too, yet the client must see success. The next request
    // is CLEAR_FEATURE for the halt on endpoint 0x81.
    c.submit(2, 0, false, 0, {0x01, 11, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(c.reply(false).status, 0);
    c.submit(3, 0, false, 0, {0x02, 1, 0, 0, 0x81, 0, 0, 0});
    EXPECT_EQ(c.reply(false).status, 0);
}

TEST_F(SimUsbIpServer, InUrbsWaitForDataAndCompleteInOrder) {
    Client c(m_port);
    ASSERT_TRUE(c.importDevice());
    c.submit(10, 2, true, 128);
    c.submit(11, 2, true, 128);
    // Both URBs have to be pending in the fake before it sends, since deviceSends fails the test
    // when it finds no transfer.
    ASSERT_TRUE(host.waitPendingIn(0x82, 2));
    EXPECT_TRUE(c.silentFor(50));  // nothing to send yet: nothing is answered
    host.deviceSends(0x82, {'1', '\n'});
    Client::Reply r = c.reply(true);
    EXPECT_EQ(r.seqnum, 10u);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{'1', '\n'}));
    host.deviceSends(0x82, std::vector<uint8_t>(200, 'x'));
    r = c.reply(true);
    EXPECT_EQ(r.seqnum, 11u);
    EXPECT_EQ(r.actual, 128u);  // never more than the URB's buffer
}

TEST_F(SimUsbIpServer, OutUrbCarriesItsPayload) {
    Client c(m_port);
    ASSERT_TRUE(c.importDevice());
    std::vector<uint8_t> payload = {1, 0xFE, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0, '*', 'I', 'D', 'N', '?', '\n', 0, 0};
    c.submit(5, 1, false, static_cast<uint32_t>(payload.size()), {}, payload);
    Client::Reply const r = c.reply(false);
    EXPECT_EQ(r.seqnum, 5u);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.actual, payload.size());
    ASSERT_FALSE(host.outs.empty());
    EXPECT_EQ(host.outs.back(), std::make_pair(uint8_t{0x01}, payload));
}

TEST_F(SimUsbIpServer, UnlinkedUrbIsNeverAnsweredAfterwards) {
    Client c(m_port);
    ASSERT_TRUE(c.importDevice());
    c.submit(20, 4, true, 2);
    ASSERT_TRUE(host.waitPendingIn(0x84, 1));
    // Withdrawn while still pending, the URB yields -104, -ECONNRESET on Linux, which tells the
    // client that the unlink took effect.
    c.unlink(21, 20);
    Client::Reply const u = c.reply(false);
    EXPECT_EQ(u.command, usbip::kRetUnlink);
    EXPECT_EQ(u.seqnum, 21u);
    EXPECT_EQ(u.status, -104);
    EXPECT_EQ(host.pendingIn(0x84), 0u);
    // Unlink of a URB that is gone already: status 0, and still no RET_SUBMIT for it.
    c.unlink(22, 20);
    Client::Reply const again = c.reply(false);
    EXPECT_EQ(again.command, usbip::kRetUnlink);
    EXPECT_EQ(again.status, 0);
    // A new URB on the same endpoint is the proof: a late answer to URB 20 would come first in the
    // stream, and the reply read here would carry 20 and not 23.
    c.submit(23, 4, true, 2);
    ASSERT_TRUE(host.waitPendingIn(0x84, 1));
    host.deviceSends(0x84, {0x81, 0x44});
    Client::Reply const r = c.reply(true);
    EXPECT_EQ(r.seqnum, 23u);
}

TEST_F(SimUsbIpServer, ResetKeepsTheImportAndNeverFailsTheInterruptUrb) {
    Client c(m_port);
    ASSERT_TRUE(c.importDevice());
    c.submit(1, 0, false, 0, {0x00, 9, 1, 0, 0, 0, 0, 0});  // the kernel configures
    EXPECT_EQ(c.reply(false).status, 0);
    c.submit(30, 4, true, 2);
    c.submit(31, 2, true, 128);
    ASSERT_TRUE(host.waitPendingIn(0x84, 1));
    ASSERT_TRUE(host.waitPendingIn(0x82, 1));
    int const resets = host.busResets();
    // When this returns the fake's pending lists are empty, so the waits after plug are met by
    // newly submitted transfers and not by the old ones.
    host.unplug();
    EXPECT_TRUE(c.silentFor(100));  // neither URB fails
    host.plug();
    // The server enumerates the restarted device with the kernel's configuration and
    // resubmits both URBs there.
    ASSERT_TRUE(host.waitPendingIn(0x84, 1));
    ASSERT_TRUE(host.waitPendingIn(0x82, 1));
    EXPECT_GT(host.busResets(), resets);
    bool configured = false;
    for (const sim::UsbSetup& s : host.controls)
        configured = configured || (s.bRequest == 9 && s.wValue == 1);
    EXPECT_TRUE(configured);
    // The data answers URB 30 under its original number, although the transfer that carries it was
    // submitted after the restart.
    host.deviceSends(0x84, {0x81, 0x50});
    Client::Reply const r = c.reply(true);
    EXPECT_EQ(r.seqnum, 30u);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0x81, 0x50}));
}

// DEVLIST's one device as vendor:product (0 when the list is empty).
uint32_t listedIds(uint16_t port) {
    Client c(port);
    requestDevlist(c);
    std::vector<uint8_t> const head = c.read(12);
    // A short reply or any count other than 1 gives 0, so a comparison with the expected ids fails
    // without a further read.
    if (head.size() != 12 || usbip::be32(head.data() + 8) != 1) return 0;
    std::vector<uint8_t> const dev = c.read(usbip::kDeviceSize + 12);
    if (dev.size() < usbip::kDeviceSize) return 0;
    return (uint32_t{usbip::be16(dev.data() + 300)} << 16) | usbip::be16(dev.data() + 302);
}

TEST_F(SimUsbIpServer, AnotherDeviceAfterAResetEndsTheImportAndIsOfferedInstead) {
    // The firmware restarts into the chip's bootloader, and the firmware comes back after it.
    for (uint32_t const ids : {0x0483DF11u, 0x12090001u}) {
        SCOPED_TRACE(ids);
        Client c(m_port);
        ASSERT_TRUE(c.importDevice());
        c.submit(1, 0, false, 0, {0x00, 9, 1, 0, 0, 0, 0, 0});
        EXPECT_EQ(c.reply(false).status, 0);
        // Leaves an IN URB pending across the restart, so the import ends while a transfer is
        // outstanding.
        c.submit(2, 2, true, 64);
        ASSERT_TRUE(host.waitPendingIn(0x82, 1));
        host.unplug();
        // Set between unplug and plug, so the descriptor read after the new connection already
        // carries the new ids.
        host.setIds(static_cast<uint16_t>(ids >> 16), static_cast<uint16_t>(ids));
        host.plug();
        EXPECT_TRUE(c.closedByServer());  // the kernel sees an unplug
        EXPECT_EQ(listedIds(m_port), ids);
    }
    Client again(m_port);
    EXPECT_TRUE(again.importDevice());  // the same bus id, imported afresh
}

TEST_F(SimUsbIpServer, StalledInterruptUrbWaitsForClearHalt) {
    Client c(m_port);
    ASSERT_TRUE(c.importDevice());
    c.submit(40, 4, true, 2);
    ASSERT_TRUE(host.waitPendingIn(0x84, 1));
    host.stall(0x84);
    // The stall must not be passed on as a failed URB; the server holds URB 40 back without a
    // reply.
    EXPECT_TRUE(c.silentFor(100));
    // CLEAR_FEATURE for endpoint 0x84, with the address in wIndex. Once it is answered, the held
    // URB is submitted again and later completes as 40.
    c.submit(41, 0, false, 0, {0x02, 1, 0, 0, 0x84, 0, 0, 0});
    EXPECT_EQ(c.reply(false).seqnum, 41u);
    ASSERT_TRUE(host.waitPendingIn(0x84, 1));
    host.deviceSends(0x84, {0x82, 0x00});
    EXPECT_EQ(c.reply(true).seqnum, 40u);
}

// bImportFirst tells whether the bytes go out in place of the first request or after an import,
// where the server expects URB commands. name becomes part of the test name, so it must be unique
// and alphanumeric.
struct Junk {
    const char* name;
    std::vector<uint8_t> bytes;
    bool bImportFirst;
};

class SimUsbIpServerMalformed : public SimUsbIpServer, public testing::WithParamInterface<Junk> {};

TEST_P(SimUsbIpServerMalformed, ClosesThatConnectionOnly) {
    // Turned off before the malformed bytes go out, to keep the provoked errors out of the test
    // output.
    simlog::setEnabled(false);
    {
        Client c(m_port);
        if (GetParam().bImportFirst) ASSERT_TRUE(c.importDevice());
        c.send(GetParam().bytes);
        EXPECT_TRUE(c.closedByServer());
    }
    // The export is healthy: a new client imports (once the old import is let go) and is
    // answered.
    std::unique_ptr<Client> next;
    // The server may still hold the old import just after closing its connection, so a refusal is
    // retried, up to 100 times. Each failed client is destroyed first, which closes its socket.
    for (int i = 0; i < 100; ++i) {
        next = std::make_unique<Client>(m_port);
        if (next->importDevice()) break;
        next.reset();
    }
    ASSERT_NE(next, nullptr);
    // A full 18-byte device descriptor shows that URBs are served again, not just that the import
    // was accepted.
    next->submit(1, 0, true, 18, {0x80, 6, 0, 1, 0, 0, 18, 0});
    EXPECT_EQ(next->reply(true).actual, 18u);
}

// Builds a command header without any payload and leaves seqnum at its default. Each caller makes
// one field wrong and keeps the others plausible.
std::vector<uint8_t> header(uint32_t command, uint32_t devid, uint32_t direction, uint32_t ep,
                            uint32_t length, uint32_t packets = 0) {
    usbip::Command c;
    c.command = command;
    c.devid = devid;
    c.direction = direction;
    c.ep = ep;
    c.transferBufferLength = length;
    c.numberOfPackets = packets;
    return usbip::encodeCommand(c);
}

// The first three rows break the request stage and the rest come after an import. HugeOut
// announces 0x7FFFFFFF bytes and sends none, so the server must refuse on the header and not wait
// for the data. WrongDevid names bus 2, device 3, and Isochronous is marked by its packet count of
// 5.
INSTANTIATE_TEST_SUITE_P(
    Requests, SimUsbIpServerMalformed,
    testing::Values(Junk{"WrongVersion", {0x01, 0x06, 0x80, 0x05, 0, 0, 0, 0}, false},
                    Junk{"UnknownOperation", {0x01, 0x11, 0x80, 0x77, 0, 0, 0, 0}, false},
                    Junk{"TextInsteadOfRequest", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}, false},
                    Junk{"ReplyCodeAsCommand", header(usbip::kRetSubmit, kDevid, 0, 0, 0), true},
                    Junk{"WrongDevid", header(usbip::kCmdSubmit, 0x20003, 1, 0, 8), true},
                    Junk{"BadDirection", header(usbip::kCmdSubmit, kDevid, 7, 1, 8), true},
                    Junk{"HugeOut", header(usbip::kCmdSubmit, kDevid, 0, 1, 0x7FFFFFFF), true},
                    Junk{"Isochronous", header(usbip::kCmdSubmit, kDevid, 1, 2, 64, 5), true}),
    [](const testing::TestParamInfo<Junk>& info) { return info.param.name; });

}  // namespace
