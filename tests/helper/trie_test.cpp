// The key trie: lookups and enumeration in UTF-16 code-unit order, prefix queries,
// removal with pruning, copies and equality, and loading from property-list files.
#include "PelloraHelper/PelloraHelper/KVQTrie.h"
#include "Common/PlistValue.h"

#include "tests/support/testutil/Files.h"
#include "tests/support/testutil/StderrCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <plist/plist.h>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// An object that is null or no text becomes a marker and is not skipped, so the result keeps the
// length and order of the input and a comparison shows where the odd one sits.
std::vector<std::string> Texts(const std::vector<KVQObject>& objects)
{
    std::vector<std::string> texts;
    for (const KVQObject& object : objects)
        texts.push_back(object && object->text() ? *object->text() : "<not a text>");
    return texts;
}

// The keys go in unsorted, so the sorted results expected by the tests come from the trie and not
// from the order of adding. Each string is both the key and the stored object.
KVQMutableTrie Cars()
{
    KVQMutableTrie trie;
    for (const char* key : {"cat", "card", "car", "care"})
        trie.addString(key);
    return trie;
}

using Strings = std::vector<std::string>;

TEST(KVQTrie, PrefixQueriesOnCarCardCareCat)
{
    const KVQMutableTrie trie = Cars();
    EXPECT_EQ(trie.count(), 4u);
    EXPECT_EQ(Texts(trie.everyObject()), (Strings {"car", "card", "care", "cat"}));
    // The key equal to the prefix is included and comes first, because a node's own object
    // precedes those below it.
    EXPECT_EQ(Texts(trie.everyObjectForKeyWithPrefix("car")), (Strings {"car", "card", "care"}));
    EXPECT_EQ(Texts(trie.everyObjectForKeyWithPrefix("cb")), Strings {});
    EXPECT_EQ(Texts(trie.everyObjectForKeyWithPrefix("")), (Strings {"car", "card", "care", "cat"}));
    // A prefix that is absent altogether behaves like the empty one and gives all four objects.
    EXPECT_EQ(Texts(trie.everyObjectForKeyWithPrefix(std::optional<std::u16string>())).size(), 4u);
    // "ca" is only a node on the way to longer keys. The prefix query asks whether the node
    // exists, the key query whether it holds an object, so they answer differently here.
    EXPECT_TRUE(trie.containsObjectForKeyWithPrefix("ca"));
    EXPECT_FALSE(trie.containsObjectForKey("ca"));
    EXPECT_TRUE(trie.containsObjectForKey("card"));
    EXPECT_FALSE(trie.containsObjectForKeyWithPrefix("cart"));
    EXPECT_EQ(*trie.objectForKey("care")->text(), "care");
    EXPECT_EQ(trie.objectForKey("ca"), nullptr);
}

TEST(KVQTrie, EmptyTrieAnswersWithoutChildren)
{
    const KVQTrie trie;
    EXPECT_TRUE(trie.containsObjectForKeyWithPrefix(std::u16string()));  // the root always exists
    EXPECT_FALSE(trie.containsObjectForKey("x"));
    EXPECT_FALSE(trie.containsObjectForKeyWithPrefix("x"));
    EXPECT_EQ(trie.objectForKey("x"), nullptr);
    EXPECT_TRUE(trie.everyObject().empty());
    // A prefix that leads nowhere still gives a usable enumerator, one that is at its end from the
    // start.
    KVQTrieEnumerator none = trie.objectEnumeratorForKeyWithPrefix(u"x");
    EXPECT_EQ(none.nextObject(), nullptr);
}

TEST(KVQTrie, SettingAKeyTwiceReleasesTheFirstObject)
{
    KVQMutableTrie trie;
    KVQObject first = KVQString("one");
    const std::weak_ptr<const PlistValue> watch = first;
    // Moving hands over the test's only reference, so the weak pointer expires as soon as the trie
    // lets go of the first object. Replacing must also leave the count at 1.
    trie.setObject(std::move(first), "key");
    trie.setObject(KVQString("two"), "key");
    EXPECT_EQ(trie.count(), 1u);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(*trie.objectForKey("key")->text(), "two");
}

