// The test host's device-level part: enumeration and plain transfers.
#include "TestHost.h"

#include <set>

namespace testhost {

// Carries out control and bulk transfers on the host port and builds enumeration from them.
// waitForDevice waits for a connection judged against m_connection, then enumerate resets the bus,
// assigns an address, reads the descriptors into m_device and selects the configuration. A failed
// step leaves its reason in m_error. The two function objects only store the reference to this
// host when constructed, so they can receive it before the constructor body runs.
TestHost::TestHost(sim::UsbHostPort& port) : m_port(port), m_usbtmc(*this), m_cdc(*this) {}

// Without the stop, the interrupt reader would go on resubmitting its request to the port after
// this host is gone.
TestHost::~TestHost() {
    m_usbtmc.stopInterruptReader();
    m_cdc.stopReader();
}

// An explicit time-out of 0 is passed on as 0; only an absent one falls back to the member
// timeoutMs.
UsbResult TestHost::control(const UsbSetup& setup, Bytes out, std::optional<uint32_t> ms) {
    return m_port.control(setup, std::move(out), ms.value_or(timeoutMs));
}

UsbResult TestHost::bulkOut(uint8_t ep, Bytes data, bool zeroPacket, std::optional<uint32_t> ms) {
    return m_port.bulkOut(ep, std::move(data), zeroPacket, ms.value_or(timeoutMs));
}

UsbResult TestHost::bulkIn(uint8_t ep, uint32_t length, std::optional<uint32_t> ms) {
    return m_port.bulkIn(ep, length, ms.value_or(timeoutMs));
}

// The type goes into the high byte of wValue and the index into the low one: string 2 becomes
// 0x0302.
UsbResult TestHost::getDescriptor(uint8_t type, uint8_t index, uint16_t length, uint16_t langId) {
    return control(UsbSetup{0x80, 6, static_cast<uint16_t>(type << 8 | index), langId, length});
}

// CLEAR_FEATURE addressed to an endpoint: feature 0 is ENDPOINT_HALT, and wIndex carries the
// endpoint address.
UsbResult TestHost::clearHalt(uint8_t ep) { return control(UsbSetup{0x02, 1, 0, ep, 0}); }

UsbResult TestHost::setConfiguration(uint8_t value) {
    return control(UsbSetup{0x00, 9, value, 0, 0});
}

// The time-out given covers only the wait for the connection; the enumeration steps use timeoutMs.
bool TestHost::waitForDevice(std::optional<uint32_t> ms) {
    if (!m_port.waitConnected(m_connection, ms.value_or(timeoutMs))) {
        m_error = "no device plugged in";
        return false;
    }
    return enumerate();
}

bool TestHost::enumerate() {
    auto fail = [&](std::string what, const UsbResult* r = nullptr) {
        m_error = std::move(what);
        if (r != nullptr) m_error += std::string(" (") + sim::usbStatusName(r->status) + ")";
        return false;
    };
    // Recorded before the first step that can fail, so it names the attempted connection even
    // after a failure.
    m_connection = m_port.connectionId();
    m_device = DeviceInfo{};
    if (!m_port.busReset(timeoutMs)) return fail("bus reset not seen by the device");

    // The first 8 bytes already include bMaxPacketSize0, which a host needs before longer control
    // transfers.
    UsbResult first = getDescriptor(1, 0, 8);
    if (first.status != UsbStatus::Ok || first.data.size() != 8) {
        return fail("GET_DESCRIPTOR(device, 8)", &first);
    }
    m_device.deviceFirst8 = first.data;
    uint8_t address = m_nextAddress;
    // Cycles through 1 to 127, as 126 gives 127 and 127 gives 1. Address 0 stays reserved for
    // unaddressed devices.
    m_nextAddress = static_cast<uint8_t>(m_nextAddress % 127 + 1);
    UsbResult set = control(UsbSetup{0x00, 5, address, 0, 0});
    if (set.status != UsbStatus::Ok) return fail("SET_ADDRESS", &set);

    UsbResult device = getDescriptor(1, 0, 18);
    if (device.status != UsbStatus::Ok || device.data.size() != 18) {
        return fail("GET_DESCRIPTOR(device, 18)", &device);
    }
    m_device.device = device.data;

    UsbResult head = getDescriptor(2, 0, 9);
    if (head.status != UsbStatus::Ok || head.data.size() != 9) {
        return fail("GET_DESCRIPTOR(configuration, 9)", &head);
    }
    m_device.configFirst9 = head.data;
    uint16_t total = static_cast<uint16_t>(head.data[2] | (head.data[3] << 8));
    UsbResult config = getDescriptor(2, 0, total);
    if (config.status != UsbStatus::Ok) return fail("GET_DESCRIPTOR(configuration)", &config);
    m_device.configuration = config.data;
    // The size of the received set is not checked above; the parser does so against wTotalLength
    // and writes its message straight into m_error.
    if (!parseConfiguration(config.data, m_device, &m_error)) return false;

    UsbResult languages = getDescriptor(3, 0, 255);
    if (languages.status != UsbStatus::Ok || languages.data.size() < 4) {
        return fail("GET_DESCRIPTOR(string 0)", &languages);
    }
    m_device.languages = languages.data;
    uint16_t langId = static_cast<uint16_t>(languages.data[2] | (languages.data[3] << 8));
    // A set, so a string shared by several descriptors is fetched once. Index 0 means "no string"
    // and is removed before the loop.
    std::set<uint8_t> indices = {m_device.device[14], m_device.device[15], m_device.device[16],
                                 m_device.configFirst9[6]};
    for (const InterfaceInfo& i : m_device.interfaces) indices.insert(i.iInterface);
    for (const AssociationInfo& a : m_device.associations) indices.insert(a.iFunction);
    indices.erase(0);
    for (uint8_t index : indices) {
        UsbResult s = getDescriptor(3, index, 255, langId);
        if (s.status != UsbStatus::Ok) return fail("GET_DESCRIPTOR(string " + std::to_string(index) + ")", &s);
        m_device.strings[index] = s.data;
        m_device.text[index] = stringText(s.data);
    }

    // A stall is the normal answer of a device without high-speed support, so it is recorded and
    // enumeration goes on.
    UsbResult qualifier = getDescriptor(6, 0, 10);
    m_device.qualifierStatus = qualifier.status;
    if (qualifier.status == UsbStatus::Ok) {
        m_device.qualifier = qualifier.data;
    } else if (qualifier.status != UsbStatus::Stall) {
        return fail("GET_DESCRIPTOR(device qualifier)", &qualifier);
    }

    // Uses the device's own bConfigurationValue, byte 5 of the configuration descriptor.
    UsbResult configured = setConfiguration(m_device.configFirst9[5]);
    if (configured.status != UsbStatus::Ok) return fail("SET_CONFIGURATION", &configured);
    m_error.clear();
    return true;
}

}  // namespace testhost
