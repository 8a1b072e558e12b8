// A property-list-like value: text, integer, boolean, array or dictionary. The daemon's
// clients carry notifications and data replies in it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct PlistValue;
using ValueArray = std::vector<PlistValue>;
using ValueDictionary = std::map<std::string, PlistValue>;

struct PlistValue {
    std::variant<std::string, std::int64_t, bool, ValueArray, ValueDictionary> value;

    PlistValue() = default;
    PlistValue(std::string text) : value(std::move(text)) {}
    PlistValue(const char* text) : value(std::string(text)) {}
    PlistValue(std::int64_t number) : value(number) {}
    PlistValue(int number) : value(static_cast<std::int64_t>(number)) {}
    PlistValue(bool flag) : value(flag) {}
    PlistValue(ValueArray array) : value(std::move(array)) {}
    PlistValue(ValueDictionary dictionary) : value(std::move(dictionary)) {}

    // The value when it is of that kind, else null.
    const std::string* text() const { return std::get_if<std::string>(&value); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value); }
    const bool* boolean() const { return std::get_if<bool>(&value); }
    const ValueArray* array() const { return std::get_if<ValueArray>(&value); }
    const ValueDictionary* dictionary() const { return std::get_if<ValueDictionary>(&value); }

    bool operator==(const PlistValue& other) const { return value == other.value; }
};

// The text stored under `key`, or none when it is missing or not a text.
std::optional<std::string> DictionaryText(const ValueDictionary& dictionary, const std::string& key);
