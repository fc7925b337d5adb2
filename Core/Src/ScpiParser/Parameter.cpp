#include "ScpiParser/Parameter.h"

#include "ScpiParser/Blob.h"

#include <charconv>
#include <cstdint>
#include <utility>

Parameter::Parameter(ParaType type, std::vector<uint32_t> dimensions)
    : m_type(type), m_dimensions(std::move(dimensions)) {
    // The handlers go through the virtual calls, so they reach the concrete kind at call time.
    m_setFunc = [this](ArgList* args, const IndexVector& index, const Values& values) {
        return setValueParser(args, index, values);
    };
    m_getFunc = [this](ArgList* args, const IndexVector& index, const Values& values,
                       Value& result) { return getValueParser(args, index, values, result); };
}

std::string Parameter::computeIndex(const IndexVector& index) const {
    if (index.size() != m_dimensions.size()) return std::string();
    std::string key;
    for (std::size_t i = 0; i < index.size(); ++i) {
        if (index[i] >= m_dimensions[i]) return std::string();
        if (!key.empty()) key += ',';
        char digits[10];
        auto const end = std::to_chars(digits, digits + sizeof digits, index[i]).ptr;
        key.append(digits, end);
    }
    return key;
}

void Parameter::notifyObservers() const {
    for (ParameterObserver* observer : m_observers) {
        if (observer) observer->parameterChanged(this);
    }
}

bool Parameter::runUpdateFunction(const Value& value, const IndexVector& index, uint32_t flags) {
    if ((flags & ParamQuiet) != 0 || m_updateFunction == nullptr) return false;
    IndexVector const copy = index;
    return m_updateFunction(this, value, copy, m_updateContext);
}

void Parameter::writeRecordHeader(Blob& blob, std::size_t count) const {
    blob << static_cast<unsigned int>(m_id) << "\t" << static_cast<unsigned int>(count) << "\n";
}

Parameter::RecordHeader Parameter::readRecordHeader(Blob& blob, uint32_t& count) const {
    long id = 0;
    int n = 0;
    if (!(blob >> id) || !(blob >> n) || id < 0 || n < 0) {
        blob.stop();
        return RecordHeader::Damaged;
    }
    if (static_cast<unsigned long>(id) != m_id) return RecordHeader::Foreign;
    count = static_cast<uint32_t>(n);
    return RecordHeader::Own;
}

bool Parameter::isElementKey(const std::string& key) const {
    IndexVector index;
    uint64_t number = 0;
    bool digits = false;
    for (std::size_t i = 0; i <= key.size(); ++i) {
        if (i == key.size() || key[i] == ',') {
            if (!digits) return false;
            index.push_back(static_cast<uint32_t>(number));
            number = 0;
            digits = false;
            continue;
        }
        char const c = key[i];
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<uint64_t>(c - '0');
        if (number > UINT32_MAX) return false;
        digits = true;
    }
    // Same text as computeIndex gives: no leading zeros, within the dimensions.
    return computeIndex(index) == key;
}
