/*
 * Builds a tree of header elements from command patterns and walks it to find the command for a
 * received header. makeEntry() adds the edges, shares nodes between patterns that begin alike, and
 * records an optional element as the default of its parent. resolve() follows the pieces of a
 * header, steps through defaults for elements left out, and collects the suffixes in index. Both
 * use firstKey() for m_rootFirst, so a change to it affects building and matching together.
 */
#include "ScpiParser/Command.h"

#include <algorithm>
#include <iterator>

#include "ScpiParser/Node.h"
#include "ScpiParser/Utilities.h"

namespace {

// 'P' (0x50) and 'p' (0x70) both give 16. Other characters can share a key, as '0' does here, so
// it only chooses where a search starts.
std::size_t firstKey(std::string_view text) {
    return text.empty() ? 0 : static_cast<unsigned char>(text[0]) & 31u;
}

}  // namespace

Commands::Commands() : m_root(std::make_unique<Node>()) {
    std::fill(std::begin(m_rootFirst), std::end(m_rootFirst), NoRootEdge);
    m_systHelpHead = [this](ArgList* args, const IndexVector& index, const Values& values,
                            Value& result) {
        return getSystHelpHead(args, index, values, result);
    };
}

// Defined here because deleting the Node behind m_root needs its complete type, which the header
// only declares.
Commands::~Commands() = default;

// m_commands owns the command, while the tree keeps a plain pointer to it. The pointer must not be
// null, since its pattern is read at once.
int Commands::add(Command* command) {
    m_commands.emplace_back(command);
    return makeEntry(command->m_name, command);
}

// For "PORT<idx>[:STATe]" the pieces are "PORT<idx>[" and "STATe]". The opening bracket is
// dropped, and the closing one left on the second piece marks it as optional.
int Commands::makeEntry(const std::string& pattern, Command* command) {
    std::vector<std::string> pieces = split(pattern);
    for (auto& piece : pieces)
        if (!piece.empty() && piece.back() == '[') piece.pop_back();
    std::size_t first = 0;
    // A pattern that starts with an optional element leaves an empty first piece.
    while (first < pieces.size() && pieces[first].empty()) ++first;

    Node* node = m_root.get();
    for (std::size_t i = first; i < pieces.size(); ++i) {
        std::string element = pieces[i];
        bool const optional = !element.empty() && element.back() == ']';
        if (optional) element.pop_back();
        if (Node* existing = node->findexact(element)) {
            node = existing;
            continue;
        }
        auto owned = std::make_unique<Node>();
        Node* const child = owned.get();
        // Has to be read before the next line moves element away.
        bool const hasSuffix = element.find('<') != std::string::npos;
        node->m_transitions.emplace_back(std::move(element), std::move(owned));
        if (node == m_root.get()) {
            // The stored start is capped at 254, because 255 means no edge; later edges are then
            // searched for from 254 on.
            uint8_t& first = m_rootFirst[firstKey(node->m_transitions.back().m_long)];
            // Any edge up to the first one with the key will do as the start.
            if (first == NoRootEdge)
                first = static_cast<uint8_t>(std::min<std::size_t>(node->m_transitions.size() - 1, NoRootEdge - 1));
        }
        if (optional) {
            node->m_default = child;
            node->m_defaultHasSuffix = hasSuffix;
        }
        node = child;
    }
    // A later pattern that ends at the same node replaces the command stored here.
    node->m_command = command;
    return 0;
}

Command* Commands::lookup(std::string header, IndexVector& index) const {
    return resolve(header, index);
}

// For "PORT2" and the pattern "PORT<idx>[:STATe]", suffix 2 puts 1 into index; the header ends at
// a node without a command, and its default STATe supplies it. On a null result index may already
// hold entries.
Command* Commands::resolve(std::string_view header, IndexVector& index) const {
    index.clear();
    Node* node = m_root.get();
    // The pieces of the header as split() cuts them: empty pieces are skipped except the last.
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = start;
        while (colon < header.size() && header[colon] != ':') ++colon;
        bool const lastPiece = colon == header.size();
        std::size_t const end = colon;
        if (lastPiece || end > start) {
            std::string_view const piece = header.substr(start, end - start);
            for (;;) {
                int32_t suffix = -1;
                std::size_t const first = node == m_root.get() ? m_rootFirst[firstKey(piece)] : 0;
                Node* const child = first == NoRootEdge ? nullptr : node->find(piece, suffix, first);
                if (child) {
                    // Suffixes count from 1: an explicit 0 addresses no element (like one past
                    // the last), never the first.
                    if (suffix == 0) index.push_back(IndexVector::NoElement);
                    else if (suffix > 0) index.push_back(static_cast<uint32_t>(suffix - 1));
                    node = child;
                    break;
                }
                // An optional element left out: retry the piece below it.
                if (!node->m_default) return nullptr;
                // A left-out element with a suffix counts as its first one, so later suffixes keep
                // their places in index.
                if (node->m_defaultHasSuffix) index.push_back(0);
                node = node->m_default;
            }
        }
        if (lastPiece) break;
        start = colon + 1;
    }
    // The header may end just above an optional element; one such level is tried.
    if (!node->m_command && node->m_default) node = node->m_default;
    return node->m_command;
}

int Commands::lookupWebToken(const std::string& token) const {
    for (std::size_t i = 0; i < m_commands.size(); ++i)
        if (token == m_commands[i]->m_webToken) return static_cast<int>(i);
    return -1;
}
