#include "ScpiParser/Node.h"

#include "STMAssert.h"
#include "ScpiParser/Utilities.h"

namespace {

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char toUpper(char c) { return isLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// Length of the prefix up to the first lower-case letter; the whole mnemonic when it has none or
// starts with one.
std::size_t shortFormSize(std::string_view mnemonic) {
    for (std::size_t i = 0; i < mnemonic.size(); ++i) {
        if (isLower(mnemonic[i])) return i == 0 ? mnemonic.size() : i;
    }
    return mnemonic.size();
}

// The first (up to) four characters of text, upper-cased, one per byte from the lowest. All four
// at once: a byte is a lower-case letter when adding 0x1F to its low seven bits carries into
// bit 7 ('a' and above) and adding 0x05 does not (up to 'z'), and its own bit 7 is clear.
inline uint32_t headOf(std::string_view text) {
    auto byte = [&](std::size_t i) { return uint32_t{static_cast<unsigned char>(text[i])} << (8 * i); };
    uint32_t word = 0;
    if (text.size() >= 4) {
        word = byte(0) | byte(1) | byte(2) | byte(3);
    } else {
        for (std::size_t i = 0; i < text.size(); ++i) word |= byte(i);
    }
    uint32_t const low = word & 0x7F7F7F7Fu;
    uint32_t const lower = (low + 0x1F1F1F1Fu) & ~(low + 0x05050505u) & ~word & 0x80808080u;
    return word ^ (lower >> 2);
}

// The bytes of a head that a text of this size fills.
uint32_t headMask(std::size_t size) { return size >= 4 ? ~uint32_t{0} : (uint32_t{1} << (8 * size)) - 1; }

// The received text equals the upper-cased form ignoring case, from position `from` on.
bool sameUpper(std::string_view text, const char* form, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i)
        if (toUpper(text[i]) != form[i]) return false;
    return true;
}

}  // namespace

Transition::Transition(std::string txt, std::unique_ptr<Node> node)
    : m_txt(std::move(txt)), m_node(std::move(node)) {
    std::size_t const lt = m_txt.find('<');
    m_hasSuffix = lt != std::string::npos;
    std::string_view const mnemonic =
        std::string_view(m_txt).substr(0, lt == std::string::npos ? m_txt.size() : lt);
    m_long = str_toupper(std::string(mnemonic));
    m_shortSize = static_cast<uint8_t>(shortFormSize(mnemonic));
    m_head = headOf(std::string_view(m_long.data(), m_shortSize));
    m_headMask = headMask(m_shortSize);
}

Node* Node::findexact(const std::string& s) const {
    for (auto const& tr : m_transitions) {
        if (!iequals(tr.m_txt, s)) continue;
        StmAssert::Assert(tr.m_txt == s, "Core/Src/ScpiParser/Node", __LINE__,
                          "tr.m_txt == s in std::shared_ptr<Node> Node::findexact(const "
                          "std::string&) const",
                          ERRH_ASSERT);
        return tr.m_node.get();
    }
    return nullptr;
}

const Transition* Node::match(std::string_view element, int32_t& suffix, std::size_t first) const {
    // Both forms begin with the short one, so a candidate of either starts with its head. The
    // stem starts like the element, up to its size; a stem shorter than the head is shorter than
    // either form.
    uint32_t const head = headOf(element);
    // The trailing digit run of the element, never including its first character; read once, at
    // the first edge with a suffix placeholder that the head lets through.
    std::size_t digits = std::string_view::npos;
    int32_t value = 1;
    bool overflow = false;
    for (std::size_t i = first; i < m_transitions.size(); ++i) {
        Transition const& tr = m_transitions[i];
        if ((head & tr.m_headMask) != tr.m_head) continue;
        std::string_view candidate = element;
        if (tr.m_hasSuffix) {
            if (digits == std::string_view::npos) {
                digits = element.size();
                while (digits > 1 && isDigit(element[digits - 1])) --digits;
                if (digits < element.size()) isInteger(element.substr(digits), &value, &overflow);
            }
            // A suffix beyond 32 bits addresses nothing: the element does not match here.
            if (overflow) continue;
            candidate = element.substr(0, digits);
        }
        if (candidate.size() != tr.m_shortSize && candidate.size() != tr.m_long.size()) continue;
        // The head compared the first characters already.
        if (!sameUpper(candidate, tr.m_long.c_str(), tr.m_shortSize < 4 ? tr.m_shortSize : 4)) continue;
        suffix = tr.m_hasSuffix ? value : -1;
        return &tr;
    }
    suffix = -1;
    return nullptr;
}

Node* Node::find(std::string_view element, int32_t& suffix, std::size_t first) const {
    const Transition* tr = match(element, suffix, first);
    return tr ? tr->m_node.get() : nullptr;
}
