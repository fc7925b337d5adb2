// A model of the OTG FS core in device mode, as RM0390 describes it, attached to the driver's
// register block (USB_OTG_FS) and driven from the bus side by the test: a host sends SETUP and
// OUT packets and takes IN packets; the bus resets and enumerates. Every sequence the manual
// forbids (an endpoint disabled without NAK first, a FIFO flushed while the core is busy or an
// endpoint still sends, the core written during its soft reset...) is recorded as a violation,
// which the test fixture asserts empty.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "RegisterAccess.h"

namespace chipmodel {

class OtgFsModel : public RegisterModel {
public:
    static constexpr uint32_t Endpoints = 6;
    static constexpr uint32_t ResetValueDcfg = 0x02200000u;

    explicit OtgFsModel(void* block, uint32_t coreId = 0x4F54320Au);
    ~OtgFsModel() override;

    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void elapse(uint32_t us) override;

    // The bus side.
    enum class Handshake { Ack, Nak, Stall };
    struct InPacket {
        Handshake handshake;
        std::vector<uint8_t> data;
    };
    void busReset();
    void enumerationDone();
    // A SETUP packet on endpoint 0 (taken whatever the endpoint's state, as the bus wants).
    void hostSetup(std::vector<uint8_t> const& packet);
    Handshake hostOut(uint32_t ep, std::vector<uint8_t> const& packet);
    InPacket hostIn(uint32_t ep);

    // What the test looks at.
    bool interruptPending() const;
    bool stalled(bool in, uint32_t ep) const;
    bool enabled(bool in, uint32_t ep) const;
    bool active(bool in, uint32_t ep) const;
    uint32_t dataToggle(bool in, uint32_t ep) const;
    size_t txFifoBytes(uint32_t ep) const;
    size_t rxFifoEntries() const { return m_rxFifo.size(); }
    uint32_t address() const { return (m_dcfg >> 4) & 0x7Fu; }
    std::vector<std::string> const& violations() const { return m_violations; }

private:
    struct Endpoint {
        uint32_t ctl = 0;  // the stored control bits (EPENA, STALL, USBAEP, size, type...)
        uint32_t intr = 0;
        uint32_t tsiz = 0;
        bool nak = false;
        uint32_t toggle = 0;
        bool disabling = false;  // EPDIS written, EPDISD not yet taken
    };
    struct RxEntry {
        uint32_t status;
        std::vector<uint32_t> words;
    };

    uint32_t readGlobal(uint32_t offset);
    void writeGlobal(uint32_t offset, uint32_t value);
    uint32_t readEndpoint(bool in, uint32_t n, uint32_t reg);
    void writeEndpoint(bool in, uint32_t n, uint32_t reg, uint32_t value);
    void writeGrstctl(uint32_t value);
    void writeDctl(uint32_t value);
    uint32_t popRxStatus();
    uint32_t readRxWord();
    void pushRx(uint32_t ep, uint32_t kind, std::vector<uint8_t> const& data);
    void flushTx(uint32_t fifo);
    uint32_t txFifoWords(uint32_t n) const;
    uint32_t gintsts() const;
    uint32_t daint() const;
    void coreReset();
    bool busy() const { return m_resetUs > 0 || m_settleUs > 0; }
    void violation(std::string what);

    void* m_pBlock;
    uint32_t m_nCoreId;
    std::vector<uint32_t> m_plain;  // registers without behaviour, by word offset
    uint32_t m_dcfg = ResetValueDcfg;
    uint32_t m_dctl = 0;
    uint32_t m_gintsts = 0;  // latched events (write 1 to clear)
    uint32_t m_gintmsk = 0;
    uint32_t m_daintmsk = 0;
    uint32_t m_diepmsk = 0;
    uint32_t m_doepmsk = 0;
    uint32_t m_diepempmsk = 0;
    uint32_t m_resetUs = 0;   // core soft reset still running
    uint32_t m_settleUs = 0;  // after CSRST clears: AHB not yet idle
    bool m_globalOutNak = false;
    bool m_globalOutNakEffective = false;
    bool m_busInReset = false;
    Endpoint m_in[Endpoints];
    Endpoint m_out[Endpoints];
    std::deque<uint8_t> m_txFifo[Endpoints];
    std::deque<RxEntry> m_rxFifo;
    RxEntry m_rxPopped{0, {}};  // the entry whose data the driver is reading
    std::vector<std::string> m_violations;
};

}  // namespace chipmodel
