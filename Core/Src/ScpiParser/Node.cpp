#include "ScpiParser/Node.h"

#include "STMAssert.h"
#include "ScpiParser/Utilities.h"

namespace {

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The prefix up to the first lower-case letter; the whole mnemonic when it has none or starts
// with one.
std::string_view shortForm(std::string_view mnemonic) {
    for (std::size_t i = 0; i < mnemonic.size(); ++i) {
        if (isLower(mnemonic[i])) return i == 0 ? mnemonic : mnemonic.substr(0, i);
    }
    return mnemonic;
}

}  // namespace

Transition::Transition(std::string txt, std::unique_ptr<Node> node)
    : m_txt(std::move(txt)), m_node(std::move(node)) {
    std::size_t const lt = m_txt.find('<');
    m_suffixPos = lt == std::string::npos ? -1 : static_cast<int32_t>(lt);
    std::string_view const mnemonic =
        std::string_view(m_txt).substr(0, lt == std::string::npos ? m_txt.size() : lt);
    m_long = str_toupper(std::string(mnemonic));
    m_short = str_toupper(std::string(shortForm(mnemonic)));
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

const Transition* Node::match(std::string_view element, int32_t& suffix) const {
    suffix = -1;
    // The trailing digit run of the element, never including its first character; read once for
    // all edges with a suffix placeholder.
    std::size_t digits = element.size();
    while (digits > 1 && isDigit(element[digits - 1])) --digits;
    int32_t value = 1;
    bool overflow = false;
    if (digits < element.size()) isInteger(element.substr(digits), &value, &overflow);
    std::string_view const stem = element.substr(0, digits);
    auto matches = [](std::string_view candidate, const std::string& form) {
        return candidate.size() == form.size() && iequals(candidate, form);
    };
    for (auto const& tr : m_transitions) {
        std::string_view candidate = element;
        if (tr.m_suffixPos < 0) {
            suffix = -1;
        } else {
            // A suffix beyond 32 bits addresses nothing: the element does not match here.
            if (overflow) continue;
            candidate = stem;
            suffix = value;
        }
        if (matches(candidate, tr.m_long) || matches(candidate, tr.m_short)) return &tr;
    }
    return nullptr;
}

Node* Node::find(std::string_view element, int32_t& suffix) const {
    const Transition* tr = match(element, suffix);
    return tr ? tr->m_node.get() : nullptr;
}
