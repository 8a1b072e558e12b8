// Strings tables of the localisation bundle ("<language>.lproj/<table>.strings").
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace i18n {

using StringsTable = std::unordered_map<std::wstring, std::wstring>;

// Larger files are not read.
inline constexpr size_t kMaxStringsFileSize = 4 * 1024 * 1024;

// The entries of a strings table given as file bytes in one of these forms:
// - text: `"key" = "value";` entries (a lone `"key";` maps the key to itself),
//   optionally inside `{ }`, with // and /* */ comments; quoted texts take the
//   escapes \n \t \r \a \b \f \v \" \' \\, \U and \u with up to four hex digits
//   (a pair of surrogate escapes makes one character) and octal \ooo; words of
//   letters, digits and _$+/:.- need no quotes. Encoded as UTF-8 with or without
//   its mark, or UTF-16 with a mark (FF FE little-, FE FF big-endian).
// - an XML or binary property list whose root is a dictionary (entries whose
//   value is not a string are left out).
// Later entries win over earlier ones with the same key. None when the bytes are
// not one of these forms (bad encoding, syntax error, unterminated text or
// comment): a damaged table gives no entries at all.
std::optional<StringsTable> parseStringsTable(std::string_view bytes);

// Why a file gave no table.
enum class StringsFileError {
    None,
    Missing,    // no regular file there
    Unreadable, // cannot be read, or larger than kMaxStringsFileSize
    Malformed,  // not a strings table (parseStringsTable gave none)
};

std::optional<StringsTable> readStringsFile(const std::filesystem::path& file, StringsFileError* why = nullptr);

} // namespace i18n
