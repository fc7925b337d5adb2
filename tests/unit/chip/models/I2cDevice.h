// A device on the modelled I2C bus, seen byte by byte as a slave sees the wire.
#pragma once

#include <cstdint>

namespace chipmodel {

class I2cDevice {
public:
    virtual ~I2cDevice() = default;
    // START or repeated START.
    virtual void start() = 0;
    // The address byte (R/W in bit 0); true when the device acknowledges it.
    virtual bool address(uint8_t byte) = 0;
    // A byte from the master; true when the device acknowledges it.
    virtual bool receive(uint8_t byte) = 0;
    // The next byte the device drives onto the bus.
    virtual uint8_t send() = 0;
    // The master's answer to the byte just sent: true acknowledges (it wants another).
    virtual void masterAck(bool ack) = 0;
    virtual void stop() = 0;
};

}  // namespace chipmodel