TEST(KVQTrie, RemovalKeepsSiblingsAndPrunesEmptyBranches)
{
    KVQMutableTrie trie = Cars();
    trie.removeObjectForKey("car");
    EXPECT_EQ(Texts(trie.everyObject()), (Strings {"card", "care", "cat"}));
    EXPECT_TRUE(trie.containsObjectForKeyWithPrefix("car"));  // card and care still pass through it

    // Removing "car" could only clear its object, because "card" and "care" hang below its node.
    // Once these two are gone as well, the whole branch under "ca" has to go.
    trie.removeObjectForKey("card");
    trie.removeObjectForKey("care");
    trie.removeObjectForKey("absent");
    EXPECT_EQ(trie.count(), 1u);
    // Below "ca" only the branch to cat is left.
    const KVQTrieNode* c = trie.root()->children[0].get();
    ASSERT_EQ(trie.root()->count, 1u);
    const KVQTrieNode* a = c->children[0].get();
    ASSERT_EQ(c->count, 1u);
    ASSERT_EQ(a->count, 1u);
    EXPECT_EQ(a->children[0]->key, u't');
    EXPECT_FALSE(trie.containsObjectForKeyWithPrefix("car"));

    // With the last key gone the root has no children, and its child array is expected to be null
    // again, not merely empty.
    trie.removeObjectForKey("cat");
    EXPECT_EQ(trie.root()->count, 0u);
    EXPECT_EQ(trie.root()->children, nullptr);
}

TEST(KVQTrie, PrefixRemovalPrunesAncestorsAndCounts)
{
    KVQMutableTrie trie;
    for (const char* key : {"abc", "abcd", "abce", "x"})
        trie.addString(key);
    // Three objects leave at once, "abc" itself and the two below it, so the count must drop from
    // 4 to 1 and not just by one.
    trie.removeAllObjectsForKeysWithPrefix("abc");
    EXPECT_EQ(trie.count(), 1u);
    EXPECT_EQ(Texts(trie.everyObject()), Strings {"x"});
    ASSERT_EQ(trie.root()->count, 1u);  // "a" and "ab" went with their last key
    EXPECT_EQ(trie.root()->children[0]->key, u'x');

    // An ancestor that holds an object stays.
    trie.addString("ab");
    trie.addString("abz");
    // Pruning upward from "abz" stops at "ab" because that node has an object of its own. The two
    // keys left are "ab" and "x".
    trie.removeAllObjectsForKeysWithPrefix("abz");
    EXPECT_TRUE(trie.containsObjectForKey("ab"));
    EXPECT_EQ(trie.count(), 2u);
    trie.removeAllObjectsForKeysWithPrefix("nothing");
    EXPECT_EQ(trie.count(), 2u);
}

TEST(KVQTrie, EmptyPrefixAndRemoveAllAlsoDropTheRootsObject)
{
    // Both ways of emptying a trie have to end in the same state, so the same checks run for each.
    for (const bool byPrefix : {true, false}) {
        KVQMutableTrie trie = Cars();
        // The empty key lives on the root itself. It makes the count 5 and comes first in the
        // enumeration, and code that only clears the root's children would miss it.
        trie.setObject(KVQString("empty key"), std::u16string());
        EXPECT_EQ(trie.count(), 5u);
        EXPECT_EQ(Texts(trie.everyObject()).front(), "empty key");
        if (byPrefix)
            trie.removeAllObjectsForKeysWithPrefix("");
        else
            trie.removeAllObjects();
        EXPECT_EQ(trie.count(), 0u);
        EXPECT_EQ(trie.objectForKey(std::u16string()), nullptr);
        EXPECT_TRUE(trie.everyObject().empty());
    }
}

