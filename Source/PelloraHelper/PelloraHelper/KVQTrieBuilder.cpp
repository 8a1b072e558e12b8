// Loading and saving a trie as a property-list array of strings.
#include "PelloraHelper/PelloraHelper/KVQTrie.h"

#include "Common/Client/ClientHooks.h"
#include "Common/Client/DataReplyParser.h"
#include "Common/PropertyList.h"

#include <expat.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace {

struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

void XMLCALL StartElement(void* data, const XML_Char* name, const XML_Char**)
{
    static_cast<KVQTrieBuilder*>(data)->didStartElement(name);
}

void XMLCALL EndElement(void* data, const XML_Char* name)
{
    static_cast<KVQTrieBuilder*>(data)->didEndElement(name);
}

void XMLCALL Characters(void* data, const XML_Char* text, int length)
{
    static_cast<KVQTrieBuilder*>(data)->foundCharacters(text, static_cast<std::size_t>(length));
}

// The value as a property-list node: texts, integers, booleans, arrays, dictionaries.
plist_t NodeFromValue(const PlistValue& value)
{
    if (const std::string* text = value.text())
        return plist_new_string(text->c_str());
    if (const std::int64_t* number = value.integer())
        return plist_new_uint(static_cast<uint64_t>(*number));
    if (const bool* flag = value.boolean())
        return plist_new_bool(*flag ? 1 : 0);
    if (const ValueArray* array = value.array()) {
        plist_t node = plist_new_array();
        for (const PlistValue& element : *array)
            plist_array_append_item(node, NodeFromValue(element));
        return node;
    }
    plist_t node = plist_new_dict();
    for (const auto& [key, element] : *value.dictionary())
        plist_dict_set_item(node, key.c_str(), NodeFromValue(element));
    return node;
}

PlistPtr ArrayOf(const std::vector<KVQObject>& objects)
{
    PlistPtr array(plist_new_array());
    for (const KVQObject& object : objects)
        plist_array_append_item(array.get(), NodeFromValue(*object));
    return array;
}

} // namespace

KVQTrieBuilder::KVQTrieBuilder(KVQTrie& trie) : trie_(trie) {}

bool KVQTrieBuilder::parseContentsOfURL(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string text = bytes.str();

    // No namespace processing; external entities and the external DTD subset are never
    // loaded (no handler for them is set).
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
    if (!parser)
        return false;
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetUserData(parser.get(), this);
    XML_SetElementHandler(parser.get(), StartElement, EndElement);
    XML_SetCharacterDataHandler(parser.get(), Characters);
    if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_OK) {
        ConsoleLog("%s at line %lu", XML_ErrorString(XML_GetErrorCode(parser.get())),
                   static_cast<unsigned long>(XML_GetCurrentLineNumber(parser.get())));
        return false;
    }
    return true;
}

void KVQTrieBuilder::didStartElement(const std::string& name)
{
    if (foundRootElement_ == 0) {
        if (name == "array")
            foundRootElement_ = 1;
        return;
    }
    if (name == "string") {
        currentString_.clear();
        inString_ = true;
    } else {
        ConsoleLog("Unexpected element %s", name.c_str());
    }
}

void KVQTrieBuilder::didEndElement(const std::string& name)
{
    if (foundRootElement_ != 0) {
        if (name == "string" && inString_) {
            inString_ = false;
            const bool isNew = !trie_.containsObjectForKey(currentString_);
            trie_.setObjectForKey(KVQString(currentString_), KVQKey(currentString_));
            count_ += isNew ? 1 : 0;
        } else if (name == "array") {
            foundRootElement_ = 0;
        }
        return;
    }
    if (name != "plist")
        ConsoleLog("Unexpected element %s", name.c_str());
}

void KVQTrieBuilder::foundCharacters(const char* text, std::size_t length)
{
    if (inString_)
        currentString_.append(text, length);
}

void KVQTrie::loadFile(const std::string& path)
{
    KVQTrieBuilder builder(*this);
    if (builder.parseContentsOfURL(path)) {
        count_ = builder.count();
        return;
    }
    // Not XML we understand: drop what was added, read it as any property list.
    releaseChildren(*root_);
    root_->object.reset();
    count_ = 0;
    const PlistPtr root = CreatePropertyListFromFile(path);
    if (!root || plist_get_node_type(root.get()) != PLIST_ARRAY)
        return;
    const std::optional<PlistValue> value = PlistNodeValue(root.get());
    if (value && value->array()) {
        const KVQTrie loaded(*value->array());
        *this = loaded;
    }
}

bool KVQTrie::writeToFile(const std::string& path, bool) const
{
    // Every write of a property list is atomic here.
    const PlistPtr array = ArrayOf(everyObject());
    return WritePropertyListToFile(path, array.get(), 0644);
}

bool KVQTrie::writeToURL(const std::string& url, bool atomically) const
{
    const std::string scheme = "file://";
    return writeToFile(url.compare(0, scheme.size(), scheme) == 0 ? url.substr(scheme.size()) : url, atomically);
}

std::string KVQTrie::description() const
{
    const PlistPtr array = ArrayOf(everyObject());
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(array.get(), &xml, &length);
    std::string text = xml != nullptr ? std::string(xml, length) : std::string();
    plist_to_xml_free(xml);
    return text;
}
