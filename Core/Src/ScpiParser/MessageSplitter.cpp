// Cutting a program message into units: headers, argument views and the header path.
//
// The scanner reproduces the device's established unit boundaries exactly, quirks included
// (a ';' directly after the header blank belongs to the arguments, a trailing blank before ';'
// stays in the header, quotes do not protect ';', a block runs to the end of the received bytes),
// because host software written against the device relies on them.
#include <string_view>

#include "ScpiParser/ScpiParser.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isTrailingFiller(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\0'; }

class Splitter {
public:
    Splitter(ByteView message, std::vector<Request>& pool) : m_m(message), m_pool(pool) {}

    std::size_t run() {
        long const length = static_cast<long>(m_m.size());
        m_end = length;
        while (m_end > 0 && isTrailingFiller(m_m[m_end - 1])) --m_end;
        while (m_end > 0 && m_m[m_end - 1] == ';') --m_end;
        m_last = m_end - 1;

        long i = 0;
        while (i < m_end && m_m[i] == ' ') ++i;
        while (i < m_end && m_m[i] == ';') ++i;
        while (i < m_end) i = unitAt(i);
        return m_nUnits;
    }

private:
    // Scans one unit whose header starts at h; returns where the next header starts.
    long unitAt(long h) {
        // The header ends before the first blank or ';' behind its first character, or at the
        // last position.
        long j = h + 1;
        while (j < m_last && m_m[j] != ' ' && m_m[j] != ';') ++j;
        long x = m_last;  // last position of the header
        bool trailingBlank = false;
        if (j <= m_last && (m_m[j] == ' ' || m_m[j] == ';')) {
            if (j == m_last) {
                trailingBlank = true;  // the blank before a trimmed ';' stays in the header
            } else {
                x = j - 1;
            }
        }

        Request& unit = nextUnit();
        std::string_view text;
        if (!trailingBlank && m_m[x] == '?') {
            unit.m_isQuery = true;
            text = m_m.substr(h, x - h);
        } else {
            text = m_m.substr(h, x - h + 1);
        }
        applyPath(text, unit.m_header);

        if (x + 1 >= m_end || m_m[x + 1] == ';') {
            ++m_nUnits;
            long next = x + 2;
            while (next < m_last && m_m[next] == ' ') ++next;
            return next;
        }
        return argumentsAt(unit, x + 2);
    }

    // Argument section from a (one position behind the header's blank); returns the next header.
    long argumentsAt(Request& unit, long a) {
        long const length = static_cast<long>(m_m.size());
        long i = a;
        long s = 0;
        bool block = false;
        for (;;) {
            block = m_m[i] == '#' && i + 1 < length && isDigit(m_m[i + 1]);
            if (i + 1 < m_last && m_m[i + 1] != ';') {
                if (block) {
                    s = i;
                    break;
                }
                ++i;
            } else {
                s = i + 1;
                break;
            }
        }
        cut(unit, a, s);
        if (block) {
            // A definite-length block takes everything that was received, trimmed bytes included.
            unit.m_arguments.push_back(m_m.substr(s));
            s = length;
        }
        ++m_nUnits;
        long next = s + 1;
        while (next < m_end && m_m[next] == ' ') ++next;
        return next;
    }

    // Cuts positions a..s (inclusive, below the trimmed end) into arguments.
    void cut(Request& unit, long a, long s) {
        long const stop = s < m_last ? s : m_last;
        long start = -1;  // first position of the argument being collected, -1 while empty
        auto begin = [&](long p) {
            if (start < 0) start = p;
        };
        auto finish = [&](long endExclusive) {
            std::string_view arg;
            if (start >= 0) {
                arg = m_m.substr(start, endExclusive - start);
                while (!arg.empty() && arg.back() == ' ') arg.remove_suffix(1);
            } else {
                arg = m_m.substr(endExclusive > m_end ? m_end : endExclusive, 0);
            }
            unit.m_arguments.push_back(arg);
            start = -1;
        };
        for (long p = a; p <= stop; ++p) {
            char const c = m_m[p];
            bool const atLast = p == m_last;
            if (m_quote != 0) {
                begin(p);
                if (c == m_quote) m_quote = 0;
                if (atLast) finish(p + 1);
            } else if (c == '"' || c == '\'') {
                m_quote = c;
                begin(p);
                if (atLast) finish(p + 1);
            } else if (c == ',' || c == ';') {
                if (atLast) {
                    begin(p);
                    finish(p + 1);
                } else {
                    finish(p);
                }
            } else if (atLast) {
                if (c != ' ' || start >= 0) {
                    begin(p);
                    finish(p + 1);
                } else {
                    finish(p);
                }
            } else if (c != ' ' || start >= 0) {
                begin(p);
            }
        }
        // Whatever was collected but not ended (text before a block, a quote cut by ';') is
        // dropped.
    }

    // '*' headers reset the path; relative headers get it in front; others set it.
    void applyPath(std::string_view text, std::string& header) {
        if (!text.empty() && text[0] == '*') {
            m_path = {};
            header.assign(text);
        } else if (!m_path.empty() && (text.empty() || text[0] != ':')) {
            header.assign(m_path);
            header += ':';
            header.append(text);
        } else {
            header.assign(text);
            std::size_t const colon = text.rfind(':');
            m_path = colon == std::string_view::npos ? std::string_view() : text.substr(0, colon);
        }
    }

    Request& nextUnit() {
        if (m_nUnits == m_pool.size()) m_pool.emplace_back();
        Request& unit = m_pool[m_nUnits];
        unit.m_header.clear();
        unit.m_arguments.clear();
        unit.m_isQuery = false;
        return unit;
    }

    std::string_view m_m;
    std::vector<Request>& m_pool;
    std::size_t m_nUnits = 0;
    long m_end = 0;
    long m_last = -1;
    std::string_view m_path;  // view into the message
    char m_quote = 0;         // open quote character, 0 when closed; lives for the whole message
};

}  // namespace

std::size_t splitUnitsInto(ByteView message, std::vector<Request>& pool) {
    return Splitter(message, pool).run();
}

void splitUnits(ByteView message, std::vector<Request>& units) {
    units.clear();
    units.resize(splitUnitsInto(message, units));
}
