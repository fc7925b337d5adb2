// Registry of the device's remote channels, in the order they were added.
#pragma once

#include <vector>

#include "RemoteChannel.h"

class RemoteChannels {
public:
    static void add(RemoteChannel* channel);
    // New vectors of the channels whose kind has a bit in the mask (and that are open).
    static std::vector<RemoteChannel*> getChannels(unsigned long mask);
    static std::vector<RemoteChannel*> getOpenChannels(unsigned long mask);
    // The first channel of the kind, or null; no allocation (the transports call it in the USB
    // interrupt).
    static RemoteChannel* first(RemoteChannel::eType type);

    static std::vector<RemoteChannel*> m_Channels;
};
