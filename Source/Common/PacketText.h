// Fixed-width text fields of the local packets, as both the daemon and its clients
// write and read them.
//
// A text field is a char array holding NUL-terminated UTF-8; a wide text field is a
// wchar_t array holding NUL-terminated UTF-32. The writer always leaves a NUL inside
// the array (a longer value is cut), and the reader never trusts the peer to have
// done so.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Copies `value` into the text field `field` of `width` bytes (width >= 1): at most
// width - 1 bytes, cut back to the start of a UTF-8 character so that no character is
// split, then a NUL; the rest of the field is zeroed. Returns the number of value
// bytes kept.
std::size_t CopyPacketText(char* field, std::size_t width, std::string_view value);

// The same for a wide text field of `count` characters (count >= 1): at most
// count - 1 characters, then a NUL, the rest zeroed. Returns the characters kept.
std::size_t CopyPacketWideText(wchar_t* field, std::size_t count, std::wstring_view value);

// The text of a field: the bytes up to its first NUL, or all `width` bytes when the
// peer left no NUL.
std::string PacketTextValue(const char* field, std::size_t width);

// The text of a wide field: up to its first NUL or all `count` characters.
std::wstring PacketWideTextValue(const wchar_t* field, std::size_t count);

template <std::size_t N>
std::size_t CopyPacketText(char (&field)[N], std::string_view value)
{
    static_assert(N >= 1);
    return CopyPacketText(field, N, value);
}

template <std::size_t N>
std::size_t CopyPacketWideText(wchar_t (&field)[N], std::wstring_view value)
{
    static_assert(N >= 1);
    return CopyPacketWideText(field, N, value);
}

template <std::size_t N>
std::string PacketTextValue(const char (&field)[N])
{
    return PacketTextValue(field, N);
}

template <std::size_t N>
std::wstring PacketWideTextValue(const wchar_t (&field)[N])
{
    return PacketWideTextValue(field, N);
}

// Model list of the driver-list upload: records "manufacturer 0x1E model 0x1E version",
// each but the first preceded by 0x1F.
inline constexpr char kModelListFieldSeparator = '\x1E';
inline constexpr char kModelListRecordSeparator = '\x1F';
// The longest model list text; it must fit its 64,000-byte field with the NUL.
inline constexpr std::size_t kModelListMax = 63999;

// Appends one record to `list` when the whole text with it stays within kModelListMax
// bytes; returns false (and leaves `list` as it was) when it does not fit.
bool AppendModelListRecord(std::string& list, std::string_view manufacturer,
                           std::string_view model, std::string_view version);
