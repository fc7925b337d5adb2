#include "RemoteChannel.h"

#include <cstring>

#include "Hal/CriticalSection.h"
#include "STMTrace.h"
#include "ScpiError.h"
#include "usbd_cdc_if2.h"

uint16_t RemoteChannel::curr_id = 1;

namespace {

// Characters dropped from text: carriage return (and NUL, which the same search finds).
constexpr char WHITE1[] = "\r";

bool dropped(char ch) { return std::strchr(WHITE1, ch) != nullptr; }
bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }
// Upper bound of a reply collected in one pass before it must be handed on.
constexpr std::size_t ReplyReserve = TransmitFifoSize;

}  // namespace

RemoteChannel::RemoteChannel(eType type, TransmitFifo* fifo)
    : m_Type(type), m_pTransmitFifo(fifo), m_Handle(nullptr), m_CommandBuffer{},
      m_nCommandLength(0), m_nBlockBytes(0), m_nBlockLength(0), m_bBinaryMode(false),
      m_bMAV(false), m_Id(curr_id++), m_bMoreReply(false), m_bDiscard(false),
      m_bOverlong(false), m_bHashPending(false), m_bDropReply(false), m_pHeld(nullptr),
      m_nHeld(0), m_bHeldEom(false), m_bHolding(false) {
    m_Reply.reserve(ReplyReserve);
    IOReset();
}

RemoteChannel::~RemoteChannel() { delete m_pTransmitFifo; }

const char* RemoteChannel::typeStrOf(eType type) {
    switch (type) {
        case UNDEFINED: return "UNDEFINED";
        case CDC: return "CDC";
        case USBTMC: return "USBTMC";
        case HISLIP: return "HISLIP";
        case SOCKET: return "SOCKET";
        case WEB: return "WEB";
        case POST: return "POST";
        case WIFI: return "WIFI";
    }
    return "UNDEFINED";
}

void RemoteChannel::Push(unsigned char* data, unsigned long len) {
    if (m_pTransmitFifo != nullptr) m_pTransmitFifo->Push(data, len);
}

void RemoteChannel::open(void* hdl) {
    m_Handle = hdl;
    TraceTrace(5, "%s %s %d %p (hdl = %p)", "open", getTypeStr(), m_Id, static_cast<void*>(this),
               hdl);
}

void RemoteChannel::close() {
    TraceTrace(5, "%s %s %d %p (hdl= %p)", "close", getTypeStr(), m_Id, static_cast<void*>(this),
               m_Handle);
    m_Handle = nullptr;
}

void RemoteChannel::DiscardPartialCommand() {
    m_bBinaryMode = false;
    m_bDiscard = false;
    m_bOverlong = false;
    m_bHashPending = false;
    m_nBlockBytes = 0;
    m_nBlockLength = 0;
    m_BlockHeader.clear();
    m_nCommandLength = 0;
    m_CommandBuffer[0] = 0;
}

bool RemoteChannel::dropSession() {
    DiscardPartialCommand();
    m_CommandQueue.clear();
    if (m_pTransmitFifo != nullptr) m_pTransmitFifo->Reset();
    return DropHeldInput();
}

void RemoteChannel::IOReset() {
    if (dropSession()) ArmReceive();
}

bool RemoteChannel::EndSession() {
    m_bDropReply = true;
    return dropSession();
}

bool RemoteChannel::DropHeldInput() {
    bool const held = m_bHolding;
    m_bHolding = false;
    m_pHeld = nullptr;
    m_nHeld = 0;
    m_bHeldEom = false;
    return held;
}

void RemoteChannel::EnableReceive() {
    if (!m_bHolding) return;
    // The loop is the producer here: the interrupt, which may clear the channel meanwhile,
    // waits.
    CriticalSection guard;
    if (m_bHolding && takeHeld()) ArmReceive();
}

void RemoteChannelCdc::ArmReceive() { CDC_Receive_Resume(); }

CommandEntry* RemoteChannel::GetCommand() {
    if (m_CommandQueue.empty()) return nullptr;
    CommandEntry* entry = m_CommandQueue.front();
    m_CommandQueue.pop_front();
    return entry;
}

void RemoteChannel::EndOfMessage() {
    m_bHashPending = false;
    if (m_bBinaryMode && m_nBlockLength != 0) {
        // The block's data ends with the message: what came of it is queued as cut, so the
        // parser refuses the unit instead of taking the next message for the missing bytes.
        if (!m_bDiscard) {
            if (!m_CommandQueue.push_back(m_CommandBuffer, m_nCommandLength, EntryKind::BlockCut)) {
                Error::Signal(Error::Info(Error::SystemError, "Command queue overrun"));
            }
            m_nCommandLength = 0;
        }
        m_nBlockBytes = 0;
        m_nBlockLength = 0;
    }
    // A block header cut by the end stays text, for the parser to reject.
    m_bBinaryMode = false;
    m_BlockHeader.clear();
    endCommand();
}

bool RemoteChannel::BuildCommand(unsigned char* data, unsigned long len, bool eom) {
    m_pHeld = data;
    m_nHeld = static_cast<uint32_t>(len);
    m_bHeldEom = eom;
    m_bHolding = true;
    return takeHeld();
}

