// What a host does with a freshly plugged device, over the asynchronous host end of the bus:
// waits for single transfers, bus reset, descriptors, address and configuration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "usb/UsbHostPort.h"

namespace simusb {

struct EndpointInfo {
    uint8_t address = 0;      // with the direction bit
    uint8_t attributes = 0;   // 2 bulk, 3 interrupt
    uint16_t maxPacket = 0;
    uint8_t interface = 0;
};

struct InterfaceInfo {
    uint8_t number = 0;
    uint8_t cls = 0;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
};

// The device as its descriptors describe it.
struct DeviceIdentity {
    std::vector<uint8_t> device;         // 18 bytes
    std::vector<uint8_t> configuration;  // the whole configuration descriptor set
    std::string manufacturer, product, serial;
    std::vector<InterfaceInfo> interfaces;  // alternate setting 0 of each
    std::vector<EndpointInfo> endpoints;

    uint16_t idVendor() const;
    uint16_t idProduct() const;
    uint16_t bcdDevice() const;
    uint8_t configurationValue() const;
    const EndpointInfo* endpoint(uint8_t address) const;
    // The first interface of this class/subclass, or nullptr.
    const InterfaceInfo* findInterface(uint8_t cls, uint8_t subclass) const;
    // The first endpoint of an interface with this direction and type.
    const EndpointInfo* findEndpoint(uint8_t interface, bool in, uint8_t type) const;
};

// Parses a configuration descriptor set into interfaces and endpoints; false when malformed.
bool parseConfiguration(DeviceIdentity& identity);

// Bus reset, device descriptor at address 0, SET_ADDRESS, descriptors and strings, and
// SET_CONFIGURATION when `configuration` is not 0. False (and `error`) when a step failed.
bool enumerate(sim::UsbHostPort& port, uint8_t address, uint8_t configuration,
               DeviceIdentity& identity, std::string& error);

// SET_CONFIGURATION alone.
bool setConfiguration(sim::UsbHostPort& port, uint8_t configuration, std::string& error);

}  // namespace simusb
