#include "RemoteChannelUsbtmc.h"

#include <cstring>

#include "STMTrace.h"
#include "usbd_usbtmc_if.h"

namespace {

// The notification stays in place until the controller has sent it, after notifySrq returned.
uint8_t srqNotification[2];

}  // namespace

RemoteChannelUsbtmc::RemoteChannelUsbtmc()
    : RemoteChannel(USBTMC, nullptr), m_MsgOutHeader{}, m_MsgInHeader{} {
    ScpiStatus::registerSrqObserver(this);
    m_pTransmitFifo = new TransmitFifoUsbtmc();
    TraceTrace(5, "Open %s %d %p", getTypeStr(), m_Id, static_cast<void*>(this));
}

RemoteChannelUsbtmc::~RemoteChannelUsbtmc() { ScpiStatus::unregisterSrqObserver(this); }

void RemoteChannelUsbtmc::Push(unsigned char* data, unsigned long len) {
    if (m_pTransmitFifo != nullptr) m_pTransmitFifo->Push(data, len);
}

void RemoteChannelUsbtmc::ArmReceive() { Usbtmc_Receive_Resume(); }

void RemoteChannelUsbtmc::notifySrq(unsigned char stb) {
    srqNotification[0] = 0x81;
    srqNotification[1] = static_cast<uint8_t>(stb | 0x40);
    Usbtmc_Transmit_IRQ(srqNotification, sizeof srqNotification);
}

void RemoteChannelUsbtmc::SetUsbtmcMsgOutHeader(const UsbtmcBulkOutHeader* header) {
    if (header == nullptr) {
        std::memset(&m_MsgOutHeader, 0, sizeof m_MsgOutHeader);
    } else {
        std::memcpy(&m_MsgOutHeader, header, sizeof m_MsgOutHeader);
    }
}

void RemoteChannelUsbtmc::SetUsbtmcMsgInHeader(const UsbtmcBulkInHeader* header) {
    if (header == nullptr) {
        std::memset(&m_MsgInHeader, 0, sizeof m_MsgInHeader);
    } else {
        std::memcpy(&m_MsgInHeader, header, sizeof m_MsgInHeader);
    }
}
