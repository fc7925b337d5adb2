// Parameters whose elements hold one value each: integer, keyword, string, event.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "ScpiParser/Mnemonic.h"
#include "ScpiParser/Parameter.h"

// An integer per element with optional limits. The limits apply to text conversion only, not to
// setValue or to values read from saved settings.
class IntParameter : public Parameter {
public:
    // Equal minimum and maximum mean no limits. The default is not checked against them.
    IntParameter(Dimensions dimensions, int32_t minimum, int32_t maximum,
                 int32_t defaultValue);

    Error::Info validateAndConvert(std::string_view text, int32_t& out) const;
    void setValue(const IndexVector& index, int32_t value, uint32_t flags);
    // The flags have no effect on reading.
    int32_t getValue(const IndexVector& index, uint32_t flags) const;
    // Shorthand for index 0, meant for a parameter with a single element.
    int32_t getValue(uint32_t flags) const { return getValue(IndexVector{0}, flags); }

    void reset() override;
    Error::Info setValueParser(ArgList* args, const IndexVector& index,
                               const Values& values) override;
    Error::Info getValueParser(ArgList* args, const IndexVector& index, const Values& values,
                               Value& result) override;
    void Serialize(Blob& blob) override;
    void DeSerialize(Blob& blob) override;

    int32_t m_minimum;
    int32_t m_maximum;
    int32_t m_default;
    // Holds only what was set or loaded; a missing element reads as m_default. m_layout belongs to
    // the base class and is therefore built before this initializer uses it.
    ElementMap<int32_t> m_values{m_layout};
};

// A keyword per element, kept as the number the table gives it. Text is needed only at the edges,
// for conversion and for replies.
class MnemonicParameter : public Parameter {
public:
    // The table is kept by pointer and not copied, so it must outlive the parameter. defaultText
    // is looked up once, here.
    MnemonicParameter(Dimensions dimensions, const KeywordTable* table,
                      const char* defaultText);

    Error::Info validateAndConvert(std::string_view text, int32_t& out) const;
    void setValue(const IndexVector& index, int32_t value, uint32_t flags);
    void setValue(int32_t value, uint32_t flags) { setValue(IndexVector{0}, value, flags); }
    int32_t getValue(const IndexVector& index, uint32_t flags) const;
    int32_t getValue(uint32_t flags) const { return getValue(IndexVector{0}, flags); }
    // Needs a table, as does LookupByValue; validateAndConvert and shortFormOf also work with a
    // null one.
    int32_t LookupByMnemonic(std::string_view text) const { return m_table->LookupByMnemonic(text); }
    std::string LookupByValue(int32_t value, bool plain) const {
        return m_table->LookupByValue(value, plain);
    }
    // The short form of the value's keyword, "" when none has it; a view of the table's text.
    std::string_view shortFormOf(int32_t value) const {
        return m_table ? m_table->shortFormOf(value) : std::string_view();
    }

    void reset() override;
    Error::Info setValueParser(ArgList* args, const IndexVector& index,
                               const Values& values) override;
    Error::Info getValueParser(ArgList* args, const IndexVector& index, const Values& values,
                               Value& result) override;
    void Serialize(Blob& blob) override;
    void DeSerialize(Blob& blob) override;

    const KeywordTable* m_table;
    // -1 when the table or the default text is null, so a query of an unset element can return a
    // number that validateAndConvert would never produce.
    int32_t m_default;
    // May hold numbers the table does not know, since neither setValue nor loading checks them.
    ElementMap<int32_t> m_values{m_layout};
};

// A text per element, stored without its quotes. Quoting rules apply when text is converted, and
// the reply delimiter is only handed out.
class StringParameter : public Parameter {
public:
    using Validator = bool (*)(const std::string& text);
    // The delimiters and the default are copied, so the views may end after the call. A null
    // validator accepts every text.
    StringParameter(Dimensions dimensions, std::string_view delimiters, char replyDelimiter,
                    Validator validator, std::string_view defaultValue);

    Error::Info validateAndConvert(std::string_view text, std::string& out) const;
    void setValue(const IndexVector& index, const std::string& value, uint32_t flags);
    std::string getValue(const IndexVector& index, uint32_t flags) const;
    // The stored text or the default, without copying it.
    const std::string& valueOf(const IndexVector& index) const;
    char getOutDelim() const { return m_replyDelimiter; }

    void reset() override;
    Error::Info setValueParser(ArgList* args, const IndexVector& index,
                               const Values& values) override;
    Error::Info getValueParser(ArgList* args, const IndexVector& index, const Values& values,
                               Value& result) override;
    void Serialize(Blob& blob) override;
    void DeSerialize(Blob& blob) override;

    // A set of single characters, each of which may quote a text; empty means that texts come
    // unquoted.
    std::string m_delimiters;
    char m_replyDelimiter;
    Validator m_validator;
    std::string m_default;
    ElementMap<std::string> m_values{m_layout};
};

// A trigger without a value: setting it runs the callbacks, and no element is kept.
class EventParameter : public Parameter {
public:
    explicit EventParameter(Dimensions dimensions);

    void setEvent(const IndexVector& index, uint32_t flags);

    // With nothing stored there is nothing to clear, and the observers are not told, so a reset
    // never looks like an event.
    void reset() override {}
    Error::Info setValueParser(ArgList* args, const IndexVector& index,
                               const Values& values) override;
    Error::Info getValueParser(ArgList* args, const IndexVector& index, const Values& values,
                               Value& result) override;
    // Writes not even a record header, so DeSerialize must not read one either; the two have to
    // change together.
    void Serialize(Blob&) override {}
    void DeSerialize(Blob&) override {}
};
