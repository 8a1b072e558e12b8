/*
 * Converts text between UTF-8, UTF-16, UTF-32, wide characters and one-byte characters. Each
 * setter decodes its input up to the first zero unit and replaces m_text, which holds one 32-bit
 * value per character; the getters encode from m_text without changing it. Null input gives an
 * empty text. The byte counters and the encoders must agree on the size of every value, because
 * output buffers are sized from the counts. The free functions at the end offer the common
 * conversions without a converter object of the caller's own.
 */
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include "common/trans/CTQPCommClass/ByteOrder.h"

#include <cstring>

namespace unicode {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;
constexpr uint16_t kMark16 = 0xFEFF;
constexpr uint16_t kSwappedMark16 = 0xFFFE;
constexpr uint32_t kMark32 = 0x0000FEFF;
constexpr uint32_t kSwappedMark32 = 0xFFFE0000;

// Byte order a unit array is in when no mark says otherwise.
UTFEndian resolveOrder(UTFEndian order)
{
    // The result is only ever LittleEndian or BigEndian, so callers can compare it with
    // nativeEndian() to decide whether to swap.
    if (order == HostEndian)
        return nativeEndian();
    if (order == LittleEndian)
        return LittleEndian;
    return BigEndian;
}

// Values that UTF-8 cannot carry: beyond Unicode, or surrogate halves.
uint32_t encodableInUtf8(uint32_t value)
{
    if (value >= 0x110000 || (value >= 0xD800 && value <= 0xDFFF))
        return kReplacement;
    return value;
}

size_t utf8Length(uint32_t value)
{
    // The same substitution as in appendUtf8 comes first, so a value such as 0x110000 counts as
    // the 3 bytes of U+FFFD. The limits here and there have to stay equal.
    value = encodableInUtf8(value);
    if (value < 0x80)
        return 1;
    if (value < 0x800)
        return 2;
    if (value <= 0xFFFF)
        return 3;
    return 4;
}

// Out may be a std::string or a string of unsigned char; Byte adapts the casts to either.
template <typename Out>
void appendUtf8(Out& out, uint32_t value)
{
    using Byte = typename Out::value_type;
    value = encodableInUtf8(value);
    if (value < 0x80) {
        out.push_back(static_cast<Byte>(value));
    } else if (value < 0x800) {
        // Two bytes carry 5 + 6 bits: 0xE9 becomes C3 A9.
        out.push_back(static_cast<Byte>(0xC0 | (value >> 6)));
        out.push_back(static_cast<Byte>(0x80 | (value & 0x3F)));
    } else if (value <= 0xFFFF) {
        // Three bytes carry 4 + 6 + 6 bits: 0x20AC becomes E2 82 AC.
        out.push_back(static_cast<Byte>(0xE0 | (value >> 12)));
        out.push_back(static_cast<Byte>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<Byte>(0x80 | (value & 0x3F)));
    } else {
        // Four bytes carry 3 + 6 + 6 + 6 bits: 0x1F600 becomes F0 9F 98 80.
        out.push_back(static_cast<Byte>(0xF0 | (value >> 18)));
        out.push_back(static_cast<Byte>(0x80 | ((value >> 12) & 0x3F)));
        out.push_back(static_cast<Byte>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<Byte>(0x80 | (value & 0x3F)));
    }
}

template <typename Unit>
size_t utf8Bytes(const Unit* units, bool withMark)
{
    // The count leaves out the terminator, and a null pointer yields the mark's bytes alone. The
    // two counters below follow the same rule.
    size_t bytes = withMark ? 3 : 0;
    for (; units != nullptr && *units != 0; ++units)
        bytes += utf8Length(static_cast<uint32_t>(*units));
    return bytes;
}

template <typename Unit>
size_t utf16Bytes(const Unit* units, bool withMark)
{
    size_t bytes = withMark ? 2 : 0;
    for (; units != nullptr && *units != 0; ++units) {
        const uint32_t value = static_cast<uint32_t>(*units);
        // Four bytes stand for a surrogate pair. Values beyond 0x10FFFF count 2, because
        // getUTF16String writes them as the single unit U+FFFD.
        bytes += (value >= 0x10000 && value <= 0x10FFFF) ? 4 : 2;
    }
    return bytes;
}

template <typename Unit>
size_t utf32Bytes(const Unit* units, bool withMark)
{
    size_t bytes = withMark ? 4 : 0;
    for (; units != nullptr && *units != 0; ++units)
        bytes += 4;
    return bytes;
}

// UTF-8 decoding. Continuation bytes are not checked for the 10xxxxxx form,
// but a value that would fit a shorter sequence (an overlong form) becomes
// U+FFFD, so "/", "." or NUL cannot hide in a longer sequence.
std::u32string decodeUtf8(const unsigned char* s)
{
    std::u32string out;
    if (s == nullptr)
        return out;
    // The tests run left to right and stop at the first mismatch, so a text shorter than three
    // bytes is not read past its terminator.
    if (s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF)
        s += 3;
    // Both tables are indexed by the sequence length; entries 0 and 1 are fillers, as those
    // lengths are dealt with before the lookup.
    static constexpr uint32_t kLeadBase[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    static constexpr uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    while (*s != 0) {
        const unsigned char lead = *s;
        const int length = UTFConverter::lengthOfSequence(lead);
        if (length == 0) {
            // A lead byte from F8 up starts no sequence. It alone is replaced, and decoding
            // resumes at the next byte.
            out.push_back(kReplacement);
            ++s;
            continue;
        }
        if (length == 1) {
            // Lengths of 1 include stray continuation bytes: a lone 0xA9 is taken as U+00A9.
            out.push_back(lead);
            ++s;
            continue;
        }
        // This look ahead has to come before the bytes are used, since it keeps the decoder from
        // running over the terminator.
        for (int k = 1; k < length; ++k) {
            if (s[k] == 0)
                return out; // incomplete at the end: the rest is dropped
        }
        // Unsigned arithmetic: a bad continuation byte wraps far above 0x10FFFF.
        uint32_t value = lead - kLeadBase[length];
        // For E2 82 AC the value starts at 2, then becomes 2 * 64 + 2 = 130 and 130 * 64 + 44 =
        // 8364, which is 0x20AC.
        for (int k = 1; k < length; ++k)
            value = value * 64 + static_cast<uint32_t>(s[k]) - 0x80u;
        // The smallest-value test alone is not enough, because continuation bytes are unchecked:
        // C1 FF works out to 64 + 127 = 191, above 0x80, and is caught only by its lead byte.
        const bool overlong = lead == 0xC0 || lead == 0xC1 ||
                              (lead == 0xE0 && s[1] >= 0x80 && s[1] <= 0x9F) ||
                              (lead == 0xF0 && s[1] >= 0x80 && s[1] <= 0x8F) ||
                              value < kSmallest[length];
        // Surrogate values pass this test and stay in the text; they turn into U+FFFD when written
        // as UTF-8.
        if (overlong || value >= 0x110000)
            value = kReplacement;
        out.push_back(value);
        // The whole sequence is consumed even when it was replaced, so it yields exactly one
        // character.
        s += length;
    }
    return out;
}

// UTF-32 (or wide) units: the mark decides the order, units are copied unchanged.
template <typename Unit>
std::u32string decodeUtf32(const Unit* units, UTFEndian order, bool honourMark = true)
{
    std::u32string out;
    if (units == nullptr)
        return out;
    UTFEndian unitOrder = resolveOrder(order);
    const uint32_t first = static_cast<uint32_t>(units[0]);
    if (honourMark && first == kMark32) {
        unitOrder = BigEndian;
        ++units;
    } else if (honourMark && first == kSwappedMark32) {
        unitOrder = LittleEndian;
        ++units;
    }
    const bool swap = unitOrder != nativeEndian();
    // Zero is the same in either byte order, so the end can be tested before swapping.
    for (; *units != 0; ++units) {
        const uint32_t raw = static_cast<uint32_t>(*units);
        out.push_back(swap ? ByteOrder::swapUnsignedLong(raw) : raw);
    }
    return out;
}

} // namespace

UTFEndian nativeEndian()
{
    return ByteOrder::isBigEndian() ? BigEndian : LittleEndian;
}

UTFConverter::UTFConverter() = default;
// The argument type picks the encoding here and in setString: unsigned char* is read as UTF-8,
// while char* and std::string are read as one character per byte.
UTFConverter::UTFConverter(const unsigned char* utf8) { setString(utf8); }
UTFConverter::UTFConverter(const uint16_t* utf16, UTFEndian order) { setString(utf16, order); }
UTFConverter::UTFConverter(const uint32_t* utf32, UTFEndian order) { setString(utf32, order); }
UTFConverter::UTFConverter(const wchar_t* text) { setString(text); }
UTFConverter::UTFConverter(const std::wstring& text) { setString(text); }
UTFConverter::UTFConverter(const char* text) { setString(text); }
UTFConverter::UTFConverter(const std::string& text) { setString(text); }
UTFConverter::~UTFConverter() = default;

void UTFConverter::deleteString()
{
    m_text.clear();
    // clear() alone keeps the storage, so the string is also asked to give it up.
    m_text.shrink_to_fit();
}

void UTFConverter::setString(const unsigned char* utf8)
{
    m_text = decodeUtf8(utf8);
}

void UTFConverter::setString(const uint16_t* utf16, UTFEndian order)
{
    setUTF16(utf16, order, true);
}

void UTFConverter::setUnmarkedString(const uint16_t* utf16, UTFEndian order)
{
    // With the mark not honoured, a leading U+FEFF stays in the text as a character and the order
    // is the one passed in.
    setUTF16(utf16, order, false);
}

void UTFConverter::setUnmarkedString(const std::wstring& text)
{
    // Going through c_str() ends the text at an embedded zero, as in the other string overloads.
    m_text = decodeUtf32(text.c_str(), HostEndian, false);
}

void UTFConverter::setUTF16(const uint16_t* utf16, UTFEndian order, bool honourMark)
{
    // The result is built aside and moved in at the end, so an exception while it grows leaves the
    // previous text intact.
    std::u32string out;
    if (utf16 != nullptr) {
        UTFEndian unitOrder = resolveOrder(order);
        if (honourMark && utf16[0] == kMark16) {
            unitOrder = BigEndian;
            ++utf16;
        } else if (honourMark && utf16[0] == kSwappedMark16) {
            unitOrder = LittleEndian;
            ++utf16;
        }
        const bool swap = unitOrder != nativeEndian();
        // Units are brought into host order as they are read, since the surrogate ranges below can
        // only be recognised in that order.
        auto unitAt = [&](size_t i) -> uint32_t {
            return swap ? swapUTF16Endian(utf16[i]) : utf16[i];
        };
        size_t i = 0;
        for (;;) {
            const uint32_t unit = unitAt(i);
            if (unit == 0)
                break;
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                ++i; // a lone low surrogate is dropped
                continue;
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                // Looking one unit ahead stays within the text because the current unit is not the
                // terminator. A high surrogate right before the end is dropped.
                const uint32_t next = unitAt(i + 1);
                if (next == 0)
                    break;
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    // Each half brings 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                    // 0x1F600.
                    out.push_back(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                    i += 2;
                    continue;
                }
            }
            // A high surrogate followed by an ordinary unit also arrives here and is kept as it
            // is; the unit after it is handled in the next round.
            out.push_back(unit);
            ++i;
        }
    }
    m_text = std::move(out);
}

