// One control connection: cuts the bytes its transport delivers into commands, queues them for
// the main loop, and owns the connection's parser and transmit FIFO.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CommandQueue.h"
#include "ScpiParser/ScpiParser.h"
#include "TransmitFifo.h"

class ICommandSink {
public:
    virtual ~ICommandSink() = default;
    virtual bool BuildCommand(unsigned char* data, unsigned long len, bool eom) = 0;
    virtual void handleDeviceClear() {}
    virtual unsigned char handleGetStatusByte() { return 0; }
};

class RemoteChannel : public ICommandSink {
public:
    enum eType : uint8_t {
        UNDEFINED = 0,
        CDC = 1,
        USBTMC = 2,
        HISLIP = 4,
        SOCKET = 8,
        WEB = 16,
        POST = 32,
        WIFI = 64,
    };

    RemoteChannel(eType type, TransmitFifo* fifo);
    ~RemoteChannel() override;
    RemoteChannel(RemoteChannel const&) = delete;
    RemoteChannel& operator=(RemoteChannel const&) = delete;

    // Received bytes; `eom`: they end a transport message (the command being assembled ends
    // with them, even when there are none). A byte that would push an entry into a full queue
    // is not taken: it and the rest are held back in place and false returned; the transport
    // then leaves its endpoint unarmed (the host is NAKed) and the bytes untouched until
    // EnableReceive() has taken them and armed it again.
    bool BuildCommand(unsigned char* data, unsigned long len, bool eom) override;
    virtual void setMAV(bool on) { m_bMAV = on; }
    virtual bool getMAV() { return m_bMAV; }
    virtual void Push(unsigned char* data, unsigned long len);
    virtual bool isEntry(void* hdl) const { return hdl == m_Handle; }
    // Main loop, every pass: feeds held-back input into the queue as far as it has room, and
    // once all of it is taken arms the transport's endpoint again.
    void EnableReceive();
    // Forgets held-back input unrun (a clear, an abort, the end of a session); true when some
    // was held, the endpoint then still waits for ArmReceive().
    bool DropHeldInput();
    // Arms the transport's OUT endpoint for the next packet, unless it is armed already.
    virtual void ArmReceive() {}
    virtual bool isOpen() const { return m_Handle != nullptr; }
    virtual void open(void* hdl);
    virtual void close();

    static const char* typeStrOf(eType type);
    const char* getTypeStr() const { return typeStrOf(m_Type); }

    void IOReset();
    // USB interrupt: the host's session on this channel ended (a bus reset, a new
    // configuration, a device clear). Everything the channel holds of that session goes: the
    // command being assembled, the queued commands, input held back, the unsent reply; the
    // main loop then drops the parser's pending reply and whatever it is collecting
    // (m_bDropReply). True when input was held back: the endpoint is not armed again here, as
    // a function that ends has closed it; a device clear arms it (ArmReceive).
    bool EndSession();
    // Forgets the command being assembled (its text, a block under way, a "#" waiting for its
    // digit, the discard marks); queued commands and the FIFO stay.
    void DiscardPartialCommand();
    // The oldest queued command, or null; it stays intact until the next call.
    CommandEntry* GetCommand();
    // End of a transport message: ends the command being assembled, and a block still short of
    // its announced length (its last bytes are queued as a cut block).
    void EndOfMessage();

    ScpiParser m_Parser;
    eType m_Type;
    TransmitFifo* m_pTransmitFifo;
    void* m_Handle;
    unsigned char m_CommandBuffer[CommandMaxLength];
    uint32_t m_nCommandLength;
    CCommandQueue m_CommandQueue;
    std::string m_BlockHeader;
    uint32_t m_nBlockBytes;
    uint32_t m_nBlockLength;
    bool m_bBinaryMode;
    bool m_bMAV;
    uint16_t m_Id;
    bool m_bMoreReply;
    // The line (or block) being received is dropped whole: it did not fit the buffer or the
    // queue. Cleared at the next line end.
    bool m_bDiscard;
    bool m_bOverlong;
    // The last byte taken was a "#" in text: the next byte, in this buffer or the next one of
    // the message, decides whether a block starts.
    bool m_bHashPending;
    // A session ended, or the host gave up on a reply (USB interrupt): the main loop drops the
    // parser's pending reply and the reply it is collecting before it takes the next command
    // (the parser belongs to the loop).
    volatile bool m_bDropReply;
    // Held-back input (see BuildCommand): the rest of one received packet, still in the
    // transport's receive buffer, and whether it ends a message. Set by the interrupt, taken
    // on by the main loop with the interrupt masked.
    unsigned char* m_pHeld;
    uint32_t m_nHeld;
    bool m_bHeldEom;
    volatile bool m_bHolding;
    // Reply collected by the main loop in one pass; reserved once, reused.
    std::vector<uint8_t> m_Reply;

    static uint16_t curr_id;

private:
    // Drops what the channel holds of a session (IOReset, EndSession); true when input was
    // held back.
    bool dropSession();
    void ProcessAsciiCommand(char ch, char next, bool eom);
    // False when the byte does not belong to the block after all (a bad length character):
    // the caller then takes it as text.
    bool ProcessBinaryCommand(char ch);
    void append(char ch);
    void endCommand();
    void pushEntry(EntryKind kind);
    // Takes held-back input while the queue has room for an entry (no byte pushes more than
    // one); true when all of it is taken.
    bool takeHeld();
    // Whether taking `ch` (or ending the message) may push an entry; true when in doubt.
    bool mayPush(char ch, char next) const;
    bool endMayPush() const;
};

class RemoteChannelCdc : public RemoteChannel {
public:
    RemoteChannelCdc() : RemoteChannel(CDC, new TransmitFifo()) {}
    ~RemoteChannelCdc() override = default;
    bool isOpen() const override { return true; }
    void ArmReceive() override;
};
