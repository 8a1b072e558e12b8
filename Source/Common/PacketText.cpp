#include "Common/PacketText.h"

#include <cassert>
#include <cstring>
#include <cwchar>

namespace {

bool IsContinuationByte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The longest prefix of `value` of at most `limit` bytes that does not end inside a
// UTF-8 character. A character is at most four bytes, so the cut moves back at most
// three; input that is not UTF-8 there is cut at the limit.
std::size_t Utf8CutLength(std::string_view value, std::size_t limit)
{
    if (value.size() <= limit)
        return value.size();
    for (std::size_t back = 0; back < 4 && back <= limit; ++back) {
        if (!IsContinuationByte(value[limit - back]))
            return limit - back;
    }
    return limit;
}

}  // namespace

std::size_t CopyPacketText(char* field, std::size_t width, std::string_view value)
{
    assert(field != nullptr && width >= 1);
    const std::size_t kept = Utf8CutLength(value, width - 1);
    std::memcpy(field, value.data(), kept);
    std::memset(field + kept, 0, width - kept);
    return kept;
}

std::size_t CopyPacketWideText(wchar_t* field, std::size_t count, std::wstring_view value)
{
    assert(field != nullptr && count >= 1);
    const std::size_t kept = value.size() < count - 1 ? value.size() : count - 1;
    std::wmemcpy(field, value.data(), kept);
    std::wmemset(field + kept, L'\0', count - kept);
    return kept;
}

std::string PacketTextValue(const char* field, std::size_t width)
{
    const void* nul = std::memchr(field, '\0', width);
    return std::string(field, nul ? static_cast<const char*>(nul) - field : width);
}

std::wstring PacketWideTextValue(const wchar_t* field, std::size_t count)
{
    const wchar_t* nul = std::wmemchr(field, L'\0', count);
    return std::wstring(field, nul ? static_cast<std::size_t>(nul - field) : count);
}

bool AppendModelListRecord(std::string& list, std::string_view manufacturer,
                           std::string_view model, std::string_view version)
{
    const std::size_t separator = list.empty() ? 0 : 1;
    const std::size_t added = separator + manufacturer.size() + 1 + model.size() + 1 + version.size();
    if (added > kModelListMax || list.size() > kModelListMax - added)
        return false;
    if (separator)
        list += kModelListRecordSeparator;
    list.append(manufacturer);
    list += kModelListFieldSeparator;
    list.append(model);
    list += kModelListFieldSeparator;
    list.append(version);
    return true;
}
