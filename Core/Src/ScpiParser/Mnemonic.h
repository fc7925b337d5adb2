// Keyword tables: (value, mixed-case mnemonic, plain name) entries; aliases share a value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

class Mnemonic {
public:
    struct Entry {
        int32_t value;
        const char* mnemonic;  // leading capitals form the short form, e.g. "ARBitrary"
        const char* plain;     // e.g. "Arbitrary"
    };

    Mnemonic(std::initializer_list<Entry> entries) : m_entries(entries) {}

    // The text before the first lower-case letter; the whole text when there is none or the
    // text starts lower-case.
    static std::string ShortForm(std::string_view text);
    // Value of the first entry whose mnemonic or short form equals the text ignoring case; -1.
    int32_t LookupByMnemonic(std::string_view text) const;
    // Plain name or short form of the first entry with that value; "" when none has it.
    std::string LookupByValue(int32_t value, bool plain) const;
    // The short form of the first entry with that value, as a view of the table's text.
    std::string_view shortFormOf(int32_t value) const;

    std::vector<Entry> m_entries;
};
