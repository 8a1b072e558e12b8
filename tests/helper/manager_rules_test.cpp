// The connection manager's language choice from the environment.
#include "PelloraHelper/PelloraHelper/PelloraManager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(LanguageTag, FromLocaleNames)
{
    // The tag ends at the first "." or "@", and "_" becomes "-": pt_BR.ISO-8859-1@euro is cut to
    // pt_BR and gives pt-BR. C and POSIX name no language and give "", with or without an
    // encoding.
    const std::pair<const char*, const char*> cases[] = {
        {"de_DE.UTF-8", "de-DE"}, {"en", "en"},       {"sr_RS@latin", "sr-RS"}, {"pt_BR.ISO-8859-1@euro", "pt-BR"},
        {"C", ""},                {"C.UTF-8", ""},    {"POSIX", ""},            {"", ""},
    };
    for (const auto& [locale, tag] : cases)
        EXPECT_EQ(PelloraManager::LanguageTag(locale), tag) << locale;
}

// A null pointer means the variable is unset, "" that it is set but empty.
struct Environment {
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    std::vector<std::string> expected;
};

TEST(PreferredLanguages, FirstOfTheVariables)
{
    // All entries of LANGUAGE come first, then one tag from LC_ALL, LC_MESSAGES or LANG, in that
    // order. A value without a language is passed over, so C.UTF-8 in LC_ALL leaves the choice to
    // LANG, and a tag already in the list is not repeated.
    const Environment cases[] = {
        {nullptr, nullptr, nullptr, nullptr, {}},
        {nullptr, nullptr, nullptr, "de_DE.UTF-8", {"de-DE"}},
        {nullptr, "fr_FR.UTF-8", "it_IT.UTF-8", "de_DE.UTF-8", {"fr-FR"}},
        {nullptr, nullptr, "it_IT.UTF-8", "de_DE.UTF-8", {"it-IT"}},
        {"nl:en_GB", nullptr, nullptr, "de_DE.UTF-8", {"nl", "en-GB", "de-DE"}},
        {"de_DE", nullptr, nullptr, "de_DE.UTF-8", {"de-DE"}},
        {nullptr, "C.UTF-8", nullptr, "es_ES.UTF-8", {"es-ES"}},
        {"", nullptr, nullptr, "C", {}},
    };
    for (const Environment& c : cases) {
        const std::pair<const char*, const char*> variables[] = {
            {"LANGUAGE", c.language}, {"LC_ALL", c.lcAll}, {"LC_MESSAGES", c.lcMessages}, {"LANG", c.lang}};
        // Each row sets or unsets all four, so neither the row before nor the caller's locale
        // shows through.
        for (const auto& [name, value] : variables) {
            if (value != nullptr)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
        EXPECT_EQ(PelloraManager::PreferredLanguages(), c.expected)
            << (c.language ? c.language : "-") << " " << (c.lang ? c.lang : "-");
    }
}

} // namespace
