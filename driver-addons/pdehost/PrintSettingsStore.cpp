/*
 * Holds option settings as a small list and keeps out names and values that break the rules for
 * CUPS options. The constructor sends its entries through setValue, which applies both checks
 * before it stores anything, so value and entries give back only text that passed.
 */
#include "driver-addons/pdehost/PrintSettingsStore.h"

#include <algorithm>

namespace pdehost {

namespace {
constexpr size_t kMaxName = 255;
constexpr size_t kMaxValue = 32 * 1024;
} // namespace

bool IsOptionName(const std::string& key)
{
    if (key.empty() || key.size() > kMaxName)
        return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(key.front()))
        return false;
    return std::all_of(key.begin(), key.end(), [&](char c) { return alnum(c) || c == '-' || c == '_' || c == '.'; });
}

bool IsOptionValue(const std::string& value)
{
    return value.size() <= kMaxValue && std::none_of(value.begin(), value.end(), [](char c) {
               // The byte is made unsigned first: where char is signed, UTF-8 bytes above 0x7F
               // would count as less than 0x20 and be refused.
               const auto byte = static_cast<unsigned char>(c);
               return byte < 0x20 || byte == 0x7F;
           });
}

PrintSettingsStore::PrintSettingsStore(const std::vector<std::pair<std::string, std::string>>& entries)
{
    for (const auto& [key, value] : entries)
        setValue(key, value, false);
}

std::optional<std::string> PrintSettingsStore::value(const std::string& key) const
{
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
    return it != entries_.end() ? std::optional<std::string>(it->second) : std::nullopt;
}

bool PrintSettingsStore::setValue(const std::string& key, const std::string& value, bool)
{
    if (!IsOptionName(key) || !IsOptionValue(value))
        return false;
    // A known key keeps its place and takes the new value: a=1, b=2, a=3 ends as a=3, b=2.
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
    if (it != entries_.end())
        it->second = value;
    else
        entries_.emplace_back(key, value);
    return true;
}

} // namespace pdehost
