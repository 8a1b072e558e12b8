/*
 * Turns the bytes of a strings file into a map from key to text. readStringsFile loads a regular
 * file of limited size and hands its bytes to parseStringsTable, which picks a route by how they
 * begin. A binary property list goes straight to libplist; everything else is first decoded to
 * wide text, which goes to libplist as UTF-8 XML when it starts with "<" and to TextParser
 * otherwise. A failure on any route gives no table rather than a partial one, and readStringsFile
 * reports the reason through its optional out parameter.
 */
#include "Common/StringsFile.h"

#include "Common/PropertyList.h"
#include "Common/Utf8.h"
#include "Platform/UniqueFd.h"

#include <plist/plist.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace i18n {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isSurrogate(uint32_t c)
{
    return c >= 0xD800 && c <= 0xDFFF;
}

// Strict UTF-8: no overlong forms, surrogates or values above U+10FFFF.
std::optional<std::wstring> decodeUTF8(std::string_view bytes)
{
    return Utf8ToWide(bytes);
}

// Builds one wchar_t per code point, which relies on the 32-bit wchar_t of Linux. The caller has
// already removed the byte order mark. An odd byte count or an unpaired surrogate refuses the
// whole text.
std::optional<std::wstring> decodeUTF16(std::string_view bytes, bool bigEndian)
{
    if (bytes.size() % 2 != 0)
        return std::nullopt;
    std::wstring out;
    out.reserve(bytes.size() / 2);
    const auto unitAt = [&](size_t index) {
        const auto a = static_cast<unsigned char>(bytes[2 * index]);
        const auto b = static_cast<unsigned char>(bytes[2 * index + 1]);
        return static_cast<uint32_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
    };
    const size_t units = bytes.size() / 2;
    for (size_t i = 0; i < units; ++i) {
        const uint32_t unit = unitAt(i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= units)
                return std::nullopt;
            const uint32_t low = unitAt(i + 1);
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            out.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
            // The low half is used up too; seen again by the loop, it would be refused as
            // unpaired.
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return std::nullopt;
        } else {
            out.push_back(static_cast<wchar_t>(unit));
        }
    }
    return out;
}

// Has no failure result, unlike the decoders: a surrogate or a value above 0x10FFFF is written as
// U+FFFD.
std::string encodeUTF8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (const wchar_t wc : text) {
        auto c = static_cast<uint32_t>(wc);
        if (c > 0x10FFFF || isSurrogate(c))
            c = kReplacement;
        AppendUtf8(out, static_cast<char32_t>(c));
    }
    return out;
}

// Besides ordinary white space this accepts U+FEFF, so a byte order mark inside the decoded text
// is skipped, and the line and paragraph separators U+2028 and U+2029.
bool isSpace(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\f' || c == L'\v' || c == 0xFEFF ||
           c == 0x2028 || c == 0x2029;
}

// The slash belongs to words, so a comment mark directly after an unquoted word does not start a
// comment: a//b is one word.
bool isWordCharacter(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_' ||
           c == L'$' || c == L'+' || c == L'/' || c == L':' || c == L'.' || c == L'-';
}