bool RemoteChannel::mayPush(char ch, char next) const {
    if (m_bDiscard) return false;
    if (m_bBinaryMode && m_nBlockLength != 0) {
        return m_nCommandLength + 1 >= CommandMaxLength || m_nBlockBytes + 1 >= m_nBlockLength;
    }
    if (m_bBinaryMode && isDigit(ch)) {
        return m_BlockHeader.size() >= static_cast<std::size_t>(m_BlockHeader[0] - '0');
    }
    return ch == '\n' ? m_nCommandLength != 0 : next == 0 && m_bHeldEom;
}

bool RemoteChannel::endMayPush() const {
    return !m_bDiscard && (m_nCommandLength != 0 || (m_bBinaryMode && m_nBlockLength != 0));
}

bool RemoteChannel::takeHeld() {
    // A full queue holds the host back instead of losing a line: a step that may push waits for
    // room (no step pushes twice); the others go on, so a message whose last line fills the
    // queue still ends.
    while (m_nHeld != 0) {
        char const ch = static_cast<char>(*m_pHeld);
        char const next = m_nHeld > 1 ? static_cast<char>(m_pHeld[1]) : 0;
        if (m_CommandQueue.available() <= 1 && mayPush(ch, next)) return false;
        ++m_pHeld;
        --m_nHeld;
        if (m_bBinaryMode && ProcessBinaryCommand(ch)) continue;
        ProcessAsciiCommand(ch, next, m_bHeldEom);
    }
    if (m_bHeldEom) {
        if (m_CommandQueue.available() <= 1 && endMayPush()) return false;
        m_bHeldEom = false;
        EndOfMessage();
    }
    m_pHeld = nullptr;
    m_bHolding = false;
    return true;
}

void RemoteChannel::append(char ch) {
    if (m_bDiscard) return;
    if (m_nCommandLength >= CommandMaxLength) {
        // The line is dropped whole at its end; a cut command could do something else.
        TraceTrace(3, "Command too long");
        m_bDiscard = true;
        m_bOverlong = true;
        return;
    }
    m_CommandBuffer[m_nCommandLength++] = static_cast<unsigned char>(ch);
}

void RemoteChannel::pushEntry(EntryKind kind) {
    if (!m_CommandQueue.push_back(m_CommandBuffer, m_nCommandLength, kind)) {
        Error::Signal(Error::Info(Error::SystemError, "Command queue overrun"));
    }
}

void RemoteChannel::endCommand() {
    if (m_bDiscard) {
        if (m_bOverlong) Error::Signal(Error::Info(Error::InputBufferOverrun, "Command too long"));
    } else if (m_nCommandLength != 0) {
        pushEntry(EntryKind::Text);
    }
    m_bHashPending = false;
    m_bDiscard = false;
    m_bOverlong = false;
    m_nCommandLength = 0;
    m_CommandBuffer[0] = 0;
}

void RemoteChannel::ProcessAsciiCommand(char ch, char next, bool eom) {
    bool const afterHash = m_bHashPending;
    m_bHashPending = false;
    if (ch == '\n') {
        endCommand();
        return;
    }
    // "#" and a length-count digit start a definite-length block, also when a buffer ended
    // between them (the host does not choose packet boundaries); "#0" (indefinite length) is
    // left to the parser as text.
    if (afterHash && isDigit(ch) && ch != '0') {
        m_bBinaryMode = true;
        m_nBlockBytes = 0;
        m_nBlockLength = 0;
        m_BlockHeader.clear();
        ProcessBinaryCommand(ch);
        return;
    }
    if (ch == '#') m_bHashPending = true;
    if (!dropped(ch)) append(ch);
    if (next == 0 && eom) endCommand();
}

bool RemoteChannel::ProcessBinaryCommand(char ch) {
    if (m_nBlockLength == 0) {
        // Header: the digit count n, then n length digits.
        if (!isDigit(ch)) {
            // Not a block after all: what was stored stays text, the parser rejects it.
            m_bBinaryMode = false;
            m_BlockHeader.clear();
            return false;
        }
        append(ch);
        m_BlockHeader.push_back(ch);
        std::size_t const digits = static_cast<std::size_t>(m_BlockHeader[0] - '0');
        if (m_BlockHeader.size() < digits + 1) return true;
        uint32_t length = 0;
        for (std::size_t k = 1; k < m_BlockHeader.size(); ++k) {
            length = length * 10 + static_cast<uint32_t>(m_BlockHeader[k] - '0');
        }
        m_BlockHeader.clear();
        if (!m_bDiscard) {
            if (!m_CommandQueue.push_back(m_CommandBuffer, m_nCommandLength)) {
                Error::Signal(Error::Info(Error::SystemError, "Command queue overrun"));
                // Without its header the data must never be taken for commands: swallow it.
                m_bDiscard = true;
            }
            m_nCommandLength = 0;
        }
        m_nBlockBytes = 0;
        m_nBlockLength = length;
        if (length == 0) m_bBinaryMode = false;  // an empty block: back to text
        return true;
    }

    ++m_nBlockBytes;
    bool const complete = m_nBlockBytes >= m_nBlockLength;
    if (!m_bDiscard) {
        m_CommandBuffer[m_nCommandLength++] = static_cast<unsigned char>(ch);
        if (m_nCommandLength < CommandMaxLength && !complete) return true;
        pushEntry(EntryKind::BlockData);
        m_nCommandLength = 0;
    }
    if (complete) {
        m_bBinaryMode = false;
        m_nBlockLength = 0;
        m_nBlockBytes = 0;
    }
    return true;
}
