#include "pellorad/pellorad/Localization/LocalizedMessages.h"

#include "Common/LocalizationBundle.h"
#include "pellorad/pellorad/Localization/TranslationTable.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>
#include <unordered_set>

namespace i18n {

namespace {


// Every text handed out by getLocalizedMsgIn. Entries are never removed and the
// pool is never destroyed, so returned pointers stay valid (a set keeps its
// elements in place when it grows).
class TextPool {
public:
    const wchar_t* intern(std::wstring text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_texts.insert(std::move(text)).first->c_str();
    }

private:
    std::mutex m_mutex;
    std::unordered_set<std::wstring> m_texts;
};

TextPool& textPool()
{
    alignas(TextPool) static unsigned char storage[sizeof(TextPool)];
    static TextPool* const pool = ::new (storage) TextPool();
    return *pool;
}

// The current language: set by clients' connect requests on the main thread,
// read by lookups on any thread. Never destroyed, like the pool.
struct LanguageState {
    std::mutex mutex;
    std::string language;
};

LanguageState& languageState()
{
    alignas(LanguageState) static unsigned char storage[sizeof(LanguageState)];
    static LanguageState* const state = ::new (storage) LanguageState();
    return *state;
}

// The language of the client this thread's lookups are made for; empty: the daemon's.
thread_local std::string tClientLanguage;

} // namespace

LanguageScope::LanguageScope(std::string language) : previous_(std::move(tClientLanguage))
{
    tClientLanguage = std::move(language);
}

LanguageScope::~LanguageScope()
{
    tClientLanguage = std::move(previous_);
}

void setLangauge(const char* language)
{
    LanguageState& state = languageState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.language = language != nullptr ? language : "";
}

std::string currentLanguage()
{
    LanguageState& state = languageState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.language.empty())
        state.language = preferredLanguage();
    return state.language;
}

const wchar_t* getLocalizedMsgIn(const std::filesystem::path& bundle, unsigned id)
{
    if (!bundleExists(bundle))
        return textPool().intern(std::wstring());
    const std::string language = tClientLanguage.empty() ? currentLanguage() : tClientLanguage;
    const auto key = translationKey(id);
    if (!key)
        return textPool().intern(std::wstring());

    const std::wstring keyText = std::to_wstring(static_cast<int>(*key));
    if (auto text = bundleString(bundle, language, kDaemonStringsTable, keyText); text && *text != keyText)
        return textPool().intern(std::move(*text));
    auto fallback = developmentRegionString(bundle, kDaemonStringsTable, keyText);
    return textPool().intern(fallback ? std::move(*fallback) : keyText);
}

const wchar_t* getLocalizedMsg(unsigned id)
{
    return getLocalizedMsgIn(kBundlePath, id);
}

std::wstring getLanguageCode()
{
    return UTF82W(preferredLanguage().c_str());
}

std::wstring NSS2WS(const std::string& text)
{
    return UTF82W(text.c_str());
}

} // namespace i18n

void getLocale(char* out, size_t size)
{
    if (out == nullptr || size == 0)
        return;
    const std::string language = i18n::preferredLanguage();
    const size_t count = std::min(language.size(), size - 1);
    std::memcpy(out, language.data(), count);
    out[count] = '\0';
}
