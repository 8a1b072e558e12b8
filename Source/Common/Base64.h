// Base64 (RFC 4648, with padding) of bytes and of texts in a chosen encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Encodings a text can be turned into before its bytes are Base64-encoded.
enum class TextEncoding {
    UTF8,
    UTF16LE,
    UTF16BE,
    UTF32LE,
    UTF32BE,
};

// The Base64 text of `bytes`.
std::string Base64Encode(std::string_view bytes);

// The bytes of a Base64 text; none when it holds a character outside the alphabet,
// misplaced padding or a length that is not a multiple of four.
std::optional<std::string> Base64Decode(std::string_view text);

// The Base64 text of the UTF-8 text `text` converted to `encoding`; "" when `text` is
// not valid UTF-8.
std::string Base64StringFromString(const std::string& text, TextEncoding encoding);

// The Base64 text of the UTF-8 form of a NUL-terminated wide text; "" for null or a
// text that has no UTF-8 form.
std::string Base64StringFromWCString(const wchar_t* text);

// The reverse of Base64StringFromWCString: decodes `base64` and reads the bytes as
// UTF-8; "" for null, bad Base64 or bytes that are not UTF-8.
std::wstring WCStringFromBase64String(const char* base64);
