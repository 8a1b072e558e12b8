/*
 * Checks the form of ids and server names character by character, sharing one ASCII character test
 * that ignores the locale.
 */
#include "Common/Identifiers.h"

#include <arpa/inet.h>
#include <algorithm>
#include <string>

namespace {

bool IsIdCharacter(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

} // namespace

bool IsIdForm(std::string_view id)
{
    if (id.empty() || id.size() > kMaxIdLength)
        return false;
    for (const char c : id) {
        if (!IsIdCharacter(c))
            return false;
    }
    return true;
}

bool IsHostNameOrAddress(std::string_view text)
{
    // One character more than the name limit leaves room for a final dot.
    if (text.empty() || text.size() > 253 + 1)
        return false;
    // inet_pton needs a NUL-terminated text, which a string_view does not promise.
    const std::string copy(text);
    unsigned char address[16];
    if (inet_pton(AF_INET, copy.c_str(), address) == 1 || inet_pton(AF_INET6, copy.c_str(), address) == 1)
        return true;
    std::string_view name = text;
    if (name.back() == '.')
        name.remove_suffix(1);
    if (name.empty() || name.size() > 253)
        return false;
    std::size_t start = 0;
    // Reaching the end inclusively makes a leftover trailing dot yield an empty label: "a.." loses
    // one dot, then "a." is refused.
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        const std::string_view label = name.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (const char c : label) {
            if (!IsIdCharacter(c))
                return false;
        }
        start = dot + 1;
    }
    return true;
}
