/*
 * Copies property lists into PlistValue trees, finds the bundle folder that a code address was
 * loaded from, and looks up localised strings in it. ReadPlistDictionary checks and parses a file,
 * then has convert copy the tree so that nothing of libplist's outlives the call. A Bundle made by
 * ofAddress builds its paths under Resources; localizedString fills its table on the first call,
 * from the first of the PreferredLanguages whose file can be read, and keeps it.
 */
#include "driver-addons/pdehost/sdk/Bundle.h"

#include "Common/StringsFile.h"
#include "Common/Utf8.h"

#include <plist/plist.h>

#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <iterator>

namespace pdekit {

namespace {

// plist_t is a plain void pointer, so the holder needs this deleter to free the whole tree.
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistHolder = std::unique_ptr<void, PlistFree>;

constexpr std::uintmax_t kMaxPlistSize = 1024 * 1024;

PlistValue convert(plist_t node)
{
    PlistValue out;
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
        char* text = nullptr;
        plist_get_string_val(node, &text);
        out.kind = PlistValue::Kind::String;
        out.text = text ? text : "";
        free(text);
        break;
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        out.kind = PlistValue::Kind::Integer;
        // libplist keeps negative integers as their two's complement.
        out.integer = static_cast<int64_t>(value);
        break;
    }
    case PLIST_REAL:
        out.kind = PlistValue::Kind::Real;
        plist_get_real_val(node, &out.real);
        break;
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        out.kind = PlistValue::Kind::Boolean;
        out.boolean = value != 0;
        break;
    }
    case PLIST_ARRAY:
        out.kind = PlistValue::Kind::Array;
        for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
            out.array.push_back(convert(plist_array_get_item(node, i)));
        break;
    case PLIST_DICT: {
        out.kind = PlistValue::Kind::Dictionary;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            // The key is a copy to be freed here, while the value still belongs to node; a null
            // key marks the end.
            plist_dict_next_item(node, iter, &key, &value);
            if (!key)
                break;
            if (value)
                out.dictionary.emplace(key, convert(value));
            free(key);
        }
        free(iter);
        break;
    }
    // Other node types, such as dates and data, stay in their container as Kind::Other with empty
    // fields.
    default:
        break;
    }
    return out;
}

} // namespace

// The pointer refers into this value, so it lasts only as long as the entry does.
const PlistValue* PlistValue::find(const std::string& key) const
{
    const auto it = dictionary.find(key);
    return kind == Kind::Dictionary && it != dictionary.end() ? &it->second : nullptr;
}

std::optional<PlistValue> ReadPlistDictionary(const std::filesystem::path& file)
{
    std::error_code error;
    // When file_size fails it returns the largest uintmax_t, which also exceeds the limit.
    if (!std::filesystem::is_regular_file(file, error) || std::filesystem::file_size(file, error) > kMaxPlistSize)
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The buffer iterators leave the stream's eofbit alone, so this mainly catches a file that did
    // not open.
    if (!in.good() && !in.eof())
        return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    const PlistHolder root(raw);
    if (!raw || plist_get_node_type(raw) != PLIST_DICT)
        return std::nullopt;
    return convert(raw);
}

std::vector<std::string> PreferredLanguages()
{
    std::vector<std::string> out;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value)
            continue;
        std::string language = value;
        language = language.substr(0, language.find_first_of(".@"));
        if (!language.empty() && language != "C" && language != "POSIX") {
            out.push_back(language);
            const auto underscore = language.find('_');
            if (underscore != std::string::npos)
                out.push_back(language.substr(0, underscore));
        }
        // Only the first non-empty variable counts, even when it names no language: LC_ALL=C with
        // LANG=de_DE gives just "en".
        break;
    }
    out.push_back("en");
    return out;
}

std::shared_ptr<Bundle> Bundle::ofAddress(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || !info.dli_fname)
        return nullptr;
    const std::filesystem::path library = std::filesystem::absolute(info.dli_fname);
    const std::filesystem::path folder = library.parent_path();
    const std::string name = library.stem().string();
    // For /x/Foo.plugin/Foo.so the stem is Foo and the folder Foo.plugin, so it passes.
    if (library.extension() != ".so" || folder.filename() != name + ".plugin")
        return nullptr;
    return std::make_shared<Bundle>(folder, name);
}

Bundle::Bundle(std::filesystem::path folder, std::string name)
    : folder_(std::move(folder))
    , name_(std::move(name))
{
}

std::filesystem::path Bundle::resource(const std::string& name, const std::string& type) const
{
    return folder_ / "Resources" / (name + "." + type);
}

std::optional<PlistValue> Bundle::plistResource(const std::string& name) const
{
    return ReadPlistDictionary(resource(name, "plist"));
}

std::string Bundle::localizedString(const std::string& key) const
{
    // The table is set before the search, so when no file is found the search is not repeated and
    // each key returns itself.
    if (!strings_) {
        strings_.emplace();
        for (const auto& language : PreferredLanguages()) {
            const auto file = folder_ / "Resources" / (language + ".lproj") / "Localizable.strings";
            if (auto table = i18n::readStringsFile(file)) {
                for (const auto& [k, v] : *table) {
                    auto key = WideToUtf8(k);
                    auto text = WideToUtf8(v);
                    if (key && text)
                        strings_->emplace(std::move(*key), std::move(*text));
                }
                // One language supplies the whole table; a key missing from it is not sought in
                // the next one.
                break;
            }
        }
    }
    // This is the parameter again, which the loop's own key hid.
    const auto it = strings_->find(key);
    return it != strings_->end() ? it->second : key;
}

} // namespace pdekit
