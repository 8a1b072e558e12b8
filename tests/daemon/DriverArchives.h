// Driver packages as the print-management server sends them, made at test time: a zip
// archive with "ppdfile.ppd" and "pkgfile.zip", whose entry "tmp/pkgfile.pkg" holds a
// Debian package built with dpkg-deb -b.
#pragma once

#include "tests/support/cupsd/PrivateCupsd.h"
#include "tests/support/testutil/Files.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <utility>
#include <vector>

namespace installtest {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Writes a zip archive holding `entries` (name, bytes), deflated.
inline void MakeZip(const std::string& path, const Entries& entries)
{
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr)
        throw std::runtime_error("cannot create " + path);
    for (const auto& [name, bytes] : entries) {
        zip_fileinfo info {};
        if (zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION, 0) != ZIP_OK ||
            zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size())) != ZIP_OK ||
            zipCloseFileInZip(zip) != ZIP_OK) {
            zipClose(zip, nullptr);
            throw std::runtime_error("cannot write " + name + " into " + path);
        }
    }
    zipClose(zip, nullptr);
}

// A printer description of `model` that the private cupsd takes (its test PPD renamed).
inline std::string PpdOfModel(const testsupport::PrivateCupsd& cupsd, const std::string& model)
{
    std::string text = testutil::ReadFile(cupsd.testPpd());
    const std::string line = "*ModelName: \"Pellora Test Printer\"";
    const size_t at = text.find(line);
    if (at == std::string::npos)
        throw std::runtime_error("the test PPD has no ModelName");
    return text.replace(at, line.size(), "*ModelName: \"" + model + "\"");
}

// A Debian package `name` holding `files` (absolute path in the system, bytes) and, when
// given, a postinst script; built with dpkg-deb -b into `folder`. Returns its path.
inline std::string BuildPackage(const std::string& folder, const std::string& name,
                                const std::map<std::string, std::string>& files, const std::string& postinst = {})
{
    const std::string root = folder + "/" + name + "-root";
    std::filesystem::create_directories(root + "/DEBIAN");
    testutil::WriteFile(root + "/DEBIAN/control", "Package: " + name +
                                                      "\nVersion: 1.0\nArchitecture: all\nMaintainer: Test "
                                                      "<test@example.org>\nDescription: test driver\n");
    if (!postinst.empty()) {
        testutil::WriteFile(root + "/DEBIAN/postinst", "#!/bin/sh\nset -e\n" + postinst + "\n");
        std::filesystem::permissions(root + "/DEBIAN/postinst", std::filesystem::perms(0755));
    }
    for (const auto& [path, bytes] : files) {
        std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
        testutil::WriteFile(root + path, bytes);
    }
    const std::string package = folder + "/" + name + ".deb";
    const testsupport::ProgramResult built =
        testsupport::RunProgram({"dpkg-deb", "--root-owner-group", "-b", root, package});
    if (built.status != 0)
        throw std::runtime_error("dpkg-deb -b failed: " + built.output);
    return package;
}

// The archive the server sends: "ppdfile.ppd" when given, and "pkgfile.zip" holding the
// package as "tmp/pkgfile.pkg" (plus `innerExtra` entries) when a package is given.
inline void MakeDriverArchive(const std::string& path, const std::string& packagePath, const std::string& ppd = {},
                              const Entries& innerExtra = {})
{
    Entries outer;
    if (!ppd.empty())
        outer.emplace_back("ppdfile.ppd", ppd);
    if (!packagePath.empty()) {
        const std::string inner = path + ".inner.zip";
        Entries entries = innerExtra;
        entries.emplace_back("tmp/pkgfile.pkg", testutil::ReadFile(packagePath));
        MakeZip(inner, entries);
        outer.emplace_back("pkgfile.zip", testutil::ReadFile(inner));
        std::filesystem::remove(inner);
    }
    MakeZip(path, outer);
}

// Makes `folder` a throw-away overlay of itself for this test process (its mount
// namespace is the sandbox's own): dpkg may change it, the machine keeps its own.
inline void OverlayFolder(const std::string& folder, const std::string& scratch)
{
    const std::string name = std::filesystem::path(folder).filename().string();
    const std::string upper = scratch + "/" + name + ".upper";
    const std::string work = scratch + "/" + name + ".work";
    std::filesystem::create_directories(upper);
    std::filesystem::create_directories(work);
    const std::string options = "lowerdir=" + folder + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", folder.c_str(), "overlay", 0, options.c_str()) != 0)
        throw std::runtime_error("cannot overlay " + folder);
}

} // namespace installtest
