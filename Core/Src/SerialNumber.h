// The device's serial number: six digits from the chip's unique ID.
#pragma once

// Writes six digits and a terminating 0 into dst (at least 7 bytes).
void GetSerialNo(char* dst);
