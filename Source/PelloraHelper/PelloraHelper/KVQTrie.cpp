/*
 * Keeps shared, immutable values in a trie with one node per UTF-16 code unit and the children of
 * each node sorted, so walks deliver objects in code-unit order. Lookups and insertions descend
 * through findNode; snapshots, enumerators and callbacks share ForEveryObjectFromNode. A node owns
 * its children and points back to its parent without owning it. Every change has to keep count_
 * equal to the number of stored objects, and removals prune branches that lead nowhere, because
 * prefix queries take a node's existence as the answer.
 */
#include "PelloraHelper/PelloraHelper/KVQTrie.h"

#include "Common/Client/DataReplyParser.h"
#include "Common/PropertyList.h"
#include "Common/Utf8.h"
#include "PelloraHelper/PelloraHelper/KVQTrieBuilder.h"

#include <stdexcept>
#include <utility>

KVQObject KVQString(std::string text)
{
    return std::make_shared<const PlistValue>(std::move(text));
}

std::u16string KVQKey(const std::string& text)
{
    std::u16string key;
    key.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // A malformed byte stands for U+FFFD on its own; decoding goes on after it.
        char32_t c = 0xFFFD;
        // The loop relies on a successful decode moving i forward itself; only the failing branch
        // steps by hand.
        if (const auto decoded = DecodeUtf8(text, i))
            c = *decoded;
        else
            ++i;
        if (c >= 0x10000) {
            // A code point above U+FFFF takes two units and so two trie levels: U+1F600 leaves
            // 0xF600, which gives D83D and DE00.
            c -= 0x10000;
            key.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            key.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            key.push_back(static_cast<char16_t>(c));
        }
    }
    return key;
}

std::string KVQText(const std::u16string& key)
{
    std::string text;
    for (std::size_t i = 0; i < key.size(); ++i) {
        char32_t c = key[i];
        // Joins a surrogate pair again: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. A
        // surrogate without its partner becomes U+FFFD, so such a key does not survive the way to
        // text and back.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < key.size() && key[i + 1] >= 0xDC00 && key[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (key[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        AppendUtf8(text, c);
    }
    return text;
}

