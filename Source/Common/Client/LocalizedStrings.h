// The client library's own user texts in the user's language, from the default strings
// table ("Localizable") of the installed strings bundle.
#pragma once

#include <string>

// The language the user reads: the first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG
// that is set, without its encoding and modifier ("de_DE.UTF-8" gives "de_DE"); "en"
// for none, "C" or "POSIX".
std::string UserLanguage();

// `text` (English, the table's key) looked up for UserLanguage(), then in the bundle's
// development region; the text itself when no table holds it.
std::string Localized(const std::string& text);
