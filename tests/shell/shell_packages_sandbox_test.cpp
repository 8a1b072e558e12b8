// The package commands of the built pellorash: installed packages, and a driver package
// made with dpkg-deb at test time.
#include "tests/shell/ShellRun.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using shelltest::RunShell;

const std::string& kFixtures = shelltest::FixturesFolder();

// A driver package holding one printer description.
class ShellPackages : public ::testing::Test {
protected:
    // Building a package is slow work that no test changes, so it is done once for the suite. The
    // tests may only read the package, since they share it.
    static void SetUpTestSuite()
    {
        char pattern[] = "/var/tmp/shell-packages-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        package_ = shelltest::BuildFixtureDriverPackage(folder_);
    }

    // Removes the folder together with the package, which was built inside it.
    static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

    // Static, because SetUpTestSuite() runs before any fixture object exists; inline allows the
    // definition to stand inside the class.
    static inline std::string folder_;
    static inline std::string package_;
};

TEST(ShellInstalledPackages, ListedWithTheirFiles)
{
    // dpkg is used as the sample because a system with these package commands has it installed.
    auto run = RunShell({"pkginfo", "dpkg"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("Package: dpkg\n", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\nStatus: install ok installed\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\n/usr/bin/dpkg\n"), std::string::npos) << run.out;

    run = RunShell({"listpkgs"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The newline before and the tab after tie the match to a whole name at the start of a row, so
    // a name that merely contains "dpkg" does not count.
    EXPECT_NE(run.out.find("\ndpkg\t"), std::string::npos) << run.out;

    // An unknown package: dpkg's own complaint, still 0 as the other outside programs.
    run = RunShell({"pkginfo", "pellora-no-such-package"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("pellora-no-such-package"), std::string::npos) << run.err;
}

TEST_F(ShellPackages, ContentsAndPrinterDescriptionsOfAPackage)
{
    auto run = RunShell({"inspectpkg", package_});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("Attempting to inspect " + package_ + "\n", 0), 0u) << run.out;
    // dpkg-deb lists the members relative to the root, as in "./usr", so the absolute path appears
    // with a dot in front. The leading blank makes the match start at the beginning of the path
    // column.
    EXPECT_NE(run.out.find(std::string(" .") + shelltest::kFixtureDriverPpd + "\n"), std::string::npos) << run.out;

    run = RunShell({"listdrvs", package_});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Parsing .pkg file " + package_ +
                           "\nPrinting manufacturer and model\nmanufacturer: Pellora model:Margins Test Printer\n");
}

TEST(ShellPackageFiles, AFileThatIsNoPackageHasNoDrivers)
{
    // A printer description by itself: even valid content does not count when it is not inside a
    // package.
    const std::string notAPackage = kFixtures + "/margins.ppd";
    const auto run = RunShell({"listdrvs", notAPackage});
    EXPECT_EQ(run.status, 2);
    // This message ends without a newline, and the comparison is exact. The usage text goes to
    // standard error and so does not follow it here.
    EXPECT_EQ(run.out, "Parsing .pkg file " + notAPackage + "\nError parsing file, no ppd files located.");
    EXPECT_NE(run.err.find("Usage: listdrvs <.pkg file path>\n"), std::string::npos) << run.err;
}

} // namespace
