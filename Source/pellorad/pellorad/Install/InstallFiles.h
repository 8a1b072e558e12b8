// The file work of a queue installation: the work folder, the driver package (a zip
// archive whose member "pkgfile.zip" holds the Debian package as "tmp/pkgfile.pkg"),
// which packages may run their scripts, and where the queue's printer description
// comes from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

inline constexpr const char* kManagedPPDFolder = "/var/pellora/ppd";
inline constexpr const char* kInstallWorkRoot = "/var/pellora/tmp";
// One SHA-256 hex digest a line: the packages whose installation (and so whose
// maintainer scripts, run as root) an administrator allowed.
inline constexpr const char* kTrustedPackagesPath = "/var/pellora/trusted-packages";

// Extracts the member `member` of the zip archive `archive` into `output` (created or
// truncated, never through a symbolic link), reading 1,024 bytes at a time. 0 done,
// 1 archive not opened, 2 member not found or not opened, 3 output not created,
// 4 read error (also a damaged member), 5 write error, 6 the member is larger than
// `*allowance` (judged by its declared size before anything is written, and counted
// while writing); on 4 to 6 the output is removed. With an allowance, what was written
// is taken from it. Messages go to standard output.
int UnzipFile(const char* archive, const char* member, const char* output, std::uint64_t* allowance = nullptr);

// The whole file (not through a symbolic link), or none: "Unable to open file %s" or
// "Memory error!" on standard error.
std::unique_ptr<uint8_t[]> ReadFile(const char* path, size_t* length);

// Whether the SHA-256 of `package` is listed in `trustList`. The list counts only when
// it is a regular file owned by root that neither group nor others may write.
bool IsTrustedPackage(const std::string& package, const std::string& trustList = kTrustedPackagesPath);

// A fresh folder of its own (0700) under `root` for one installation, removed with
// everything in it when the object goes (symbolic links inside are removed, never
// followed). Empty when it could not be made.
class InstallWorkFolder {
public:
    explicit InstallWorkFolder(const std::string& root = kInstallWorkRoot);
    ~InstallWorkFolder();
    InstallWorkFolder(const InstallWorkFolder&) = delete;
    InstallWorkFolder& operator=(const InstallWorkFolder&) = delete;

    const std::string& path() const { return path_; }
    bool empty() const { return path_.empty(); }
    // Removes it now (the path becomes empty).
    void remove();

private:
    std::string path_;
};

// The unpacking of one installation: its work folder and what may still be written
// there. An archive that expands past the allowance refuses the installation.
struct InstallUnpacking {
    std::string folder;
    std::uint64_t allowance = 0;
    bool refused = false;
};

// What an installation may unpack into `folder`: at most installMaxBytes, and never so
// much that the folder's file system keeps less than the free-space floor.
std::uint64_t InstallUnpackAllowance(const std::string& folder);

// The package step: the member "pkgfile.zip" of `packageFile` and, inside it, only the
// entry "tmp/pkgfile.pkg" are extracted into the work folder. A trusted package is
// installed (dpkg -i) and returned for its printer descriptions; any other is not
// used. None when the package file holds none, the package is not trusted or the
// unpacking was refused.
std::optional<std::string> InstallDriverPackage(const std::string& packageFile, InstallUnpacking& unpacking);

// What the printer description of a queue is made from.
struct PPDSources {
    const uint8_t* bytes = nullptr;  // came with the driver (length > 0)
    int length = 0;
    std::string packageFile;               // the received file ("" when none came)
    std::optional<std::string> package;    // the extracted Debian package, a trusted one
    std::string model;
};

// Writes the queue's printer description to `ppdPath` (atomically, replacing what is
// there): the bytes that came, else the member "ppdfile.ppd" of the package file, else
// the PPD of the model inside the package (unpacked without running anything into the
// work folder, within the allowance, under a file-size limit and a time limit), else
// among the installed ones. False when none was found, when the bytes that came cannot
// be written, or when the unpacking was refused (`unpacking.refused`).
bool PlacePPD(const PPDSources& sources, InstallUnpacking& unpacking, const std::string& ppdPath);
