// The host seam itself: a driver's register accesses reach the model of their block, at the
// register's offset, and a block no model owns keeps what was written.
#include <gtest/gtest.h>

#include <vector>

#include "Registers.h"

namespace {

struct Access {
    bool write;
    uint32_t offset;
    uint32_t value;
    bool operator==(Access const&) const = default;
};

class RecordingModel : public chipmodel::RegisterModel {
public:
    uint32_t read(uint32_t offset) override {
        // A read is logged with value 0, not with what it returns, so expected lists carry 0 for
        // reads.
        m_accesses.push_back({false, offset, 0});
        // The result encodes the offset, so a read routed to the wrong register shows in its
        // value: 0x18 gives 0x5A18.
        return 0x5A00u + offset;
    }
    void write(uint32_t offset, uint32_t value) override {
        m_accesses.push_back({true, offset, value});
    }
    std::vector<Access> m_accesses;
};

TEST(RegisterAccess, AccessesReachTheBlocksModelAtTheRegistersOffset) {
    RecordingModel model;
    chipmodel::attach(I2C1, sizeof(I2C_TypeDef), model);
    I2C1->CR2 = 42;
    uint32_t sr2 = I2C1->SR2;
    // The compound assignment makes two accesses: a read of offset 0x00 returning 0x5A00, then a
    // write of 0x5A01.
    I2C1->CR1 |= 1u;
    stm32::discardRead(I2C1->SR1);
    chipmodel::detach(model);
    EXPECT_EQ(sr2, 0x5A00u + 0x18u);
    std::vector<Access> const expected = {
        {true, 0x04, 42}, {false, 0x18, 0}, {false, 0x00, 0}, {true, 0x00, 0x5A01u},
        {false, 0x14, 0}};
    EXPECT_EQ(model.m_accesses, expected);
}

TEST(RegisterAccess, OffsetsFollowTheManualsLayout) {
    RecordingModel model;
    chipmodel::attach(USB_OTG_FS, sizeof(USB_OTG_GlobalTypeDef), model);
    (void)static_cast<uint32_t>(USB_OTG_FS->GRSTCTL);
    (void)static_cast<uint32_t>(USB_OTG_FS->DCTL);
    (void)static_cast<uint32_t>(USB_OTG_FS->IN[2].DIEPCTL);
    (void)static_cast<uint32_t>(USB_OTG_FS->OUT[1].DOEPTSIZ);
    (void)static_cast<uint32_t>(USB_OTG_FS->FIFO[3].word);
    chipmodel::detach(model);
    std::vector<uint32_t> offsets;
    for (Access const& a : model.m_accesses) offsets.push_back(a.offset);
    // IN endpoints start at 0x900 and OUT at 0xB00, 0x20 apart: IN[2] is 0x900 + 2 * 0x20 = 0x940,
    // OUT[1]'s size register 0xB00 + 0x20 + 0x10 = 0xB30.
    EXPECT_EQ(offsets, (std::vector<uint32_t>{0x010, 0x804, 0x940, 0xB30, 0x4000}));
}

TEST(RegisterAccess, AFixedAddressBlockWithoutModelIsMemory) {
    // Cleared first because the block keeps earlier writes, and a leftover bit would break the
    // equality below.
    stm32::rcc().APB1ENR = 0;
    stm32::rcc().APB1ENR |= stm32::RCC_APB1_I2C1;
    EXPECT_EQ(stm32::rcc().APB1ENR, stm32::RCC_APB1_I2C1);
    EXPECT_EQ(&stm32::rcc(), &stm32::rcc());
}

}  // namespace
