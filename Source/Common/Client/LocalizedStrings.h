// The client library's own user texts in the user's language, from the default strings
// table ("Localizable") of the installed strings bundle.
#pragma once

#include <string>

// `text` (English, the table's key) looked up for the locale's language
// (i18n::preferredLanguage), then in the bundle's development region; the text itself
// when no table holds it.
std::string Localized(const std::string& text);
