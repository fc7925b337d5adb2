// Sending the CDC channel's replies without ever waiting for the host: each main-loop pass
// hands the data endpoint the next packet's worth, and a reply the host does not take is
// dropped after a while, so a terminal that is not open stops nothing.
#pragma once

#include <cstdint>

class RemoteChannel;

namespace CdcTransmit {

// How long a reply may wait with nothing of it taken before the rest of it goes: long enough
// for a script that writes a command and then opens the port to read, short enough that the
// next reader rarely meets an old reply.
inline constexpr uint32_t ReaderPatienceMs = 1000;

// Main loop, every pass: moves the channel's FIFO on by what the endpoint took since the last
// pass, arms the next piece, and drops the reply whose reader stayed away too long.
void serve(RemoteChannel& channel);
// USB interrupt: the CDC function was de-initialised; a piece it held is gone with it.
void endFunction();

}  // namespace CdcTransmit
