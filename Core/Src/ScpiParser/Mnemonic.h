// Keyword tables: (value, mixed-case mnemonic, plain name) entries; aliases share a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A view of keyword entries. Over a constant array it is a constant itself: the device's tables
// sit in flash and are complete before any static constructor runs.
class KeywordTable {
public:
    struct Entry {
        int32_t value;
        const char* mnemonic;  // leading capitals form the short form, e.g. "ARBitrary"
        const char* plain;     // e.g. "Arbitrary"
    };

    template <std::size_t N>
    constexpr explicit KeywordTable(const Entry (&entries)[N]) : m_pEntries(entries), m_nEntries(N) {}
    KeywordTable(KeywordTable const&) = delete;
    KeywordTable& operator=(KeywordTable const&) = delete;

    // The text before the first lower-case letter; the whole text when there is none or the
    // text starts lower-case.
    static std::string ShortForm(std::string_view text);
    // Value of the first entry whose mnemonic or short form equals the text ignoring case; -1.
    int32_t LookupByMnemonic(std::string_view text) const;
    // Plain name or short form of the first entry with that value; "" when none has it.
    std::string LookupByValue(int32_t value, bool plain) const;
    // The short form of the first entry with that value, as a view of the table's text.
    std::string_view shortFormOf(int32_t value) const;

    std::span<const Entry> entries() const { return {m_pEntries, m_nEntries}; }

protected:
    constexpr KeywordTable() : m_pEntries(nullptr), m_nEntries(0) {}
    void view(const Entry* entries, std::size_t count) {
        m_pEntries = entries;
        m_nEntries = count;
    }

private:
    const Entry* m_pEntries;
    std::size_t m_nEntries;
};

// A keyword table that holds a copy of its entries.
class Mnemonic : public KeywordTable {
public:
    Mnemonic(std::initializer_list<Entry> entries) : m_owned(entries) {
        view(m_owned.data(), m_owned.size());
    }

private:
    std::vector<Entry> m_owned;
};
