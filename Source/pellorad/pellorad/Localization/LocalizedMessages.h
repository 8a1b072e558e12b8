// Texts for users in the current language: server message ids looked up in the
// daemon's localisation bundle, and the daemon's notion of the language.
#pragma once

#include "Common/LocalizationBundle.h"

#include <cstddef>
#include <filesystem>
#include <string>

namespace i18n {

// The text of a server message id in the current language from the bundle at
// kBundlePath (see getLocalizedMsgIn). Never null.
const wchar_t* getLocalizedMsg(unsigned id);

// The same from the bundle at `bundle`:
// - no bundle folder, an id without a row in the translation table, or a row
//   without translation: an empty text;
// - else the key's text for the thread's LanguageScope, else the daemon's language
//   (exact, then '-'/'_' variant,
//   then primary subtag) when it differs from the key's decimal text;
// - else its text in the development region ("en" or Info.plist's), then "Base";
// - else the key's decimal text.
// The current language is first set from the locale when it is still empty.
// Lifetime: the returned text is kept in a process-wide pool of every distinct
// text ever returned, never freed, so it stays valid for the life of the process
// and may be shared between threads.
const wchar_t* getLocalizedMsgIn(const std::filesystem::path& bundle, unsigned id);

// Sets the daemon's own language, that of lookups made for no client in particular.
// An empty or null text makes the next lookup take the locale's language again.
void setLangauge(const char* language);

// While it lives, lookups on this thread use `language`, the language of the client
// they are made for (an empty one: the daemon's). Scopes nest.
class LanguageScope {
public:
    explicit LanguageScope(std::string language);
    ~LanguageScope();
    LanguageScope(const LanguageScope&) = delete;
    LanguageScope& operator=(const LanguageScope&) = delete;

private:
    std::string previous_;
};

// The daemon's own language (set from the locale when it is still empty).
std::string currentLanguage();

// The daemon's first preferred language as a wide text ("de-DE", "en").
std::wstring getLanguageCode();

// A UTF-8 text as a wide (UTF-32) text.
std::wstring NSS2WS(const std::string& text);

// languageFromLocale and preferredLanguage: Common/LocalizationBundle.h.

} // namespace i18n

// Writes the first preferred language as a NUL-terminated ASCII text into `out`,
// cut to `size` - 1 characters; nothing when `out` is null or `size` is 0.
void getLocale(char* out, size_t size);