void UTFConverter::setString(const uint32_t* utf32, UTFEndian order)
{
    m_text = decodeUtf32(utf32, order);
}

void UTFConverter::setString(const wchar_t* text)
{
    // The wide overloads pass their units straight to the UTF-32 decoder, which would misread
    // 16-bit characters.
    static_assert(sizeof(wchar_t) == 4, "wide characters are UTF-32 units");
    m_text = decodeUtf32(text, HostEndian);
}

void UTFConverter::setString(const std::wstring& text)
{
    setString(text.c_str());
}

void UTFConverter::setString(const char* text)
{
    std::u32string out;
    if (text != nullptr) {
        // The cast keeps bytes from 0x80 up positive: E9 becomes U+00E9 instead of a huge value
        // from sign extension.
        for (; *text != 0; ++text)
            out.push_back(static_cast<unsigned char>(*text));
    }
    m_text = std::move(out);
}

void UTFConverter::setString(const std::string& text)
{
    setString(text.c_str());
}

std::unique_ptr<unsigned char[]> UTFConverter::getUTF8String(bool withMark) const
{
    std::basic_string<unsigned char> bytes;
    bytes.reserve(numberOfUTF8Bytes(withMark));
    if (withMark) {
        bytes.push_back(0xEF);
        bytes.push_back(0xBB);
        bytes.push_back(0xBF);
    }
    for (char32_t c : m_text)
        appendUtf8(bytes, c);
    // make_unique zeroes the array, so the extra element is already the terminator.
    auto out = std::make_unique<unsigned char[]>(bytes.size() + 1);
    std::memcpy(out.get(), bytes.data(), bytes.size());
    return out;
}

