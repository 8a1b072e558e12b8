/*
 * Resolves message ids to texts from .strings files that the tests write into bundles, and
 * compares the results. An id is turned into a key by the translation table; the key is looked up
 * for the current language, then in the development region and Base, and a key found nowhere
 * stands for itself. UntranslatedString takes such a lookup as a function and puts its arguments
 * into the text. The current language belongs to the whole process and outlives a test, so a test
 * sets the one it needs before it looks anything up.
 */
#include "Common/LocalizationBundle.h"
#include "pellorad/pellorad/Localization/LocalizedMessages.h"
#include "pellorad/pellorad/Localization/TranslationTable.h"
#include "common/trans/CTQPCommClass/MessageTexts.h"
#include "common/trans/CTQPCommClass/UntranslatedString.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A bundle in a fresh folder under /var/tmp, removed at the end.
class TempBundle {
public:
    TempBundle()
    {
        // A writable array, since mkdtemp replaces the X's in place with the name it has made.
        char folderTemplate[] = "/var/tmp/bundle-XXXXXX";
        if (::mkdtemp(folderTemplate) == nullptr)
            throw std::runtime_error("mkdtemp");
        m_root = folderTemplate;
        fs::create_directories(path());
    }
    ~TempBundle() { fs::remove_all(m_root); }
    // A copy would remove the folder while the other object still uses it.
    TempBundle(const TempBundle&) = delete;
    TempBundle& operator=(const TempBundle&) = delete;

    fs::path root() const { return m_root; }
    fs::path path() const { return m_root / "Pellora.app"; }

    // Replaces the whole file. The stream is a temporary that closes at the end of the statement,
    // so the next lookup finds the complete text.
    void strings(const std::string& folder, const std::string& text) const
    {
        fs::create_directories(path() / (folder + ".lproj"));
        std::ofstream(path() / (folder + ".lproj") / "pellorad.strings", std::ios::binary | std::ios::trunc) << text;
    }

private:
    // The bundle lies one level below this folder, which leaves room for files beside the bundle
    // that a lookup must not reach.
    fs::path m_root;
};

// The argument count comes from args. Indexes start at 0 while the placeholders start at 1, so
// args[0] fills %1%.
UntranslatedString value(MsgId id, const std::wstring& text, std::vector<UntranslatedString::Argument> args)
{
    UntranslatedString out(id, text, static_cast<uint32_t>(args.size()));
    for (size_t i = 0; i < args.size(); ++i)
        out.setArgument(i, args[i]);
    return out;
}

// Two languages: German with a few keys, the development region English.
void writeTwoLanguages(const TempBundle& bundle)
{
    // The numbers are keys, not message ids: message 4 has key 238. Keys 253 and 256 exist in
    // German only, and 253 contains a stray "%" for the test of mismatched texts.
    bundle.strings("de", "/* German */\n"
                         "\"238\" = \"Konnte %1% nicht drucken.\";\n"
                         "\"249\" = \"Drucker %1% meldet: %2%\";\n"
                         "\"242\" = \"242\"; // untranslated: falls back\n"
                         "\"253\" = \"Papierstau in %1% bei 100% Last\";\n"
                         "\"256\" = \"Auftrag %1%, Drucker %2%, %3%\";\n");
    bundle.strings("en", "\"238\" = \"Could not print %1%.\";\n"
                         "\"242\" = \"An unexpected error occured.\";\n"
                         "\"249\" = \"Printer %1% reported: %2%\";\n");
}

} // namespace

TEST(TranslationTable, RowsAndNoTranslation)
{
    EXPECT_EQ(std::size(i18n::translationTable), 117u);
    EXPECT_EQ(i18n::translationKey(4), 238u);
    EXPECT_EQ(i18n::translationKey(3), 342u);
    EXPECT_EQ(i18n::translationKey(121), 400u);
    EXPECT_EQ(i18n::translationKey(94), 348u);
    // Ids without a row, among them 0, the first one past 121 and the largest 32-bit value, which
    // is what -1 becomes as an unsigned number.
    for (unsigned id : {0u, 79u, 80u, 81u, 82u, 1u, 2u, 29u, 30u, 31u, 122u, 4294967295u})
        EXPECT_FALSE(i18n::translationKey(id).has_value()) << id;
    // Every row names an id of the built-in table.
    for (const auto& row : i18n::translationTable)
        EXPECT_LE(row.msgId, i18n::kLastMsgId);
}

