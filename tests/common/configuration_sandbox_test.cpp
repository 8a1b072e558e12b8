// The system configuration and the daemon's key-value store at their fixed paths
// (each test runs in a private /var/pellora).
#include "Common/Configuration.h"
#include "Common/PreferenceDomain.h"
#include "Common/PreferenceJournal.h"
#include "Common/PropertyList.h"
#include "tests/common/ConfigFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace configtest;

namespace {

const std::filesystem::path kConfig = kServerConfigurationPath;
const std::filesystem::path kDaemonDomain = kDaemonPreferenceDomainPath;

// CallLogging compares these texts with what the getters print, so the wording and the default
// named in each must stay in step with the getters.
const std::string kIpMessage = "Could not read server ip address from pelloracfg.plist. Defaulting to localhost.";
const std::string kServerPortMessage = "Could not read server port from pelloracfg.plist. Defaulting to port 5000.";
const std::string kListenerPortMessage = "Could not read listener port from pelloracfg.plist. Defaulting to port 5001.";
const std::string kWebPortMessage = "Could not read web service port from pelloracfg.plist. Defaulting to port 8089.";

// The daemon's store as its file alone holds it once the journal is folded in.
PlistPtr StoredFile()
{
    // Without this step recent writes might exist only in the journal and be absent from the file.
    // EXPECT is used because ASSERT cannot return from a function that has a result.
    EXPECT_TRUE(DaemonPreferenceDomain().Compact());
    return CreatePropertyListFromFile(kDaemonDomain);
}

// Empties the folder but keeps the folder itself. remove_all is needed because some tests leave
// directories behind, such as the one at the configuration path or the one at the lock path.
void ResetVarPellora()
{
    for (const auto& entry : std::filesystem::directory_iterator("/var/pellora"))
        std::filesystem::remove_all(entry.path());
}

// Calls `getter` with standard error captured and checks it logged exactly `message`
// as its only line (or nothing when `message` is empty).
template <typename Getter>
auto CallLogging(Getter getter, const std::string& message)
{
    // The capture must exist before the getter runs, and the text is taken before the value is
    // handed back to the caller's own check.
    StderrCapture capture;
    auto value = getter();
    const std::string text = capture.Text();
    if (message.empty()) {
        EXPECT_EQ(text, "");
    } else {
        // The two checks work together: the first finds the expected message exactly once, the
        // second rules out further lines beside it.
        EXPECT_EQ(Count(text, message), 1) << text;
        EXPECT_EQ(LineCount(text), 1) << text;
    }
    return value;
}

// One way of making the configuration unreadable. The make function runs inside the test body,
// after SetUp has emptied the folder, so it starts from no file at all.
struct UnreadableCase {
    const char* name;
    std::function<void()> make;
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const UnreadableCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnreadableConfiguration : public testing::TestWithParam<UnreadableCase> {
protected:
    void SetUp() override { ResetVarPellora(); }
};

// An unreadable file is a different case from a readable file that lacks a key: here the ports
// become 5000 and 5001, while a missing key gives 0.
TEST_P(UnreadableConfiguration, GivesDefaultsAndLogsEachGettersMessageOncePerCall)
{
    GetParam().make();
    // The second round shows that a failure is neither remembered nor reported just once: each
    // call tries the file again and logs again.
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(CallLogging([] { return PelloraServerIp(); }, kIpMessage), std::optional<std::string>("127.0.0.1"));
        EXPECT_EQ(CallLogging([] { return PelloraServerPort(); }, kServerPortMessage), 5000);
        EXPECT_EQ(CallLogging([] { return ListenerPort(); }, kListenerPortMessage), 5001);
        EXPECT_EQ(CallLogging([] { return WebServicePort(); }, kWebPortMessage), 8089);
        // The region falls back without a message, so the expected log text is empty.
        EXPECT_EQ(CallLogging([] { return RegionSearchPath(); }, ""), "Default");
    }
}

TEST_P(UnreadableConfiguration, NamesNoServerToTheDaemonAndLogsNothing)
{
    GetParam().make();
    EXPECT_FALSE(CallLogging([] { return ServerFromFile(); }, "").has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableConfiguration,
    testing::Values(
        UnreadableCase{"Missing", [] {}},
        // Root reads any file, so a folder stands in for a file it cannot read.
        UnreadableCase{"FolderAtThePath", [] { std::filesystem::create_directory(kConfig); }},
        UnreadableCase{"NotAPropertyList", [] { WriteFile(kConfig, "serverName=10.0.0.1\n"); }},
        UnreadableCase{"Empty", [] { WriteFile(kConfig, ""); }},
        UnreadableCase{"CutShort", [] {
            // Half of a valid document opens the plist element but never closes it, so the parser
            // must refuse it rather than return the part it has seen.
            const std::string whole = PlistText("<key>serverName</key><string>10.0.0.1</string>\n");
            WriteFile(kConfig, whole.substr(0, whole.size() / 2));
        }},
        UnreadableCase{"RootIsNoDictionary", [] {
            // This text is a well-formed property list, so parsing succeeds. It is the array at
            // the root that makes the file count as unreadable.
            WriteFile(kConfig, "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>");
        }}),
    [](const testing::TestParamInfo<UnreadableCase>& info) { return info.param.name; });

class ConfigurationFile : public testing::Test {
protected:
    void SetUp() override { ResetVarPellora(); }
};

// With a readable file, absent keys have their own results: both ports give 0 silently, the region
// gives an empty text instead of Default, and only the web service port still falls back to its
// default with a message.
TEST_F(ConfigurationFile, OnlyServerNameGivesZeroPortsDefaultWebPortAndEmptyRegion)
{
    WriteFile(kConfig, PlistText("<key>serverName</key><string>print.example.test</string>\n"));

    EXPECT_EQ(CallLogging([] { return PelloraServerIp(); }, ""), std::optional<std::string>("print.example.test"));
    EXPECT_EQ(CallLogging([] { return PelloraServerPort(); }, ""), 0);
    EXPECT_EQ(CallLogging([] { return ListenerPort(); }, ""), 0);
    EXPECT_EQ(CallLogging([] { return WebServicePort(); }, kWebPortMessage), 8089);
    EXPECT_EQ(CallLogging([] { return RegionSearchPath(); }, ""), "");
}

// A readable file without a name gives nullopt, not the localhost default, and the port is still
// read independently of the name.
TEST_F(ConfigurationFile, ReadableFileWithoutServerNameGivesNoServer)
{
    WriteFile(kConfig, PlistText("<key>serverPort</key><integer>6000</integer>\n"));
    EXPECT_EQ(CallLogging([] { return PelloraServerIp(); }, ""), std::nullopt);
    EXPECT_EQ(PelloraServerPort(), 6000);
}

// A name that is absent, empty or not a string means no server, even when a port is present. A
// name without a port is still a server, with port 0.
TEST_F(ConfigurationFile, TheServerFromTheFileIsOnlyTheOneItNames)
{
    struct Case {
        const char* keys;
        // When this is nullopt the port beside it is not compared.
        std::optional<std::string> address;
        int port;
    };
    const Case cases[] = {
        {"<key>serverName</key><string>10.1.2.3</string><key>serverPort</key><integer>6000</integer>", "10.1.2.3",
         6000},
        {"<key>serverName</key><string>print.example.test</string>", "print.example.test", 0},
        {"<key>serverName</key><string></string><key>serverPort</key><integer>6000</integer>", std::nullopt, 0},
        {"<key>serverPort</key><integer>6000</integer>", std::nullopt, 0},
        {"<key>serverName</key><integer>7</integer>", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        WriteFile(kConfig, PlistText(c.keys));
        const auto server = CallLogging([] { return ServerFromFile(); }, "");
        // ASSERT stops the test on a mismatch, so the dereference of c.address below happens only
        // when both sides hold a value.
        ASSERT_EQ(server.has_value(), c.address.has_value()) << c.keys;
        if (server) {
            EXPECT_EQ(server->address, *c.address) << c.keys;
            EXPECT_EQ(server->port, c.port) << c.keys;
        }
    }
}

// The file is replaced between two rounds of reads in one process, so a getter that kept its first
// result would fail the second round.
TEST_F(ConfigurationFile, ReadsEveryKeyAndSeesChangesAtTheNextCall)
{
    WriteFile(kConfig, PlistText("<key>serverName</key><string>10.1.2.3</string>\n"
                                 "<key>serverPort</key><integer>6000</integer>\n"
                                 "<key>listenerPort</key><integer>6001</integer>\n"
                                 "<key>webServicePort</key><integer>9000</integer>\n"
                                 "<key>regionSearch</key><string>/Europe/K\xc3\xb6ln</string>\n"));
    {
        // One capture spans the five getters, because a complete file must not make any of them
        // log.
        StderrCapture capture;
        EXPECT_EQ(PelloraServerIp(), std::optional<std::string>("10.1.2.3"));
        EXPECT_EQ(PelloraServerPort(), 6000);
        EXPECT_EQ(ListenerPort(), 6001);
        EXPECT_EQ(WebServicePort(), 9000);
        EXPECT_EQ(RegionSearchPath(), "/Europe/K\xc3\xb6ln");
        EXPECT_EQ(capture.Text(), "");
    }
    WriteFile(kConfig, PlistText("<key>serverName</key><string>10.9.9.9</string>\n"
                                 "<key>serverPort</key><integer>-1</integer>\n"));
    EXPECT_EQ(PelloraServerIp(), std::optional<std::string>("10.9.9.9"));
    EXPECT_EQ(PelloraServerPort(), -1);  // read as a signed 32-bit value
}

// Zero, negative, non-integer and missing values lead to the default. Of the large values,
// 3221225472 would turn negative as a signed 32-bit number, and 6442450944 would shrink to
// 2147483648 as an unsigned one.
TEST_F(ConfigurationFile, PositiveSettingsFallBackToTheirDefaults)
{
    struct Case {
        std::string entry;
        std::int64_t installMaxBytes;
    } cases[] = {
        {"<key>installMaxBytes</key><integer>1000</integer>\n", 1000},
        // Sizes past 2 and 4 GiB are taken whole, not cut to 32 bits.
        {"<key>installMaxBytes</key><integer>3221225472</integer>\n", 3221225472},
        {"<key>installMaxBytes</key><integer>6442450944</integer>\n", 6442450944},
        {"<key>installMaxBytes</key><integer>0</integer>\n", kDefaultInstallMaxBytes},
        {"<key>installMaxBytes</key><integer>-5</integer>\n", kDefaultInstallMaxBytes},
        {"<key>installMaxBytes</key><string>1000</string>\n", kDefaultInstallMaxBytes},
        {"", kDefaultInstallMaxBytes},
    };
    for (const Case& c : cases) {
        WriteFile(kConfig, PlistText(c.entry));
        EXPECT_EQ(InstallMaxBytes(), c.installMaxBytes) << c.entry;
        // The spool's cap follows the same rule with its own default.
        std::string spoolEntry = c.entry;
        // The table is written for installMaxBytes and reused by swapping the key name, which is
        // 15 characters long. The empty entry contains no key, so it stays as it is and tests the
        // missing key again.
        if (const auto at = spoolEntry.find("installMaxBytes"); at != std::string::npos)
            spoolEntry.replace(at, 15, "spoolMaxBytes");
        WriteFile(kConfig, PlistText(spoolEntry));
        // An expected install default stands for the fallback case and is mapped to the spool's
        // default. This works only while no row sets 1073741824 explicitly.
        EXPECT_EQ(SpoolMaxBytes(), c.installMaxBytes == kDefaultInstallMaxBytes ? kDefaultSpoolMaxBytes
                                                                                 : c.installMaxBytes)
            << spoolEntry;
    }
    // Pins the defaults to 1 GiB and 4 GiB. The second is one more than an unsigned 32-bit number
    // can hold, so the constant needs a 64-bit type.
    EXPECT_EQ(kDefaultInstallMaxBytes, 1073741824);
    EXPECT_EQ(kDefaultSpoolMaxBytes, 4294967296);
    // The loop always leaves a file behind, so it is removed here to cover the case of no file.
    std::filesystem::remove(kConfig);
    EXPECT_EQ(InstallMaxBytes(), kDefaultInstallMaxBytes);
}

// Items that are not strings are skipped without losing the rest of the array. A bare string in
// place of the array gives an empty list, and is not taken as a list of one.
TEST_F(ConfigurationFile, WebServiceOriginsAreTheTextsOfTheirArray)
{
    using Hosts = std::vector<std::string>;
    struct Case {
        std::string entry;
        Hosts hosts;
    } cases[] = {
        {"<key>webServiceOrigins</key><array><string>portal.example</string><string>[2001:db8::20]</string>"
         "</array>\n",
         {"portal.example", "[2001:db8::20]"}},
        {"<key>webServiceOrigins</key><array><integer>1</integer><string>portal.example</string></array>\n",
         {"portal.example"}},
        {"<key>webServiceOrigins</key><string>portal.example</string>\n", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        WriteFile(kConfig, PlistText(c.entry));
        EXPECT_EQ(WebServiceOrigins(), c.hosts) << c.entry;
    }
    // A missing file gives an empty list, the same result as a missing key.
    std::filesystem::remove(kConfig);
    EXPECT_EQ(WebServiceOrigins(), Hosts{});
}

// Updating must merge into the existing dictionary: the four connection keys change, while
// regionSearch and installerNote, which the writer is not given, have to survive.
TEST_F(ConfigurationFile, WriteKeepsOtherKeysAndStoresTheFourAsTheyAre)
{
    WriteFile(kConfig, PlistText("<key>serverName</key><string>old.example</string>\n"
                                 "<key>serverPort</key><integer>1</integer>\n"
                                 "<key>regionSearch</key><string>/Europe/Berlin</string>\n"
                                 "<key>installerNote</key><string>kept</string>\n"));
    // This mode differs from the 0644 that a newly created file gets, so the check at the end can
    // tell a kept mode from a fresh one.
    chmod(kConfig.c_str(), 0640);

    {
        StderrCapture capture;
        PelloraWriteConfiguration("10.20.30.40", 7000, 7001, 8089);
        EXPECT_EQ(capture.Text(), "");
    }

    EXPECT_EQ(PelloraServerIp(), std::optional<std::string>("10.20.30.40"));
    EXPECT_EQ(PelloraServerPort(), 7000);
    EXPECT_EQ(ListenerPort(), 7001);
    EXPECT_EQ(WebServicePort(), 8089);
    EXPECT_EQ(RegionSearchPath(), "/Europe/Berlin");

    const std::string xml = ReadFile(kConfig);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(xml.rfind("<?xml", 0), 0u) << "written as an XML property list";
    const PlistPtr root = CreatePropertyListFromFile(kConfig);
    // The lookups below need a dictionary, so the test stops here if the file did not parse into
    // one.
    ASSERT_TRUE(PlistDictionary(root));
    // Four keys were there before. The write replaces serverName and serverPort and adds
    // listenerPort and webServicePort, which makes six.
    EXPECT_EQ(plist_dict_get_size(root.get()), 6u);
    EXPECT_EQ(CFStringToCString(plist_dict_get_item(root.get(), "installerNote")), "kept");
    // The ports must be integer nodes. Stored as strings they would look right in the XML but have
    // the wrong type.
    for (const char* key : {"serverPort", "listenerPort", "webServicePort"})
        EXPECT_EQ(plist_get_node_type(plist_dict_get_item(root.get(), key)), PLIST_UINT) << key;

    struct stat st {};
    ASSERT_EQ(stat(kConfig.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so an
    // unexpected special bit fails the test as well.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "an existing file keeps its mode";
}

// Here there is nothing to merge with, so the file holds no regionSearch. The region therefore
// reads as empty and not as Default, since the file itself is now readable.
TEST_F(ConfigurationFile, WriteCreatesAWorldReadableFile)
{
    PelloraWriteConfiguration("print.example.test", 5000, 5001, 8089);
    struct stat st {};
    ASSERT_EQ(stat(kConfig.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(RegionSearchPath(), "");
    EXPECT_EQ(PelloraServerIp(), std::optional<std::string>("print.example.test"));
}

TEST_F(ConfigurationFile, FailedWriteLogsAndLeavesTheOldFile)
{
    const std::string old = PlistText("<key>serverName</key><string>old.example</string>\n");
    WriteFile(kConfig, old);
    // Nobody can take the update lock when a folder sits where the lock file goes.
    std::filesystem::create_directory(kConfig.string() + ".lock");

    StderrCapture capture;
    PelloraWriteConfiguration("new.example", 1, 2, 3);
    const std::string text = capture.Text();
    // Only this message is counted, not the lines, so the failing lock may add messages of its
    // own.
    EXPECT_EQ(Count(text, "Error in WritePropertyListToFile."), 1) << text;
    // Comparing the raw bytes shows that the file was not even rewritten with equal content.
    EXPECT_EQ(ReadFile(kConfig), old);
}

class DaemonKeyValueStore : public testing::Test {
protected:
    void SetUp() override { ResetVarPellora(); }
};

TEST_F(DaemonKeyValueStore, RoundTripsBetweenProcessesAndMissingKeysAreEmpty)
{
    // Besides checking the missing key, this read comes before the child writes, which gives this
    // process a view of the store that is out of date afterwards.
    EXPECT_EQ(PelloraGetValueForKey("never-written"), "");

    // Another process writes; this one, holding an older view, sees it at the next read.
    ASSERT_EQ(RunInChild([] {
        PelloraWriteKeyValue("Pellora-6F1C", "ticket-0001");
        // The value mixes a three-byte UTF-8 character with characters that XML must escape, so it
        // comes back intact only if both are handled.
        PelloraWriteKeyValue("Config_q1", "cfg \xe2\x82\xac <&>");
        return 0;
    }), 0);
    EXPECT_EQ(PelloraGetValueForKey("Pellora-6F1C"), "ticket-0001");
    EXPECT_EQ(PelloraGetValueForKey("Config_q1"), "cfg \xe2\x82\xac <&>");

    // And the other way round, with an overwrite.
    PelloraWriteKeyValue("Pellora-6F1C", "ticket-0002");
    // A gtest failure recorded in a child process would not reach the parent, so the child
    // combines its checks into a result of 0 or 1.
    EXPECT_EQ(RunInChild([] {
        const bool ok = PelloraGetValueForKey("Pellora-6F1C") == "ticket-0002"
            && PelloraGetValueForKey("Config_q1") == "cfg \xe2\x82\xac <&>"
            && PelloraGetValueForKey("never-written").empty();
        return ok ? 0 : 1;
    }), 0);

    // Writes went to the journal beside the file; both are root's alone.
    struct stat st {};
    // The journal is examined before StoredFile folds it in, and the main file after that, when it
    // is sure to have been written.
    ASSERT_EQ(stat(PreferenceJournalPath(kDaemonDomain).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const PlistPtr root = StoredFile();
    ASSERT_EQ(stat(kDaemonDomain.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_TRUE(PlistDictionary(root));
    // The key was written twice, by two processes. After folding, the later value must be the one
    // in the file.
    EXPECT_EQ(CFStringToCString(plist_dict_get_item(root.get(), "Pellora-6F1C")), "ticket-0002");
}

// A pair that must be refused, with the two log lines that echo it. A null pointer is expected to
// appear as (null), and invalid bytes are expected unchanged.
struct BadPair {
    const char* name;
    const char* key;
    const char* value;
    const char* keyLine;
    const char* valueLine;
};

void PrintTo(const BadPair& c, std::ostream* os)
{
    *os << c.name;
}

class DaemonKeyValueRefusal : public testing::TestWithParam<BadPair> {
protected:
    void SetUp() override { ResetVarPellora(); }
};

TEST_P(DaemonKeyValueRefusal, StoresNothingAndLogsThreeLines)
{
    const BadPair& c = GetParam();
    // A good pair is stored first, before the capture starts. It gives the store a known content,
    // so the test can show that the refusal leaves earlier entries alone.
    PelloraWriteKeyValue("kept", "value");

    StderrCapture capture;
    PelloraWriteKeyValue(c.key, c.value);
    const std::string text = capture.Text();
    EXPECT_EQ(Count(text, "k or v is NULL, string encode failed in PelloraWriteKeyValue!"), 1) << text;
    EXPECT_EQ(Count(text, c.keyLine), 1) << text;
    EXPECT_EQ(Count(text, c.valueLine), 1) << text;
    // One line for the error, one for the key and one for the value. The exact total rules out an
    // extra message from the storage code.
    EXPECT_EQ(LineCount(text), 3) << text;

    const PlistPtr root = StoredFile();
    ASSERT_TRUE(PlistDictionary(root));
    // Only the pair stored at the start may be there. Had the bad pair been stored in some altered
    // form, the size would be two.
    EXPECT_EQ(plist_dict_get_size(root.get()), 1u);
    EXPECT_EQ(PelloraGetValueForKey("kept"), "value");
}

// Each case spoils one half of the pair and keeps the other valid, so both halves are checked
// separately. FF never occurs in UTF-8, and C3 is a lead byte that lacks its continuation byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonKeyValueRefusal,
    testing::Values(BadPair{"NullValue", "spool", nullptr, "k = spool", "v = (null)"},
                    BadPair{"NullKey", nullptr, "t", "k = (null)", "v = t"},
                    BadPair{"KeyNotUtf8", "sp\xffool", "t", "k = sp\xffool", "v = t"},
                    BadPair{"ValueNotUtf8", "spool", "\xc3", "k = spool", "v = \xc3"}),
    [](const testing::TestParamInfo<BadPair>& info) { return info.param.name; });

} // namespace
