// Per-user preferences of the menu-bar application, in $XDG_CONFIG_HOME.
#include "Common/Configuration.h"
#include "tests/common/ConfigFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace configtest;

namespace {

// Points the user domain at a private folder for one test.
class UserPreferences : public testing::Test {
protected:
    // Both variables are saved before either is changed. HOME is included because one test
    // replaces it to reach the fallback path.
    void SetUp() override
    {
        SaveEnv("XDG_CONFIG_HOME", savedConfig_);
        SaveEnv("HOME", savedHome_);
        setenv("XDG_CONFIG_HOME", folder_.path().c_str(), 1);
    }
    // Runs before folder_ is destroyed, so the environment no longer names the private folder by
    // then.
    void TearDown() override
    {
        RestoreEnv("XDG_CONFIG_HOME", savedConfig_);
        RestoreEnv("HOME", savedHome_);
    }
    std::filesystem::path File() const { return folder_ / "vnd.pellora.PelloraHelper.plist"; }

    TempFolder folder_;

private:
    // The value is copied, since later changes to the environment may invalidate getenv's pointer.
    // An empty optional means the variable was not set, which is different from set but empty.
    static void SaveEnv(const char* name, std::optional<std::string>& saved)
    {
        if (const char* value = getenv(name))
            saved = value;
    }
    static void RestoreEnv(const char* name, const std::optional<std::string>& saved)
    {
        // A variable that did not exist must be removed again, because leaving it empty would be
        // another state than the one found.
        if (saved)
            setenv(name, saved->c_str(), 1);
        else
            unsetenv(name);
    }
    std::optional<std::string> savedConfig_, savedHome_;
};

struct Expected {
    std::string domain;
    std::string username;
    int authenticationMethod;
    int helperVisible;
    int selfServiceVisible;
};

struct GetterCase {
    const char* name;
    std::optional<std::string> body;  // none: no file at all
    Expected expected;
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const GetterCase& c, std::ostream* os)
{
    *os << c.name;
}

// Takes WithParamInterface and not TestWithParam, which would bring in testing::Test a second time
// beside the one from UserPreferences.
class UserPreferenceGetters : public UserPreferences, public testing::WithParamInterface<GetterCase> {};

TEST_P(UserPreferenceGetters, GiveStoredValuesOrTheirDefaults)
{
    const GetterCase& c = GetParam();
    // Without a body nothing is written, so the getters face a missing file.
    if (c.body)
        WriteFile(File(), *c.body);
    EXPECT_EQ(Domain(), c.expected.domain);
    EXPECT_EQ(PelloraUsername(), c.expected.username);
    EXPECT_EQ(PelloraAuthenticationMethod(), c.expected.authenticationMethod);
    EXPECT_EQ(PelloraHelperVisible(), c.expected.helperVisible);
    EXPECT_EQ(PelloraSelfServiceVisible(), c.expected.selfServiceVisible);
}

// The first case shows all the defaults: no domain, "___anonomous___", 0, 1 and 0. A file that
// breaks off inside a key gives the same as no file. A stored empty username is kept and not
// replaced by the default, as "EmptyTexts" shows, and text outside ASCII comes back as the same
// UTF-8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserPreferenceGetters,
    testing::Values(
        GetterCase{"NoFile", std::nullopt, {"", "___anonomous___", 0, 1, 0}},
        GetterCase{"EmptyDomain", PlistText(""), {"", "___anonomous___", 0, 1, 0}},
        GetterCase{"BrokenFile", std::string("<plist><dict><key>domain"), {"", "___anonomous___", 0, 1, 0}},
        GetterCase{"Stored",
                   PlistText("<key>domain</key><string>CORP</string>\n"
                             "<key>username</key><string>j\xc3\xb6rg</string>\n"
                             "<key>authenticationMethod</key><integer>2</integer>\n"
                             "<key>helperVisible</key><integer>0</integer>\n"
                             "<key>selfServiceVisible</key><integer>1</integer>\n"),
                   {"CORP", "j\xc3\xb6rg", 2, 0, 1}},
        // Values of the wrong kind: texts fall back to their defaults, and a flag that
        // is present but not an integer reads 1 (selfServiceVisible too).
        GetterCase{"WrongKinds",
                   PlistText("<key>domain</key><integer>7</integer>\n"
                             "<key>username</key><true/>\n"
                             "<key>authenticationMethod</key><string>2</string>\n"
                             "<key>helperVisible</key><string>no</string>\n"
                             "<key>selfServiceVisible</key><false/>\n"),
                   {"", "___anonomous___", 0, 1, 1}},
        GetterCase{"EmptyTexts",
                   PlistText("<key>domain</key><string></string>\n"
                             "<key>username</key><string></string>\n"),
                   {"", "", 0, 1, 0}}),
    [](const testing::TestParamInfo<GetterCase>& info) { return info.param.name; });

