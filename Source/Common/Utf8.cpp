/*
 * DecodeUtf8 holds the rules for well-formed input, and both the validity check and the conversion
 * to wide text are loops around it that stop at the first malformed character. The way back checks
 * each wide character itself before AppendUtf8, which does no checking. Utf8PrefixLength looks
 * only at continuation bits near the cut.
 */
#include "Common/Utf8.h"

// The caller ensures i < text.size(); the lead byte is read without a check.
std::optional<char32_t> DecodeUtf8(std::string_view text, std::size_t& i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length;
    char32_t value;
    char32_t minimum;
    // The lead byte gives the length and the top bits, then each further byte adds six. For E2 82
    // AC: 0x2, then 0x82, then 0x20AC.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - i < length)
        return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        const char next = text[i + k];
        if (!IsUtf8Continuation(next))
            return std::nullopt;
        value = (value << 6) | (static_cast<unsigned char>(next) & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
    // reach.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    i += length;
    return value;
}

void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool IsValidUtf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        if (!DecodeUtf8(text, i))
            return false;
    }
    return true;
}

std::optional<std::wstring> Utf8ToWide(std::string_view text)
{
    std::wstring wide;
    // An upper bound, since each character takes at least one byte.
    wide.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = DecodeUtf8(text, i);
        if (!c)
            return std::nullopt;
        wide.push_back(static_cast<wchar_t>(*c));
    }
    return wide;
}

std::optional<std::string> WideToUtf8(std::wstring_view text)
{
    static_assert(sizeof(wchar_t) == 4, "wide texts hold 32-bit characters");
    std::string out;
    out.reserve(text.size());
    for (const wchar_t w : text) {
        const auto c = static_cast<char32_t>(w);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return std::nullopt;
        AppendUtf8(out, c);
    }
    return out;
}

std::size_t Utf8PrefixLength(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text.size();
    // text[limit] is the first byte cut off; if it continues a character, the cut moves back to
    // that character's lead byte. For 61 E2 82 AC and limit 3, bytes 3 and 2 are continuations and
    // byte 1 is not, so the result is 1.
    for (std::size_t back = 0; back < 4 && back <= limit; ++back) {
        if (!IsUtf8Continuation(text[limit - back]))
            return limit - back;
    }
    return limit;
}
