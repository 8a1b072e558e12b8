// Reading an XML property-list array of strings into a trie.
#include "PelloraHelper/PelloraHelper/KVQTrieBuilder.h"

#include "Common/Client/ClientHooks.h"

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