namespace {

// Depth first from `node`: its own object, then each child's subtree in code-unit order.
// False from the visitor ends the whole walk; returns false when it was ended.
bool ForEveryObjectFromNode(const KVQTrieNode* node, const std::function<bool(const KVQObject&)>& visit)
{
    if (node == nullptr)
        return true;
    // Nodes without an object are mere steps on the way to longer keys and are not reported. The
    // recursion goes as deep as the longest key below the node.
    if (node->object && !visit(node->object))
        return false;
    for (uint64_t i = 0; i < node->count; ++i) {
        if (!ForEveryObjectFromNode(node->children[i].get(), visit))
            return false;
    }
    return true;
}

// The result shares ownership of the objects, so it stays usable after the trie changes or goes
// away. A null node, as from a prefix that is not found, gives an empty list.
std::vector<KVQObject> Snapshot(const KVQTrieNode* node)
{
    std::vector<KVQObject> objects;
    ForEveryObjectFromNode(node, [&objects](const KVQObject& object) {
        objects.push_back(object);
        return true;
    });
    return objects;
}

std::unique_ptr<KVQTrieNode> CopyNode(const KVQTrieNode& source, KVQTrieNode* parent)
{
    // The nodes are new but the objects are shared, which is fine because they are const. The
    // parent has to be the copied node, or pruning in the copy would climb into the source.
    auto node = std::make_unique<KVQTrieNode>();
    node->key = source.key;
    node->object = source.object;
    node->parent = parent;
    node->count = source.count;
    node->capacity = source.capacity;
    if (source.capacity > 0) {
        node->children = std::make_unique<std::unique_ptr<KVQTrieNode>[]>(source.capacity);
        for (uint64_t i = 0; i < source.count; ++i)
            node->children[i] = CopyNode(*source.children[i], node.get());
    }
    return node;
}

bool SameNodes(const KVQTrieNode& a, const KVQTrieNode& b)
{
    // Since children are sorted, equal tries have equal children at equal positions and can be
    // compared pairwise. Capacity is left out, as it depends only on how the node grew, and
    // objects are compared by value rather than by pointer.
    if (a.key != b.key || a.count != b.count)
        return false;
    if (static_cast<bool>(a.object) != static_cast<bool>(b.object))
        return false;
    if (a.object && !(*a.object == *b.object))
        return false;
    for (uint64_t i = 0; i < a.count; ++i) {
        if (!SameNodes(*a.children[i], *b.children[i]))
            return false;
    }
    return true;
}

// The slot of code unit `c` among the sorted children: found, or where it belongs.
std::size_t ChildPosition(const KVQTrieNode& node, char16_t c, bool& found)
{
    found = false;
    // The search below needs at least one child: with a count of 0, hi - 1 would wrap round.
    if (node.count == 0)
        return 0;
    std::size_t lo = 0;
    std::size_t hi = node.count;
    // Halves the range until lo and hi are neighbours. Looking for d among a, c, e: c is smaller,
    // so lo = 1; e is larger, so hi = 2; children[1] is below d, so 2 is returned as the place to
    // insert.
    while (lo < hi - 1) {
        const std::size_t mid = (lo + hi) / 2;
        const uint64_t key = node.children[mid]->key;
        if (key < c) {
            lo = mid;
        } else if (key > c) {
            hi = mid;
        } else {
            found = true;
            return mid;
        }
    }
    if (node.children[lo]->key >= c) {
        found = node.children[lo]->key == c;
        return lo;
    }
    return hi;
}

void InsertChild(KVQTrieNode& node, std::size_t position, std::unique_ptr<KVQTrieNode> child)
{
    // The array grows 4, 8, 16 and so on. Only the owning pointers move, not the nodes, so parent
    // pointers and node addresses stay valid.
    if (node.count == node.capacity) {
        const uint64_t capacity = node.capacity == 0 ? 4 : node.capacity * 2;
        auto grown = std::make_unique<std::unique_ptr<KVQTrieNode>[]>(capacity);
        for (uint64_t i = 0; i < node.count; ++i)
            grown[i] = std::move(node.children[i]);
        node.children = std::move(grown);
        node.capacity = capacity;
    }
    // Shifting from the back keeps a child from being overwritten before it has moved.
    for (std::size_t i = node.count; i > position; --i)
        node.children[i] = std::move(node.children[i - 1]);
    node.children[position] = std::move(child);
    ++node.count;
}

// Takes the child at `position` out of `node`; the array is freed when it empties.
void RemoveChild(KVQTrieNode& node, std::size_t position)
{
    // Frees the child with its whole subtree; the shift then closes the gap so that the first
    // count slots stay filled and sorted. Counting the lost objects is the caller's task.
    node.children[position].reset();
    for (std::size_t i = position; i + 1 < node.count; ++i)
        node.children[i] = std::move(node.children[i + 1]);
    --node.count;
    if (node.count == 0) {
        node.children.reset();
        node.capacity = 0;
    }
}

// Frees `node` and then each ancestor that leads nowhere any more (no object, no
// children); the root stays.
void PruneFrom(KVQTrieNode* node, const KVQTrieNode* root)
{
    while (node != root && !node->object && node->count == 0) {
        // The parent and the key have to be read before RemoveChild destroys the node. A node does
        // not know its slot, so the slot is searched again by key.
        KVQTrieNode* parent = node->parent;
        bool found = false;
        const std::size_t at = ChildPosition(*parent, static_cast<char16_t>(node->key), found);
        if (!found)
            return;
        RemoveChild(*parent, at);
        node = parent;
    }
}

std::size_t CountObjects(const KVQTrieNode& node)
{
    std::size_t count = node.object ? 1 : 0;
    for (uint64_t i = 0; i < node.count; ++i)
        count += CountObjects(*node.children[i]);
    return count;
}

const std::string& RequireText(const KVQObject& object)
{
    // The returned reference points into the object and is good only as long as that object lives.
    if (!object || object->text() == nullptr)
        throw std::invalid_argument("KVQTrie: a key must be a string");
    return *object->text();
}

const std::string& RequireText(const PlistValue& value)
{
    if (value.text() == nullptr)
        throw std::invalid_argument("KVQTrie: a key must be a string");
    return *value.text();
}

// The value as a property-list node: texts, integers, booleans, arrays, dictionaries.
plist_t NodeFromValue(const PlistValue& value)
{
    // The kinds are tried in turn and the rest is taken for a dictionary without a test, so a new
    // kind of PlistValue needs its own branch before that.
    if (const std::string* text = value.text())
        return plist_new_string(text->c_str());
    if (const std::int64_t* number = value.integer())
        return plist_new_uint(static_cast<uint64_t>(*number));
    if (const bool* flag = value.boolean())
        return plist_new_bool(*flag ? 1 : 0);
    if (const ValueArray* array = value.array()) {
        plist_t node = plist_new_array();
        // The array takes over each element's node, so the caller has only the outermost node to
        // free.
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

KVQTrie::KVQTrie() : root_(std::make_unique<KVQTrieNode>()) {}

KVQTrie::KVQTrie(const ValueArray& array) : KVQTrie()
{
    // Each text is its own key, so duplicates end up as one entry.
    for (const PlistValue& element : array) {
        const std::string& text = RequireText(element);
        setObjectForKey(KVQString(text), KVQKey(text));
    }
}

KVQTrie::KVQTrie(const ValueDictionary& dictionary) : KVQTrie()
{
    // The values are copied into new shared objects, so the trie does not depend on the dictionary
    // afterwards.
    for (const auto& [key, value] : dictionary)
        setObjectForKey(std::make_shared<const PlistValue>(value), KVQKey(key));
}

KVQTrie::KVQTrie(const KVQTrie& other) : root_(CopyNode(*other.root_, nullptr)), count_(other.count_) {}

KVQTrie::KVQTrie(KVQTrie&& other) noexcept : root_(std::move(other.root_)), count_(other.count_)
{
    // The source gets a fresh empty root because the other methods dereference root_ without a
    // test.
    other.root_ = std::make_unique<KVQTrieNode>();
    other.count_ = 0;
}

KVQTrie& KVQTrie::operator=(const KVQTrie& other)
{
    if (this != &other) {
        root_ = CopyNode(*other.root_, nullptr);
        count_ = other.count_;
    }
    return *this;
}

KVQTrie& KVQTrie::operator=(KVQTrie&& other) noexcept
{
    // Moving a trie onto itself would end with the new empty root below and lose its content.
    if (this != &other) {
        root_ = std::move(other.root_);
        count_ = other.count_;
        other.root_ = std::make_unique<KVQTrieNode>();
        other.count_ = 0;
    }
    return *this;
}

KVQTrie::~KVQTrie()
{
    // Deep tries would recurse deeply in the nodes' destructors: release level by level.
    if (root_)
        releaseChildren(*root_);
}

KVQTrie KVQTrie::trieWithStrings(const std::vector<KVQObject>& list)
{
    KVQTrie trie;
    trie.initWithStrings(list);
    return trie;
}

KVQTrie KVQTrie::trieWithObjectsAndKeys(const std::vector<KVQObject>& list)
{
    KVQTrie trie;
    trie.initWithObjectsAndKeys(list);
    return trie;
}

KVQTrie KVQTrie::trieWithContentsOfFile(const std::string& path)
{
    KVQTrie trie;
    trie.initWithContentsOfFile(path);
    return trie;
}

KVQTrie KVQTrie::trieWithContentsOfURL(const std::string& url)
{
    KVQTrie trie;
    trie.initWithContentsOfURL(url);
    return trie;
}

KVQTrie KVQTrie::trieWithStrings(const std::string* strings, std::size_t count)
{
    KVQTrie trie;
    trie.initWithStrings(strings, count);
    return trie;
}

KVQTrie KVQTrie::trieWithObjects(const KVQObject* objects, const std::u16string* keys, std::size_t count)
{
    KVQTrie trie;
    trie.initWithObjects(objects, keys, count);
    return trie;
}

void KVQTrie::initWithStrings(const std::vector<KVQObject>& list)
{
    // A null object ends the list and is no error. An object that is not a text throws, and those
    // before it stay in the trie.
    for (const KVQObject& object : list) {
        if (!object)
            break;
        setObjectForKey(object, KVQKey(RequireText(object)));
    }
}

void KVQTrie::initWithObjectsAndKeys(const std::vector<KVQObject>& list)
{
    // The list alternates object and key. A null object ends it, but an object without a key
    // throws: {x, "a", y} stores x under "a" and then fails at y.
    for (std::size_t i = 0; i < list.size() && list[i]; i += 2) {
        if (i + 1 >= list.size() || !list[i + 1])
            throw std::invalid_argument("found nil key");
        setObjectForKey(list[i], KVQKey(RequireText(list[i + 1])));
    }
}

void KVQTrie::initWithStrings(const std::string* strings, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        setObjectForKey(KVQString(strings[i]), KVQKey(strings[i]));
}

void KVQTrie::initWithObjects(const KVQObject* objects, const std::u16string* keys, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        setObjectForKey(objects[i], keys[i]);
}

void KVQTrie::initWithContentsOfFile(const std::string& path)
{
    loadFile(path);
}

void KVQTrie::initWithContentsOfURL(const std::string& url)
{
    const std::string scheme = "file://";
    loadFile(url.compare(0, scheme.size(), scheme) == 0 ? url.substr(scheme.size()) : url);
}

// The file form: an XML property-list array of strings.

void KVQTrie::loadFile(const std::string& path)
{
    // The builder works directly on this trie, which is why a failed parse has to be cleared away
    // before the second attempt.
    KVQTrieBuilder builder(*this);
    if (builder.parseContentsOfURL(path)) {
        count_ = builder.count();
        return;
    }
    // Not XML we understand: drop what was added, read it as any property list.
    releaseChildren(*root_);
    // The root's object belongs to the empty key, and releaseChildren does not touch it.
    root_->object.reset();
    count_ = 0;
    const PlistPtr root = CreatePropertyListFromFile(path);
    if (!root || plist_get_node_type(root.get()) != PLIST_ARRAY)
        return;
    const std::optional<PlistValue> value = PlistNodeValue(root.get());
    if (value && value->array()) {
        // The array is loaded into a separate trie first. An element that is not a text throws
        // there, and this trie stays empty.
        const KVQTrie loaded(*value->array());
        *this = loaded;
    }
}

// Only the objects are written, not their keys. Reading the file back files each text under
// itself, so an entry whose key differs from its text returns under another key.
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
    // The library allocates the buffer, so the text is copied out before it is handed back to be
    // freed.
    plist_to_xml(array.get(), &xml, &length);
    std::string text = xml != nullptr ? std::string(xml, length) : std::string();
    plist_to_xml_free(xml);
    return text;
}

// Descends one level per code unit. The node returned may hold no object, as it can be just the
// start of longer keys. With "cat" stored, creating "car" reuses the nodes of c and a and adds r
// before t. For the empty key the result is the root, with a null parent and slot 0. A const
// method can still create nodes, since only what root_ points to changes.
KVQTrieNode* KVQTrie::findNode(const std::u16string& key, bool create, KVQTrieNode** parent,
                               std::size_t* position) const
{
    KVQTrieNode* node = root_.get();
    KVQTrieNode* above = nullptr;
    std::size_t slot = 0;
    for (const char16_t c : key) {
        bool found = false;
        const std::size_t at = ChildPosition(*node, c, found);
        if (!found) {
            if (!create)
                return nullptr;
            auto child = std::make_unique<KVQTrieNode>();
            child->key = c;
            child->parent = node;
            InsertChild(*node, at, std::move(child));
        }
        above = node;
        slot = at;
        node = node->children[at].get();
    }
    if (parent)
        *parent = above;
    if (position)
        *position = slot;
    return node;
}

void KVQTrie::setObjectForKey(KVQObject object, const std::u16string& key)
{
    KVQTrieNode* node = findNode(key, true);
    // Replacing the object of an existing key leaves the count as it is.
    if (!node->object)
        ++count_;
    node->object = std::move(object);
}

// Empties a node without recursion: each node's children are moved to the pending list before the
// node itself is destroyed, so its destructor finds nothing to descend into. Returns the number of
// objects released below the node, without its own. It leaves count_ to the caller.
std::size_t KVQTrie::releaseChildren(KVQTrieNode& node)
{
    std::size_t released = 0;
    std::vector<std::unique_ptr<KVQTrieNode>> pending;
    for (uint64_t i = 0; i < node.count; ++i)
        pending.push_back(std::move(node.children[i]));
    node.children.reset();
    node.count = 0;
    node.capacity = 0;
    while (!pending.empty()) {
        std::unique_ptr<KVQTrieNode> current = std::move(pending.back());
        pending.pop_back();
        released += current->object ? 1 : 0;
        for (uint64_t i = 0; i < current->count; ++i)
            pending.push_back(std::move(current->children[i]));
    }
    return released;
}

bool KVQTrie::containsObjectForKey(const std::u16string& key) const
{
    const KVQTrieNode* node = findNode(key, false);
    // Finding the node is not enough: with only "cat" stored, "ca" has a node but no object.
    return node != nullptr && node->object != nullptr;
}

bool KVQTrie::containsObjectForKeyWithPrefix(const std::u16string& prefix) const
{
    // The node itself is enough here, whether or not it holds an object. The empty prefix finds
    // the root, which exists even in an empty trie.
    return findNode(prefix, false) != nullptr;
}

KVQObject KVQTrie::objectForKey(const std::u16string& key) const
{
    const KVQTrieNode* node = findNode(key, false);
    return node != nullptr ? node->object : nullptr;
}

std::vector<KVQObject> KVQTrie::everyObject() const
{
    return Snapshot(root_.get());
}

std::vector<KVQObject> KVQTrie::everyObjectForKeyWithPrefix(const std::optional<std::u16string>& prefix) const
{
    if (!prefix || prefix->empty())
        return everyObject();
    return Snapshot(findNode(*prefix, false));
}

std::size_t KVQTrie::getObjects(KVQObject* buffer, std::size_t max) const
{
    std::size_t stored = 0;
    // The visitor stores before it compares, so a buffer without room has to be turned away first.
    if (max == 0)
        return 0;
    ForEveryObjectFromNode(root_.get(), [&](const KVQObject& object) {
        buffer[stored++] = object;
        return stored < max;
    });
    return stored;
}

KVQTrieEnumerator KVQTrie::objectEnumerator() const
{
    return KVQTrieEnumerator(*this, root_.get());
}

KVQTrieEnumerator KVQTrie::objectEnumeratorForKeyWithPrefix(const std::u16string& prefix) const
{
    return KVQTrieEnumerator(*this, findNode(prefix, false));
}

// Runs over the live nodes until the function returns false, so the function must not change this
// trie. The enumerators walk a snapshot instead and have no such limit.
void KVQTrie::enumerateObjectsUsingFunction(Function function, void* context) const
{
    ForEveryObjectFromNode(root_.get(), [&](const KVQObject& object) { return function(object, context); });
}

void KVQTrie::enumerateObjectsForKeysWithPrefix(const std::u16string& prefix, Function function, void* context) const
{
    ForEveryObjectFromNode(findNode(prefix, false), [&](const KVQObject& object) { return function(object, context); });
}

void KVQTrie::enumerateObjectsUsingBlock(const Block& block) const
{
    enumerateObjectsForKeysWithPrefix(std::u16string(), block);
}

void KVQTrie::enumerateObjectsForKeysWithPrefix(const std::u16string& prefix, const Block& block) const
{
    ForEveryObjectFromNode(findNode(prefix, false), [&](const KVQObject& object) {
        bool stop = false;
        block(object, stop);
        // The block's flag has the opposite sense of the visitor's result, so it is inverted.
        return !stop;
    });
}

std::vector<KVQObject> KVQTrie::everyObjectPassingTest(const Test& test) const
{
    return everyObjectForKeyWithPrefix(std::u16string(), test);
}

std::vector<KVQObject> KVQTrie::everyObjectForKeyWithPrefix(const std::u16string& prefix, const Test& test) const
{
    std::vector<KVQObject> passed;
    ForEveryObjectFromNode(findNode(prefix, false), [&](const KVQObject& object) {
        bool stop = false;
        // An object that passes and also sets stop is still included.
        if (test(object, stop))
            passed.push_back(object);
        return !stop;
    });
    return passed;
}

bool KVQTrie::isEqualToTrie(const KVQTrie& other) const
{
    return SameNodes(*root_, *other.root_);
}

KVQMutableTrie KVQTrie::mutableCopy() const
{
    return KVQMutableTrie(*this);
}

void KVQMutableTrie::setObject(KVQObject object, const std::u16string& key)
{
    setObjectForKey(std::move(object), key);
}

void KVQMutableTrie::addString(const std::string& text)
{
    setObjectForKey(KVQString(text), KVQKey(text));
}

void KVQMutableTrie::addStrings(const std::vector<KVQObject>& list)
{
    initWithStrings(list);
}

void KVQMutableTrie::setObjectsAndKeys(const std::vector<KVQObject>& list)
{
    for (std::size_t i = 0; i < list.size() && list[i]; i += 2) {
        if (i + 1 >= list.size() || !list[i + 1])
            throw std::invalid_argument("missing key for object");
        setObjectForKey(list[i], KVQKey(RequireText(list[i + 1])));
    }
}

void KVQMutableTrie::addStrings(const std::string* strings, std::size_t count)
{
    initWithStrings(strings, count);
}

void KVQMutableTrie::setObjects(const KVQObject* objects, const std::u16string* keys, std::size_t count)
{
    initWithObjects(objects, keys, count);
}

// Only the other trie's objects are taken over, each filed under its own text rather than its old
// key. An object that is not a text throws, and those added before it stay.
void KVQMutableTrie::addTrie(const KVQTrie& other)
{
    // A snapshot first: the other trie may be this one.
    for (const KVQObject& object : other.everyObject())
        addString(RequireText(object));
}

void KVQMutableTrie::addArray(const ValueArray& array)
{
    for (const PlistValue& element : array)
        addString(RequireText(element));
}

void KVQMutableTrie::addDictionay(const ValueDictionary& dictionary)
{
    for (const auto& [key, value] : dictionary)
        setObjectForKey(std::make_shared<const PlistValue>(value), KVQKey(key));
}

void KVQMutableTrie::removeObjectForKey(const std::u16string& key)
{
    KVQTrieNode* node = findNode(key, false);
    if (node == nullptr)
        return;
    // The count drops only if the key really held an object, not when it is just the start of
    // longer keys.
    if (node->object) {
        node->object.reset();
        --count_;
    }
    // Removing "cat" while "car" remains frees only the node of t, because the node of a still has
    // a child.
    PruneFrom(node, root_.get());
}

void KVQMutableTrie::removeAllObjects()
{
    releaseChildren(*root_);
    root_->object.reset();
    count_ = 0;
}

void KVQMutableTrie::removeAllObjectsForKeysWithPrefix(const std::optional<std::u16string>& prefix)
{
    if (!prefix || prefix->empty()) {
        removeAllObjects();
        return;
    }
    KVQTrieNode* parent = nullptr;
    std::size_t position = 0;
    KVQTrieNode* node = findNode(*prefix, false, &parent, &position);
    if (node == nullptr || parent == nullptr)
        return;
    // Counting has to come before the release, and it includes the node's own object, which
    // releaseChildren would not report.
    count_ -= CountObjects(*node);
    // Emptying the subtree first leaves RemoveChild a single node to destroy, so deep subtrees
    // cause no deep chain of destructors.
    releaseChildren(*node);
    RemoveChild(*parent, position);
    // Ancestors left with neither object nor children go too.
    PruneFrom(parent, root_.get());
}

// The objects are gathered once, here, so later changes to the trie do not show in the
// enumeration.
KVQTrieEnumerator::KVQTrieEnumerator(const KVQTrie&, const KVQTrieNode* node)
    : everyObject_(Snapshot(node)), count_(everyObject_.size())
{
}

KVQObject KVQTrieEnumerator::nextObject()
{
    if (index_ >= count_)
        return nullptr;
    return everyObject_[index_++];
}

std::vector<KVQObject> KVQTrieEnumerator::allObjects()
{
    // Gives only what nextObject has not yet delivered and then marks the enumeration as finished:
    // after one of three objects it returns two, and a second call returns none.
    std::vector<KVQObject> rest(everyObject_.begin() + static_cast<std::ptrdiff_t>(index_), everyObject_.end());
    index_ = count_;
    return rest;
}
