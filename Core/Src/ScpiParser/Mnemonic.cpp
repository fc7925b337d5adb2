#include "ScpiParser/Mnemonic.h"

namespace {

// A text that starts lower-case has no short form of its own.
std::string_view shortFormView(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] >= 'a' && text[i] <= 'z') return i == 0 ? text : text.substr(0, i);
    }
    return text;
}

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
char toUpper(char c) { return isLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// The text equals the mnemonic or its short form ignoring case; one pass over both, without
// measuring the mnemonic first.
bool matchesMnemonic(std::string_view text, const char* mnemonic) {
    bool lowerSeen = false;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        char const m = mnemonic[i];
        if (m == '\0' || toUpper(text[i]) != toUpper(m)) return false;
        lowerSeen = lowerSeen || isLower(m);
    }
    if (mnemonic[i] == '\0') return true;
    // The short form ends before the first lower-case letter, unless the mnemonic starts with one.
    return i > 0 && !lowerSeen && isLower(mnemonic[i]);
}

}  // namespace

std::string KeywordTable::ShortForm(std::string_view text) { return std::string(shortFormView(text)); }

int32_t KeywordTable::LookupByMnemonic(std::string_view text) const {
    for (Entry const& entry : entries()) {
        if (entry.mnemonic != nullptr && matchesMnemonic(text, entry.mnemonic)) return entry.value;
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
