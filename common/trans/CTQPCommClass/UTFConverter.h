// Text encodings: one text held as UTF-32 and converted from and to UTF-8,
// UTF-16 and UTF-32 in either byte order, wide strings and 8-bit strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace unicode {

// Byte order of UTF-16/UTF-32 units. Default is read and written as big-endian.
enum UTFEndian : int {
    DefaultEndian = 0,
    HostEndian = 1,
    BigEndian = 2,
    LittleEndian = 3,
};

// BigEndian on a big-endian host, LittleEndian otherwise.
UTFEndian nativeEndian();

// Byte-order marks: written as 0xFFFE (0xFFFE0000) for little-endian output and
// 0xFEFF (0x0000FEFF) otherwise, stored in host order without swapping; on read
// a first unit of 0xFEFF in host order announces big-endian units and 0xFFFE
// little-endian ones. This is the reverse of the usual Unicode reading, and the
// protocol's peers expect exactly these bytes.
class UTFConverter {
public:
    UTFConverter();
    explicit UTFConverter(const unsigned char* utf8);
    UTFConverter(const uint16_t* utf16, UTFEndian order);
    UTFConverter(const uint32_t* utf32, UTFEndian order);
    explicit UTFConverter(const wchar_t* text);
    explicit UTFConverter(const std::wstring& text);
    explicit UTFConverter(const char* text);
    explicit UTFConverter(const std::string& text);
    UTFConverter(const UTFConverter&) = default;
    UTFConverter& operator=(const UTFConverter&) = default;
    UTFConverter(UTFConverter&&) = default;
    UTFConverter& operator=(UTFConverter&&) = default;
    virtual ~UTFConverter();

    // NUL-terminated UTF-8 (leading EF BB BF skipped).
    void setString(const unsigned char* utf8);
    // NUL-terminated UTF-16/UTF-32 units in `order` unless a mark says otherwise.
    void setString(const uint16_t* utf16, UTFEndian order);
    void setString(const uint32_t* utf32, UTFEndian order);
    // Wide text: UTF-32 in host order (the mark rule applies).
    void setString(const wchar_t* text);
    void setString(const std::wstring& text);
    // The same without the mark rule: every unit is a character, a leading U+FEFF
    // included. For texts that by their format carry no mark (the protocol's wstr).
    void setUnmarkedString(const uint16_t* utf16, UTFEndian order);
    void setUnmarkedString(const std::wstring& text);
    // 8-bit text: every byte is one code point 0..255.
    void setString(const char* text);
    void setString(const std::string& text);

    // Each returns a new array ending in a zero unit.
    std::unique_ptr<unsigned char[]> getUTF8String(bool withMark) const;
    size_t numberOfUTF8Bytes(bool withMark) const;
    std::unique_ptr<uint16_t[]> getUTF16String(bool withMark, UTFEndian order) const;
    size_t numberOfUTF16Bytes(bool withMark) const;
    std::unique_ptr<uint32_t[]> getUTF32String(bool withMark, UTFEndian order) const;
    size_t numberOfUTF32Bytes(bool withMark) const;
    std::unique_ptr<wchar_t[]> getWCString() const;
    std::wstring getWString() const;
    // Low byte of each code point; one whose low byte is 0 ends the text.
    std::unique_ptr<char[]> getCString() const;
    std::string getString() const;

    // Bytes after an optional UTF-8 mark.
    static size_t lengthOf(const unsigned char* utf8);
    // Code points: a pair counts once, a lone low surrogate not at all, a high
    // surrogate before the terminator ends the count.
    static size_t lengthOf(const uint16_t* utf16);
    // Units after an optional mark.
    static size_t lengthOf(const uint32_t* utf32);
    static size_t lengthOf(const wchar_t* text);
    // Encoded byte counts of NUL-terminated code points, plus the mark when asked.
    static size_t utf8BytesOf(const uint32_t* codePoints, bool withMark);
    static size_t utf16BytesOf(const uint32_t* codePoints, bool withMark);
    static size_t utf32BytesOf(const uint32_t* codePoints, bool withMark);
    // 1 below 0xC0, 2 below 0xE0, 3 below 0xF0, 4 below 0xF8, else 0.
    static int lengthOfSequence(unsigned char lead);
    // Lead below 0xF8 and the whole sequence present before the terminator.
    static bool isLegalUTF8Sequence(const unsigned char* text);
    static uint16_t swapUTF16Endian(uint16_t unit);
    static uint32_t swapUTF32Endian(uint32_t unit);
    // Empties the converter.
    void deleteString();

private:
    void setUTF16(const uint16_t* utf16, UTFEndian order, bool honourMark);

    std::u32string m_text;
};

} // namespace unicode

// Low-byte narrowing: a character whose low byte is 0 ends the text.
std::string W2A(const wchar_t* text);
// Latin-1 widening: every byte becomes one character (no UTF-8 decoding).
std::wstring A2W(const char* text);
std::wstring stringToWstring(const std::string& text);
// UTF-8 without a mark, and back.
std::string W2UTF8(const wchar_t* text);
std::wstring UTF82W(const char* text);
