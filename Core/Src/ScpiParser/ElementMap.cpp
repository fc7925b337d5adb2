/*
 * Converts between the index, the row-major position and the key text of a parameter's elements.
 * The constructor derives the limits that the conversions check against. For a valid element key()
 * and position() undo each other, as long as the dimensions fit an index.
 */
#include "ScpiParser/ElementMap.h"

#include <charconv>

ElementLayout::ElementLayout(const std::vector<uint32_t>& dimensions) : m_dimensions(dimensions) {
    uint64_t n = 1;
    for (uint32_t d : m_dimensions) {
        // Up to 10, each index is a single digit and texts sort like numbers; from 11 on, "10"
        // comes before "2".
        if (d > 10) m_bSmallDimensions = false;
        n *= d;
        // Once 0, the product stays 0. The bound also keeps NoElement - 1 free for unknown keys in
        // ElementMap.
        if (n >= NoElement - 1) n = 0;  // too many to address: the parameter holds none
    }
    m_nElements = static_cast<uint32_t>(n);
    std::size_t const count = m_dimensions.size();
    m_nDimensions = static_cast<uint8_t>(count <= IndexVector::Capacity ? count : IndexVector::Capacity + 1);
}

// In dimensions 3 and 4, index 1,2 gives 1 * 4 + 2 = 6. The caller has already matched the index
// size to the dimensions.
uint32_t ElementLayout::gridPosition(const IndexVector& index) const {
    uint32_t p = 0;
    for (std::size_t i = 0; i < index.size(); ++i) {
        if (index[i] >= m_dimensions[i]) return NoElement;
        p = p * m_dimensions[i] + index[i];
    }
    return p;
}

uint32_t ElementLayout::position(std::string_view key) const {
    uint32_t p = 0;
    std::size_t component = 0;
    std::size_t start = 0;
    // Runs one step past the text, so the last component is closed just as a comma closes the
    // others.
    for (std::size_t i = 0; i <= key.size(); ++i) {
        if (i < key.size() && key[i] != ',') {
            if (key[i] < '0' || key[i] > '9') return NoElement;
            continue;
        }
        std::size_t const length = i - start;
        // Exactly the text key() writes: digits, no leading zero, one component per dimension.
        if (length == 0 || length > 10 || (length > 1 && key[start] == '0')) return NoElement;
        if (component == m_dimensions.size()) return NoElement;
        uint64_t number = 0;
        for (std::size_t k = start; k < i; ++k) number = number * 10 + static_cast<uint64_t>(key[k] - '0');
        if (number >= m_dimensions[component]) return NoElement;
        p = p * m_dimensions[component] + static_cast<uint32_t>(number);
        ++component;
        start = i + 1;
    }
    // p may have wrapped when the dimensions are too large, but then the element count is 0 and
    // isElement() refuses it.
    return component == m_dimensions.size() && isElement(p) ? p : NoElement;
}

// Peels off the last dimension first: 6 in dimensions 3 and 4 gives 6 % 4 = 2, then 1, hence
// "1,2". Pass only positions that isElement() accepts; a zero dimension would divide by zero.
std::string ElementLayout::key(uint32_t position) const {
    uint32_t numbers[IndexVector::Capacity] = {};
    std::size_t const n = std::min<std::size_t>(m_dimensions.size(), IndexVector::Capacity);
    for (std::size_t i = n; i-- > 0;) {
        numbers[i] = position % m_dimensions[i];
        position /= m_dimensions[i];
    }
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) text += ',';
        char digits[10];
        auto const end = std::to_chars(digits, digits + sizeof digits, numbers[i]).ptr;
        text.append(digits, end);
    }
    return text;
}

void ElementLayout::sortByKey(std::vector<uint32_t>& positions) const {
    // Only saving takes this path, for a handful of elements: insertion sort is enough.
    for (std::size_t i = 1; i < positions.size(); ++i) {
        // Positions 1, 2, 10 become 1, 10, 2.
        uint32_t const p = positions[i];
        std::string const k = key(p);
        std::size_t j = i;
        for (; j > 0 && k < key(positions[j - 1]); --j) positions[j] = positions[j - 1];
        positions[j] = p;
    }
}
