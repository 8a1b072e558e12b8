/*
 * Converts between byte and wide text one character at a time, with no locale or multibyte
 * decoding, and adds formatting, UUID and upper-casing helpers. The stream operators go through
 * the same two conversions, so wide text printed to a narrow stream is cut short by the same rule
 * as a direct call. The per-thread UUID generator is the one piece of state that changes between
 * calls.
 */
#include "common/trans/CTQPCommClass/Utils.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <cctype>
#include <cstdarg>
#include <cstdio>

namespace common::utils {

std::wstring toWIDE(const std::string& text)
{
    std::wstring out;
    out.reserve(text.size());
    // Where char is signed, casting straight to wchar_t would sign-extend byte 0xE9; going through
    // unsigned char keeps it at 233.
    for (char c : text)
        out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

std::string toASCII(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        // U+0141 comes out as 'A' (0x41), while U+0100 has low byte 0 and ends the text.
        const auto low = static_cast<unsigned char>(c & 0xFF);
        if (low == 0)
            break;
        out += static_cast<char>(low);
    }
    return out;
}

std::string print_str(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the writing pass needs its own copy.
    va_copy(again, args);
    const int needed = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out;
    // An empty result or a formatting error (negative count) both return an empty string.
    if (needed > 0) {
        out.resize(static_cast<size_t>(needed));
        // The extra one is the string's own terminator slot; without it the last character would
        // be lost to the NUL.
        std::vsnprintf(out.data(), out.size() + 1, format, again);
    }
    va_end(again);
    return out;
}

std::wstring createUUID()
{
    // One Mersenne-Twister generator per thread, seeded from the system's random source.
    thread_local boost::uuids::random_generator_mt19937 generator;
    const boost::uuids::uuid id = generator();
    static constexpr wchar_t kHex[] = L"0123456789abcdef";
    std::wstring out;
    out.reserve(36);
    size_t index = 0;
    for (const unsigned char byte : id) {
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
        ++index;
        if (index == 4 || index == 6 || index == 8 || index == 10)
            out += L'-';
    }
    return out;
}

std::wstring toWupper(const std::wstring& text)
{
    std::wstring out(text);
    for (wchar_t& c : out) {
        // toupper() is defined only for values of unsigned char.
        if (c >= 0 && c <= 0xFF)
            c = static_cast<wchar_t>(std::toupper(static_cast<int>(c)));
    }
    return out;
}

std::wostream& operator<<(std::wostream& out, const std::string& text)
{
    return out << toWIDE(text);
}

std::ostream& operator<<(std::ostream& out, const std::wstring& text)
{
    return out << toASCII(text);
}

} // namespace common::utils
