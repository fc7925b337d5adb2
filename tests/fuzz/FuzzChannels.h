// The two channels that the USB fuzz targets feed: made once, living for the whole process as
// on the device, and put back to their start state for every input.
#pragma once

#include <cstdint>
#include <string>

#include "DeviceBoot.h"
#include "ParseTable.h"
#include "RemoteChannel.h"
#include "RemoteChannelUsbtmc.h"
#include "board/SimBoard.h"
#include "Usb.h"

namespace fuzzing {

struct Channels {
    RemoteChannelCdc* cdc;
    RemoteChannelUsbtmc* usbtmc;
};

inline Channels& channels() {
    static Channels c{new RemoteChannelCdc(), new RemoteChannelUsbtmc()};
    return c;
}

inline void restart(RemoteChannel& channel) {
    channel.IOReset();
    channel.m_Parser.abandonReply();
    channel.m_bMoreReply = false;
    channel.m_bDropReply = false;  // a session the last input ended is not this one's
}

// Every input starts on a new board with the firmware state of a fresh start and both channels
// back at their start, attached to the transports; returns the command set.
inline Commands& startInput() {
    sim::board().reset();
    devicetest::boot();
    Channels& c = channels();
    restart(*c.cdc);
    restart(*c.usbtmc);
    c.usbtmc->SetUsbtmcMsgInHeader(nullptr);
    Usb::attachChannels(c.cdc, c.usbtmc);
    return *devicetest::application().commands;
}

// The bytes waiting in the channel's FIFO behind the first `skip`.
inline std::string fifoText(RemoteChannel& channel, uint32_t skip) {
    TransmitFifo& f = *channel.m_pTransmitFifo;
    if (f.m_nEnd < f.m_nStart + skip) return {};
    return std::string(reinterpret_cast<char*>(f.m_Buffer) + f.m_nStart + skip,
                       f.m_nEnd - f.m_nStart - skip);
}

}  // namespace fuzzing
