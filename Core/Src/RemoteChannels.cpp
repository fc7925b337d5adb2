/*
 * Keeps one shared list of channel pointers, which the lookups scan from the front, so results
 * follow the order of adding. Nothing here deletes a channel.
 */
#include "RemoteChannels.h"

std::vector<RemoteChannel*> RemoteChannels::m_Channels;

void RemoteChannels::add(RemoteChannel* channel) { m_Channels.push_back(channel); }

std::vector<RemoteChannel*> RemoteChannels::getChannels(unsigned long mask) {
    std::vector<RemoteChannel*> result;
    for (RemoteChannel* channel : m_Channels) {
        // Mask 10 (2 | 8) selects USBTMC and SOCKET; UNDEFINED is 0 and matches no mask.
        if ((static_cast<unsigned long>(channel->m_Type) & mask) != 0) result.push_back(channel);
    }
    return result;
}

std::vector<RemoteChannel*> RemoteChannels::getOpenChannels(unsigned long mask) {
    std::vector<RemoteChannel*> result;
    for (RemoteChannel* channel : m_Channels) {
        if ((static_cast<unsigned long>(channel->m_Type) & mask) != 0 && channel->isOpen()) {
            result.push_back(channel);
        }
    }
    return result;
}

RemoteChannel* RemoteChannels::first(RemoteChannel::eType type) {
    for (RemoteChannel* channel : m_Channels) {
        // Equality, not a mask test: a combined value such as 10 finds nothing.
        if (channel->m_Type == type) return channel;
    }
    return nullptr;
}
