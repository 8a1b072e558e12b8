#include "common/trans/CTQPCommClass/UntranslatedString.h"

#include <boost/format.hpp>

#include <exception>
#include <utility>
#include <vector>

namespace {

// Bad format texts and out-of-range items still throw (and are caught below);
// missing arguments leave their places empty and surplus ones are dropped, since
// texts from the server or the strings tables need not match their arguments.
constexpr unsigned char kFormatErrors =
    boost::io::bad_format_string_bit | boost::io::out_of_range_bit;

// Placeholders are %1% to %99%; "%%" is one percent sign.
constexpr int kMaxPlaceholder = 99;

// Longest resolved text: what one wide text on the wire can carry. Repeated
// placeholders in nested values would otherwise multiply a few hundred bytes from
// the server into gigabytes.
constexpr size_t kMaxResolvedLength = 32767;
// Most characters a number takes in the format's default form.
constexpr size_t kMaxNumberLength = 48;

// True when every '%' of `text` belongs to "%%" or a placeholder. Nothing else
// reaches the format object: its printf-style directives would let a text from
// the server or a strings table ask for huge paddings or overflow its number
// parser.
bool isPlaceholderFormat(const std::wstring& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'%')
            continue;
        ++i;
        if (i < text.size() && text[i] == L'%')
            continue;
        int number = 0;
        size_t digits = 0;
        while (i < text.size() && text[i] >= L'0' && text[i] <= L'9' && digits < 3) {
            if (digits == 0 && text[i] == L'0')
                return false;
            number = number * 10 + (text[i] - L'0');
            ++digits;
            ++i;
        }
        if (digits == 0 || number > kMaxPlaceholder || i >= text.size() || text[i] != L'%')
            return false;
    }
    return true;
}

// The length of `text` formatted with `arguments` (numbers counted at their longest).
// `text` passed isPlaceholderFormat.
size_t formattedLength(const std::wstring& text, const std::vector<UntranslatedString::Argument>& arguments)
{
    struct Length : boost::static_visitor<size_t> {
        size_t operator()(const std::wstring& value) const { return value.size(); }
        size_t operator()(const std::string& value) const { return value.size(); }
        size_t operator()(const UntranslatedString& value) const { return value.text().size(); }
        size_t operator()(int) const { return kMaxNumberLength; }
        size_t operator()(short) const { return kMaxNumberLength; }
        size_t operator()(float) const { return kMaxNumberLength; }
    };
    size_t length = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'%') {
            ++length;
            continue;
        }
        ++i;
        if (i < text.size() && text[i] == L'%') {
            ++length;
            continue;
        }
        size_t number = 0;
        for (; i < text.size() && text[i] != L'%'; ++i)
            number = number * 10 + static_cast<size_t>(text[i] - L'0');
        if (number >= 1 && number <= arguments.size())
            length += boost::apply_visitor(Length(), arguments[number - 1]);
    }
    return length;
}

std::wstring widen(const std::string& text)
{
    std::wstring wide;
    wide.reserve(text.size());
    for (const char c : text)
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return wide;
}

struct ArgumentFeeder : boost::static_visitor<> {
    boost::wformat& format;
    const UntranslatedString::Lookup* lookup;

    ArgumentFeeder(boost::wformat& f, const UntranslatedString::Lookup* l)
        : format(f)
        , lookup(l)
    {
    }
    void operator()(const std::wstring& value) const { format % value; }
    void operator()(const std::string& value) const { format % widen(value); }
    void operator()(int value) const { format % value; }
    void operator()(short value) const { format % value; }
    void operator()(float value) const { format % value; }
    void operator()(const UntranslatedString& nested) const
    {
        format % (lookup != nullptr ? nested.resolve(*lookup) : nested.resolve());
    }
};

} // namespace

UntranslatedString::UntranslatedString() = default;

UntranslatedString::UntranslatedString(MsgId id, std::wstring text, uint32_t count)
    : m_msgId(id)
    , m_text(std::move(text))
    , m_arguments(count)
{
}

void UntranslatedString::setArgument(size_t index, Argument value)
{
    if (index < m_arguments.size())
        m_arguments[index] = std::move(value);
}

void UntranslatedString::addArgument(Argument value)
{
    m_arguments.push_back(std::move(value));
}

std::wstring UntranslatedString::resolve() const
{
    return resolveWith(nullptr);
}

void UntranslatedString::add_arg(boost::wformat& format, const Argument& argument, const Lookup* lookup)
{
    boost::apply_visitor(ArgumentFeeder(format, lookup), argument);
}

std::wstring UntranslatedString::resolveWith(const Lookup* lookup) const
{
    std::wstring base;
    try {
        if (m_msgId == kOwnTextMsgId || lookup == nullptr) {
            base = m_text;
        } else if (const wchar_t* text = (*lookup)(static_cast<unsigned>(m_msgId)); text != nullptr) {
            base = text;
        }
    } catch (...) {
        // A failing lookup leaves no text to show.
        return std::wstring();
    }

    if (!isPlaceholderFormat(base))
        return base;
    try {
        // Nested values are resolved once, here, so that the length of the result is
        // known before it is built; a text that would come out too long comes back
        // unformatted.
        std::vector<Argument> arguments;
        arguments.reserve(m_arguments.size());
        for (const Argument& argument : m_arguments) {
            if (const auto* nested = boost::get<UntranslatedString>(&argument))
                arguments.emplace_back(nested->resolveWith(lookup));
            else
                arguments.push_back(argument);
        }
        if (formattedLength(base, arguments) > kMaxResolvedLength)
            return base;
        boost::wformat format(base);
        format.exceptions(kFormatErrors);
        for (const Argument& argument : arguments)
            add_arg(format, argument, lookup);
        return format.str();
    } catch (...) {
        return base;
    }
}
