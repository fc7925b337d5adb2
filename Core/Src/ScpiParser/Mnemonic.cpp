#include "ScpiParser/Mnemonic.h"

#include "ScpiParser/Utilities.h"

namespace {

// A text that starts lower-case has no short form of its own.
std::string_view shortFormView(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] >= 'a' && text[i] <= 'z') return i == 0 ? text : text.substr(0, i);
    }
    return text;
}

}  // namespace

std::string KeywordTable::ShortForm(std::string_view text) { return std::string(shortFormView(text)); }

int32_t KeywordTable::LookupByMnemonic(std::string_view text) const {
    for (Entry const& entry : entries()) {
        if (entry.mnemonic == nullptr) continue;
        std::string_view const mnemonic(entry.mnemonic);
        if (iequals(text, mnemonic) || iequals(text, shortFormView(mnemonic))) return entry.value;
    }
    return -1;
}

std::string KeywordTable::LookupByValue(int32_t value, bool plain) const {
    for (Entry const& entry : entries()) {
        if (entry.value != value) continue;
        if (plain) return entry.plain ? std::string(entry.plain) : std::string();
        return entry.mnemonic ? ShortForm(entry.mnemonic) : std::string();
    }
    return std::string();
}

std::string_view KeywordTable::shortFormOf(int32_t value) const {
    for (Entry const& entry : entries()) {
        if (entry.value != value) continue;
        return entry.mnemonic ? shortFormView(entry.mnemonic) : std::string_view();
    }
    return std::string_view();
}
