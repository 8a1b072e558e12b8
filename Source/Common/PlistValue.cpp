/*
 * Copies the text out of the dictionary, so the result does not depend on the dictionary's
 * lifetime.
 */
#include "Common/PlistValue.h"

std::optional<std::string> DictionaryText(const ValueDictionary& dictionary, const std::string& key)
{
    const auto found = dictionary.find(key);
    if (found == dictionary.end() || !found->second.text())
        return std::nullopt;
    return *found->second.text();
}
