// Bulk-OUT packets of both USB functions into the firmware's transports, command assembly and
// the main loop's command service, on the simulated board.
//
// Input: records of [selector][length][length bytes]. Selector bit 0: 0 = a USBTMC bulk-OUT
// packet, 1 = a CDC packet; bit 1: run one command service of both channels after it. The
// length is taken modulo 65 (a packet has at most 64 bytes). Every input starts on a new board
// with the firmware state of a fresh start; the two channels live for the whole process, as on
// the device, and are put back to their start state. Commands that would reset the chip end the
// input before they run (they end the process by design).
//
// Checked: nothing is written past a buffer (sanitizers), a FIFO never holds more than its
// size, and afterwards, once a host would have cleared the channel, both functions answer *IDN?.
#include <cctype>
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

using fuzzing::Channels;
using fuzzing::channels;
using fuzzing::fifoText;
using fuzzing::restart;

// A queued command that would reset the chip (restart, bootloader, factory preset).
bool queuedReset(RemoteChannel& channel) {
    CCommandQueue& q = channel.m_CommandQueue;
    for (int32_t i = q.m_nReadIdx; i != q.m_nWriteIdx; i = (i + 1) % static_cast<int32_t>(CommandQueueSlots)) {
        std::string upper(reinterpret_cast<char*>(q.m_Entries[i].data), q.m_Entries[i].length);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const char* word : {"REST", "BOOT", "FPR"})
            if (upper.find(word) != std::string::npos) return true;
    }
    return false;
}

// Serves both channels once; false when a queued command would reset the chip.
bool serve(Commands& commands) {
    Channels& c = channels();
    for (RemoteChannel* channel : {static_cast<RemoteChannel*>(c.cdc), static_cast<RemoteChannel*>(c.usbtmc)}) {
        if (queuedReset(*channel)) return false;
        Runtime::serviceChannel(*channel, commands);
        check(channel->m_pTransmitFifo->unsentBytes() <= TransmitFifoSize);
        // The transport takes the reply (nothing reads it here).
        channel->m_pTransmitFifo->Reset();
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Commands& commands = fuzzing::startInput();
    Channels& c = channels();
    static std::vector<uint8_t> held[2];

    std::size_t at = 0;
    while (at + 2 <= size) {
        uint8_t const selector = data[at];
        std::size_t const length = std::min<std::size_t>(data[at + 1] % 65, size - at - 2);
        RemoteChannel& target = (selector & 1) ? static_cast<RemoteChannel&>(*c.cdc) : *c.usbtmc;
        // The host waits while the function holds a packet back: the loop takes it on first
        // (the class's buffer is kept until then).
        for (int pass = 0; pass < 64 && target.m_bHolding; ++pass) {
            if (!serve(commands)) return 0;
        }
        check(!target.m_bHolding);
        std::vector<uint8_t>& packet = held[selector & 1];  // the class's buffer
        packet.assign(data + at + 2, data + at + 2 + length);
        at += 2 + length;
        if (selector & 1) {
            Usb::handleReceiveCdc(packet.data(), static_cast<uint32_t>(packet.size()));
        } else {
            Usb::handleReceiveUsbtmc(packet.data(), static_cast<uint32_t>(packet.size()));
        }
        if ((selector & 2) && !serve(commands)) return 0;
    }
    if (!serve(commands)) return 0;

    // What a host does after garbage: a device clear (USBTMC), a fresh line (CDC).
    restart(*c.cdc);
    restart(*c.usbtmc);
    Usb::attachChannels(c.cdc, c.usbtmc);
    uint8_t message[20] = {1, 0x42, 0xBD, 0, 6, 0, 0, 0, 1, 0, 0, 0};
    std::memcpy(message + 12, "*IDN?\n", 6);
    check(Usb::handleReceiveUsbtmc(message, 18) == 1);
    uint8_t line[] = "\r*IDN?\r";
    check(Usb::handleReceiveCdc(line, sizeof line - 1) == 1);
    Runtime::serviceChannel(*c.cdc, commands);
    Runtime::serviceChannel(*c.usbtmc, commands);
    check(fifoText(*c.cdc, 0).find("TESSARIN-") != std::string::npos);
    check(fifoText(*c.usbtmc, UsbtmcHeaderSize).find("TESSARIN-") != std::string::npos);
    c.cdc->m_pTransmitFifo->Reset();
    c.usbtmc->m_pTransmitFifo->Reset();
    return 0;
}
