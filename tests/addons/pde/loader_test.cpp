// Loading the plug-in bundles through pdehost: what a bundle exports, what it refuses,
// and that each plug-in runs its own copy of the shared framework.
#include "tests/addons/pde/PdeFixture.h"

#include "tests/support/cupsd/PrivateCupsd.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace pdetest;

namespace {

// Each name is both the folder stem and the library stem: "Shearwell" stands for
// Shearwell.plugin/Shearwell.so.
const char* kBundles[] = {"Tallyplate", "Shearwell", "Huetuner"};

// Declares background numbering, so a panel that fails to appear in these tests cannot be put down
// to the printer description.
PpdFixture Supported()
{
    PpdFixture fixture;
    fixture.attributes = {"*OMBackgroundNumberingSupport: \"true\""};
    return fixture;
}

// The shared library whose code holds the object's virtual functions.
std::string LibraryOf(const void* object)
{
    // Reads the first word of the object, where the platform's C++ ABI keeps the vtable pointer,
    // and asks the dynamic linker which library that address lies in. The object must therefore
    // have virtual functions. An address that belongs to no library gives "", which matches none
    // of the expected names.
    Dl_info info{};
    const void* vtable = *static_cast<void* const*>(object);
    return dladdr(vtable, &info) && info.dli_fname ? fs::path(info.dli_fname).filename().string() : "";
}


} // namespace

TEST(PdeLoader, EachBundleExportsOnlyItsEntry)
{
    for (const char* name : kBundles) {
        const auto library = BuiltPlugins() / (std::string(name) + ".plugin") / (std::string(name) + ".so");
        const auto result = testsupport::RunProgram({"nm", "-D", "--defined-only", library.string()});
        ASSERT_EQ(result.status, 0) << result.output;
        std::istringstream lines(result.output);
        std::vector<std::string> symbols;
        // A line of nm output is address, type and name, as in "0000000000001139 T
        // PdeCreatePlugin"; the text after the last space is the name. Comparing the whole list
        // makes an extra symbol fail as surely as a missing one.
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                symbols.push_back(line.substr(line.rfind(' ') + 1));
        EXPECT_EQ(symbols, std::vector<std::string>{"PdeCreatePlugin"}) << name;
    }
}

TEST(PdeLoader, BothFrameworkPlugInsRunTheirOwnCodeInOneHost)
{
    auto& plugins = Plugins();
    ASSERT_EQ(plugins.size(), 3u);
    // The indexes hold because the loaded plug-ins come back in name order, not in the order of
    // kBundles.
    EXPECT_EQ(plugins[0].name, "Huetuner");
    EXPECT_EQ(plugins[1].name, "Shearwell");
    EXPECT_EQ(plugins[2].name, "Tallyplate");
    TestHost host(Supported());
    auto numbering = OnePanel("Tallyplate", &host);
    auto cutting = OnePanel("Shearwell", &host);
    ASSERT_TRUE(numbering && cutting);
    // Both libraries sit in one process. If their copies of the framework shared symbols, both
    // panels could end up with the vtables of one library, and one of these two names would be
    // wrong.
    EXPECT_EQ(LibraryOf(numbering.get()), "Tallyplate.so");
    EXPECT_EQ(LibraryOf(cutting.get()), "Shearwell.so");
    EXPECT_NE(numbering->panelView(), nullptr);
    EXPECT_NE(cutting->panelView(), nullptr);
    EXPECT_EQ(host.value("OMBNSize"), "Medium");
    EXPECT_EQ(host.value("OMPrintPosition"), "Center");
    // A panel type that the plug-ins do not serve must give an empty list, not a panel or a crash.
    for (const char* name : kBundles)
        EXPECT_TRUE(PanelsOf(name, &host, "8D6E5B6B-0000-0000-0000-000000000000").empty()) << name;
}

TEST(PdeLoader, AnotherInterfaceVersionLoadsNothing)
{
    EnsureApplication();
    EXPECT_TRUE(pdehost::LoadPlugins(BuiltPlugins(), pde::kAbiVersion + 1).empty());
    // The same folder with the right version yields all three, so the empty result above is due to
    // the version alone.
    EXPECT_EQ(pdehost::LoadPlugins(BuiltPlugins(), pde::kAbiVersion).size(), 3u);
}

TEST(PdeLoader, AFolderThatCannotBeReadIsReported)
{
    EnsureApplication();
    TempFolder folder;
    // A path inside a fresh folder that is never created, so it is certain not to exist.
    const fs::path missing = folder.path() / "pde";
    std::string error;
    EXPECT_TRUE(pdehost::LoadPlugins(missing, pde::kAbiVersion, &error).empty());
    EXPECT_EQ(error, "The plug-in folder " + missing.string() + " cannot be read: No such file or directory");
    // Cleared so that the last check sees only what the successful load wrote, not the earlier
    // message.
    error.clear();
    EXPECT_EQ(pdehost::LoadPlugins(BuiltPlugins(), pde::kAbiVersion, &error).size(), 3u);
    EXPECT_EQ(error, "");
}