// The -1 also covers the null character that peek() gives at the end of the text, which is what
// stops the digit loop there.
int hexValue(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// The text form. Any syntax error makes the whole table unusable.
class TextParser {
public:
    explicit TextParser(const std::wstring& text)
        : m_text(text)
    {
    }

    // Reads entries until the text ends or, when it opened with a brace, until the closing brace.
    // Text holding only blanks and comments gives an empty table, not a failure. After the closing
    // brace only blanks and comments may follow.
    std::optional<StringsTable> parse()
    {
        StringsTable table;
        if (!skipBlanks())
            return std::nullopt;
        const bool braced = peek() == L'{';
        if (braced)
            ++m_at;
        for (;;) {
            if (!skipBlanks())
                return std::nullopt;
            // Running out of text is a normal end only without braces; an open brace means the
            // table was cut off.
            if (atEnd())
                return braced ? std::nullopt : std::optional<StringsTable>(std::move(table));
            if (braced && peek() == L'}') {
                ++m_at;
                if (!skipBlanks() || !atEnd())
                    return std::nullopt;
                return table;
            }
            auto key = readText();
            if (!key || !skipBlanks())
                return std::nullopt;
            std::wstring value;
            if (peek() == L'=') {
                ++m_at;
                if (!skipBlanks())
                    return std::nullopt;
                auto read = readText();
                if (!read || !skipBlanks())
                    return std::nullopt;
                value = std::move(*read);
            } else {
                // Copied rather than moved, because the key itself is still needed for the
                // insertion below.
                value = *key;
            }
            if (peek() != L';')
                return std::nullopt;
            ++m_at;
            table.insert_or_assign(std::move(*key), std::move(value));
        }
    }

private:
    bool atEnd() const { return m_at >= m_text.size(); }
    // The null character given at the end matches nothing the grammar looks for, so callers can
    // compare without a bounds check. A null character within the text looks the same; where the
    // difference matters, atEnd() decides.
    wchar_t peek() const { return atEnd() ? L'\0' : m_text[m_at]; }
    wchar_t peekAt(size_t ahead) const
    {
        return m_at + ahead < m_text.size() ? m_text[m_at + ahead] : L'\0';
    }

    // Skips white space and comments; false on an unterminated block comment.
    bool skipBlanks()
    {
        while (!atEnd()) {
            if (isSpace(peek())) {
                ++m_at;
            } else if (peek() == L'/' && peekAt(1) == L'/') {
                while (!atEnd() && peek() != L'\n' && peek() != L'\r')
                    ++m_at;
            } else if (peek() == L'/' && peekAt(1) == L'*') {
                const size_t end = m_text.find(L"*/", m_at + 2);
                if (end == std::wstring::npos)
                    return false;
                m_at = end + 2;
            } else {
                break;
            }
        }
        return true;
    }

    // Takes a quoted text or the longest run of word characters. An empty quoted text is a valid
    // result, but a bare word needs at least one character, which makes a stray "=" or ";" in
    // place of a key a syntax error.
    std::optional<std::wstring> readText()
    {
        if (peek() == L'"')
            return readQuoted();
        std::wstring word;
        while (!atEnd() && isWordCharacter(peek()))
            word.push_back(m_text[m_at++]);
        if (word.empty())
            return std::nullopt;
        return word;
    }

    // Up to four hex digits after \U or \u; none when there is no digit.
    std::optional<uint32_t> readUnicodeEscape()
    {
        // The limit of four digits keeps the value within 0xFFFF: \U0041B reads 0x41 and leaves
        // the B as ordinary text.
        uint32_t value = 0;
        int digits = 0;
        while (digits < 4 && hexValue(peek()) >= 0) {
            value = value * 16 + static_cast<uint32_t>(hexValue(peek()));
            ++m_at;
            ++digits;
        }
        if (digits == 0)
            return std::nullopt;
        return value;
    }

    // Expects m_at on the opening quote and leaves it just after the closing one. Line breaks and
    // comment marks in between are plain characters.
    std::optional<std::wstring> readQuoted()
    {
        ++m_at; // the opening quote
        std::wstring out;
        while (!atEnd()) {
            const wchar_t c = m_text[m_at++];
            if (c == L'"')
                return out;
            if (c != L'\\') {
                out.push_back(c);
                continue;
            }
            if (atEnd())
                return std::nullopt;
            const wchar_t e = m_text[m_at++];
            switch (e) {
            case L'n': out.push_back(L'\n'); break;
            case L't': out.push_back(L'\t'); break;
            case L'r': out.push_back(L'\r'); break;
            case L'a': out.push_back(L'\a'); break;
            case L'b': out.push_back(L'\b'); break;
            case L'f': out.push_back(L'\f'); break;
            case L'v': out.push_back(L'\v'); break;
            case L'U':
            case L'u': {
                auto value = readUnicodeEscape();
                if (!value)
                    return std::nullopt;
                uint32_t c32 = *value;
                // A high surrogate joins a low surrogate escape that follows directly:
                // \UD83D\UDE00 becomes the single character 0x1F600.
                if (c32 >= 0xD800 && c32 <= 0xDBFF && peek() == L'\\' &&
                    (peekAt(1) == L'U' || peekAt(1) == L'u')) {
                    // When the second escape is no low surrogate, m_at returns here and the outer
                    // loop reads that escape afresh. So \UD83D\U0041 gives U+FFFD followed by A,
                    // and nothing is swallowed.
                    const size_t mark = m_at;
                    m_at += 2;
                    auto low = readUnicodeEscape();
                    if (low && *low >= 0xDC00 && *low <= 0xDFFF)
                        c32 = 0x10000 + ((c32 - 0xD800) << 10) + (*low - 0xDC00);
                    else
                        m_at = mark;
                }
                out.push_back(static_cast<wchar_t>(isSurrogate(c32) ? kReplacement : c32));
                break;
            }
            default:
                // Up to three octal digits form a code point, not a byte of some encoding: \101 is
                // 1 * 64 + 0 * 8 + 1 = 65, the letter A. The largest, \777, is 511.
                if (e >= L'0' && e <= L'7') {
                    uint32_t value = static_cast<uint32_t>(e - L'0');
                    for (int k = 0; k < 2 && peek() >= L'0' && peek() <= L'7'; ++k)
                        value = value * 8 + static_cast<uint32_t>(m_text[m_at++] - L'0');
                    out.push_back(static_cast<wchar_t>(value));
                } else {
                    // \" \' \\ and any other escaped character stand for themselves.
                    out.push_back(e);
                }
                break;
            }
        }
        return std::nullopt; // no closing quote
    }

    // Refers to the caller's text without copying it, so that text must outlive the parser.
    const std::wstring& m_text;
    size_t m_at = 0;
};

// Releases memory that libplist allocates with malloc for its caller: here the iterator and the
// copy of each key.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using CharPtr = std::unique_ptr<char, FreeDeleter>;

std::optional<StringsTable> tableFromPlist(const PlistPtr& root)
{
    const plist_t dict = PlistDictionary(root);
    if (dict == nullptr)
        return std::nullopt;
    StringsTable table;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(dict, &iter);
    const std::unique_ptr<void, FreeDeleter> iterOwner(iter);
    for (;;) {
        char* rawKey = nullptr;
        // Still belongs to the dictionary after the call, so unlike the key it must not be freed
        // here.
        plist_t value = nullptr;
        plist_dict_next_item(dict, iter, &rawKey, &value);
        const CharPtr key(rawKey);
        // libplist leaves the key null after the last item, which is the normal end of the loop.
        if (!key)
            break;
        // An entry without text is passed over, while a key or text that fails to decode refuses
        // the whole table.
        const auto text = CFStringToCString(value);
        if (!text)
            continue;
        auto wideKey = decodeUTF8(key.get());
        auto wideText = decodeUTF8(*text);
        if (!wideKey || !wideText)
            return std::nullopt;
        table.insert_or_assign(std::move(*wideKey), std::move(*wideText));
    }
    return table;
}

std::optional<StringsTable> parsePlist(std::string_view bytes, bool binary)
{
    // libplist takes a 32-bit length; a larger size would be cut short by the casts below.
    if (bytes.size() > UINT32_MAX)
        return std::nullopt;
    plist_t raw = nullptr;
    if (binary)
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    else
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    const PlistPtr root(raw);
    return tableFromPlist(root);
}

} // namespace

