// The USBTMC connection: its FIFO carries the bulk-IN header room, held-back input waits on an
// unarmed Bulk-OUT, and it notifies service requests on the interrupt endpoint.
#pragma once

#include "RemoteChannel.h"
#include "ScpiStatus.h"
#include "TransmitFifoUsbtmc.h"
#include "UsbtmcHeader.h"

class RemoteChannelUsbtmc : public RemoteChannel, public ScpiStatus::ISrqObserver {
public:
    RemoteChannelUsbtmc();
    ~RemoteChannelUsbtmc() override;

    void Push(unsigned char* data, unsigned long len) override;
    void ArmReceive() override;
    bool isOpen() const override { return true; }
    void notifySrq(unsigned char stb) override;

    void IOSendUsbtmcData(unsigned char* data, unsigned long len) { Push(data, len); }
    void SetUsbtmcMsgOutHeader(const UsbtmcBulkOutHeader* header);
    void SetUsbtmcMsgInHeader(const UsbtmcBulkInHeader* header);
    TransmitFifoUsbtmc* fifo() { return static_cast<TransmitFifoUsbtmc*>(m_pTransmitFifo); }

    UsbtmcBulkOutHeader m_MsgOutHeader;
    UsbtmcBulkInHeader m_MsgInHeader;
};
