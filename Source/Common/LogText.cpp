#include "Common/LogText.h"

#include <cstdint>
#include <cstdio>

#include "Common/StringUtil.h"

namespace {

void AppendByteEscape(std::string& out, unsigned char byte)
{
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
    out += escaped;
}

bool IsControl(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The length of the well-formed UTF-8 character at the start of `text` and its value,
// or 0 when the bytes there are not one.
std::size_t Utf8Character(std::string_view text, char32_t& value)
{
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        value = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (byte & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

void AppendCharacter(std::string& out, char32_t c)
{
    if (c == U'\\')
        out += "\\\\";
    else if (IsControl(c))
        AppendByteEscape(out, static_cast<unsigned char>(c <= 0xFF ? c : 0));
    else
        AppendUtf8(out, c);
}

} // namespace

std::string PrintableForLog(std::string_view text, std::size_t limit)
{
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        const std::size_t length = Utf8Character(text.substr(i), c);
        if (i + (length ? length : 1) > limit)
            break;
        if (length == 0) {
            AppendByteEscape(out, static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        AppendCharacter(out, c);
        i += length;
    }
    if (i < text.size())
        out += "...";
    return out;
}

std::string PrintableForLog(std::wstring_view text, std::size_t limit)
{
    std::string out;
    std::size_t i = 0;
    for (; i < text.size() && i < limit; ++i) {
        const auto c = static_cast<std::uint32_t>(text[i]);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\u{%X}", static_cast<unsigned>(c));
            out += escaped;
            continue;
        }
        AppendCharacter(out, static_cast<char32_t>(c));
    }
    if (i < text.size())
        out += "...";
    return out;
}
