// Bytes inside a definite-length block never run as commands, however the stream falls into
// packets and transfers.
//
// The input drives a generator of one byte stream for one function (first byte, bit 0: 0 =
// USBTMC, 1 = CDC). Segments, chosen by the next input byte:
//   0: "*ESE n" outside any block (n from the input): the only thing that may change *ESE;
//   1: a unit (one of several headers) with a complete block whose payload is input bytes with
//      commands planted in it ("*ESE 255", a line feed and "*ESE 254", ...), then a line feed;
//   2: (USBTMC only) a unit with a block that announces more than the message brings; the
//      message ends inside it.
// A segment may end the USBTMC message (EOM). The stream is cut into transfers (USBTMC, EOM
// clear except at a message end) and 64-byte packets at positions the input chooses; the
// command service runs after every packet.
//
// Checked: afterwards *ESE? answers the last value set outside blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DeviceBoot.h"
#include "FuzzChannels.h"
#include "ParseTable.h"
#include "RemoteChannel.h"
#include "RemoteChannelUsbtmc.h"
#include "board/SimBoard.h"
#include "Start.h"
#include "Usb.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Reads the input; zeros once it is used up.
struct Input {
    const uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool more() const { return at < size; }
    uint8_t next() { return at < size ? data[at++] : 0; }
};

// Units that carry a block; none of them takes block bytes as a setting (the service write
// is locked).
constexpr const char* kCarriers[] = {"*ESE ", "*SRE ", "PORT1 ", "*CLS;*ESE ", "FOO;*ESE ",
                                     "SERV:MEM:WRIT 0,", "*ESE? ", "*ESE ##"};
constexpr const char* kPlanted[] = {"*ESE 255", "\n*ESE 254\n", ";*ESE 253", "#", "\r\n*ESE 252"};

struct Message {
    std::string bytes;
    bool eom;
};

void addBlock(Input& in, std::string& out, bool complete) {
    out += kCarriers[in.next() % std::size(kCarriers)];
    std::string payload;
    std::size_t const pieces = in.next() % 6;
    for (std::size_t k = 0; k < pieces; ++k) {
        uint8_t const pick = in.next();
        if (pick % 2 == 0) {
            payload += kPlanted[(pick / 2) % std::size(kPlanted)];
        } else {
            for (std::size_t n = pick % 16; n > 0; --n) payload += static_cast<char>(in.next());
        }
    }
    std::size_t const announced = complete ? payload.size() : payload.size() + 1 + in.next() % 40;
    std::string const length = std::to_string(announced);
    if (out.back() != '#') out += '#';
    out += static_cast<char>('0' + length.size());
    out += length;
    out += payload;
    if (complete) out += '\n';
}

// The stream as messages; `expected` is the *ESE value set outside blocks.
std::vector<Message> generate(Input& in, bool usbtmc, int& expected) {
    std::vector<Message> messages{{"", false}};
    while (in.more() && messages.size() < 40) {
        uint8_t const op = in.next();
        std::string& out = messages.back().bytes;
        switch (op % (usbtmc ? 3 : 2)) {
        case 0: {
            int const value = in.next();
            out += "*ESE " + std::to_string(value) + "\n";
            expected = value;
            break;
        }
        case 1:
            addBlock(in, out, true);
            break;
        default:
            addBlock(in, out, false);
            messages.back().eom = true;
            break;
        }
        if (usbtmc && (messages.back().eom || (op & 0x80) != 0)) {
            messages.back().eom = true;
            messages.push_back({"", false});
        }
    }
    if (usbtmc) messages.back().eom = true;
    return messages;
}

using fuzzing::Channels;
using fuzzing::channels;
using fuzzing::restart;

void serve(RemoteChannel& channel, Commands& commands) {
    for (int pass = 0;
         pass < 8 && (!channel.m_CommandQueue.empty() || channel.m_bMoreReply || channel.m_bHolding);
         ++pass) {
        channel.m_pTransmitFifo->Reset();  // the transport took the reply
        Runtime::serviceChannel(channel, commands);
    }
    // The host waits while a packet is held back; the loop always takes it on in time here.
    check(!channel.m_bHolding);
}

void packets(const std::string& bytes, Input& in, bool usbtmc, Channels& c, Commands& commands) {
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t const n = std::min<std::size_t>(bytes.size() - at, usbtmc ? 64 : 1 + in.next() % 64);
        std::vector<uint8_t> packet(bytes.begin() + static_cast<long>(at),
                                    bytes.begin() + static_cast<long>(at + n));
        at += n;
        if (usbtmc) Usb::handleReceiveUsbtmc(packet.data(), static_cast<uint32_t>(packet.size()));
        else Usb::handleReceiveCdc(packet.data(), static_cast<uint32_t>(packet.size()));
        serve(usbtmc ? static_cast<RemoteChannel&>(*c.usbtmc) : *c.cdc, commands);
    }
}

// DEV_DEP_MSG_OUT transfers of a message: header, payload, alignment to 4 bytes.
void sendUsbtmc(const Message& m, Input& in, Channels& c, Commands& commands, uint8_t& tag) {
    std::size_t at = 0;
    do {
        std::size_t const n = std::min<std::size_t>(m.bytes.size() - at, 1 + in.next() % 100);
        bool const last = at + n == m.bytes.size();
        tag = static_cast<uint8_t>(tag % 255 + 1);
        std::string transfer{1, static_cast<char>(tag), static_cast<char>(~tag), 0};
        for (int shift = 0; shift < 32; shift += 8) transfer += static_cast<char>((n >> shift) & 0xFF);
        transfer += std::string{static_cast<char>(last && m.eom ? 1 : 0), 0, 0, 0};
        transfer += m.bytes.substr(at, n);
        while (transfer.size() % 4 != 0) transfer += '\0';
        packets(transfer, in, true, c, commands);
        at += n;
    } while (at < m.bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Commands& commands = fuzzing::startInput();
    Channels& c = channels();

    Input in{data, size};
    bool const usbtmc = (in.next() & 1) == 0;
    int expected = 9;
    std::vector<Message> messages{{"*ESE 9\n", usbtmc}};
    for (Message& m : generate(in, usbtmc, expected)) messages.push_back(std::move(m));

    uint8_t tag = 0;
    for (Message const& m : messages) {
        if (m.bytes.empty()) continue;
        if (usbtmc) sendUsbtmc(m, in, c, commands, tag);
        else packets(m.bytes, in, false, c, commands);
    }
    // A CDC line stream may still wait inside a planted line of its own: end it.
    Message const probe{usbtmc ? "*ESE?\n" : "\n*ESE?\n", true};
    RemoteChannel& channel = usbtmc ? static_cast<RemoteChannel&>(*c.usbtmc) : *c.cdc;
    serve(channel, commands);
    channel.m_pTransmitFifo->Reset();
    if (usbtmc) sendUsbtmc(probe, in, c, commands, tag);
    else packets(probe.bytes, in, false, c, commands);
    // The last serve left the probe's reply in the FIFO.
    std::string const answer = fuzzing::fifoText(channel, usbtmc ? UsbtmcHeaderSize : 0);
    check(answer == std::to_string(expected) + "\n");
    c.cdc->m_pTransmitFifo->Reset();
    c.usbtmc->m_pTransmitFifo->Reset();
    return 0;
}
