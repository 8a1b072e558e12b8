/*
 * Moves text into and out of fixed-width packet fields and builds the model list record by record.
 * The writers keep one place back for the NUL and the readers stop at the field's width, so
 * neither side depends on the other's terminator.
 */
#include "Common/PacketText.h"

#include <cassert>
#include <cstring>
#include <cwchar>

#include "Common/Utf8.h"

std::size_t CopyPacketText(char* field, std::size_t width, std::string_view value)
{
    assert(field != nullptr && width >= 1);
    // A width of 0 would wrap to a huge limit here, hence the precondition; the assert checks it
    // only in builds without NDEBUG.
    const std::size_t kept = Utf8PrefixLength(value, width - 1);
    std::memcpy(field, value.data(), kept);
    // Clears at least one byte, the NUL, and keeps old memory contents out of the packet.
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
    // The first test keeps the subtraction from wrapping below zero. With 63,990 bytes in the
    // list, a 6-byte addition fits (63,996) and a second one does not. Checking before the first
    // append leaves a refused list untouched.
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
