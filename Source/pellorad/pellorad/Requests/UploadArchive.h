// The archive a driver upload sends the server: "MacPrinterDriverPackage.zip" holding
// "ppdfile.ppd" (the printer description) and "pkgfile.zip", a zip whose one entry
// "tmp/pkgfile.pkg" holds the driver package. Built in a private work folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Name of the archive; the server receives it under this name.
inline constexpr char kUploadArchiveName[] = "MacPrinterDriverPackage.zip";
// Root's private work folders of uploads and installations.
inline constexpr char kWorkFolderParent[] = "/var/pellora/tmp";

// A fresh folder "/var/pellora/tmp/<prefix>XXXXXX" (0700), removed with everything in
// it when the object goes. path() is empty when it could not be made (errno set).
class WorkFolder {
public:
    explicit WorkFolder(const char* prefix);
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// What goes into the archive. Descriptors are read from their current offset to end.
struct UploadArchiveParts {
    bool withPPD = false;  // a member "ppdfile.ppd": the bytes of ppdFd, empty when ppdFd < 0
    int ppdFd = -1;
    int packageFd = -1;    // >= 0: a member "pkgfile.zip" wrapping the package
    // The most bytes read from either descriptor; more fails the archive with EFBIG.
    std::size_t maxMemberBytes = SIZE_MAX;
};

// Writes `folder`/MacPrinterDriverPackage.zip (deflated, default level) and sets
// `archivePath`. 0, or an errno value (nothing usable is left then).
int WriteUploadArchive(const std::string& folder, const UploadArchiveParts& parts, std::string& archivePath);
