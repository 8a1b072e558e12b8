// The install script puts the backend where CUPS runs it as root and makes the spool
// folder root's alone.
#include "tests/support/cupsd/PrivateCupsd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the install script and systemd-tmpfiles against scratch trees under /var/tmp and checks
// what they leave behind. The first test passes the tree as DESTDIR and then reads back the
// backend, the spool folder and the tmpfiles.d entry. The second prepares a socket folder with a
// foreign owner and lets systemd-tmpfiles take it over. Metadata is read with lstat, so a symlink
// at a checked path shows up as a link and fails the type check.
struct stat StatOf(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info;
}

TEST(Packaging, InstallsTheBackendAsRootOnlyAndTheSpoolFolder)
{
    const std::string root = "/var/tmp/pkgroot";
    std::filesystem::create_directories(root);
    const std::string program = root + "-pelloracbe";
    // A stub is enough here, because the checks look at type, mode and owner, not at contents.
    std::ofstream(program) << "#!/bin/sh\n";

    const auto result = testsupport::RunProgram({PELLORA_SOURCE_DIR "/packaging/install-pelloracbe.sh", program},
                                                {"DESTDIR=" + root});
    ASSERT_EQ(result.status, 0) << result.output;

    const struct stat backend = StatOf(root + "/usr/lib/cups/backend/pelloracbe");
    EXPECT_TRUE(S_ISREG(backend.st_mode));
    // The mask 07777 keeps the setuid, setgid and sticky bits, so 0700 also demands that none of
    // them is set.
    EXPECT_EQ(backend.st_mode & 07777, 0700u);  // CUPS runs it as root
    EXPECT_EQ(backend.st_uid, 0u);
    EXPECT_EQ(backend.st_gid, 0u);

    const struct stat spool = StatOf(root + "/var/spool/pellora");
    EXPECT_TRUE(S_ISDIR(spool.st_mode));
    EXPECT_EQ(spool.st_mode & 07777, 0700u);
    EXPECT_EQ(spool.st_uid, 0u);

    std::ifstream tmpfiles(root + "/usr/lib/tmpfiles.d/pellora-spool.conf");
    std::string line, entry;
    while (std::getline(tmpfiles, line)) {
        if (!line.empty() && line[0] != '#')
            entry = line;
    }
    EXPECT_EQ(entry, "d /var/spool/pellora 0700 root root -");
}

TEST(Packaging, BootMakesTheSocketFolderRootsEvenWhenSomeoneTookItFirst)
{
    const std::string root = "/var/tmp/tmpfiles-root";
    const std::string folder = root + "/var/tmp/vnd.pellora.pellorad";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(chmod((root + "/var/tmp").c_str(), 01777), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    // Giving the folder to another user needs root. It starts as 65534 with 0777 and must end as
    // 0:0 with 0755.
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);

    const auto result = testsupport::RunProgram(
        {"systemd-tmpfiles", "--create", "--root=" + root, PELLORA_SOURCE_DIR "/packaging/tmpfiles.d/pellora.conf"});
    ASSERT_EQ(result.status, 0) << result.output;
    const struct stat made = StatOf(folder);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_mode & 07777, 0755u);
    EXPECT_EQ(made.st_uid, 0u);
    EXPECT_EQ(made.st_gid, 0u);
}

} // namespace