TEST(PdeLoader, ABrokenBundleIsSkipped)
{
    EnsureApplication();
    TempFolder folder;
    // One good bundle stands beside one whose library is plain text and one with no library at
    // all; the bad ones must not stop the good one from loading.
    CopyBundle("Shearwell", folder.path());
    fs::create_directories(folder.path() / "Broken.plugin");
    WriteText(folder.path() / "Broken.plugin/Broken.so", "not a library");
    fs::create_directories(folder.path() / "Empty.plugin");
    const auto plugins = pdehost::LoadPlugins(folder.path());
    ASSERT_EQ(plugins.size(), 1u);
    EXPECT_EQ(plugins[0].name, "Shearwell");
}

TEST(PdeLoader, SpoiltSettingInfoGivesNoPanel)
{
    // Each case swaps one piece of a good settings file: a key goes missing, a minimum of 10000
    // passes the maximum of 9999, a number turns into a string, a maximum becomes negative, or an
    // extra array comes first in the plist.
    struct Case {
        const char* bundle;
        const char* file;
        std::string removed;
        std::string added;
    } cases[] = {
        {"Tallyplate", "Tallyplate-SettingInfo.plist", "<key>StartNumberMax</key><integer>9999</integer>", ""},
        {"Tallyplate", "Tallyplate-SettingInfo.plist", "<key>Color</key><string>OMBNColor</string>", ""},
        {"Tallyplate", "Tallyplate-SettingInfo.plist", "<key>StartNumberMin</key><integer>1</integer>",
         "<key>StartNumberMin</key><integer>10000</integer>"},
        {"Tallyplate", "Tallyplate-SettingInfo.plist", "<key>StartNumber</key><integer>1</integer>",
         "<key>StartNumber</key><string>one</string>"},
        {"Shearwell", "Shearwell-SettingInfo.plist", "<key>MarginLeft</key><integer>3</integer>", ""},
        {"Shearwell", "Shearwell-SettingInfo.plist", "<key>MarginMax</key><integer>50</integer>",
         "<key>MarginMax</key><integer>-1</integer>"},
        {"Shearwell", "Shearwell-SettingInfo.plist", "<plist version=\"1.0\">", "<plist version=\"1.0\"><array/>"},
    };
    for (const auto& c : cases) {
        EnsureApplication();
        TempFolder folder;
        const auto bundle = CopyBundle(c.bundle, folder.path());
        const auto file = bundle / "Resources" / c.file;
        std::string text = ReadFile(file);
        // The text must match the shipped file exactly, with no space between key and value.
        // Without the check below, a reworded file would leave the case testing an unspoilt
        // bundle.
        const auto at = text.find(c.removed);
        ASSERT_NE(at, std::string::npos) << c.removed;
        text.replace(at, c.removed.size(), c.added);
        WriteText(file, text);
        auto plugins = pdehost::LoadPlugins(folder.path());
        // The plug-in itself still loads; the bad settings show only when panels are asked for.
        ASSERT_EQ(plugins.size(), 1u);
        TestHost host(Supported());
        EXPECT_TRUE(plugins[0].plugin->panelsForType(pde::kPrintDialogType, &host).empty())
            << c.bundle << ": " << c.removed << " -> " << c.added;
    }
}

TEST(PdeLoader, SupportedKeysAreLoggedOnEveryCall)
{
    TestHost host(Supported());
    auto panel = OnePanel("Shearwell", &host);
    ASSERT_TRUE(panel);
    // LOG_PERROR copies syslog messages to descriptor 2, so that descriptor is pointed at a pipe
    // while the panel logs. Nothing reads the pipe until afterwards, so the output has to fit in
    // its buffer.
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const int savedErr = dup(2);
    dup2(pipeFds[1], 2);
    openlog("pde-test", LOG_PERROR, LOG_USER);
    panel->supportedPPDOptionKeys();
    panel->supportedPPDOptionKeys();
    closelog();
    dup2(savedErr, 2);
    close(savedErr);
    // Restoring descriptor 2 and closing this one removes the last write ends. The read loop ends
    // only at end of file, so it would hang if either stayed open.
    close(pipeFds[1]);
    std::string logged;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        logged.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    const std::string line = "supportedPPDOptionKeys:=NSArray((OMTrimLock, OMImageDirectionPriority, "
                             "OMPrintPosition, OMTopMargin, OMBottomMargin, OMLeftMargin, OMRightMargin))";
    const auto first = logged.find(line);
    ASSERT_NE(first, std::string::npos) << logged;
    // Searching from one past the first match finds a second copy, which proves that the second
    // call logged too.
    EXPECT_NE(logged.find(line, first + 1), std::string::npos) << logged;
}
