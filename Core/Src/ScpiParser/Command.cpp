#include "ScpiParser/Command.h"

#include "ScpiParser/Node.h"
#include "ScpiParser/Utilities.h"

Commands::Commands() : m_root(std::make_unique<Node>()) {
    m_systHelpHead = [this](ArgList* args, const IndexVector& index, const Values& values,
                            Value& result) {
        return getSystHelpHead(args, index, values, result);
    };
}

Commands::~Commands() = default;

int Commands::add(Command* command) {
    m_commands.emplace_back(command);
    return makeEntry(command->m_name, command);
}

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
        bool const hasSuffix = element.find('<') != std::string::npos;
        node->m_transitions.emplace_back(std::move(element), std::move(owned));
        if (optional) {
            node->m_default = child;
            node->m_defaultHasSuffix = hasSuffix;
        }
        node = child;
    }
    node->m_command = command;
    return 0;
}

Command* Commands::lookup(std::string header, IndexVector& index) const {
    return resolve(header, index);
}

Command* Commands::resolve(std::string_view header, IndexVector& index) const {
    index.clear();
    Node* node = m_root.get();
    // The pieces of the header as split() cuts them: empty pieces are skipped except the last.
    std::size_t start = 0;
    for (;;) {
        std::size_t const colon = header.find(':', start);
        bool const lastPiece = colon == std::string_view::npos;
        std::size_t const end = lastPiece ? header.size() : colon;
        if (lastPiece || end > start) {
            std::string_view const piece = header.substr(start, end - start);
            for (;;) {
                int32_t suffix = -1;
                if (Node* child = node->find(piece, suffix)) {
                    // Suffixes count from 1: an explicit 0 addresses no element (like one past
                    // the last), never the first.
                    if (suffix == 0) index.push_back(IndexVector::NoElement);
                    else if (suffix > 0) index.push_back(static_cast<uint32_t>(suffix - 1));
                    node = child;
                    break;
                }
                // An optional element left out: retry the piece below it.
                if (!node->m_default) return nullptr;
                if (node->m_defaultHasSuffix) index.push_back(0);
                node = node->m_default;
            }
        }
        if (lastPiece) break;
        start = colon + 1;
    }
    if (!node->m_command && node->m_default) node = node->m_default;
    return node->m_command;
}

int Commands::lookupWebToken(const std::string& token) const {
    for (std::size_t i = 0; i < m_commands.size(); ++i)
        if (token == m_commands[i]->m_webToken) return static_cast<int>(i);
    return -1;
}