TEST(KVQTrie, KeysAreOrderedByUtf16CodeUnits)
{
    KVQMutableTrie trie;
    // U+FF5A is one code unit 0xFF5A; U+1F600 is the pair 0xD83D 0xDE00, so it sorts first
    // although its code point is larger.
    for (const char* key : {"\uFF5A", "\U0001F600", "z", "\u00E9"})
        trie.addString(key);
    // The first code units compared are 0x7A, 0xE9, 0xD83D and 0xFF5A. Sorting by code point, or
    // by UTF-8 bytes, would put the last two the other way round.
    EXPECT_EQ(Texts(trie.everyObject()), (Strings {"z", "\u00E9", "\U0001F600", "\uFF5A"}));
    EXPECT_EQ(KVQKey("\U0001F600"), std::u16string(u"\U0001F600"));
    EXPECT_EQ(KVQText(KVQKey("a\U0001F600\u00E9")), "a\U0001F600\u00E9");
    // Each node stands for one code unit, so half of a surrogate pair is a valid prefix although
    // it is no character by itself.
    EXPECT_TRUE(trie.containsObjectForKeyWithPrefix(std::u16string(1, u'\xD83D')));
}

TEST(KVQTrie, ManyChildrenStaySortedInAnyInsertionOrder)
{
    std::vector<std::string> keys;
    // Gives 94 keys, 'k' followed by each character from 0x21 to 0x7E, so that all of them become
    // children of the single node for 'k'.
    for (int c = 0x21; c < 0x7F; ++c)
        keys.push_back(std::string("k") + static_cast<char>(c));
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    // The fixed seed makes the shuffled round the same in each run.
    std::mt19937 random(7);
    // The rounds add the keys ascending, descending and shuffled, which covers insertion at the
    // end, at the front and in the middle of the child array.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::string> order = keys;
        if (round == 1)
            std::reverse(order.begin(), order.end());
        if (round == 2)
            std::shuffle(order.begin(), order.end(), random);
        KVQMutableTrie trie;
        for (const std::string& key : order)
            trie.addString(key);
        EXPECT_EQ(Texts(trie.everyObject()), sorted);
        const KVQTrieNode* k = trie.root()->children[0].get();
        EXPECT_EQ(k->count, keys.size());
        // The capacity goes 4, 8, 16, 32, 64, 128; 94 children no longer fit in 64.
        EXPECT_EQ(k->capacity, 128u);  // 4, doubled five times
        for (const std::string& key : keys)
            EXPECT_TRUE(trie.containsObjectForKey(key)) << key;
        // 0x7F and 0x20 lie just outside the stored range, so the search among the children must
        // end correctly past the last and before the first.
        EXPECT_FALSE(trie.containsObjectForKey("k\x7F"));
        EXPECT_FALSE(trie.containsObjectForKey("k\x20"));
    }
}

TEST(KVQTrie, CopiesAndEquality)
{
    const KVQMutableTrie source = Cars();
    // The copy has nodes of its own: the changes made to it below must not show in `source`.
    KVQMutableTrie copy = source.mutableCopy();
    EXPECT_EQ(copy.count(), source.count());
    EXPECT_TRUE(copy.isEqualToTrie(source));
    copy.addString("cab");
    copy.removeObjectForKey("cat");
    EXPECT_EQ(Texts(source.everyObject()), (Strings {"car", "card", "care", "cat"}));
    EXPECT_FALSE(copy == source);

    // Equality also holds between the immutable and the mutable kind.
    const KVQTrie frozen = source.copy();
    EXPECT_TRUE(frozen == source);
    // The copy shares the objects.
    EXPECT_EQ(frozen.objectForKey("car").get(), source.objectForKey("car").get());

    // The same keys in another order have to give an equal trie. Its strings are separate objects,
    // so they are compared by value and not by address.
    KVQMutableTrie other;
    for (const char* key : {"care", "cat", "car", "card"})
        other.addString(key);
    EXPECT_TRUE(other == source);
    // The keys still match but one object differs, which is enough to make the tries unequal.
    other.setObject(KVQString("different"), "cat");
    EXPECT_FALSE(other == source);

    // Here the keys come from the dictionary, so the stored objects need not be texts: "a" holds
    // the integer 1.
    const KVQTrie fromDictionary(ValueDictionary {{"a", 1}, {"b", "two"}});
    EXPECT_EQ(*fromDictionary.objectForKey("a")->integer(), 1);
    EXPECT_EQ(fromDictionary.count(), 2u);
}

