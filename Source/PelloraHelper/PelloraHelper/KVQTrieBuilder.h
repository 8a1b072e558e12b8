// Reads a trie's strings from an XML property-list file.
#pragma once

#include "PelloraHelper/PelloraHelper/KVQTrie.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Reads an XML property list whose root is an array of strings into the nodes below
// `root`, each string its own key and object (expat without namespaces or external
// entities).
class KVQTrieBuilder {
public:
    explicit KVQTrieBuilder(KVQTrie& trie);
    // False when the file cannot be read or is not well-formed XML (the parser's error
    // is written to the console).
    bool parseContentsOfURL(const std::string& path);
    std::size_t count() const { return count_; }

    // Parser callbacks.
    void didStartElement(const std::string& name);
    void didEndElement(const std::string& name);
    void foundCharacters(const char* text, std::size_t length);

private:
    KVQTrie& trie_;
    std::string currentString_;
    bool inString_ = false;
    int32_t foundRootElement_ = 0;
    std::size_t count_ = 0;
};