TEST_F(UserPreferences, WriteUnsecureConfigurationKeepsTheApplicationsOtherValues)
{
    {
        // Stores a value that the write below is not given, and synchronizes it to the file, so
        // that a write which replaced the whole file would lose it.
        PreferenceDomain& prefs = UserPreferenceDomain();
        PlistPtr codes(plist_new_array());
        // The array takes ownership of the new string; moving `codes` then hands the array itself
        // to the domain.
        plist_array_append_item(codes.get(), plist_new_string("C-1"));
        prefs.SetValue("CBCodes", std::move(codes));
        ASSERT_TRUE(prefs.Synchronize());
    }

    // The last two arguments are helperVisible and selfServiceVisible. 0 and 1 are the opposite of
    // their defaults, so a value that was not stored would show up below.
    EXPECT_TRUE(PelloraWriteUnsecureUserConfiguration("CORP", "alice", 0, 1));

    EXPECT_EQ(Domain(), "CORP");
    EXPECT_EQ(PelloraUsername(), "alice");
    EXPECT_EQ(PelloraHelperVisible(), 0);
    EXPECT_EQ(PelloraSelfServiceVisible(), 1);
    const PlistPtr root = CreatePropertyListFromFile(File());
    ASSERT_TRUE(PlistDictionary(root));
    // The four values written plus CBCodes; no authenticationMethod is added.
    EXPECT_EQ(plist_dict_get_size(root.get()), 5u);
    EXPECT_EQ(plist_get_node_type(plist_dict_get_item(root.get(), "CBCodes")), PLIST_ARRAY);
    // The flag is stored as an integer node, not a boolean. A boolean would read as 1 whatever it
    // held, as the "WrongKinds" case shows.
    EXPECT_EQ(plist_get_node_type(plist_dict_get_item(root.get(), "helperVisible")), PLIST_UINT);
}

TEST_F(UserPreferences, GettersSeeWhatAnotherProcessWrote)
{
    // This first read happens before the file exists, so a getter that kept its answer would still
    // say 1 after the child has written 0.
    EXPECT_EQ(PelloraHelperVisible(), 1);
    ASSERT_EQ(RunInChild([] { return PelloraWriteUnsecureUserConfiguration("D", "bob", 0, 0) ? 0 : 1; }), 0);
    EXPECT_EQ(PelloraHelperVisible(), 0);
    EXPECT_EQ(PelloraUsername(), "bob");
    // Writes a second time, now over an existing file. -1 and 7 come back unchanged: the flags are
    // kept as numbers and not reduced to 0 or 1.
    ASSERT_EQ(RunInChild([] { return PelloraWriteUnsecureUserConfiguration("D", "carol", -1, 7) ? 0 : 1; }), 0);
    EXPECT_EQ(PelloraUsername(), "carol");
    EXPECT_EQ(PelloraHelperVisible(), -1);
    EXPECT_EQ(PelloraSelfServiceVisible(), 7);
}

TEST_F(UserPreferences, WithoutXdgConfigHomeTheDomainLivesInDotConfigOfHome)
{
    unsetenv("XDG_CONFIG_HOME");
    // HOME points into the private folder, so the fallback path does not touch the real user's
    // files.
    setenv("HOME", folder_.path().c_str(), 1);
    EXPECT_EQ(UserPreferenceDomainPath(), folder_ / ".config" / "vnd.pellora.PelloraHelper.plist");

    // Nothing in the test creates .config, so the write has to make the folder as well as the
    // file.
    ASSERT_TRUE(PelloraWriteUnsecureUserConfiguration("CORP", "dave", 1, 0));
    const auto file = folder_ / ".config" / "vnd.pellora.PelloraHelper.plist";
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: 0600 for the file and 0700 for
    // its folder, both for the owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A relative XDG_CONFIG_HOME is ignored, as the XDG rules say.
    setenv("XDG_CONFIG_HOME", "relative/config", 1);
    // The path falls back to the one under HOME, so the values written before are found again.
    EXPECT_EQ(UserPreferenceDomainPath(), file);
    EXPECT_EQ(PelloraUsername(), "dave");
}

} // namespace
