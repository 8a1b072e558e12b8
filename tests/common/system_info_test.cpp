/*
 * Compares what the system helpers report with a second source for the same fact: gethostname,
 * os-release, /proc/self or a forked child. The parsers get fixed texts, so their results do not
 * depend on the host, while the functions that read the live system are held against the same
 * files read here. The temporary directory and process list cases change the environment and start
 * a child, state that belongs to the whole test process, so they restore or reap it as their last
 * steps.
 */
#include "Common/ProcessList.h"
#include "Common/SystemInfo.h"
#include "tests/common/ConfigFixture.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <unistd.h>

using namespace configtest;

namespace {

TEST(ComputerName, IsTheHostName)
{
    // The buffer is zero-filled and gethostname is told one byte less than its size, so the name
    // stays terminated even if it is cut.
    char name[1024] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    // An empty host name becomes "Unknown" here, while GetComputerNameUTF8 is held to the raw
    // name.
    EXPECT_EQ(ComputerName(), name[0] ? std::string(name) : "Unknown");
    EXPECT_EQ(GetComputerNameUTF8(), name);
    // Each byte of the host name is widened to one wchar_t, which is right for ASCII names.
    EXPECT_EQ(GetComputerName(), std::wstring(name, name + strlen(name)));
}

struct VersionCase {
    const char* name;
    std::string osRelease;
    std::array<unsigned, 3> version;
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const VersionCase& c, std::ostream* os)
{
    *os << c.name;
}

class OsReleaseVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(OsReleaseVersion, TakesTheFirstThreeNumbersOfVersionId)
{
    EXPECT_EQ(ParseOsReleaseVersion(GetParam().osRelease), GetParam().version);
}

// A piece that gives no usable number counts as 0 but keeps its place: "10.x.3" yields {10, 0, 3},
// and 99999999999 does not fit 32 bits, so "99999999999.1" yields {0, 1, 0}. Digits at the start
// of a piece are enough, as in "3rc1", and a fourth piece is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, OsReleaseVersion,
    testing::Values(
        VersionCase{"Debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n", {12, 0, 0}},
        VersionCase{"TwoParts", "VERSION_ID=10.13\n", {10, 13, 0}},
        VersionCase{"ThreeParts", "VERSION_ID='1.2.3'\n", {1, 2, 3}},
        VersionCase{"FourParts", "VERSION_ID=\"4.5.6.7\"", {4, 5, 6}},
        VersionCase{"LeadingZero", "VERSION_ID=\"22.04\"\n", {22, 4, 0}},
        VersionCase{"NonNumericPiece", "VERSION_ID=\"10.x.3\"\n", {10, 0, 3}},
        VersionCase{"LeadingDigitsCount", "VERSION_ID=3rc1\n", {3, 0, 0}},
        VersionCase{"Missing", "NAME=\"Debian GNU/Linux\"\nVERSION_CODENAME=trixie\n", {0, 0, 0}},
        VersionCase{"Empty", "", {0, 0, 0}},
        VersionCase{"SimilarKeyIgnored", "OS_VERSION_ID=9\nVERSION_ID_LIKE=8\n", {0, 0, 0}},
        VersionCase{"TooLarge", "VERSION_ID=99999999999.1\n", {0, 1, 0}},
        VersionCase{"CarriageReturn", "VERSION_ID=\"11\"\r\n", {11, 0, 0}}),
    [](const testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

TEST(GetSystemVersion, MatchesThisSystemsOsRelease)
{
    std::string text = ReadFile("/etc/os-release");
    // With neither file readable the text stays empty and the expected version is {0, 0, 0}, as in
    // the "Empty" case.
    if (text.empty())
        text = ReadFile("/usr/lib/os-release");
    const auto expected = ParseOsReleaseVersion(text);
    // The odd starting values expose an output that is left unwritten. The third number comes back
    // twice, as the result and through the last argument.
    unsigned major = 99, minor = 99, third = 99;
    EXPECT_EQ(GetSystemVersion(major, minor, third), expected[2]);
    EXPECT_EQ((std::array<unsigned, 3>{major, minor, third}), expected);
}

TEST(SessionId, IsTheAuditSessionOfThisProcess)
{
    const std::string text = ReadFile("/proc/self/sessionid");
    // An empty text means the kernel offers no session file. Otherwise stoul stops at any
    // character after the digits.
    const uint32_t expected = text.empty() ? kNoSessionId : static_cast<uint32_t>(std::stoul(text));
    EXPECT_EQ(SessionId(), expected);
}

TEST(ParseSessionId, ReadsOnly32BitNumbers)
{
    // 4294967295 is the largest 32-bit number and parses as a value, so the unset session differs
    // from std::nullopt, which stands for unreadable text. One more, 4294967296, is refused. A
    // final newline is accepted, but another trailing character is not.
    EXPECT_EQ(ParseSessionId("4294967295"), kNoSessionId) << "the kernel's unset session";
    EXPECT_EQ(ParseSessionId("12\n"), 12u);
    EXPECT_EQ(ParseSessionId("0"), 0u);
    EXPECT_EQ(ParseSessionId(""), std::nullopt);
    EXPECT_EQ(ParseSessionId("abc"), std::nullopt);
    EXPECT_EQ(ParseSessionId("12x"), std::nullopt);
    EXPECT_EQ(ParseSessionId("4294967296"), std::nullopt);
    EXPECT_EQ(ParseSessionId("-1"), std::nullopt);
}

// 8-4-4-4-12 upper-case hexadecimal digits, version 4, RFC 4122 variant.
bool IsRandomUuidText(const std::string& text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, where
    // the variant's top bits 10 leave only 8, 9, A or B.
    return text[14] == '4' && std::string("89AB").find(text[19]) != std::string::npos;
}

TEST(UUIDCreate, GivesFreshUpperCaseRandomUuids)
{
    const std::string a = UUIDCreate(), b = UUIDCreate();
    EXPECT_TRUE(IsRandomUuidText(a)) << a;
    EXPECT_TRUE(IsRandomUuidText(b)) << b;
    EXPECT_NE(a, b);
    // Checks the checker itself: the 'f' at index 1 must fail it.
    EXPECT_FALSE(IsRandomUuidText("6f1c2a3b-0000-4000-8000-000000000000")) << "lower case";
}

TEST(GetTempDirectory, FollowsTmpdirAndEndsWithSlash)
{
    const char* saved = getenv("TMPDIR");
    // The value is copied because the setenv calls below may invalidate the pointer from getenv.
    const std::string keep = saved ? saved : "";
    setenv("TMPDIR", "/var/tmp/x", 1);
    EXPECT_EQ(getTempDirectory(), "/var/tmp/x/");
    setenv("TMPDIR", "/var/tmp/y/", 1);
    EXPECT_EQ(getTempDirectory(), "/var/tmp/y/");
    unsetenv("TMPDIR");
    EXPECT_EQ(getTempDirectory(), "/tmp/");
    // An empty TMPDIR counts as an unset one.
    setenv("TMPDIR", "", 1);
    EXPECT_EQ(getTempDirectory(), "/tmp/");
    if (saved)
        setenv("TMPDIR", keep.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST(ProcessList, ListsThisProcessAndFindsChildrenByExactCommandName)
{
    std::vector<ProcessRecord> processes;
    ASSERT_EQ(GetBSDProcessList(processes), 0);
    const auto self = std::find_if(processes.begin(), processes.end(),
                                   [](const ProcessRecord& p) { return p.pid == getpid(); });
    ASSERT_NE(self, processes.end());
    EXPECT_EQ(self->parentPid, getppid());
    EXPECT_EQ(self->uid, geteuid());
    // The comm file has a newline after the name, so only as many bytes as the listed command has
    // are compared.
    EXPECT_EQ(self->command, ReadFile("/proc/self/comm").substr(0, self->command.size()));

    // A child whose command name holds a space and a parenthesis.
    int ready[2], release[2];
    // The child reports through `ready` once it has its new name, then blocks on `release`, so it
    // is still alive and findable while the parent takes its lists.
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    // Flushed first so that the child does not inherit buffered output.
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The name is 12 bytes, within the 15 the kernel keeps. /proc/<pid>/stat puts the name in
        // parentheses, so a reader that stops at the first ')' would misplace the fields after it.
        prctl(PR_SET_NAME, "pel (test) x", 0, 0, 0);
        char c = 1;
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1);
        // Leaves without running the exit handlers and test teardown inherited from the parent.
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    // Matches are appended and the result is the size of the whole vector: -7 stays in front, the
    // child makes 2, and the failed search below still returns 2.
    std::vector<int> pids{-7};
    EXPECT_EQ(IsInBSDProcessList("pel (test) x", pids), 2u);
    EXPECT_EQ(pids, (std::vector<int>{-7, child}));
    EXPECT_EQ(IsInBSDProcessList("pel (test)", pids), 2u) << "the name must match exactly";
    // The first list was taken before the fork and cannot hold the child.
    ASSERT_EQ(GetBSDProcessList(processes), 0);
    const auto found = std::find_if(processes.begin(), processes.end(),
                                    [&](const ProcessRecord& p) { return p.pid == child; });
    ASSERT_NE(found, processes.end());
    EXPECT_EQ(found->parentPid, getpid());

    // This byte ends the child's blocking read, so the waitpid below can return and reap it.
    ASSERT_EQ(write(release[1], &c, 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        close(fd);
}

} // namespace
