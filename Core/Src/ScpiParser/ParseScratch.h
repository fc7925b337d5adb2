// The buffers a parser lends to argument values and query results.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ScpiParser/Parameter.h"
#include "ScpiParser/Types.h"

// Buffers kept across messages so that the common path does not allocate: a value borrows one
// for a unit and hands it back when its capacity outgrew the kept one.
struct ParseScratch {
    std::vector<int32_t> m_keywords;       // the elements a keyword list argument collects
    std::vector<uint8_t> m_bytes;          // the bytes a byte list argument collects
    std::vector<uint8_t> m_block;          // a further block for the same byte list
    std::string m_replyText;               // the result of a string query
    std::vector<int32_t> m_replyKeywords;  // the result of a keyword list query
    std::vector<uint8_t> m_replyBytes;     // the result of a byte list query

    // Makes `result` an empty value holding the kept buffer of the parameter's reply kind.
    void lendResult(const Parameter* parameter, Value& result);
    // Takes the result's buffer back after formatting.
    void keepResult(Value& result);
    // Takes the buffers of the last values back and empties the values.
    void recycle(Values& values);
};

inline void ParseScratch::lendResult(const Parameter* parameter, Value& result) {
    ParaType const kind = parameter ? parameter->m_type : ParaType::Invalid;
    if (kind == ParaType::String) result.emplace<std::string>(std::move(m_replyText));
    else if (kind == ParaType::MnemonicList)
        result.emplace<std::vector<int32_t>>(std::move(m_replyKeywords));
    else if (kind == ParaType::ByteList) result.emplace<std::vector<uint8_t>>(std::move(m_replyBytes));
    else result.emplace<std::monostate>();
    // A fresh value for the handler, holding the buffer of its kind.
    std::visit([](auto& held) {
        if constexpr (requires { held.clear(); }) held.clear();
    }, result);
}

inline void ParseScratch::keepResult(Value& result) {
    if (auto* text = std::get_if<std::string>(&result)) {
        if (text->capacity() > m_replyText.capacity()) m_replyText.swap(*text);
    } else if (auto* keywords = std::get_if<std::vector<int32_t>>(&result)) {
        if (keywords->capacity() > m_replyKeywords.capacity()) m_replyKeywords.swap(*keywords);
    } else if (auto* bytes = std::get_if<std::vector<uint8_t>>(&result)) {
        if (bytes->capacity() > m_replyBytes.capacity()) m_replyBytes.swap(*bytes);
    }
}

inline void ParseScratch::recycle(Values& values) {
    for (Value& value : values) {
        if (auto* keywords = std::get_if<std::vector<int32_t>>(&value)) {
            if (keywords->capacity() > m_keywords.capacity()) m_keywords.swap(*keywords);
        } else if (auto* bytes = std::get_if<std::vector<uint8_t>>(&value)) {
            if (bytes->capacity() > m_bytes.capacity()) m_bytes.swap(*bytes);
        }
    }
    values.clear();
}
