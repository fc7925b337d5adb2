// The stored elements of one parameter: value by element position, present elements only.
//
// Elements are addressed by their position in the parameter's dimensions (row-major), so an access
// compares integers instead of building and comparing key texts. The key text form ("5", "1,2")
// is still what the settings text and the map-like operations use, and iteration follows the
// order of those keys as texts, so records come out exactly as a text-keyed map would write them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ScpiParser/Types.h"

// Positions and key texts of the elements of a parameter with the given dimensions.
class ElementLayout {
public:
    static constexpr uint32_t NoElement = UINT32_MAX;

    explicit ElementLayout(const std::vector<uint32_t>& dimensions);

    // Position of an index, NoElement when it does not fit the dimensions.
    uint32_t position(const IndexVector& index) const {
        if (index.size() != m_nDimensions || index.overflowed()) return NoElement;
        // One dimension, as almost every parameter has.
        if (m_nDimensions == 1) return index[0] < m_dimensions[0] ? index[0] : NoElement;
        return gridPosition(index);
    }
    // Position of a key text in the form key() gives (no leading zeros), else NoElement.
    uint32_t position(std::string_view key) const;
    std::string key(uint32_t position) const;
    bool isElement(uint32_t position) const { return position < m_nElements; }
    // Puts element positions into the order of their key texts ("10" before "2").
    void sortByKey(std::vector<uint32_t>& positions) const;
    // Ascending positions are already in key order (no dimension above 10).
    bool positionOrderIsKeyOrder() const { return m_bSmallDimensions; }

private:
    uint32_t gridPosition(const IndexVector& index) const;

    std::vector<uint32_t> m_dimensions;
    uint32_t m_nElements = 0;  // 0 also when the product would not fit 32 bits
    // The number of dimensions, kept at most one above what an index can have.
    uint8_t m_nDimensions = 0;
    bool m_bSmallDimensions = true;
};

template <typename T>
class ElementMap {
public:
    using Entry = std::pair<uint32_t, T>;

    explicit ElementMap(const ElementLayout& layout) : m_pLayout(&layout) {}

    // ---- by position (the parameter's accesses)
    const T* find(uint32_t position) const {
        if (atOwnPlace(position)) return &m_entries[position].second;
        for (Entry const& e : m_entries)
            if (e.first == position) return &e.second;
        return nullptr;
    }
    T* find(uint32_t position) {
        return const_cast<T*>(static_cast<const ElementMap*>(this)->find(position));
    }
    // The element, created (default value) when absent; kept sorted by position.
    T& slot(uint32_t position) {
        if (atOwnPlace(position)) return m_entries[position].second;
        auto it = m_entries.begin();
        while (it != m_entries.end() && it->first < position) ++it;
        if (it != m_entries.end() && it->first == position) return it->second;
        return m_entries.insert(it, Entry(position, T{}))->second;
    }

    // ---- by key text, as a map of key texts would offer them
    // A key that names no element lands past every element: never read, never written out.
    T& operator[](std::string_view key) {
        uint32_t const p = m_pLayout->position(key);
        return slot(p == ElementLayout::NoElement ? ElementLayout::NoElement - 1 : p);
    }
    const T& at(std::string_view key) const {
        static const T none{};
        T const* value = find(m_pLayout->position(key));
        return value ? *value : none;
    }
    std::size_t count(std::string_view key) const {
        uint32_t const p = m_pLayout->position(key);
        return p != ElementLayout::NoElement && find(p) != nullptr ? 1 : 0;
    }
    bool empty() const { return m_entries.empty(); }
    std::size_t size() const { return m_entries.size(); }
    void clear() { m_entries.clear(); }
    void swap(ElementMap& other) { m_entries.swap(other.m_entries); }

    // f(key text, value) for every element, in the order of the key texts.
    template <typename F>
    void forEachInKeyOrder(F f) const {
        if (m_pLayout->positionOrderIsKeyOrder()) {
            for (Entry const& e : m_entries)
                if (m_pLayout->isElement(e.first)) f(m_pLayout->key(e.first), e.second);
            return;
        }
        std::vector<uint32_t> positions;
        for (Entry const& e : m_entries)
            if (m_pLayout->isElement(e.first)) positions.push_back(e.first);
        m_pLayout->sortByKey(positions);
        for (uint32_t p : positions) f(m_pLayout->key(p), *find(p));
    }

    // For tests and tools: the elements as a map of key texts.
    std::map<std::string, T> toMap() const {
        std::map<std::string, T> out;
        forEachInKeyOrder([&out](const std::string& key, const T& value) { out.emplace(key, value); });
        return out;
    }
    operator std::map<std::string, T>() const { return toMap(); }
    // Replaces the elements; keys that name no element are left out.
    ElementMap& operator=(const std::map<std::string, T>& elements) {
        assign(elements.begin(), elements.end());
        return *this;
    }
    ElementMap& operator=(std::initializer_list<std::pair<const std::string, T>> elements) {
        assign(elements.begin(), elements.end());
        return *this;
    }
    friend bool operator==(const ElementMap& a, const ElementMap& b) { return a.toMap() == b.toMap(); }
    friend bool operator==(const ElementMap& a, const std::map<std::string, T>& b) { return a.toMap() == b; }

    // Read-only iteration as over a map of key texts: (key text, value) pairs, in position order.
    class const_iterator {
    public:
        using value_type = std::pair<std::string, const T&>;
        using reference = value_type;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;

        const_iterator(const ElementMap* map, std::size_t i) : m_pMap(map), m_i(i) {}
        value_type operator*() const {
            Entry const& e = m_pMap->m_entries[m_i];
            return value_type(m_pMap->m_pLayout->key(e.first), e.second);
        }
        const_iterator& operator++() {
            ++m_i;
            return *this;
        }
        bool operator==(const const_iterator& other) const { return m_i == other.m_i; }

    private:
        const ElementMap* m_pMap;
        std::size_t m_i;
    };
    using iterator = const_iterator;
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, m_entries.size()); }

private:
    // Positions are sorted and distinct, so an entry at its own position's place is the one: the
    // usual case, where every element up to it is stored. Looked at for numbers only (keywords,
    // integers), which every port command reads and writes; the other kinds are rare on the
    // message path and keep the smaller search alone.
    bool atOwnPlace(uint32_t position) const {
        if constexpr (std::is_arithmetic_v<T>) {
            return position < m_entries.size() && m_entries[position].first == position;
        } else {
            return false;
        }
    }

    template <typename It>
    void assign(It first, It last) {
        m_entries.clear();
        for (; first != last; ++first) {
            uint32_t const p = m_pLayout->position(std::string_view(first->first));
            if (p != ElementLayout::NoElement) slot(p) = first->second;
        }
    }

    const ElementLayout* m_pLayout;  // the owning parameter's
    std::vector<Entry> m_entries;    // sorted by position
};
