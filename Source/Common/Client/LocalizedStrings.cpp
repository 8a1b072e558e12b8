/*
 * Looks up a text by its wide form and converts the find back to UTF-8; if either conversion
 * fails, the caller gets the text it passed in.
 */
#include "Common/Client/LocalizedStrings.h"

#include "Common/LocalizationBundle.h"
#include "Common/Utf8.h"

#include <optional>

std::string Localized(const std::string& text)
{
    const std::optional<std::wstring> key = Utf8ToWide(text);
    if (!key)
        return text;
    std::optional<std::wstring> found =
        i18n::bundleString(i18n::kBundlePath, i18n::preferredLanguage(), i18n::kClientStringsTable, *key);
    if (!found)
        found = i18n::developmentRegionString(i18n::kBundlePath, i18n::kClientStringsTable, *key);
    if (!found)
        return text;
    return WideToUtf8(*found).value_or(text);
}
