/*
 * Turns reply text into values in two steps: libplist builds a node tree from the XML, then a
 * recursive walk copies it into PlistValue objects. The tree is owned by a PlistPtr and freed once
 * the walk is done, so the result must not keep pointers into it.
 */
#include "Common/Client/DataReplyParser.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

namespace {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

} // namespace

PlistPtr ParseDataReply(std::string_view data)
{
    const auto nul = data.find('\0');
    if (nul != std::string_view::npos)
        data = data.substr(0, nul);
    // The parser takes a 32-bit length; without the limit a size of 4294967296 would be cast to 0.
    if (data.empty() || data.size() > std::numeric_limits<uint32_t>::max())
        return nullptr;
    plist_t root = nullptr;
    // The length is passed along because the view need not end in a NUL. If parsing fails, root
    // stays null and so does the result.
    plist_from_xml(data.data(), static_cast<uint32_t>(data.size()), &root);
    return PlistPtr(root);
}

namespace {

// Cut toward zero; a value beyond the integer range is held at its end, NaN is 0.
std::int64_t RealToInteger(double number)
{
    // Exactly 2^63. The largest int64, 2^63 - 1, has no double of its own, so the upper test is >=
    // against this value. -2^63 does fit and passes: 2.9 gives 2, -2.9 gives -2.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (std::isnan(number))
        return 0;
    if (number >= kTwoTo63)
        return std::numeric_limits<std::int64_t>::max();
    if (number < -kTwoTo63)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(number);
}

// Fills `out` from the node; false for null and for kinds without a PlistValue form.
bool ConvertNode(plist_t node, PlistValue& out)
{
    if (node == nullptr)
        return false;
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
        // Read in place: a big reply holds thousands of strings.
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        // Copies the text, which belongs to the node and goes away with the tree.
        out.value = std::string(text ? text : "");
        return true;
    }
    case PLIST_UINT: {
        uint64_t number = 0;
        plist_get_uint_val(node, &number);
        // Keeps the 64 bits: 18446744073709551615 becomes -1.
        out.value = static_cast<std::int64_t>(number);
        return true;
    }
    case PLIST_REAL: {
        double number = 0;
        plist_get_real_val(node, &number);
        out.value = RealToInteger(number);
        return true;
    }
    case PLIST_BOOLEAN: {
        uint8_t flag = 0;
        plist_get_bool_val(node, &flag);
        out.value = flag != 0;
        return true;
    }
    case PLIST_ARRAY: {
        ValueArray array;
        const uint32_t count = plist_array_get_size(node);
        for (uint32_t i = 0; i < count; ++i) {
            PlistValue item;
            // Items that cannot be converted are skipped, so later ones move up: [1, date, 3]
            // becomes [1, 3].
            if (ConvertNode(plist_array_get_item(node, i), item))
                array.push_back(std::move(item));
        }
        out.value = std::move(array);
        return true;
    }
    case PLIST_DICT: {
        ValueDictionary dictionary;
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        // libplist leaves the iterator, and each key below, to the caller to free; the owners also
        // cover an exception thrown midway.
        std::unique_ptr<void, FreeDeleter> ownedIterator(iterator);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iterator, &key, &value);
            std::unique_ptr<char, FreeDeleter> ownedKey(key);
            // A null value marks the end of the dictionary.
            if (value == nullptr)
                break;
            PlistValue item;
            if (key && ConvertNode(value, item))
                dictionary[key] = std::move(item);
        }
        out.value = std::move(dictionary);
        return true;
    }
    default:
        return false;
    }
}

} // namespace

std::optional<PlistValue> PlistNodeValue(plist_t node)
{
    std::optional<PlistValue> result(std::in_place);
    if (!ConvertNode(node, *result))
        result.reset();
    return result;
}

std::optional<PlistValue> DataReplyValue(std::string_view data)
{
    const PlistPtr root = ParseDataReply(data);
    return PlistNodeValue(root.get());
}
