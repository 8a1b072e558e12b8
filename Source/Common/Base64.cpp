/*
 * Turns bytes into padded Base64 and back, with text conversion placed before the encoder or after
 * the decoder. The text functions give an empty string when a conversion fails, which is also
 * their result for empty input. Encoder and decoder share one alphabet, the decoder through a
 * reverse table built from it at compile time.
 */
#include "Common/Base64.h"

#include "Common/Utf8.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeReverse()
{
    std::array<int8_t, 256> reverse{};
    // -1 marks a byte outside the alphabet, '=' included; 'A' maps to 0 and '/' to 63.
    for (auto& r : reverse)
        r = -1;
    for (int i = 0; i < 64; ++i)
        reverse[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return reverse;
}

constexpr std::array<int8_t, 256> kReverse = MakeReverse();

// Writes the low `bytes` bytes of `unit`: 0x20AC in 2 bytes becomes 20 AC big-endian and AC 20
// little-endian.
void AppendUnit(std::string& out, uint32_t unit, int bytes, bool bigEndian)
{
    for (int k = 0; k < bytes; ++k) {
        const int shift = bigEndian ? 8 * (bytes - 1 - k) : 8 * k;
        out.push_back(static_cast<char>((unit >> shift) & 0xFF));
    }
}

// Takes each wchar_t as one whole code point, as on Linux, and adds no byte order mark.
std::string Encode(const std::wstring& text, TextEncoding encoding)
{
    std::string out;
    for (const wchar_t w : text) {
        const auto c = static_cast<uint32_t>(w);
        switch (encoding) {
        case TextEncoding::UTF8:
            break;  // handled by the caller
        case TextEncoding::UTF16LE:
        case TextEncoding::UTF16BE: {
            const bool big = encoding == TextEncoding::UTF16BE;
            if (c < 0x10000) {
                AppendUnit(out, c, 2, big);
            } else {
                // Splits a code point into a surrogate pair: 0x1F600 gives v = 0xF600, high unit
                // 0xD83D and low unit 0xDE00.
                const uint32_t v = c - 0x10000;
                AppendUnit(out, 0xD800 | (v >> 10), 2, big);
                AppendUnit(out, 0xDC00 | (v & 0x3FF), 2, big);
            }
            break;
        }
        case TextEncoding::UTF32LE:
        case TextEncoding::UTF32BE:
            AppendUnit(out, c, 4, encoding == TextEncoding::UTF32BE);
            break;
        }
    }
    return out;
}

} // namespace

std::string Base64Encode(std::string_view bytes)
{
    std::string out;
    // A group of three bytes, even a partial one, takes four characters: 4 bytes reserve (4 + 2) /
    // 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // The step through unsigned char keeps bytes from 0x80 up from sign-extending into the other
    // bytes of the group.
    const auto at = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One byte left gives two characters and two '=': 'M' (0x4D) becomes "TQ==". Two bytes
        // left give three characters and one '='.
        uint32_t v = at(i) << 16;
        if (rest == 2)
            v |= at(i + 1) << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int padding = 0;
        uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') {
                // Padding only closes the last group, in its last one or two places.
                if (!last || k < 2)
                    return std::nullopt;
                ++padding;
                // Padding shifts in zero bits, so the real bytes keep their places in the 24-bit
                // group.
                v <<= 6;
                continue;
            }
            const int8_t d = kReverse[static_cast<unsigned char>(c)];
            // A letter after '=' is refused as well: "AB=C" fails at the 'C'.
            if (d < 0 || padding > 0)
                return std::nullopt;
            v = (v << 6) | static_cast<uint32_t>(d);
        }
        // A group holds at least one byte; each '=' takes one off its end.
        out.push_back(static_cast<char>((v >> 16) & 0xFF));
        if (padding < 2)
            out.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (padding < 1)
            out.push_back(static_cast<char>(v & 0xFF));
    }
    return out;
}

std::string Base64StringFromString(const std::string& text, TextEncoding encoding)
{
    if (encoding == TextEncoding::UTF8)
        return IsValidUtf8(text) ? Base64Encode(text) : std::string();
    const auto wide = Utf8ToWide(text);
    if (!wide)
        return {};
    return Base64Encode(Encode(*wide, encoding));
}

std::string Base64StringFromWCString(const wchar_t* text)
{
    if (!text)
        return {};
    const auto utf8 = WideToUtf8(text);
    return utf8 ? Base64Encode(*utf8) : std::string();
}

std::wstring WCStringFromBase64String(const char* base64)
{
    if (!base64)
        return {};
    const auto bytes = Base64Decode(base64);
    if (!bytes)
        return {};
    return Utf8ToWide(*bytes).value_or(std::wstring());
}
