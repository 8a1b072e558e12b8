// Data replies: the daemon answers some requests with an XML property list in the
// text field of a data reply. The input is that text as it arrives; it is read the
// way the client library reads it (ParseDataReply, PlistNodeValue) and walked with
// the property-list readers of the common runtime. The same bytes, cut into three
// texts, also go into the daemon's document builders: whatever the texts, a document
// fits the reply, parses, and gives clean texts back unchanged. The tray application's
// one-pass reader of search replies must give the full parse's rows or leave the text
// to it.
#include "tests/fuzz/FuzzHarness.h"

#include "Common/Client/DataReplyParser.h"
#include "Common/PlistValue.h"
#include "Common/PropertyList.h"
#include "Common/Utf8.h"
#include "pellorad/pellorad/ServerFacade/DataReply.h"
#include "Common/LocalPackets.h"
#include "PelloraHelper/PelloraHelper/SearchReplyReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

volatile uint64_t gSink;

constexpr std::size_t kLongestUncutText = 64 * 1024;

void Fail(const char* what, std::string_view document)
{
    std::fprintf(stderr, "data_reply: %s\n--- document ---\n%.*s\n--- end ---\n", what,
                 static_cast<int>(document.size()), document.data());
    std::abort();
}

// Reads every node with the runtime's readers, as the configuration code reads trees.
void Walk(plist_t node, int depth, uint64_t& sink)
{
    if (node == nullptr || depth > 64)
        return;
    if (const auto text = CFStringToCString(node))
        sink += text->size();
    if (const auto number = PlistInt32Value(node))
        sink += static_cast<uint32_t>(*number);
    switch (plist_get_node_type(node)) {
    case PLIST_ARRAY:
        for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i)
            Walk(plist_array_get_item(node, i), depth + 1, sink);
        break;
    case PLIST_DICT: {
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iterator, &key, &value);
            std::free(key);
            if (value == nullptr)
                break;
            Walk(value, depth + 1, sink);
        }
        std::free(iterator);
        break;
    }
    default:
        break;
    }
}

// Texts that XML carries unchanged: valid UTF-8 without control characters other than
// tab and line feed (XML turns a carriage return into a line feed and has no form at
// all for the others).
bool IsCleanText(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto c = DecodeUtf8(text, i);
        if (!c || (*c < 0x20 && *c != '\t' && *c != '\n') || (*c >= 0x7F && *c <= 0x9F) || *c == 0xFFFE ||
            *c == 0xFFFF)
            return false;
    }
    return true;
}

// A document of the daemon must fit its reply and read back as a dictionary that
// holds each clean text under its key.
void CheckDocument(const std::string& document, std::initializer_list<std::pair<const char*, std::string_view>> expected)
{
    if (document.size() > kDataReplyTextMax)
        Fail("document larger than the reply's text field", document);
    const auto value = DataReplyValue(document);
    if (!value || !value->dictionary())
        Fail("document of the daemon does not read back as a dictionary", document);
    for (const auto& [key, text] : expected) {
        // Far longer texts are cut to share the reply; inputs stay below that.
        if (!IsCleanText(text) || text.size() > kLongestUncutText)
            continue;
        const auto found = DictionaryText(*value->dictionary(), key);
        if (!found || *found != text)
            Fail("a text did not come back unchanged", document);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint64_t sink = 0;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    // The client takes the whole text field of the reply and parses it up to its NUL.
    const std::string_view field = text.substr(0, kDataReplyTextMax);
    const PlistPtr root = ParseDataReply(field);
    if (const auto value = PlistNodeValue(root.get()))
        sink += value->value.index();
    Walk(root.get(), 0, sink);
    Walk(PlistDictionary(root), 0, sink);
    if (const auto value = DataReplyValue(field))
        sink += value->value.index();
    if (const auto rows = queuesearch::ReadSearchReply(field)) {
        const auto value = DataReplyValue(field);
        if (!value || *rows != queuesearch::QueueEntriesFromSearchResult(*value))
            Fail("the one-pass search reader disagrees with the full parse", field);
        sink += rows->size();
    }

    // The daemon's side: three texts from the same bytes.
    const std::size_t third = size / 3;
    const std::string_view a = text.substr(0, third);
    const std::string_view b = text.substr(third, third);
    const std::string_view c = text.substr(2 * third);
    CheckDocument(DataReplySetCodeDocument(a, b, c, size % 2 == 1), {{"ticket", a}, {"text", b}, {"codetext", c}});
    CheckDocument(DataReplyActiveBillingDocument(a, b, c), {{"Caption", a}, {"CodeText", b}, {"ResultText", c}});
    const std::string array = DataReplyArrayDocument(text);
    if (array.size() > kDataReplyTextMax)
        Fail("array document larger than the reply's text field", array);
    sink += XmlEscape(text).size();

    gSink = sink;
    return 0;
}
