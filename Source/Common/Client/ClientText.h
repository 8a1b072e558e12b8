// Text conversions at the edges of the client library: bytes from packets and command
// lines become UTF-8 texts, UTF-8 texts become the UTF-32 of wide packet fields.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The bytes as UTF-8 when they are well-formed UTF-8, else read as Latin-1.
std::string TextFromBytes(std::string_view bytes);

// The UTF-32 form of a text (Latin-1 when it is not UTF-8), for wide packet fields.
std::wstring WideText(std::string_view text);

// The text of a packet text field (up to its NUL or its width), as TextFromBytes.
std::string FieldText(const char* field, std::size_t width);

template <std::size_t N>
std::string FieldText(const char (&field)[N])
{
    return FieldText(field, N);
}
