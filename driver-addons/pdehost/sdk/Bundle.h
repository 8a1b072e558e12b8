// A plug-in's bundle: <Name>.plugin/<Name>.so with Resources/ beside it. Reads the
// bundle's property lists and its localised strings (Resources/<lang>.lproj/
// Localizable.strings, language from LC_ALL, LC_MESSAGES, LANG, then "en").
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pdekit {

// A property-list value, as far as the plug-ins read them.
struct PlistValue {
    enum class Kind { String, Integer, Real, Boolean, Array, Dictionary, Other };
    Kind kind = Kind::Other;
    std::string text;
    int64_t integer = 0;
    double real = 0;
    bool boolean = false;
    std::vector<PlistValue> array;
    std::map<std::string, PlistValue> dictionary;

    const PlistValue* find(const std::string& key) const;
};

// A property list file (XML or binary) whose root is a dictionary; none otherwise.
std::optional<PlistValue> ReadPlistDictionary(const std::filesystem::path& file);

// The language folders tried for localised resources, best first: from the first set of
// LC_ALL, LC_MESSAGES, LANG ("de_CH.UTF-8" gives "de_CH", "de"), then "en".
std::vector<std::string> PreferredLanguages();

class Bundle {
public:
    // The bundle of the shared library that holds `address`; none when it is not a
    // "<Name>.plugin/<Name>.so".
    static std::shared_ptr<Bundle> ofAddress(const void* address);
    // A bundle folder and its name (tests, the host).
    Bundle(std::filesystem::path folder, std::string name);

    const std::filesystem::path& folder() const { return folder_; }
    const std::string& name() const { return name_; }
    std::filesystem::path resource(const std::string& name, const std::string& type) const;
    // A property-list resource read as a dictionary; none when missing or not a dictionary.
    std::optional<PlistValue> plistResource(const std::string& name) const;
    // The localised string of `key` from Localizable.strings, or the key itself.
    std::string localizedString(const std::string& key) const;

private:
    std::filesystem::path folder_;
    std::string name_;
    mutable std::optional<std::map<std::string, std::string>> strings_;
};

} // namespace pdekit
