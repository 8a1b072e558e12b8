// A user-visible text as the server sends it: a message id (or the sender's own
// text) with typed arguments, turned into the reader's language at the last step.
#pragma once

#include <boost/format/format_fwd.hpp>
#include <boost/variant.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Message id: 0..121 index the built-in texts; kNoMsgId has no table text;
// kOwnTextMsgId takes the value's own text as the text.
using MsgId = int32_t;

class UntranslatedString {
public:
    static constexpr MsgId kNoMsgId = -1;
    static constexpr MsgId kOwnTextMsgId = -2;

    // In the order of the alternatives; a new argument is an empty wide text.
    using Argument = boost::variant<std::wstring, std::string, int, short, float,
                                    boost::recursive_wrapper<UntranslatedString>>;
    // Text of a message id in the reader's language; may return null for none.
    using Lookup = std::function<const wchar_t*(unsigned)>;

    // No message: id kNoMsgId, no text, no arguments.
    UntranslatedString();
    // `count` empty wide-text arguments, to be replaced in order.
    UntranslatedString(MsgId id, std::wstring text, uint32_t count);

    MsgId msgId() const { return m_msgId; }
    uint32_t argumentCount() const { return static_cast<uint32_t>(m_arguments.size()); }
    const std::wstring& text() const { return m_text; }
    const std::vector<Argument>& arguments() const { return m_arguments; }
    // Replaces argument `index`; an index past the end is ignored.
    void setArgument(size_t index, Argument value);
    // Appends one argument (the count grows by one).
    void addArgument(Argument value);

    // Localized form: the base text is lookup(id) (the own text for
    // kOwnTextMsgId); nested values are resolved with the same lookup.
    template <typename LookupFn>
    std::wstring resolve(LookupFn lookup) const
    {
        const Lookup fn(lookup);
        return resolveWith(&fn);
    }
    // Fallback form: formats the own text (nested values: their own texts).
    std::wstring resolve() const;

    // Feeds one argument into `format`: numbers in the stream's default form,
    // narrow texts widened byte by byte, nested values resolved first (with
    // `lookup`, or in the fallback form when it is null).
    static void add_arg(boost::wformat& format, const Argument& argument, const Lookup* lookup);

private:
    // Never throws: missing arguments leave their places empty, surplus ones are
    // dropped, and a text with any '%' other than "%%" or a placeholder %1%..%99%
    // (not a valid format) comes back unformatted.
    std::wstring resolveWith(const Lookup* lookup) const;

    MsgId m_msgId = kNoMsgId;
    std::wstring m_text;
    std::vector<Argument> m_arguments;
};