size_t UTFConverter::numberOfUTF8Bytes(bool withMark) const
{
    // The setters never store a zero value, so counting up to the terminator of m_text covers the
    // whole text.
    return utf8Bytes(m_text.c_str(), withMark);
}

std::unique_ptr<uint16_t[]> UTFConverter::getUTF16String(bool withMark, UTFEndian order) const
{
    // The byte count is halved into units, and one is added for the terminator. The loop below
    // must write exactly as many units as utf16Bytes counted.
    auto out = std::make_unique<uint16_t[]>(numberOfUTF16Bytes(withMark) / 2 + 1);
    const bool swap = resolveOrder(order) != nativeEndian();
    size_t n = 0;
    if (withMark)
        out[n++] = order == LittleEndian ? kSwappedMark16 : kMark16;
    auto put = [&](uint32_t unit) {
        const uint16_t u = static_cast<uint16_t>(unit);
        out[n++] = swap ? swapUTF16Endian(u) : u;
    };
    for (char32_t c : m_text) {
        const uint32_t value = c;
        if (value >= 0x10000 && value <= 0x10FFFF) {
            // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset in the same step:
            // 0x1F600 gives 0xD7C0 + 0x7D = D83D, then DC00 | 0x200 = DE00.
            put(0xD7C0 + (value >> 10));
            put(0xDC00 | (value & 0x3FF));
        } else if (value >= 0x110000 || (value >= 0xD800 && value <= 0xDBFF)) {
            put(kReplacement);
        } else {
            put(value);
        }
    }
    out[n] = 0;
    return out;
}

