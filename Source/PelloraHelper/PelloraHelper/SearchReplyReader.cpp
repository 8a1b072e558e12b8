#include "PelloraHelper/PelloraHelper/SearchReplyReader.h"

#include <cstdint>
#include <string>

namespace queuesearch {
namespace {

// One pass over the text; every reader returns false at the first thing it does not
// know, and the whole reply then goes to the full parser.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool document(std::vector<QueueEntry>& rows)
    {
        space();
        if (take("<?xml") && !skipMarkup("?>"))
            return false;
        space();
        // Plain names and quoted texts only: no internal subset, which could declare
        // entities.
        if (take("<!DOCTYPE") && !skipMarkup(">"))
            return false;
        space();
        if (!take("<plist>") && !take("<plist version=\"1.0\">"))
            return false;
        space();
        if (!take("<array>"))
            return false;
        for (;;) {
            space();
            if (take("</array>"))
                break;
            if (!take("<dict>"))
                return false;
            QueueEntry row;
            if (!dictionary(row))
                return false;
            rows.push_back(std::move(row));
        }
        space();
        if (!take("</plist>"))
            return false;
        space();
        return at_ == text_.size();
    }

private:
    // A value as the rows read it: text, or a number (integers; true and false are 1
    // and 0).
    struct Value {
        bool isText = false;
        std::string text;
        std::int64_t number = 0;
    };

    bool dictionary(QueueEntry& row)
    {
        for (;;) {
            space();
            if (take("</dict>"))
                return true;
            if (!take("<key>"))
                return false;
            const std::size_t end = text_.find('<', at_);
            if (end == std::string_view::npos)
                return false;
            const std::string_view key = text_.substr(at_, end - at_);
            if (key.find('&') != std::string_view::npos || key.find('\r') != std::string_view::npos)
                return false;
            at_ = end;
            if (!take("</key>"))
                return false;
            space();
            Value value;
            if (!readValue(value))
                return false;
            store(row, key, std::move(value));
        }
    }

    // A repeated key replaces the earlier value, as in the parsed dictionary.
    static void store(QueueEntry& row, std::string_view key, Value value)
    {
        std::string* text = key == "id"         ? &row.id
                            : key == "name"     ? &row.name
                            : key == "location" ? &row.location
                            : key == "model"    ? &row.model
                            : key == "comment"  ? &row.comment
                                                : nullptr;
        if (text != nullptr) {
            *text = value.isText ? std::move(value.text) : std::string();
            return;
        }
        std::int64_t* number = key == "paper"    ? &row.paper
                               : key == "duplex" ? &row.duplex
                               : key == "quota"  ? &row.quota
                               : key == "color"  ? &row.color
                               : key == "status" ? &row.status
                                                 : nullptr;
        if (number != nullptr)
            *number = value.isText ? 0 : value.number;
    }

    bool readValue(Value& value)
    {
        if (take("<true/>")) {
            value.number = 1;
            return true;
        }
        if (take("<false/>"))
            return true;
        if (take("<integer>")) {
            const std::size_t end = text_.find('<', at_);
            if (end == std::string_view::npos || !readInteger(text_.substr(at_, end - at_), value.number))
                return false;
            at_ = end;
            return take("</integer>");
        }
        if (take("<string>")) {
            value.isText = true;
            return readString(value.text) && take("</string>");
        }
        return false;
    }

    // Decimal only, without leading zeros and short enough never to overflow: the full
    // parser reads other forms (octal, hexadecimal) its own way.
    static bool readInteger(std::string_view digits, std::int64_t& number)
    {
        const bool negative = !digits.empty() && digits.front() == '-';
        if (negative)
            digits.remove_prefix(1);
        if (digits.empty() || digits.size() > 18 || (digits.front() == '0' && (digits.size() > 1 || negative)))
            return false;
        std::int64_t value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        number = negative ? -value : value;
        return true;
    }

    // Either CDATA sections one after the other (the daemon splits one at "]]>") or
    // plain text with the five named entities; never both.
    bool readString(std::string& out)
    {
        if (text_.substr(at_, 9) == "<![CDATA[") {
            while (take("<![CDATA[")) {
                const std::size_t end = text_.find("]]>", at_);
                if (end == std::string_view::npos)
                    return false;
                out.append(text_.substr(at_, end - at_));
                at_ = end + 3;
            }
            return out.find('\r') == std::string::npos;
        }
        for (;;) {
            const std::size_t end = text_.find_first_of("<&\r", at_);
            if (end == std::string_view::npos || text_[end] == '\r')
                return false;
            out.append(text_.substr(at_, end - at_));
            at_ = end;
            if (text_[end] == '<')
                return true;
            const char entity = namedEntity();
            if (entity == 0)
                return false;
            out += entity;
        }
    }

    char namedEntity()
    {
        static constexpr struct {
            std::string_view name;
            char character;
        } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        for (const auto& entity : kEntities) {
            if (take(entity.name))
                return entity.character;
        }
        return 0;
    }

    void space()
    {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n'))
            ++at_;
    }
    bool take(std::string_view token)
    {
        if (text_.substr(at_, token.size()) != token)
            return false;
        at_ += token.size();
        return true;
    }
    // Skips the rest of a declaration up to and past `end`. Only letters, digits, blanks,
    // double quotes and "=._-/:", with `end` outside every quoted text: the end found is
    // then the one the full parser finds.
    bool skipMarkup(std::string_view end)
    {
        const std::size_t found = text_.find(end, at_);
        if (found == std::string_view::npos)
            return false;
        const std::string_view inside = text_.substr(at_, found - at_);
        std::size_t quotes = 0;
        for (const char c : inside) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                               std::string_view(" \t\n\"=._-/:").find(c) != std::string_view::npos;
            if (!plain)
                return false;
            quotes += c == '"';
        }
        if (quotes % 2 != 0)
            return false;
        at_ = found + end.size();
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

} // namespace

std::optional<std::vector<QueueEntry>> ReadSearchReply(std::string_view text)
{
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
        text = text.substr(0, nul);
    std::vector<QueueEntry> rows;
    Reader reader(text);
    if (!reader.document(rows))
        return std::nullopt;
    return rows;
}

} // namespace queuesearch
