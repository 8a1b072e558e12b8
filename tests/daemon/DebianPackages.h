// Small Debian packages and zip archives for tests, made and read for real
// (dpkg-deb -b, minizip).
#pragma once

#include "tests/support/cupsd/PrivateCupsd.h"
#include "tests/support/testutil/Files.h"

#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace packagetest {

// Builds `deb` from a package `name` holding `files` (path inside -> content), with an
// optional postinst script.
inline void MakeDebianPackage(const std::filesystem::path& deb, const std::string& name,
                              const std::map<std::string, std::string>& files, const std::string& postinst = "")
{
    const std::filesystem::path root = deb.string() + ".root";
    std::filesystem::create_directories(root / "DEBIAN");
    testutil::WriteFile((root / "DEBIAN/control").string(),
                        "Package: " + name + "\nVersion: 1.0\nArchitecture: all\nMaintainer: Test <test@example.org>\n"
                                             "Description: test driver package\n");
    if (!postinst.empty()) {
        testutil::WriteFile((root / "DEBIAN/postinst").string(), postinst);
        std::filesystem::permissions(root / "DEBIAN/postinst", std::filesystem::perms(0755));
    }
    for (const auto& [path, content] : files) {
        std::filesystem::create_directories((root / path).parent_path());
        testutil::WriteFile((root / path).string(), content);
    }
    const auto built = testsupport::RunProgram({"dpkg-deb", "-b", "--root-owner-group", root.string(), deb.string()});
    ASSERT_EQ(built.status, 0) << built.output;
    std::filesystem::remove_all(root);
}

// The members of a zip archive (name -> bytes), in the order stored; empty when the
// file is not a zip archive.
inline std::vector<std::pair<std::string, std::string>> ZipMembers(const std::string& path)
{
    std::vector<std::pair<std::string, std::string>> members;
    unzFile zip = unzOpen64(path.c_str());
    if (zip == nullptr)
        return members;
    for (int at = unzGoToFirstFile(zip); at == UNZ_OK; at = unzGoToNextFile(zip)) {
        char name[1024] = {};
        unz_file_info64 info {};
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
            unzOpenCurrentFile(zip) != UNZ_OK)
            break;
        std::string bytes(static_cast<size_t>(info.uncompressed_size), '\0');
        const int got = bytes.empty() ? 0 : unzReadCurrentFile(zip, bytes.data(), static_cast<unsigned>(bytes.size()));
        unzCloseCurrentFile(zip);
        EXPECT_EQ(got, static_cast<int>(bytes.size())) << name;
        members.emplace_back(name, bytes);
    }
    unzClose(zip);
    return members;
}

} // namespace packagetest
