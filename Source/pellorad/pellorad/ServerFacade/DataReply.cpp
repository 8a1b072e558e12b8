#include "pellorad/pellorad/ServerFacade/DataReply.h"

#include <cstddef>
#include <initializer_list>
#include <limits>

#include "Common/PacketText.h"
#include "Common/Utf8.h"

namespace {

// Appends the escaped form of `text` to `out`, one whole character (or entity) at a
// time, and stops before the first one that would take the appended length over
// `budget` bytes.
void AppendEscaped(std::string& out, std::string_view text, std::size_t budget)
{
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i + 1;
        std::string_view piece;
        switch (text[i]) {
        case '\0':
            // The reply's text ends at its first NUL: one inside a value would cut the document.
            i = next;
            continue;
        case '&': piece = "&amp;"; break;
        case '<': piece = "&lt;"; break;
        case '>': piece = "&gt;"; break;
        case '"': piece = "&quot;"; break;
        case '\'': piece = "&apos;"; break;
        default:
            while (next < text.size() && next - i < 4 && IsUtf8Continuation(text[next]))
                ++next;
            piece = text.substr(i, next - i);
            break;
        }
        if (piece.size() > budget - used)
            return;
        out.append(piece);
        used += piece.size();
        i = next;
    }
}

// Fills a dictionary template whose values are marked by '\x01' with the escaped
// values, in order. The values share what the reply leaves beside the template.
std::string DictionaryDocument(std::string_view layout, std::initializer_list<std::string_view> values)
{
    const std::size_t fixed = kDataReplyPrologue.size() + layout.size() - values.size();
    const std::size_t budget = (kDataReplyTextMax - fixed) / values.size();

    std::string document(kDataReplyPrologue);
    auto value = values.begin();
    for (char c : layout) {
        if (c == '\x01')
            AppendEscaped(document, *value++, budget);
        else
            document += c;
    }
    return document;
}

constexpr std::string_view kArrayOpen = "<array>\n";
constexpr std::string_view kArrayClose = "</array>\n</plist>";
constexpr std::string_view kDictClose = "</dict>\n";

}  // namespace

std::string XmlEscape(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    AppendEscaped(escaped, text, std::numeric_limits<std::size_t>::max());
    return escaped;
}

std::string DataReplyArrayDocument(std::string_view fragments)
{
    const std::size_t room =
        kDataReplyTextMax - kDataReplyPrologue.size() - kArrayOpen.size() - kArrayClose.size();
    if (fragments.size() > room) {
        // Keep whole elements only: a cut inside one would leave no property list at all.
        const std::size_t last = fragments.rfind(kDictClose, room - kDictClose.size());
        fragments = last == std::string_view::npos ? std::string_view()
                                                   : fragments.substr(0, last + kDictClose.size());
    }
    std::string document;
    document.reserve(kDataReplyPrologue.size() + kArrayOpen.size() + fragments.size() +
                     kArrayClose.size());
    document.append(kDataReplyPrologue).append(kArrayOpen).append(fragments).append(kArrayClose);
    return document;
}

std::string DataReplySetCodeDocument(std::string_view ticket, std::string_view text,
                                     std::string_view codeText, bool close)
{
    const std::string_view layout = close
        ? "<dict>\n<key>ticket</key>\n<string>\x01</string>\n<key>text</key>\n<string>\x01</string>\n"
          "<key>codetext</key>\n<string>\x01</string>\n<key>close</key>\n<integer>1</integer>\n"
          "</dict>\n</plist>"
        : "<dict>\n<key>ticket</key>\n<string>\x01</string>\n<key>text</key>\n<string>\x01</string>\n"
          "<key>codetext</key>\n<string>\x01</string>\n<key>close</key>\n<integer>0</integer>\n"
          "</dict>\n</plist>";
    return DictionaryDocument(layout, {ticket, text, codeText});
}

std::string DataReplyActiveBillingDocument(std::string_view caption, std::string_view codeText,
                                           std::string_view resultText)
{
    return DictionaryDocument(
        "<dict>\n<key>Caption</key>\n<string>\x01</string>\n<key>CodeText</key>\n"
        "<string>\x01</string>\n<key>ResultText</key>\n<string>\x01</string>\n</dict>\n</plist>",
        {caption, codeText, resultText});
}

void FillDataReply(PacketDataReply& reply, uint32_t requestID, std::string_view document)
{
    InitPacketHeader(&reply.fHeader, kPacketTypeDataReply, kPacketDataReplySize, false);
    reply.fHeader.fID = requestID;
    reply.fUnused = 0;
    CopyPacketText(reply.fText, document);
}
