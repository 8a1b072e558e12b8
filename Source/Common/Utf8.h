// UTF-8: one character at a time, whole texts checked or converted to and from wide
// text, and cuts that keep every character whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// True for a byte that continues a UTF-8 character (10xxxxxx).
constexpr bool IsUtf8Continuation(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Decodes the strict UTF-8 character at text[i] (no overlong forms, surrogates or values
// above U+10FFFF) and moves i past it; none, with i unchanged, for a malformed one.
std::optional<char32_t> DecodeUtf8(std::string_view text, std::size_t& i);

// Appends the UTF-8 bytes of one code point; the caller has checked that `c` is a
// scalar value (no surrogate, at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t c);

// True when `text` is well-formed UTF-8 (shortest forms, no surrogates, at most
// U+10FFFF).
bool IsValidUtf8(std::string_view text);

// UTF-8 to a wide text of 32-bit characters; none when `text` is not valid UTF-8.
std::optional<std::wstring> Utf8ToWide(std::string_view text);

// A wide text to UTF-8; none when it holds a surrogate or a value above U+10FFFF.
std::optional<std::string> WideToUtf8(std::wstring_view text);

// The length of the longest prefix of `text` of at most `limit` bytes that does not end
// inside a UTF-8 character. A character is at most four bytes, so the cut moves back at
// most three; input that is not UTF-8 there is cut at the limit.
std::size_t Utf8PrefixLength(std::string_view text, std::size_t limit);
