/*
 * Builds an escaped copy of the input one character at a time. The two overloads differ in how
 * they find and reject characters, and share AppendCharacter for the valid ones. Doubling the
 * backslash keeps an escape made here distinct from the same characters typed by the sender. The
 * limit counts input, so the output can be longer.
 */
#include "Common/LogText.h"

#include <cstdint>
#include <cstdio>

#include "Common/Utf8.h"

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
        std::size_t next = i;
        const std::optional<char32_t> c = DecodeUtf8(text, next);
        // Tested before anything is appended: with a limit of 4, "abc" followed by a two-byte
        // character ends at 5, so the output is "abc...".
        if ((c ? next : i + 1) > limit)
            break;
        // Skips a single byte, so a valid character right after a broken sequence is still
        // decoded.
        if (!c) {
            AppendByteEscape(out, static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        AppendCharacter(out, *c);
        i = next;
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
