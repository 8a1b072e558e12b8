// Small text helpers: splitting at a separator and UTF-8 <-> wide text.
#pragma once

#include <list>
#include <optional>
#include <string>
#include <string_view>

// The pieces of `text` between `separator`s, in order, empty pieces included; the
// text after the last separator is a piece only when it is not empty. So "a,,b"
// gives a, "" and b; "a,b," gives a and b; ";" gives one empty piece; "" gives none.
std::list<std::string> splitString(const std::string& text, char separator);
std::list<std::wstring> splitString(const std::wstring& text, wchar_t separator);

// True when `text` is well-formed UTF-8 (shortest forms, no surrogates, at most
// U+10FFFF).
bool IsValidUtf8(std::string_view text);

// Decodes the strict UTF-8 character at text[i] (no overlong forms, surrogates or values
// above U+10FFFF) and moves i past it; none, with i unchanged, for a malformed one.
std::optional<char32_t> DecodeUtf8(std::string_view text, std::size_t& i);

// UTF-8 to a wide text of 32-bit characters; none when `text` is not valid UTF-8.
std::optional<std::wstring> Utf8ToWide(std::string_view text);

// A wide text to UTF-8; none when it holds a surrogate or a value above U+10FFFF.
std::optional<std::string> WideToUtf8(std::wstring_view text);

// Appends the UTF-8 bytes of one code point; the caller has checked that `c` is a
// scalar value (no surrogate, at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t c);