TEST(LocalizedMessages, TwoLanguagesThroughTheTranslationTable)
{
    TempBundle bundle;
    writeTwoLanguages(bundle);
    const auto lookup = [&](unsigned id) { return i18n::getLocalizedMsgIn(bundle.path(), id); };
    const auto couldNotPrint = value(4, L"Could not print %1%.", {std::wstring(L"a.pdf")});

    i18n::setLangauge("de");
    EXPECT_EQ(couldNotPrint.resolve(lookup), L"Konnte a.pdf nicht drucken.");
    // Without a lookup the built-in text is used, whatever the language.
    EXPECT_EQ(couldNotPrint.resolve(), L"Could not print a.pdf.");
    // Id -2 uses its own text instead of the table. The inner value goes through the same lookup:
    // 44 gives key 249 and "Drucker P meldet: jam", and the outer text then adds "+1".
    EXPECT_EQ(value(-2, L"%1%+%2%", {value(44, L"", {std::wstring(L"P"), std::string("jam")}), 1}).resolve(lookup),
              L"Drucker P meldet: jam+1");

    // A text equal to its key is not a translation: the development region's text.
    EXPECT_STREQ(lookup(60), L"An unexpected error occured.");
    // A key in neither table: its decimal text.
    EXPECT_STREQ(lookup(61), L"241");
    // The key's text replaces the built-in one, and having no placeholder it drops the argument.
    EXPECT_EQ(value(61, L"Print job could not be found", {1}).resolve(lookup), L"241");

    i18n::setLangauge("en");
    EXPECT_EQ(couldNotPrint.resolve(lookup), L"Could not print a.pdf.");
    i18n::setLangauge("fr");
    EXPECT_EQ(couldNotPrint.resolve(lookup), L"Could not print a.pdf.") << "unknown language: development region";
    // No folder has these names. The region and whatever follows it are left off, with either
    // separator, until "de" is found.
    for (const char* variant : {"de-DE", "de_DE", "de-CH-1901"}) {
        i18n::setLangauge(variant);
        EXPECT_EQ(couldNotPrint.resolve(lookup), L"Konnte a.pdf nicht drucken.") << variant;
    }
}

// A lookup made for a client takes that client's language; the daemon's own and other
// threads' lookups keep theirs.
TEST(LocalizedMessages, ClientLanguageScopesStayOnTheirThread)
{
    TempBundle bundle;
    writeTwoLanguages(bundle);
    const auto lookup = [&](unsigned id) { return std::wstring(i18n::getLocalizedMsgIn(bundle.path(), id)); };
    const std::wstring german = L"Konnte %1% nicht drucken.";
    const std::wstring english = L"Could not print %1%.";
    i18n::setLangauge("de");
    {
        const i18n::LanguageScope client("en");
        EXPECT_EQ(lookup(4), english);
        std::wstring elsewhere;
        // Joined in the same statement, so elsewhere is complete before it is compared.
        std::thread([&] { elsewhere = lookup(4); }).join();
        EXPECT_EQ(elsewhere, german) << "another thread keeps the daemon's language";
        {
            // An inner scope without a language does not inherit from the outer one: it goes back
            // to the daemon's, and its end brings "en" back.
            const i18n::LanguageScope none("");
            EXPECT_EQ(lookup(4), german) << "a client without a language: the daemon's";
        }
        EXPECT_EQ(lookup(4), english);
        // Reports the daemon's language even while a scope is active on this thread.
        EXPECT_EQ(i18n::currentLanguage(), "de");
    }
    EXPECT_EQ(lookup(4), german);
}

TEST(LocalizedMessages, EmptyForNoRowNoTranslationOrNoBundle)
{
    TempBundle bundle;
    writeTwoLanguages(bundle);
    i18n::setLangauge("de");
    // Without a row there is no key to fall back on, so the text is empty, unlike message 61
    // above, which gives "241".
    for (unsigned id : {0u, 1u, 30u, 79u, 82u, 122u, 5000u})
        EXPECT_STREQ(i18n::getLocalizedMsgIn(bundle.path(), id), L"") << id;
    EXPECT_STREQ(i18n::getLocalizedMsgIn(bundle.root() / "Missing.app", 4), L"");
    const auto lookup = [&](unsigned id) { return i18n::getLocalizedMsgIn(bundle.path(), id); };
    // Ids 0 and -1 give an empty text even though the value has a text and arguments of its own.
    EXPECT_EQ(value(0, L"text", {1, 2}).resolve(lookup), L"");
    EXPECT_EQ(value(-1, L"text", {1}).resolve(lookup), L"");
}