std::optional<StringsTable> parseStringsTable(std::string_view bytes)
{
    // Tested before any decoding, since a binary list is not text and would fail as UTF-8.
    if (bytes.starts_with("bplist00"))
        return parsePlist(bytes, true);

    std::optional<std::wstring> text;
    bool utf8 = false;
    if (bytes.starts_with("\xFF\xFE")) {
        text = decodeUTF16(bytes.substr(2), false);
    } else if (bytes.starts_with("\xFE\xFF")) {
        text = decodeUTF16(bytes.substr(2), true);
    } else {
        // The mark is removed from bytes itself, so the XML route below also passes them on
        // without it.
        if (bytes.starts_with("\xEF\xBB\xBF"))
            bytes.remove_prefix(3);
        text = decodeUTF8(bytes);
        utf8 = true;
    }
    if (!text)
        return std::nullopt;

    // Looks past leading blanks only to choose the parser. The choice is unambiguous: no entry,
    // brace or comment of the text form can start with "<".
    const size_t first = text->find_first_not_of(L" \t\r\n");
    if (first != std::wstring::npos && (*text)[first] == L'<') {
        // An XML property list; the parser wants UTF-8.
        if (utf8)
            return parsePlist(bytes, false);
        const std::string encoded = encodeUTF8(*text);
        return parsePlist(encoded, false);
    }
    return TextParser(*text).parse();
}

std::optional<StringsTable> readStringsFile(const std::filesystem::path& file, StringsFileError* why)
{
    const auto fail = [why](StringsFileError error) {
        if (why != nullptr)
            *why = error;
        return std::nullopt;
    };
    // What sits at the path is known only after fstat. Until then O_NONBLOCK keeps open() from
    // waiting on a FIFO without a writer, and O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    const platform::UniqueFd owned(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!owned)
        return fail(errno == ENOENT || errno == ENOTDIR ? StringsFileError::Missing : StringsFileError::Unreadable);
    const int fd = owned.get();
    struct stat info {};
    // Asks about the open descriptor, not the path, so type and size belong to the very file read
    // below even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0)
        return fail(StringsFileError::Unreadable);
    if (!S_ISREG(info.st_mode))
        return fail(StringsFileError::Missing);
    if (static_cast<uint64_t>(info.st_size) > kMaxStringsFileSize)
        return fail(StringsFileError::Unreadable);

    std::string bytes(static_cast<size_t>(info.st_size), '\0');
    size_t got = 0;
    // read() may deliver less than asked or be interrupted by a signal, so it is repeated until
    // the buffer is full. If the file has shrunk since fstat, a result of 0 ends the loop and the
    // resize below drops the unused zero bytes; anything beyond the measured size is not read.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(StringsFileError::Unreadable);
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);

    auto table = parseStringsTable(bytes);
    if (!table)
        return fail(StringsFileError::Malformed);
    if (why != nullptr)
        *why = StringsFileError::None;
    return table;
}

} // namespace i18n
