// Number and text helpers the panels share. Every conversion saturates: a long run of
// digits gives the type's limit, never a wrapped value.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace pdekit {

// The value of a run of decimal digits (the text holds nothing else); 0 when empty.
inline int64_t SaturatingDigits(std::string_view digits)
{
    int64_t value = 0;
    for (char c : digits) {
        const int d = c - '0';
        if (value > (std::numeric_limits<int64_t>::max() - d) / 10)
            return std::numeric_limits<int64_t>::max();
        value = value * 10 + d;
    }
    return value;
}

// strtol-style: optional leading white space and sign, then digits; what follows is
// ignored; 0 when the text does not start with a number. Saturates at the int64 limits.
inline int64_t LeadingInteger(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    const int64_t magnitude = SaturatingDigits(text.substr(i, end - i));
    if (!negative)
        return magnitude;
    // One more below zero than above: -9223372036854775808 stays exact.
    return magnitude == std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::min() : -magnitude;
}

// The same, limited to the 32-bit range.
inline int32_t LeadingInt32(std::string_view text)
{
    const int64_t value = LeadingInteger(text);
    if (value > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// The whole text is one integer (sign, digits, nothing else) that fits 32 bits.
inline bool ParseInt32(std::string_view text, int32_t* out)
{
    size_t i = text.size() > 0 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size())
        return false;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9')
            return false;
    const int64_t value = LeadingInteger(text);
    if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min())
        return false;
    *out = static_cast<int32_t>(value);
    return true;
}

// Every occurrence of `token` replaced by `with`. An empty token replaces nothing.
inline std::string ReplaceAll(std::string text, std::string_view token, std::string_view with)
{
    if (token.empty())
        return text;
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + with.size()))
        text.replace(at, token.size(), with);
    return text;
}

// Only the characters '0' to '9' of the text.
inline std::string DigitsOnly(std::string_view text)
{
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9')
            out.push_back(c);
    return out;
}

// "(k1, k2, k3)": how a list of keys is written in the log.
template <class List>
std::string ListDescription(const List& keys)
{
    std::string out = "(";
    for (const auto& key : keys) {
        if (out.size() > 1)
            out += ", ";
        out += key;
    }
    return out + ")";
}

} // namespace pdekit
