/*
 * Overwrites the arguments of unlock commands in place, so the length and the white space stay the
 * same. A single pass splits the text into units, compares the last part of each header with the
 * mnemonic forms, and then masks or skips what follows. It relies on the given length, not on a
 * terminating 0.
 */
#include "SecretMask.h"

#include <cctype>
#include <cstring>

namespace {

bool isWhiteSpace(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// Only a is folded, so b must be given in upper case.
bool ieq(const char* a, std::size_t n, const char* b) {
    if (std::strlen(b) != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
}

// The unlock mnemonic in short or long form, or anything in between.
bool isUnlockMnemonic(const char* text, std::size_t n) {
    while (n > 0 && std::isdigit(static_cast<unsigned char>(text[n - 1]))) --n;  // suffix
    for (const char* form : {"UNL", "UNLO", "UNLOC", "UNLOCK"}) {
        if (ieq(text, n, form)) return true;
    }
    return false;
}

}  // namespace

void Secrets::maskUnlockCode(char* text, std::size_t length) {
    std::size_t i = 0;
    while (i < length) {
        // One unit: optional white space, the header, then its arguments up to ';' outside quotes.
        while (i < length && isWhiteSpace(text[i])) ++i;
        std::size_t const headerStart = i;
        while (i < length && !isWhiteSpace(text[i]) && text[i] != ';') ++i;
        std::size_t headerEnd = i;
        // The '?' is cut for the comparison only; i is already past it, so it stays readable.
        if (headerEnd > headerStart && text[headerEnd - 1] == '?') --headerEnd;
        std::size_t lastStart = headerStart;
        for (std::size_t k = headerStart; k < headerEnd; ++k) {
            // In ":SYST:UNL 1234" the name starts at index 6, and the result is ":SYST:UNL ****".
            if (text[k] == ':') lastStart = k + 1;
        }
        bool const secret = isUnlockMnemonic(text + lastStart, headerEnd - lastStart);
        char quote = 0;
        for (; i < length; ++i) {
            char const ch = text[i];
            // A ';' inside quotes is masked, not taken as the end; an unclosed quote runs to the
            // end of the text.
            if (quote != 0) {
                if (ch == quote) quote = 0;
            } else if (ch == '"' || ch == '\'') {
                quote = ch;
            } else if (ch == ';') {
                break;
            }
            if (secret && !isWhiteSpace(ch)) text[i] = '*';
        }
        // Without this step the outer loop would stay on the ';' for ever.
        if (i < length) ++i;  // the separator
    }
}
