// A string-keyed container whose keys live in a tree of UTF-16 code units, so that every
// object under a key prefix can be found and enumerated in key order. KVQTrie is read
// only, KVQMutableTrie adds the changes; KVQTrieBuilder (KVQTrieBuilder.h) reads the
// property-list file of strings a trie loads. Objects are shared values; texts (UTF-8)
// are keys and objects of the string forms. Non-string keys and missing keys raise std::invalid_argument; earlier elements
// stay stored.
#pragma once

#include "Common/PlistValue.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using KVQObject = std::shared_ptr<const PlistValue>;

// A new shared text object.
KVQObject KVQString(std::string text);
// The UTF-16 code units of a UTF-8 text (a bad sequence counts as U+FFFD) and back.
std::u16string KVQKey(const std::string& text);
std::string KVQText(const std::u16string& key);

// One node: the code unit leading to it, its object, and its children sorted by code unit
// (4 slots at first, doubling when full).
struct KVQTrieNode {
    uint64_t key = 0;
    uint64_t count = 0;
    uint64_t capacity = 0;
    KVQObject object;
    std::unique_ptr<std::unique_ptr<KVQTrieNode>[]> children;
    KVQTrieNode* parent = nullptr;
};

class KVQTrieEnumerator;
class KVQMutableTrie;

class KVQTrie {
public:
    using Function = bool (*)(const KVQObject& object, void* context);
    using Block = std::function<void(const KVQObject& object, bool& stop)>;
    using Test = std::function<bool(const KVQObject& object, bool& stop)>;

    // Convenience constructors, one per initialiser below.
    static KVQTrie trie() { return KVQTrie(); }
    static KVQTrie trieWithArray(const ValueArray& array) { return KVQTrie(array); }
    static KVQTrie trieWithDictionary(const ValueDictionary& dictionary) { return KVQTrie(dictionary); }
    static KVQTrie trieWithTrie(const KVQTrie& trie) { return KVQTrie(trie); }
    static KVQTrie trieWithStrings(const std::vector<KVQObject>& list);
    static KVQTrie trieWithObjectsAndKeys(const std::vector<KVQObject>& list);
    static KVQTrie trieWithContentsOfFile(const std::string& path);
    static KVQTrie trieWithContentsOfURL(const std::string& url);
    static KVQTrie trieWithStrings(const std::string* strings, std::size_t count);
    static KVQTrie trieWithObjects(const KVQObject* objects, const std::u16string* keys, std::size_t count);

    // Empty: a root node and no objects.
    KVQTrie();
    // Each element (a text) is key and object.
    explicit KVQTrie(const ValueArray& array);
    // Each key with its object.
    explicit KVQTrie(const ValueDictionary& dictionary);
    // A deep copy of the nodes; the objects are shared.
    KVQTrie(const KVQTrie& other);
    KVQTrie(KVQTrie&& other) noexcept;
    KVQTrie& operator=(const KVQTrie& other);
    KVQTrie& operator=(KVQTrie&& other) noexcept;
    virtual ~KVQTrie();

    // The initialisers of lists: texts up to the first null (each key and object), or
    // pairs object, key up to a null object ("found nil key" for a null key).
    void initWithStrings(const std::vector<KVQObject>& list);
    void initWithObjectsAndKeys(const std::vector<KVQObject>& list);
    void initWithStrings(const std::string* strings, std::size_t count);
    void initWithObjects(const KVQObject* objects, const std::u16string* keys, std::size_t count);
    // Loads an XML property-list array of strings (or, when that fails, any property
    // list array of strings); an unreadable file leaves the trie empty.
    void initWithContentsOfFile(const std::string& path);
    void initWithContentsOfURL(const std::string& url);

    std::size_t count() const { return count_; }
    bool containsObjectForKey(const std::u16string& key) const;
    bool containsObjectForKey(const std::string& key) const { return containsObjectForKey(KVQKey(key)); }
    // Some key starts with the prefix (the empty prefix always).
    bool containsObjectForKeyWithPrefix(const std::u16string& prefix) const;
    bool containsObjectForKeyWithPrefix(const std::string& prefix) const
    {
        return containsObjectForKeyWithPrefix(KVQKey(prefix));
    }
    KVQObject objectForKey(const std::u16string& key) const;
    KVQObject objectForKey(const std::string& key) const { return objectForKey(KVQKey(key)); }

    // Objects in key order (a prefix before its extensions).
    std::vector<KVQObject> everyObject() const;
    // The objects of the keys starting with `prefix` (all for none or an empty one).
    std::vector<KVQObject> everyObjectForKeyWithPrefix(const std::optional<std::u16string>& prefix) const;
    std::vector<KVQObject> everyObjectForKeyWithPrefix(const std::string& prefix) const
    {
        return everyObjectForKeyWithPrefix(std::optional<std::u16string>(KVQKey(prefix)));
    }
    // Copies at most `max` objects into `buffer`; returns how many.
    std::size_t getObjects(KVQObject* buffer, std::size_t max) const;

