// The USBTMC function's bulk-IN bookkeeping: which transfer went to the endpoint last (the
// tag it answers and the FIFO indices before it was built, so one the host never took can be
// put back), whether the host has begun a reply that is not complete, and what each event on
// the transport does to that. It decides; Usb.cpp carries the decisions out on the channel.
#pragma once

#include <cstdint>

// The bulk-IN endpoint as the bookkeeping sees it.
class UsbtmcInEndpoint {
public:
    // True while a transfer handed to the endpoint has not left.
    virtual bool busy() = 0;
    // Takes back the transfer on the endpoint unless the host has begun to take it; true when
    // it was taken back.
    virtual bool withdraw() = 0;

protected:
    ~UsbtmcInEndpoint() = default;
};

class UsbtmcBulkIn {
public:
    // The FIFO indices a withdrawn transfer was built from, for TransmitFifo::Rewind, and the
    // tag it answered.
    struct Withdrawn {
        bool done;
        uint8_t tag;
        uint32_t start;
        uint32_t end;
    };
    // INITIATE_ABORT_BULK_IN: whether the named transfer was taken back, and whether the rest
    // of the reply goes.
    struct Abort {
        bool withdrawn;
        bool dropReply;
    };

    // Main loop, masked, before a transfer is built: a free endpoint means the last one left.
    void look(UsbtmcInEndpoint& endpoint) {
        if (!endpoint.busy()) m_bInFlight = false;
    }
    // A transfer answering `tag` was built from the FIFO indices start..end and handed to the
    // endpoint; `eom` is its EOM bit.
    void armed(uint8_t tag, uint32_t start, uint32_t end, bool eom) {
        m_bInFlight = true;
        m_nTag = tag;
        m_nStart = start;
        m_nEnd = end;
        m_bReplyUnderWay = !eom;
    }
    // The transfer is no longer waited for: given up after busy answers, or gone otherwise.
    void forget() { m_bInFlight = false; }
    // False once a device clear or a session end dropped the transfer being retried.
    bool inFlight() const { return m_bInFlight; }

    // A newer REQUEST_DEV_DEP_MSG_IN arrived (USB interrupt): the host gave up on a transfer
    // still waiting on the endpoint, which is taken back to leave again under the newer request.
    Withdrawn newerRequest(UsbtmcInEndpoint& endpoint) {
        // A transfer the host has begun to take stays: the rest of it follows.
        if (!m_bInFlight || !endpoint.busy() || !endpoint.withdraw()) return {false, 0, 0, 0};
        m_bInFlight = false;
        return {true, m_nTag, m_nStart, m_nEnd};
    }
    // INITIATE_ABORT_BULK_IN naming `tag`; a reply it drops is no longer under way.
    Abort abortBulkIn(uint8_t tag, UsbtmcInEndpoint& endpoint) {
        bool withdrawn = false;
        if (m_bInFlight && m_nTag == tag && endpoint.busy() && endpoint.withdraw()) {
            m_bInFlight = false;
            withdrawn = true;
        }
        // CHECK_ABORT_BULK_IN_STATUS then reports nothing left, so the rest of a reply the host
        // has begun to read goes. Any tag: the Linux driver names the one after its read's. A
        // reply not yet begun is not the aborted one.
        bool const dropReply = !endpoint.busy() && (withdrawn || m_bReplyUnderWay);
        if (dropReply) m_bReplyUnderWay = false;
        return {withdrawn, dropReply};
    }
    // INITIATE_CLEAR: whatever waits on the endpoint is taken back; the session ends.
    void clear(UsbtmcInEndpoint& endpoint) {
        if (endpoint.busy()) endpoint.withdraw();
        endSession();
    }
    // The host cleared the halt of the endpoint: the transfer went with the halt, and the rest
    // of its reply is dropped (as at an aborted read).
    void haltCleared() { nothingLeft(); }
    // The host's session ended (bus reset, SET_CONFIGURATION, device clear, detach): nothing of
    // it is on the endpoint or under way.
    void endSession() { nothingLeft(); }

private:
    void nothingLeft() {
        m_bInFlight = false;
        m_bReplyUnderWay = false;
    }

    bool m_bInFlight = false;
    uint8_t m_nTag = 0;
    uint32_t m_nStart = 0;
    uint32_t m_nEnd = 0;
    // The last transfer sent left with EOM clear: the host has begun a reply not yet complete.
    bool m_bReplyUnderWay = false;
};
