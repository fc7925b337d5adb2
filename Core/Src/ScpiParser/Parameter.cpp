/*
 * Supplies the steps that the parameter kinds share: binding the set and query handlers, running
 * the update function, telling the observers and framing the settings record. The storeElement and
 * record templates in the header call these helpers, while the concrete kind supplies the value
 * handling. Observers and the update context are held as plain pointers, so they must stay alive
 * as long as the parameter can call them.
 */
#include "ScpiParser/Parameter.h"

#include "ScpiParser/Blob.h"

#include <charconv>
#include <cstdint>
#include <utility>

// m_layout is built from m_dimensions, so m_dimensions must stay declared before it in the class.
Parameter::Parameter(ParaType type, Dimensions dimensions)
    : m_type(type),
      m_dimensions(dimensions.m_extents.begin(), dimensions.m_extents.end()),
      m_layout(m_dimensions) {
    // The handlers go through the virtual calls, so they reach the concrete kind at call time.
    m_setFunc = [this](ArgList* args, const IndexVector& index, const Values& values) {
        return setValueParser(args, index, values);
    };
    m_getFunc = [this](ArgList* args, const IndexVector& index, const Values& values,
                       Value& result) { return getValueParser(args, index, values, result); };
}

std::string Parameter::computeIndex(const IndexVector& index) const {
    uint64_t const position = m_layout.position(index);
    return position == ElementLayout::NoElement ? std::string() : m_layout.key(position);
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
    // count is set only for Own; for a foreign id the caller's variable keeps what it had.
    if (static_cast<unsigned long>(id) != m_id) return RecordHeader::Foreign;
    count = static_cast<uint32_t>(n);
    return RecordHeader::Own;
}

bool Parameter::isElementKey(const std::string& key) const {
    return m_layout.position(key) != ElementLayout::NoElement;
}