    KVQTrieEnumerator objectEnumerator() const;
    KVQTrieEnumerator objectEnumeratorForKeyWithPrefix(const std::u16string& prefix) const;

    // Calls the function with each object and the context until it returns false.
    void enumerateObjectsUsingFunction(Function function, void* context = nullptr) const;
    void enumerateObjectsForKeysWithPrefix(const std::u16string& prefix, Function function,
                                           void* context = nullptr) const;
    // Calls the block with each object until it sets the stop flag.
    void enumerateObjectsUsingBlock(const Block& block) const;
    void enumerateObjectsForKeysWithPrefix(const std::u16string& prefix, const Block& block) const;
    std::vector<KVQObject> everyObjectPassingTest(const Test& test) const;
    std::vector<KVQObject> everyObjectForKeyWithPrefix(const std::u16string& prefix, const Test& test) const;

    // Same structure: the same code units and child counts, objects both none or equal.
    bool isEqualToTrie(const KVQTrie& other) const;
    bool operator==(const KVQTrie& other) const { return isEqualToTrie(other); }

    // Writes everyObject as an XML property-list array; false on failure.
    bool writeToFile(const std::string& path, bool atomically) const;
    bool writeToURL(const std::string& url, bool atomically) const;
    // The objects, as a property-list array would print.
    std::string description() const;

    KVQTrie copy() const { return KVQTrie(*this); }
    KVQMutableTrie mutableCopy() const;

    const KVQTrieNode* root() const { return root_.get(); }

protected:
    // Finds the node of `key`, creating missing ones when `create`. `parent` and
    // `position`, when given, receive the node's parent and its slot there.
    KVQTrieNode* findNode(const std::u16string& key, bool create, KVQTrieNode** parent = nullptr,
                          std::size_t* position = nullptr) const;
    void setObjectForKey(KVQObject object, const std::u16string& key);
    // Releases every node below `node` with its objects; returns how many objects went.
    static std::size_t releaseChildren(KVQTrieNode& node);
    void loadFile(const std::string& path);

    std::unique_ptr<KVQTrieNode> root_;
    std::size_t count_ = 0;

    friend class KVQTrieBuilder;
};

class KVQMutableTrie : public KVQTrie {
public:
    static KVQMutableTrie trie() { return KVQMutableTrie(); }

    KVQMutableTrie() = default;
    explicit KVQMutableTrie(const ValueArray& array) : KVQTrie(array) {}
    explicit KVQMutableTrie(const ValueDictionary& dictionary) : KVQTrie(dictionary) {}
    explicit KVQMutableTrie(const KVQTrie& other) : KVQTrie(other) {}

    void setObject(KVQObject object, const std::u16string& key);
    void setObject(KVQObject object, const std::string& key) { setObject(std::move(object), KVQKey(key)); }
    void addString(const std::string& text);
    // Texts up to the first null; a non-text raises.
    void addStrings(const std::vector<KVQObject>& list);
    // Pairs object, key up to a null object; a null key raises "missing key for object".
    void setObjectsAndKeys(const std::vector<KVQObject>& list);
    void addStrings(const std::string* strings, std::size_t count);
    void setObjects(const KVQObject* objects, const std::u16string* keys, std::size_t count);
    // Every object of the other trie (each must be a text) as a string.
    void addTrie(const KVQTrie& other);
    void addArray(const ValueArray& array);
    void addDictionay(const ValueDictionary& dictionary);

    void removeObjectForKey(const std::u16string& key);
    void removeObjectForKey(const std::string& key) { removeObjectForKey(KVQKey(key)); }
    void removeAllObjects();
    void removeAllObjectsForKeysWithPrefix(const std::optional<std::u16string>& prefix);
    void removeAllObjectsForKeysWithPrefix(const std::string& prefix)
    {
        removeAllObjectsForKeysWithPrefix(std::optional<std::u16string>(KVQKey(prefix)));
    }

    // An immutable deep copy.
    KVQTrie copy() const { return KVQTrie(*this); }
};

// A snapshot of objects, handed out one by one.
class KVQTrieEnumerator {
public:
    static KVQTrieEnumerator trieEnumeratorWithTrie(const KVQTrie& trie, const KVQTrieNode* node)
    {
        return KVQTrieEnumerator(trie, node);
    }
    // The objects at and below `node` (none for a null node).
    KVQTrieEnumerator(const KVQTrie& trie, const KVQTrieNode* node);

    // The next object, or null at the end.
    KVQObject nextObject();
    // The objects not yet returned; the enumerator is at its end afterwards.
    std::vector<KVQObject> allObjects();

private:
    std::vector<KVQObject> everyObject_;
    std::size_t count_ = 0;
    std::size_t index_ = 0;
};
