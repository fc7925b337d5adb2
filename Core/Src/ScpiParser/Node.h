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
    // Upper-cased long form of the mnemonic (placeholder cut off), kept so that every received
    // element is matched without building strings; the short form is its first m_shortSize
    // characters.
    std::string m_long;
    // The short form's first (up to) four characters, one per byte from the lowest, and the
    // bytes they fill: an element that starts otherwise matches neither form, which one compare
    // tells.
    uint32_t m_head;
    uint32_t m_headMask;
    uint8_t m_shortSize;
    bool m_hasSuffix;  // a numeric-suffix placeholder follows the mnemonic
};

class Node {
public:
    // The child over the edge spelt like s ignoring case; the spelling must agree exactly
    // (two patterns sharing an element must write it identically), otherwise a fatal assertion.
    Node* findexact(const std::string& s) const;
    // The child whose edge matches a received element in long or short form; suffix gets the
    // numeric suffix (1 when the placeholder was left empty, -1 for an edge without one).
    // `first`: the edges before it cannot match (an index of the caller's tells).
    Node* find(std::string_view element, int32_t& suffix, std::size_t first = 0) const;

    Command* m_command = nullptr;
    Node* m_default = nullptr;  // one of this node's children
    bool m_defaultHasSuffix = false;
    std::vector<Transition> m_transitions;

private:
    const Transition* match(std::string_view element, int32_t& suffix, std::size_t first) const;
};