TEST(LocalizedMessages, RegionVariantsDevelopmentRegionAndBase)
{
    TempBundle bundle;
    // The folder is written with an underscore and asked for with a hyphen; both spellings have to
    // meet.
    bundle.strings("pt_BR", "\"238\" = \"BR %1%\";");
    bundle.strings("de", "\"238\" = \"DE %1%\";");
    bundle.strings("Base", "\"249\" = \"Base %1% %2%\";");
    const auto lookup = [&](unsigned id) { return i18n::getLocalizedMsgIn(bundle.path(), id); };

    i18n::setLangauge("pt-BR");
    EXPECT_STREQ(lookup(4), L"BR %1%");
    i18n::setLangauge("fr");
    EXPECT_STREQ(lookup(4), L"238") << "no en folder and no Info.plist";
    EXPECT_STREQ(lookup(44), L"Base %1% %2%");

    // Written after lookups have already been made in this bundle: the region it names must take
    // effect at the next one, so the earlier result "238" may not stick.
    std::ofstream(bundle.path() / "Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
           "<key>CFBundleDevelopmentRegion</key><string>de</string></dict></plist>";
    EXPECT_STREQ(lookup(4), L"DE %1%");
}

TEST(LocalizedMessages, LanguageFromOutsideCannotLeaveTheBundle)
{
    TempBundle bundle;
    bundle.strings("en", "\"238\" = \"EN\";");
    // Lies beside the bundle, where "../evil" would lead if the language were simply joined to the
    // path. "../evil-x" tries the same by way of the shortened name.
    fs::create_directories(bundle.root() / "evil.lproj");
    std::ofstream(bundle.root() / "evil.lproj" / "pellorad.strings") << "\"238\" = \"EVIL\";";
    for (const char* language : {"../evil", "../evil-x", "..", "/tmp/evil", "de\nx", ""}) {
        i18n::setLangauge(language);
        EXPECT_STREQ(i18n::getLocalizedMsgIn(bundle.path(), 4), L"EN") << language;
    }
}

TEST(LocalizedMessages, ReturnedTextsStayValidAndFilesAreReread)
{
    TempBundle bundle;
    bundle.strings("en", "\"238\" = \"first %1%\";");
    i18n::setLangauge("en");
    const wchar_t* first = i18n::getLocalizedMsgIn(bundle.path(), 4);
    EXPECT_STREQ(first, L"first %1%");
    // Compares the addresses, not the characters: the same text must come back as the same
    // pointer.
    EXPECT_EQ(i18n::getLocalizedMsgIn(bundle.path(), 4), first) << "one copy per distinct text";

    bundle.strings("en", "\"238\" = \"second version %1%\";");
    EXPECT_STREQ(i18n::getLocalizedMsgIn(bundle.path(), 4), L"second version %1%");
    EXPECT_STREQ(first, L"first %1%") << "earlier results are never freed";

    // The string is never closed. The whole file then counts as empty, and the older texts are not
    // used in its place.
    bundle.strings("en", "\"238\" = \"broken");
    EXPECT_STREQ(i18n::getLocalizedMsgIn(bundle.path(), 4), L"238") << "a damaged table has no entries";
}

// The fixed place, inside the test's private /var/pellora.
TEST(LocalizedMessages, FixedBundlePath)
{
    const fs::path app = i18n::kBundlePath;
    // ASSERT ends the test here on any other path, before remove_all can delete a folder that is
    // not the test's.
    ASSERT_EQ(app, fs::path("/var/pellora/Pellora.app"));
    fs::remove_all(app);
    i18n::setLangauge("de");
    EXPECT_STREQ(i18n::getLocalizedMsg(4), L"") << "no bundle";

    fs::create_directories(app / "de.lproj");
    std::ofstream(app / "de.lproj" / "pellorad.strings") << "\"238\" = \"Konnte %1% nicht drucken.\";";
    EXPECT_STREQ(i18n::getLocalizedMsg(4), L"Konnte %1% nicht drucken.");
    EXPECT_STREQ(i18n::getLocalizedMsg(44), L"249");

    const auto own = value(-2, L"%1% und %2%", {3, 7});
    EXPECT_EQ(own.resolve(i18n::getLocalizedMsg), L"3 und 7");
    EXPECT_EQ(own.resolve(), L"3 und 7");
    // A surplus argument is ignored. Id -2 needs no bundle entry for its text.
    EXPECT_EQ(value(-2, L"%1% und %2%", {3, 7, 9}).resolve(i18n::getLocalizedMsg), L"3 und 7");
    EXPECT_EQ(value(0, L"x", {}).resolve(i18n::getLocalizedMsg), L"");
    EXPECT_EQ(value(44, L"", {std::wstring(L"P")}).resolve(i18n::getLocalizedMsg), L"249");
    fs::remove_all(app);
}

TEST(LocalizedMessages, LanguageOfTheLocale)
{
    struct Case {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* expected;
    };
    // LC_ALL comes before LC_MESSAGES and LANG, and an empty value counts as not set. "C" does
    // count as set: it gives "en" although LANG says German. Encoding and modifier are cut off,
    // and a name that is no language gives "en".
    const std::vector<Case> cases = {
        {"de_DE.UTF-8", "fr_FR.UTF-8", "it_IT", "de-DE"},
        {"", "fr_FR.UTF-8", "it_IT", "fr-FR"},
        {nullptr, nullptr, "it_IT@euro", "it-IT"},
        {nullptr, nullptr, "sr_RS.UTF-8@latin", "sr-RS"},
        {nullptr, nullptr, "de", "de"},
        {"C", nullptr, "de_DE", "en"},
        {"POSIX", nullptr, nullptr, "en"},
        {"C.UTF-8", nullptr, nullptr, "en"},
        {nullptr, nullptr, nullptr, "en"},
        {"../etc", nullptr, nullptr, "en"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(i18n::languageFromLocale(c.lcAll, c.lcMessages, c.lang), c.expected)
            << (c.lcAll ? c.lcAll : "-") << " " << (c.lang ? c.lang : "-");

    ::setenv("LC_ALL", "de_CH.UTF-8", 1);
    EXPECT_EQ(i18n::getLanguageCode(), L"de-CH");
    char buffer[16];
    getLocale(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "de-CH");
    // Room for two characters and the terminator, so "de-CH" is cut to "de" and still ends
    // properly.
    char small[3] = {'x', 'x', 'x'};
    getLocale(small, sizeof(small));
    EXPECT_STREQ(small, "de");
    // A null buffer with a size must be tolerated; returning from the call is all that is checked.
    getLocale(nullptr, 8);

    // An empty current language takes the locale's at the next lookup.
    i18n::setLangauge("");
    // Has to run while LC_ALL is still set, since the empty language is filled from it.
    EXPECT_EQ(i18n::currentLanguage(), "de-CH");
    i18n::setLangauge("fr");
    EXPECT_EQ(i18n::currentLanguage(), "fr");
    ::unsetenv("LC_ALL");

    // Two bytes of UTF-8 each become one wide character.
    EXPECT_EQ(i18n::NSS2WS("gr\xC3\xBC\xC3\x9F"), L"gr\u00FC\u00DF");
}

// Texts from the bundle that do not match their arguments, resolved on several
// threads while another one keeps switching the language.
TEST(LocalizedMessages, MismatchedTextsWhileTheLanguageChanges)
{
    TempBundle bundle;
    writeTwoLanguages(bundle);
    const auto lookup = [&](unsigned id) { return i18n::getLocalizedMsgIn(bundle.path(), id); };
    // None of these may throw or read past its arguments. Missing arguments become empty text and
    // surplus ones are dropped, while a text with a stray "%" comes back with nothing filled in.
    const std::vector<UntranslatedString> values = {
        value(50, L"", {std::wstring(L"P1")}),                               // stray "%"
        value(53, L"", {std::wstring(L"job")}),                              // missing arguments
        value(4, L"", {std::wstring(L"a"), std::wstring(L"b"), 3, 4.5f}),   // surplus arguments
        value(44, L"", {}),                                                  // none at all
        value(-2, L"%1% %", {1}),
    };
    // Belongs to values by index. The language can change between any two lookups, so each text
    // has both its German result and that of the fallback, which is the bare key where English has
    // no entry.
    const std::vector<std::set<std::wstring>> allowed = {
        {L"Papierstau in %1% bei 100% Last", L"253"},
        {L"Auftrag job, Drucker , ", L"256"},
        {L"Konnte a nicht drucken.", L"Could not print a."},
        {L"Drucker  meldet: ", L"Printer  reported: "},
        {L"%1% %"},
    };

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread switcher([&] {
        // "de-AT" ends at German, and the empty entry takes the locale's language.
        const char* languages[] = {"de", "en", "fr", "de-AT", ""};
        for (int i = 0; !stop; ++i)
            i18n::setLangauge(languages[i % 5]);
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int round = 0; round < 300; ++round) {
                for (size_t i = 0; i < values.size(); ++i) {
                    // An exception that left the thread would end the whole test program, so it is
                    // counted as a failure instead.
                    try {
                        if (allowed[i].count(values[i].resolve(lookup)) == 0)
                            ++failures;
                    } catch (...) {
                        ++failures;
                    }
                }
            }
        });
    }
    // The readers end first and the switcher is stopped after them, so the language keeps changing
    // during all 6000 lookups (4 threads, 300 rounds, 5 values).
    for (auto& reader : readers)
        reader.join();
    stop = true;
    switcher.join();
    EXPECT_EQ(failures.load(), 0);
}
