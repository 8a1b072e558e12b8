// The localisation bundle the daemon and the client library read: one folder
// "<language>.lproj" per language, each with strings tables "<table>.strings", and an
// optional Info.plist naming the development region (the bundle's own default
// localisation).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace i18n {

inline constexpr const char* kBundlePath = "/var/pellora/Pellora.app";
inline constexpr const char* kDaemonStringsTable = "pellorad";
// The default table of the local programs' texts, keyed by their English text.
inline constexpr const char* kClientStringsTable = "Localizable";

// The language of a locale environment: the first non-empty of LC_ALL,
// LC_MESSAGES and LANG, without codeset and modifier, '_' written as '-'
// ("de_DE.UTF-8" -> "de-DE"); "en" for C, POSIX, nothing or a malformed name.
std::string languageFromLocale(const char* lcAll, const char* lcMessages, const char* lang);

// languageFromLocale of this process's environment.
std::string preferredLanguage();

// Folder names tried for a language, best first: the language itself, then with
// '-' and '_' exchanged, then its primary subtag ("de-CH" -> "de-CH", "de_CH",
// "de"). Only names of letters, digits, '-' and '_' (at most 64) are tried, so a
// language from a client cannot lead the lookup out of the bundle.
std::vector<std::string> languageFolders(const std::string& language);

// True when `bundle` is a folder.
bool bundleExists(const std::filesystem::path& bundle);

// The text of `key` in `table` for `language`: the first of languageFolders()
// whose table holds the key. None when none does.
std::optional<std::wstring> bundleString(const std::filesystem::path& bundle, const std::string& language,
                                         const std::string& table, const std::wstring& key);

// The same in the development region (CFBundleDevelopmentRegion of the bundle's
// Info.plist, "en" without one), then in "Base".
std::optional<std::wstring> developmentRegionString(const std::filesystem::path& bundle, const std::string& table,
                                                    const std::wstring& key);

} // namespace i18n
