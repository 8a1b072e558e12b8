// The client library's own notification texts come from the installed strings bundle,
// in the user's language: a fixture bundle at the bundle's path rewrites them.
#include "Common/Client/LocalizedStrings.h"
#include "Common/Client/NotificationCenter.h"
#include "Common/Client/PelloraDaemonProxy.h"
#include "Platform/RunLoop.h"
#include "tests/support/testutil/Files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kBundle = "/var/pellora/Pellora.app";

class LocalizedTextsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
            unsetenv(name);
        table("en", "\"Queue %@ has been removed.\" = \"The queue %@ is gone.\";\n"
                    "\"Could not Connect to the Pellora Daemon\" = \"The Pellora service does not answer\";\n");
        table("de", "/* German */\n\"Queue %@ has been removed.\" = \"Die Warteschlange %@ wurde entfernt.\";\n");
    }
    void TearDown() override { fs::remove_all(kBundle); }

    static void table(const std::string& language, const std::string& text)
    {
        fs::create_directories(kBundle / (language + ".lproj"));
        testutil::WriteFile((kBundle / (language + ".lproj") / "Localizable.strings").string(), text);
    }

    // The texts of the notifications the proxy posts for a removed queue and for a
    // daemon it cannot reach.
    static std::vector<std::string> postedTexts()
    {
        auto loop = platform::CreateAsioRunLoop();
        NotificationCenter center;
        std::vector<std::string> texts;
        center.addObserver(DisplayPelloraNotification, [&](const Notification& n) {
            texts.push_back(n.object && n.object->text() ? *n.object->text() : "<none>");
        });
        PelloraDaemonProxy proxy(*loop, center);
        proxy.sendPrinterUninstallNotification("Floor 2");
        EXPECT_EQ(proxy.connectToDaemon(), -1);  // no daemon in this sandbox
        return texts;
    }
};

TEST_F(LocalizedTextsTest, NotificationsCarryTheBundlesTextsInTheUsersLanguage)
{
    EXPECT_EQ(postedTexts(),
              (std::vector<std::string>{"The queue Floor 2 is gone.", "The Pellora service does not answer"}));

    // German where the German table has the text, the development region's otherwise.
    setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(postedTexts(), (std::vector<std::string>{"Die Warteschlange Floor 2 wurde entfernt.",
                                                       "The Pellora service does not answer"}));

    // Without a bundle the English text is its own translation.
    fs::remove_all(kBundle);
    EXPECT_EQ(postedTexts(),
              (std::vector<std::string>{"Queue Floor 2 has been removed.", "Could not Connect to the Pellora Daemon"}));
}

TEST(UserLanguageTest, TheFirstLocaleVariableSetNamesTheLanguage)
{
    struct Case {
        const char* language;
        const char* all;
        const char* lang;
        const char* expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, "en"},
        {nullptr, nullptr, "de_CH.UTF-8", "de_CH"},
        {nullptr, "fr_FR@euro", "de_CH.UTF-8", "fr_FR"},
        {"nl:de", "fr_FR", "de_CH", "nl"},
        {nullptr, "C.UTF-8", "de_CH", "en"},
        {nullptr, nullptr, "POSIX", "en"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        for (const auto& [name, value] : {std::pair{"LANGUAGE", c.language}, std::pair{"LC_ALL", c.all},
                                          std::pair{"LC_MESSAGES", static_cast<const char*>(nullptr)},
                                          std::pair{"LANG", c.lang}}) {
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
        EXPECT_EQ(UserLanguage(), c.expected);
    }
}

} // namespace
