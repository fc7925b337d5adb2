// Parameters that hold a list per element: keyword lists and byte lists.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ScpiParser/Mnemonic.h"
#include "ScpiParser/Parameter.h"

// Holds a list of keyword values per element. Keywords are kept as the table's numbers, so text is
// needed only when converting input or looking up names.
class MnemonicListParameter : public Parameter {
public:
    MnemonicListParameter(Dimensions dimensions, const KeywordTable* table,
                          std::initializer_list<const char*> defaultTexts);

    Error::Info validateAndConvert(std::string_view text, int32_t& out) const;
    std::vector<int32_t> getDefault() const { return m_default; }
    // Needs a non-null table, as does LookupByValue; validateAndConvert and shortFormOf also work
    // without one.
    int32_t LookupByMnemonic(std::string_view text) const { return m_table->LookupByMnemonic(text); }
    std::string LookupByValue(int32_t value, bool plain) const {
        return m_table->LookupByValue(value, plain);
    }
    // The view points into the table's own text, so it is valid only as long as that text. It is
    // empty when there is no table or no entry has the value.
    std::string_view shortFormOf(int32_t value) const {
        return m_table ? m_table->shortFormOf(value) : std::string_view();
    }

    void reset() override;
    Error::Info setValueParser(ArgList* args, const IndexVector& index,
                               const Values& values) override;
    Error::Info getValueParser(ArgList* args, const IndexVector& index, const Values& values,
                               Value& result) override;
    void Serialize(Blob& blob) override;
    void DeSerialize(Blob& blob) override;

    // Kept as a pointer and not copied, so the table must outlive the parameter.
    const KeywordTable* m_table;
    // Values in the order of the constructor's texts, -1 where a text was not found.
    std::vector<int32_t> m_default;
    ElementMap<std::vector<int32_t>> m_values{m_layout};
};

// Holds a list of bytes per element, filled from single numbers or from a block that may arrive in
// parts.
class ByteListParameter : public Parameter {
public:
    ByteListParameter(Dimensions dimensions, uint8_t minimum, uint8_t maximum,
                      std::vector<uint8_t> defaultList);

    // One argument given as a number.
    Error::Info validateAndConvert(std::string_view text, uint8_t& out) const;
    // One argument given as a definite-length block; sets m_pendingBlockBytes.
    Error::Info validateAndConvertList(ByteView raw, std::vector<uint8_t>& out);

    void reset() override;
    Error::Info setValueParser(ArgList* args, const IndexVector& index,
                               const Values& values) override;
    Error::Info getValueParser(ArgList* args, const IndexVector& index, const Values& values,
                               Value& result) override;
    void Serialize(Blob& blob) override;
    void DeSerialize(Blob& blob) override;

    // Both limits are inclusive, and setting them equal means no limit.
    uint8_t m_minimum;
    uint8_t m_maximum;
    std::vector<uint8_t> m_default;
    ElementMap<std::vector<uint8_t>> m_values{m_layout};
};