TEST(KVQTrie, NonStringKeysAndMissingKeysRaise)
{
    KVQMutableTrie trie;
    // Adding is not undone on failure. "a" is stored, 5 raises, and "b" is never reached, so a
    // caller that catches the exception holds a partly filled trie.
    EXPECT_THROW(trie.addArray(ValueArray {"a", 5, "b"}), std::invalid_argument);
    EXPECT_EQ(Texts(trie.everyObject()), Strings {"a"});  // stored before the bad element

    EXPECT_THROW((KVQTrie(ValueArray {"x", true})), std::invalid_argument);

    try {
        // Arguments alternate object, key. The null stands in a key's place, so it is an error
        // here and not the end of the list. The two functions report this with different messages.
        KVQTrie::trieWithObjectsAndKeys({KVQString("object"), nullptr});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "found nil key");
    }
    try {
        trie.setObjectsAndKeys({KVQString("o1"), KVQString("k1"), KVQString("o2"), nullptr});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "missing key for object");
    }
    // The complete pair before the faulty one stays stored.
    EXPECT_TRUE(trie.containsObjectForKey("k1"));

    // Lists end at the first null.
    const KVQTrie listed = KVQTrie::trieWithStrings({KVQString("p"), KVQString("q"), nullptr, KVQString("r")});
    // "r" comes after the null and is ignored.
    EXPECT_EQ(Texts(listed.everyObject()), (Strings {"p", "q"}));
    EXPECT_THROW(KVQTrie::trieWithStrings({KVQString("p"), std::make_shared<const PlistValue>(3)}),
                 std::invalid_argument);
    // The key "n" is a string, yet adding this trie raises, because the stored object 3 is no
    // text.
    KVQMutableTrie notTexts(ValueDictionary {{"n", 3}});
    EXPECT_THROW(trie.addTrie(notTexts), std::invalid_argument);
}

// Returning true asks for more, false stops. The object is recorded before the decision, so the
// second one is still in the list when the enumeration ends. Needs text objects, since it
// dereferences `text()` unchecked.
bool TakeTwo(const KVQObject& object, void* context)
{
    auto* seen = static_cast<std::vector<std::string>*>(context);
    seen->push_back(*object->text());
    return seen->size() < 2;
}

TEST(KVQTrie, EnumerationsStopWhenAsked)
{
    const KVQMutableTrie trie = Cars();
    std::vector<std::string> seen;
    trie.enumerateObjectsUsingFunction(TakeTwo, &seen);
    EXPECT_EQ(seen, (Strings {"car", "card"}));

    seen.clear();
    trie.enumerateObjectsForKeysWithPrefix(u"cat", TakeTwo, &seen);
    EXPECT_EQ(seen, Strings {"cat"});

    std::vector<std::string> blocks;
    // The block form signals the other way round from the function form: setting `stop` to true
    // ends the enumeration, after the current object has been handled.
    trie.enumerateObjectsUsingBlock([&](const KVQObject& object, bool& stop) {
        blocks.push_back(*object->text());
        stop = *object->text() == "card";
    });
    EXPECT_EQ(blocks, (Strings {"car", "card"}));

    // "car" fails on its length and "card" passes. "care" passes and sets `stop` in the same call,
    // and it still belongs to the result.
    const auto passing = trie.everyObjectPassingTest([](const KVQObject& object, bool& stop) {
        stop = *object->text() == "care";
        return object->text()->size() == 4;
    });
    EXPECT_EQ(Texts(passing), (Strings {"card", "care"}));

    KVQObject buffer[3];
    // Returns how many objects were written, at most the size passed in: three of the four fit
    // here, and a size of 0 writes nothing.
    EXPECT_EQ(trie.getObjects(buffer, 3), 3u);
    EXPECT_EQ(*buffer[2]->text(), "care");
    EXPECT_EQ(trie.getObjects(buffer, 0), 0u);

    KVQTrieEnumerator enumerator = trie.objectEnumeratorForKeyWithPrefix(u"car");
    EXPECT_EQ(*enumerator.nextObject()->text(), "car");
    // Collects only what is left: "car" has already been taken. Afterwards the enumerator is used
    // up and gives null.
    EXPECT_EQ(Texts(enumerator.allObjects()), (Strings {"card", "care"}));
    EXPECT_EQ(enumerator.nextObject(), nullptr);
}

