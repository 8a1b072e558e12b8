#include "Common/Client/LocalizedStrings.h"

#include "Common/LocalizationBundle.h"
#include "Common/Utf8.h"

#include <cstdlib>
#include <optional>

std::string UserLanguage()
{
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0')
            continue;
        std::string language(value);
        language = language.substr(0, language.find(':'));  // LANGUAGE lists several
        language = language.substr(0, language.find_first_of(".@"));
        if (language.empty() || language == "C" || language == "POSIX")
            break;
        return language;
    }
    return "en";
}

std::string Localized(const std::string& text)
{
    const std::optional<std::wstring> key = Utf8ToWide(text);
    if (!key)
        return text;
    std::optional<std::wstring> found =
        i18n::bundleString(i18n::kBundlePath, UserLanguage(), i18n::kClientStringsTable, *key);
    if (!found)
        found = i18n::developmentRegionString(i18n::kBundlePath, i18n::kClientStringsTable, *key);
    if (!found)
        return text;
    return WideToUtf8(*found).value_or(text);
}