size_t UTFConverter::numberOfUTF16Bytes(bool withMark) const
{
    return utf16Bytes(m_text.c_str(), withMark);
}

std::unique_ptr<uint32_t[]> UTFConverter::getUTF32String(bool withMark, UTFEndian order) const
{
    // For HostEndian no mark is written even if asked for, and the buffer is then one unit
    // smaller.
    const bool mark = withMark && order != HostEndian;
    auto out = std::make_unique<uint32_t[]>(m_text.size() + (mark ? 2 : 1));
    const bool swap = resolveOrder(order) != nativeEndian();
    size_t n = 0;
    if (mark)
        out[n++] = order == LittleEndian ? kSwappedMark32 : kMark32;
    for (char32_t c : m_text)
        out[n++] = swap ? swapUTF32Endian(c) : static_cast<uint32_t>(c);
    out[n] = 0;
    return out;
}

size_t UTFConverter::numberOfUTF32Bytes(bool withMark) const
{
    return utf32Bytes(m_text.c_str(), withMark);
}

std::unique_ptr<wchar_t[]> UTFConverter::getWCString() const
{
    auto out = std::make_unique<wchar_t[]>(m_text.size() + 1);
    for (size_t i = 0; i < m_text.size(); ++i)
        out[i] = static_cast<wchar_t>(m_text[i]);
    return out;
}

std::wstring UTFConverter::getWString() const
{
    std::wstring out;
    out.reserve(m_text.size());
    for (char32_t c : m_text)
        out.push_back(static_cast<wchar_t>(c));
    return out;
}

std::unique_ptr<char[]> UTFConverter::getCString() const
{
    const std::string text = getString();
    // Sized from the converted string, since getString may stop before the end of m_text.
    auto out = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(out.get(), text.data(), text.size());
    return out;
}

std::string UTFConverter::getString() const
{
    std::string out;
    for (char32_t c : m_text) {
        // Only the low 8 bits survive: U+20AC becomes the byte AC. A character such as U+0100,
        // whose low byte is zero, ends the result there.
        const char low = static_cast<char>(c & 0xFF);
        if (low == 0)
            break;
        out.push_back(low);
    }
    return out;
}

size_t UTFConverter::lengthOf(const unsigned char* utf8)
{
    if (utf8 == nullptr)
        return 0;
    if (utf8[0] == 0xEF && utf8[1] == 0xBB && utf8[2] == 0xBF)
        utf8 += 3;
    // The result is a number of bytes, not of characters, and excludes the mark.
    return std::strlen(reinterpret_cast<const char*>(utf8));
}