// Gives each test a fresh folder of its own and removes it with all its files afterwards.
class KVQTrieFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char templ[] = "/tmp/pellora-trie-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        folder_ = templ;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string folder_;
};

TEST_F(KVQTrieFile, UnexpectedElementIsReportedAndStringsStillLoad)
{
    const std::string path = folder_ + "/list.plist";
    testutil::WriteFile(path,
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                        "<plist version=\"1.0\"><array>\n"
                        "  <string>beta</string>\n  <integer>5</integer>\n  <string>alpha &amp; omega</string>\n"
                        "  <string>beta</string>\n"
                        "</array></plist>\n");
    // Capturing has to begin before the load, since the message about the integer is printed while
    // the file is being read.
    testutil::StderrCapture console;
    const KVQTrie trie = KVQTrie::trieWithContentsOfFile(path);
    const std::string output = console.finish();
    EXPECT_NE(output.find("Unexpected element integer"), std::string::npos) << output;
    // The integer is skipped without ending the load, "&amp;" is decoded, and the second "beta"
    // replaces the first, which leaves two of the four elements.
    EXPECT_EQ(Texts(trie.everyObject()), (Strings {"alpha & omega", "beta"}));
    EXPECT_EQ(trie.count(), 2u);
}

TEST_F(KVQTrieFile, WrittenTrieLoadsEqual)
{
    const KVQMutableTrie trie = Cars();
    const std::string path = folder_ + "/cars.plist";
    ASSERT_TRUE(trie.writeToFile(path, true));
    EXPECT_NE(testutil::ReadFile(path).find("<string>card</string>"), std::string::npos);
    // The path starts with a slash, so the URL gets its usual three. Loading through it covers
    // both the writer and the URL form.
    EXPECT_TRUE(KVQTrie::trieWithContentsOfURL("file://" + path) == trie);
    EXPECT_NE(trie.description().find("<string>cat</string>"), std::string::npos);
}

TEST_F(KVQTrieFile, OtherFormatsFallBackAndUnreadableIsEmpty)
{
    // A binary property list is not XML: the fallback reads it.
    plist_t array = plist_new_array();
    // The array takes over the strings appended to it, so freeing the array later frees them too.
    // The buffer from plist_to_bin is separate and needs its own call.
    plist_array_append_item(array, plist_new_string("two"));
    plist_array_append_item(array, plist_new_string("one"));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(array, &bytes, &length);
    const std::string path = folder_ + "/binary.plist";
    // The length is passed explicitly because binary data can contain zero bytes, and the file is
    // written before the buffer is freed.
    testutil::WriteFile(path, std::string(bytes, length));
    plist_to_bin_free(bytes);
    plist_free(array);

    testutil::StderrCapture console;
    EXPECT_EQ(Texts(KVQTrie::trieWithContentsOfFile(path).everyObject()), (Strings {"one", "two"}));
    EXPECT_TRUE(KVQTrie::trieWithContentsOfFile(folder_ + "/missing").everyObject().empty());
    // Broken XML half-way through keeps nothing of what it added.
    testutil::WriteFile(folder_ + "/broken.plist", "<plist><array><string>kept?</string><string>");
    // The first string is complete and would already have been added when the text breaks off
    // inside the second. The result must be empty all the same, so a damaged file never passes for
    // a short list.
    const KVQTrie broken = KVQTrie::trieWithContentsOfFile(folder_ + "/broken.plist");
    EXPECT_EQ(broken.count(), 0u);
    EXPECT_TRUE(broken.everyObject().empty());
    EXPECT_NE(console.finish().find("line"), std::string::npos);
}

} // namespace
