// The install rule puts the filter where CUPS looks for filters, owned by root and
// executable by lp (CUPS runs filters as lp and refuses ones root does not own).
#include "tests/addons/inkwatch/FilterHarness.h"
#include "tests/support/testutil/Spawn.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

TEST(InkwatchInstall, FilterIsRootOwned0755InCupsFilterFolder)
{
    inkwatchtest::Workspace space;
    const std::string root = space.folder() + "/root";
    const std::string log = space.folder() + "/install.log";
    const pid_t install = testutil::Spawn(
        {"/usr/bin/cmake", "--install", PELLORA_BINARY_DIR, "--component", "inkwatch"}, {"DESTDIR=" + root},
        {{0, -1, "/dev/null"}, {1, -1, log, O_WRONLY | O_CREAT | O_TRUNC}, {2, -1, log, O_WRONLY | O_APPEND}});
    ASSERT_EQ(testutil::WaitExit(install), 0);

    struct stat info {};
    ASSERT_EQ(lstat((root + "/usr/lib/cups/filter/Inkwatch").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
}

} // namespace
