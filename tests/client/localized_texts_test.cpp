// The client library's own notification texts come from the installed strings bundle,
// in the user's language: a fixture bundle at the bundle's path rewrites them.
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
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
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

} // namespace
