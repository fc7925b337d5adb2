#include "UsbtmcBulkIn.h"

void UsbtmcBulkIn::look(UsbtmcInEndpoint& endpoint) {
    if (!endpoint.busy()) m_bInFlight = false;
}

void UsbtmcBulkIn::armed(uint8_t tag, uint32_t start, uint32_t end, bool eom) {
    m_bInFlight = true;
    m_nTag = tag;
    m_nStart = start;
    m_nEnd = end;
    m_bReplyUnderWay = !eom;
}

UsbtmcBulkIn::Withdrawn UsbtmcBulkIn::newerRequest(UsbtmcInEndpoint& endpoint) {
    // A transfer the host has begun to take stays: the rest of it follows.
    if (!m_bInFlight || !endpoint.busy() || !endpoint.withdraw()) return {false, 0, 0, 0};
    m_bInFlight = false;
    return {true, m_nTag, m_nStart, m_nEnd};
}

UsbtmcBulkIn::Abort UsbtmcBulkIn::abortBulkIn(uint8_t tag, UsbtmcInEndpoint& endpoint) {
    bool withdrawn = false;
    if (m_bInFlight && m_nTag == tag && endpoint.busy() && endpoint.withdraw()) {
        m_bInFlight = false;
        withdrawn = true;
    }
    // CHECK_ABORT_BULK_IN_STATUS then reports nothing left, so the rest of a reply the host has
    // begun to read goes. Any tag: the Linux driver names the one after its read's. A reply not
    // yet begun is not the aborted one.
    bool const dropReply = !endpoint.busy() && (withdrawn || m_bReplyUnderWay);
    if (dropReply) m_bReplyUnderWay = false;
    return {withdrawn, dropReply};
}

void UsbtmcBulkIn::clear(UsbtmcInEndpoint& endpoint) {
    if (endpoint.busy()) endpoint.withdraw();
    endSession();
}

void UsbtmcBulkIn::haltCleared() { nothingLeft(); }

void UsbtmcBulkIn::endSession() { nothingLeft(); }

void UsbtmcBulkIn::nothingLeft() {
    m_bInFlight = false;
    m_bReplyUnderWay = false;
}
