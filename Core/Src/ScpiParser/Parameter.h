// The parameter model shared by every setting and command argument.
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ScpiParser/Blob.h"
#include "ScpiParser/ElementMap.h"
#include "ScpiParser/Types.h"

class Parameter;

class ParameterObserver {
public:
    virtual void parameterChanged(const Parameter* parameter) = 0;
    virtual ~ParameterObserver() = default;
};

// Flags word of the element setters; bit 0 is the quiet bit: store only, no update function,
// no observer.
inline constexpr uint32_t ParamQuiet = 0x1;

// The extents of a parameter's elements as the constructors take them: a view of the caller's
// numbers, which the parameter copies. The caller builds nothing: a braced list stays in flash.
class Dimensions {
public:
    Dimensions(std::initializer_list<uint32_t> extents) : m_extents(extents.begin(), extents.size()) {}
    Dimensions(const std::vector<uint32_t>& extents) : m_extents(extents) {}
    std::span<const uint32_t> m_extents;
};

class Parameter {
public:
    Parameter(ParaType type, Dimensions dimensions);
    virtual ~Parameter() = default;
    Parameter(Parameter const&) = delete;
    Parameter& operator=(Parameter const&) = delete;

    virtual void reset() = 0;
    virtual Error::Info setValueParser(ArgList* args, const IndexVector& index,
                                       const Values& values) = 0;
    virtual Error::Info getValueParser(ArgList* args, const IndexVector& index,
                                       const Values& values, Value& result) = 0;
    virtual void Serialize(Blob& blob) = 0;
    virtual void DeSerialize(Blob& blob) = 0;

    std::vector<uint32_t> getDimensions() const { return m_dimensions; }
    // The element key ("5", "1,2"), or "" when the index does not fit the dimensions.
    std::string computeIndex(const IndexVector& index) const;
    // The element's position, ElementLayout::NoElement when the index does not fit.
    uint32_t elementPosition(const IndexVector& index) const { return m_layout.position(index); }
    bool fits(const IndexVector& index) const {
        return m_layout.position(index) != ElementLayout::NoElement;
    }

    void setPersistent(bool on) { m_persistent = on; }
    bool isPersistent() const { return m_persistent; }
    void setResettable(bool on) { m_resettable = on; }
    bool isResettable() const { return m_resettable; }
    void setOptional(bool on) { m_optional = on; }
    bool isOptional() const { return m_optional; }

    void addObserver(ParameterObserver* observer) { m_observers.insert(observer); }
    void notifyObservers() const;
    void setUpdateFunction(UpdateFunction function, void* context) {
        m_updateFunction = function;
        m_updateContext = context;
    }

    SetHandler setParameterFunc() const { return m_setFunc; }
    QueryHandler getParameterFunc() const { return m_getFunc; }

    ParaType m_type;
    uint32_t m_id = 0xFFFFFFFF;
    std::vector<uint32_t> m_dimensions;
    ElementLayout m_layout;
    SetHandler m_setFunc;
    QueryHandler m_getFunc;
    std::set<ParameterObserver*> m_observers;
    uint32_t m_pendingBlockBytes = 0;
    bool m_persistent = false;
    bool m_resettable = true;
    bool m_optional = false;
    UpdateFunction m_updateFunction = nullptr;
    void* m_updateContext = nullptr;

protected:
    // The store sequence's first step: runs the update function unless quiet. True when it took
    // over (the caller then only notifies the observers).
    bool runUpdateFunction(const Value& value, const IndexVector& index, uint32_t flags);

    // The store sequence for one element: update function unless quiet, else store, then the
    // observers unless quiet. An index outside the dimensions stores nothing.
    template <typename T>
    void storeElement(ElementMap<T>& values, const IndexVector& index, const T& value,
                      uint32_t flags) {
        uint32_t const position = elementPosition(index);
        if (position == ElementLayout::NoElement) return;
        // The value is wrapped for the update function only when one runs.
        if ((flags & ParamQuiet) == 0 && m_updateFunction != nullptr &&
            runUpdateFunction(Value(value), index, flags)) {
            notifyObservers();
            return;
        }
        values.slot(position) = value;
        if ((flags & ParamQuiet) == 0) notifyObservers();
    }

    // The settings record: header line, then one entry per element in key order;
    // writeValue(blob, value) appends what follows the key and its TAB, line end included.
    template <typename T, typename WriteValue>
    void serializeRecord(Blob& blob, const ElementMap<T>& values, WriteValue writeValue) const {
        writeRecordHeader(blob, values.size());
        values.forEachInKeyOrder([&](const std::string& key, const T& value) {
            blob << key << "\t";
            writeValue(blob, value);
        });
    }

    // Reads this parameter's record; readValue(blob, value) reads what follows an entry's key.
    // A damaged record leaves the elements as they are and stops reading the text; a record of
    // another id leaves them too and the reading goes on after its header line.
    template <typename T, typename ReadValue>
    void deserializeRecord(Blob& blob, ElementMap<T>& values, ReadValue readValue) {
        uint32_t count = 0;
        if (readRecordHeader(blob, count) != RecordHeader::Own) return;
        ElementMap<T> read(m_layout);
        for (uint32_t i = 0; i < count; ++i) {
            std::string key;
            T value{};
            if (!(blob >> key) || !isElementKey(key) || !readValue(blob, value)) {
                blob.stop();
                return;
            }
            read[key] = std::move(value);
        }
        // A record of count 0 that empties present elements changes the setting as well: the
        // observers must follow, or the hardware keeps the state the elements had.
        bool const changed = count != 0 || !values.empty();
        values.swap(read);
        if (changed) notifyObservers();
    }

private:
    enum class RecordHeader { Own, Foreign, Damaged };
    void writeRecordHeader(Blob& blob, std::size_t count) const;
    // Reads "id TAB count LF". Damaged: unreadable, and the reading of the text is stopped.
    RecordHeader readRecordHeader(Blob& blob, uint32_t& count) const;
    // True when the key names one of this parameter's elements in the form computeIndex gives.
    bool isElementKey(const std::string& key) const;
};

// The ordered parameters of a command; it owns none of them.
class ArgList {
public:
    ArgList() = default;
    ArgList(std::initializer_list<Parameter*> parameters) : m_parameters(parameters) {}
    explicit ArgList(std::vector<Parameter*> parameters) : m_parameters(std::move(parameters)) {}

    std::vector<Parameter*> m_parameters;
};
