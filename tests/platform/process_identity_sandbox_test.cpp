// A child run as another user: only that user's ids and no supplementary groups, its
// limits, no new privileges and a network of its own. A root-only file it cannot open
// by its path it still reads from the descriptor it is given.
#include "Platform/ProcessRunner.h"

#include "Platform/UniqueFd.h"
#include "tests/support/testutil/Files.h"
#include "tests/support/testutil/TextFields.h"
#include "tests/support/testutil/Programs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

using testutil::kNobody;

using testutil::FieldsOfLine;

namespace fs = std::filesystem;

constexpr gid_t kNogroup = 65534;

class ProcessIdentityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::geteuid(), 0u) << "the sandbox runs tests as root";
        std::string pattern = (fs::temp_directory_path() / "process-identity-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern; // 0700: nobody else reaches into it
        secret_ = (folder_ / "secret").string();
        testutil::WriteFile(secret_, "only root reads this\n");
        ASSERT_EQ(::chmod(secret_.c_str(), 0600), 0);
    }

    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
    }

    static ProcessRunner Confined(std::vector<std::string> arguments)
    {
        ProcessRunner runner("/bin/sh", std::move(arguments));
        runner.runAs = ProcessIdentity{kNobody, kNogroup};
        runner.output = ProcessStream::Capture;
        runner.errorOutput = ProcessStream::Capture;
        return runner;
    }

    fs::path folder_;
    std::string secret_;
};

TEST_F(ProcessIdentityTest, TheChildRunsAsTheUserWithoutGroupsUnderItsLimits)
{
    // The caller has a supplementary group the child must not keep.
    const gid_t groups[] = {27};
    ASSERT_EQ(::setgroups(1, groups), 0);
    const UniqueFd secret(::open(secret_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(secret);

    ProcessRunner child = Confined({"-c", "cat; cat /proc/self/status /proc/self/limits; "
                                          "echo net $(readlink /proc/self/ns/net); "
                                          "cat \"$1\" >/dev/null 2>&1 && echo opened by its path; exit 0",
                                    "child", secret_});
    child.input = secret.get();
    child.noNewPrivileges = true;
    child.ownNetwork = true;
    child.limits = {{RLIMIT_AS, 512ULL << 20}, {RLIMIT_CPU, 7}, {RLIMIT_FSIZE, 12345ULL << 10}, {RLIMIT_NOFILE, 33}};
    const ProcessResult result = child.run();
    ASSERT_TRUE(result.succeeded()) << result.error << " " << result.errorOutput;
    const std::string& seen = result.output;

    EXPECT_EQ(seen.rfind("only root reads this\n", 0), 0u) << "the descriptor did not reach it:\n" << seen;
    EXPECT_EQ(seen.find("opened by its path"), std::string::npos);
    EXPECT_EQ(FieldsOfLine(seen, "Uid:"), (std::vector<std::string>{"Uid:", "65534", "65534", "65534", "65534"}));
    EXPECT_EQ(FieldsOfLine(seen, "Gid:"), (std::vector<std::string>{"Gid:", "65534", "65534", "65534", "65534"}));
    EXPECT_EQ(FieldsOfLine(seen, "Groups:"), std::vector<std::string>{"Groups:"});
    EXPECT_EQ(FieldsOfLine(seen, "NoNewPrivs:"), (std::vector<std::string>{"NoNewPrivs:", "1"}));
    struct Limit {
        const char* line;
        const char* value;
    };
    for (const Limit& limit : {Limit{"Max address space", "536870912"}, Limit{"Max cpu time", "7"},
                               Limit{"Max file size", "12641280"}, Limit{"Max open files", "33"}}) {
        SCOPED_TRACE(limit.line);
        const std::vector<std::string> fields = FieldsOfLine(seen, limit.line);
        ASSERT_GE(fields.size(), 5u);
        const std::size_t soft = fields.size() - 3; // the name has blanks; soft, hard and unit follow it
        EXPECT_EQ(fields[soft], limit.value);
        EXPECT_EQ(fields[soft + 1], limit.value);
    }
    const std::string ownNetwork = fs::read_symlink("/proc/self/ns/net").string();
    const std::vector<std::string> net = FieldsOfLine(seen, "net ");
    ASSERT_EQ(net.size(), 2u);
    EXPECT_NE(net[1], ownNetwork) << "the child shares the caller's network";
}

// Whether the child may run its program is decided as the user: a root-only program is
// the run's error, and it never starts.
TEST_F(ProcessIdentityTest, AProgramTheUserMayNotRunIsTheRunsError)
{
    const std::string ran = (folder_ / "ran").string();
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    const std::string rootsOnly = (folder_ / "roots-only").string();
    testutil::WriteFile(rootsOnly, "#!/bin/sh\ntouch " + ran + "\n");
    ASSERT_EQ(::chmod(rootsOnly.c_str(), 0700), 0);

    ProcessRunner notExecutable = Confined({});
    notExecutable.path = rootsOnly;
    const ProcessResult result = notExecutable.run();
    EXPECT_EQ(result.error, EACCES);
    EXPECT_FALSE(result.exited);
    EXPECT_FALSE(fs::exists(ran));
}

} // namespace
} // namespace platform
