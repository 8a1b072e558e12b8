/*
 * Finds translated texts by trying language folders from most to least specific and taking the
 * first table that holds the key. Language and table names pass through isFolderName before they
 * become part of a path, and lookupIn then asks one cache of parsed tables that all threads share
 * behind a mutex. bundleString does not fall back to the development region: a caller that wants
 * that fallback calls developmentRegionString after it comes back empty.
 */
#include "Common/LocalizationBundle.h"

#include "Common/Log.h"
#include "Common/PropertyList.h"
#include "Common/StringsFile.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

namespace i18n {

namespace {

constexpr size_t kMaxLanguageLength = 64;
constexpr size_t kMaxLocaleLanguage = 64;
const char* const kDefaultDevelopmentRegion = "en";
const char* const kBaseLocalization = "Base";

// Compares ASCII ranges by hand, so the process's locale has no say. As '/' and '.' fail, names
// such as ".." or "a/b" cannot become a path component.
bool isFolderName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxLanguageLength)
        return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Parsed tables by file, re-read when the file changes. A damaged table is
// remembered too, so it is logged once per version of the file.
class TableCache {
public:
    // Null stands for a missing table and for a damaged one alike. The shared pointer keeps a
    // table alive for its reader even when another thread replaces the entry meanwhile.
    std::shared_ptr<const StringsTable> get(const std::filesystem::path& file)
    {
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return nullptr;
        // Taken before the file is read: if the file changes in between, the older stamp is stored
        // with the newer text, and the next call sees a mismatch and reads again. Device and inode
        // catch a file replaced by renaming, even with equal size and time.
        const Stamp stamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};

        // Held across reading and parsing, so two threads never parse the same file at once; the
        // price is that a slow read holds up lookups in other tables too.
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_entries.find(file.native());
        if (found != m_entries.end() && found->second.stamp == stamp)
            return found->second.table;

        StringsFileError why = StringsFileError::None;
        auto parsed = readStringsFile(file, &why);
        // The file vanished after stat. Nothing is stored, so a file that comes back is read
        // afresh unless it matches an older entry's stamp.
        if (!parsed && why == StringsFileError::Missing)
            return nullptr;
        if (!parsed)
            Log(kLogWarning, "Strings table %s cannot be used", file.c_str());
        std::shared_ptr<const StringsTable> table;
        if (parsed)
            table = std::make_shared<const StringsTable>(std::move(*parsed));
        m_entries[file.native()] = Entry{stamp, table};
        return table;
    }

private:
    struct Stamp {
        dev_t device;
        ino_t inode;
        off_t size;
        time_t seconds;
        long nanoseconds;
        bool operator==(const Stamp&) const = default;
    };
    struct Entry {
        Stamp stamp;
        std::shared_ptr<const StringsTable> table;
    };

    std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
};

TableCache& tableCache()
{
    // Built once in static storage and never destroyed: lookups may still run on
    // other threads while the process exits.
    alignas(TableCache) static unsigned char storage[sizeof(TableCache)];
    // The language runs this initialiser once even when threads race for the first call. A plain
    // pointer has no destructor, so nothing is torn down at exit.
    static TableCache* const cache = ::new (storage) TableCache();
    return *cache;
}

// The fallback works key by key, not table by table: a "de-CH" table with only a few keys is
// completed by the "de" table.
std::optional<std::wstring> lookupIn(const std::filesystem::path& bundle, const std::vector<std::string>& folders,
                                     const std::string& table, const std::wstring& key)
{
    for (const std::string& folder : folders) {
        const auto strings = tableCache().get(bundle / (folder + ".lproj") / (table + ".strings"));
        if (!strings)
            continue;
        const auto found = strings->find(key);
        if (found != strings->end())
            return found->second;
    }
    return std::nullopt;
}

std::string developmentRegion(const std::filesystem::path& bundle)
{
    const PlistPtr info = CreatePropertyListFromFile(bundle / "Info.plist");
    const plist_t dict = PlistDictionary(info);
    if (dict != nullptr) {
        const auto region = CFStringToCString(plist_dict_get_item(dict, "CFBundleDevelopmentRegion"));
        // The region becomes a folder name, so a value such as "../x" is passed over and "en" is
        // used, as when the entry is absent.
        if (region && isFolderName(*region))
            return *region;
    }
    return kDefaultDevelopmentRegion;
}

} // namespace

std::string languageFromLocale(const char* lcAll, const char* lcMessages, const char* lang)
{
    std::string_view locale;
    // The first non-empty variable decides even when its value is unusable: LC_ALL "C" with LANG
    // "de_DE.UTF-8" gives "en", not "de-DE".
    for (const char* candidate : {lcAll, lcMessages, lang}) {
        if (candidate != nullptr && candidate[0] != '\0') {
            locale = candidate;
            break;
        }
    }
    // Cutting first lets "C.UTF-8" match "C" below, and keeps a long codeset out of the length
    // check. Without '.' or '@' the search yields npos and the whole name stays.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX" || locale.size() > kMaxLocaleLanguage)
        return "en";
    std::string language;
    for (const char c : locale) {
        if (c == '_' || c == '-') {
            language.push_back('-');
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            language.push_back(c);
        } else {
            return "en";
        }
    }
    return language;
}

std::string preferredLanguage()
{
    return languageFromLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

// Plain "de" yields one folder, since its swapped form and primary subtag are duplicates. Each
// candidate is checked by itself: "de-../x" loses its first two forms but still gives "de", while
// "../x" gives an empty list and so no lookup at all.
std::vector<std::string> languageFolders(const std::string& language)
{
    std::vector<std::string> folders;
    const auto add = [&folders](const std::string& name) {
        if (!isFolderName(name))
            return;
        for (const auto& known : folders) {
            if (known == name)
                return;
        }
        folders.push_back(name);
    };
    add(language);
    std::string swapped = language;
    for (char& c : swapped) {
        if (c == '-')
            c = '_';
        else if (c == '_')
            c = '-';
    }
    add(swapped);
    add(language.substr(0, language.find_first_of("-_")));
    return folders;
}

bool bundleExists(const std::filesystem::path& bundle)
{
    struct stat info {};
    return ::stat(bundle.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<std::wstring> bundleString(const std::filesystem::path& bundle, const std::string& language,
                                         const std::string& table, const std::wstring& key)
{
    // The table name goes into the path as well, so it is held to the same rule as a folder before
    // the disk is touched.
    if (!isFolderName(table))
        return std::nullopt;
    return lookupIn(bundle, languageFolders(language), table, key);
}

std::optional<std::wstring> developmentRegionString(const std::filesystem::path& bundle, const std::string& table,
                                                    const std::wstring& key)
{
    if (!isFolderName(table))
        return std::nullopt;
    std::vector<std::string> folders = languageFolders(developmentRegion(bundle));
    // Goes last so that real translations win: "pt_BR" is tried as "pt_BR", "pt-BR", "pt", then
    // "Base".
    folders.push_back(kBaseLocalization);
    return lookupIn(bundle, folders, table, key);
}

} // namespace i18n
