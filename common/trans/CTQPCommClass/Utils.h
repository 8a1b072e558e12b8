// Small text helpers of the protocol library.
#pragma once

#include <ostream>
#include <string>

namespace common::utils {

// Latin-1 widening: every byte becomes one character 0..255.
std::wstring toWIDE(const std::string& text);
// Low-byte narrowing: every character becomes its low byte; a character whose low
// byte is 0 ends the text.
std::string toASCII(const std::wstring& text);
// printf into a string.
std::string print_str(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A new random (version 4) UUID: 36 lowercase hexadecimal characters in the groups
// 8-4-4-4-12 joined by "-".
std::wstring createUUID();
// Characters 0..255 upper-cased by toupper(); every other character unchanged.
std::wstring toWupper(const std::wstring& text);

// A narrow text written to a wide stream is widened with toWIDE, a wide text written
// to a narrow stream is narrowed with toASCII. Bring them in with
// `using common::utils::operator<<;`.
std::wostream& operator<<(std::wostream& out, const std::string& text);
std::ostream& operator<<(std::ostream& out, const std::wstring& text);

} // namespace common::utils
