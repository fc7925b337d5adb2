// The header tree: one node per pattern element, edges in creation order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Command;
class Node;

// One edge: a pattern element as written ("PORT<idx>", "STATe", "*IDN").
struct Transition {
    Transition(std::string txt, std::unique_ptr<Node> node);

    std::string m_txt;
    std::unique_ptr<Node> m_node;  // each node has one parent edge, so plain ownership
    int32_t m_suffixPos;  // first '<' in m_txt, -1 without a numeric-suffix placeholder
    // Upper-cased long and short form of the mnemonic (placeholder cut off), kept so that every
    // received element is matched without building strings.
    std::string m_long;
    std::string m_short;
};

class Node {
public:
    // The child over the edge spelt like s ignoring case; the spelling must agree exactly
    // (two patterns sharing an element must write it identically), otherwise a fatal assertion.
    Node* findexact(const std::string& s) const;
    // The child whose edge matches a received element in long or short form; suffix gets the
    // numeric suffix (1 when the placeholder was left empty, -1 for an edge without one).
    Node* find(std::string_view element, int32_t& suffix) const;

    Command* m_command = nullptr;
    Node* m_default = nullptr;  // one of this node's children
    bool m_defaultHasSuffix = false;
    std::vector<Transition> m_transitions;

private:
    const Transition* match(std::string_view element, int32_t& suffix) const;
};