size_t UTFConverter::lengthOf(const uint16_t* utf16)
{
    size_t count = 0;
    if (utf16 == nullptr)
        return 0;
    // Counts characters the way setUTF16 stores them, for units already in host order: a pair
    // counts once, and a lone low surrogate or a high one at the end not at all. D83D DE00 0041
    // gives 2.
    for (size_t i = 0; utf16[i] != 0; ++i) {
        const uint16_t unit = utf16[i];
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            continue;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const uint16_t next = utf16[i + 1];
            if (next == 0)
                break;
            if (next >= 0xDC00 && next <= 0xDFFF)
                ++i;
        }
        ++count;
    }
    return count;
}

size_t UTFConverter::lengthOf(const uint32_t* utf32)
{
    if (utf32 == nullptr)
        return 0;
    // Either form of the mark is skipped, so the length is the same whether or not the text
    // carries one.
    if (utf32[0] == kMark32 || utf32[0] == kSwappedMark32)
        ++utf32;
    size_t count = 0;
    while (utf32[count] != 0)
        ++count;
    return count;
}

size_t UTFConverter::lengthOf(const wchar_t* text)
{
    if (text == nullptr)
        return 0;
    const uint32_t first = static_cast<uint32_t>(text[0]);
    if (first == kMark32 || first == kSwappedMark32)
        ++text;
    size_t count = 0;
    while (text[count] != 0)
        ++count;
    return count;
}

size_t UTFConverter::utf8BytesOf(const uint32_t* codePoints, bool withMark)
{
    return utf8Bytes(codePoints, withMark);
}

size_t UTFConverter::utf16BytesOf(const uint32_t* codePoints, bool withMark)
{
    return utf16Bytes(codePoints, withMark);
}

size_t UTFConverter::utf32BytesOf(const uint32_t* codePoints, bool withMark)
{
    return utf32Bytes(codePoints, withMark);
}

int UTFConverter::lengthOfSequence(unsigned char lead)
{
    // decodeUtf8 uses the result as a table index and as its step, so it has to stay within 0 to
    // 4, with 0 meaning no sequence.
    if (lead < 0xC0)
        return 1;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    if (lead < 0xF8)
        return 4;
    return 0;
}

bool UTFConverter::isLegalUTF8Sequence(const unsigned char* text)
{
    if (text == nullptr)
        return false;
    const int length = lengthOfSequence(text[0]);
    if (length == 0)
        return false;
    // Only zero bytes are looked for, not the form of the continuation bytes. Starting at 0 makes
    // an empty string false, and stopping at the first zero avoids reading beyond it.
    for (int k = 0; k < length; ++k) {
        if (text[k] == 0)
            return false;
    }
    return true;
}

uint16_t UTFConverter::swapUTF16Endian(uint16_t unit)
{
    return ByteOrder::swapUnsignedShort(unit);
}

uint32_t UTFConverter::swapUTF32Endian(uint32_t unit)
{
    return ByteOrder::swapUnsignedLong(unit);
}

} // namespace unicode

std::string W2A(const wchar_t* text)
{
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        const char low = static_cast<char>(static_cast<uint32_t>(*text) & 0xFF);
        // Stops where getString would, at a character whose low byte is zero.
        if (low == 0)
            break;
        out.push_back(low);
    }
    return out;
}

std::wstring A2W(const char* text)
{
    std::wstring out;
    for (; text != nullptr && *text != 0; ++text)
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*text)));
    return out;
}

std::wstring stringToWstring(const std::string& text)
{
    // Text after an embedded zero is lost, because only the pointer is passed on.
    return A2W(text.c_str());
}

std::string W2UTF8(const wchar_t* text)
{
    std::string out;
    // A leading U+FEFF is encoded like other characters, as EF BB BF, whereas UTF82W drops it from
    // the front of its input.
    for (; text != nullptr && *text != 0; ++text)
        unicode::appendUtf8(out, static_cast<uint32_t>(*text));
    return out;
}

std::wstring UTF82W(const char* text)
{
    // Null is allowed and gives an empty string, since the decoder checks for it.
    return unicode::UTFConverter(reinterpret_cast<const unsigned char*>(text)).getWString();
}
