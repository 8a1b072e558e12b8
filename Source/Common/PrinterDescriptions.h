// Printer descriptions (PPD files) and the driver packages that carry them: walking
// folders, reading a PPD's identifying attributes with libcups (a ".ppd.gz" opens as it
// is), and finding the PPD of a printer model in a package or among the installed ones.
#pragma once

#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <vector>

struct PelloraPPDInfo {
    std::string model;        // "ModelName"
    std::string manufacturer; // "Manufacturer"
    std::string iconPath;     // "APPrinterIconPath"
    std::string path;         // as the walk found it
    std::string version;      // "FileVersion"
};

// Called for every folder and regular file below the start of a walk.
using TraverseCallback = void (*)(const char* path, std::vector<PelloraPPDInfo>& list, int* counter,
                                  struct stat status);

// Walks the folder parent + "/" + name (or name alone without a parent) depth-first.
// Entries are examined with lstat: a symbolic link is neither followed nor reported, so
// the walk never leaves the tree. A path longer than 1,023 bytes ends the walk of its
// folder, as an unreadable entry does.
void traverseDirectoryTree(const char* parent, const char* name, TraverseCallback callback,
                           std::vector<PelloraPPDInfo>& list, int* counter);

// Callbacks: a folder whose name has 4 or more characters and ends in "pkg" (a record
// with only its path); a regular file that opens as a PPD (its four attributes, the last
// of each name winning; counter + 1).
void processIfPKGDirectory(const char* path, std::vector<PelloraPPDInfo>& list, int* counter, struct stat status);
void processIfPPDFile(const char* path, std::vector<PelloraPPDInfo>& list, int* counter, struct stat status);

// Appends a record per PPD inside a Debian driver package: the package is unpacked
// (dpkg-deb -x, which runs none of its scripts) into "<expansion folder>/<name>.pkg" in a
// new folder of the temporary directory, readable by its owner only, and that is walked.
// Anything that is not a Debian package gives no records. The expansion stays in place.
void pkgListPrintersInFile(const char* package, std::vector<PelloraPPDInfo>& list);

// The path of the first PPD whose "ModelName" equals `model` exactly, copied into
// `out` (at most size - 1 bytes, terminated); prints "Found ppds %s for model %s\n".
// pkgFindPPDFileForModel looks inside a package, findPPDinLibrary in the installed PPD
// folders (kPPDLibraryFolders, in order).
bool pkgFindPPDFileForModel(const char* package, const char* model, char* out, size_t size);
bool findPPDinLibrary(const char* model, char* out, size_t size);

inline constexpr const char* kPPDLibraryFolders[] = {"/usr/share/ppd", "/usr/share/cups/model", "/var/pellora/ppd"};
// The first two are the system's: driver packages install their PPDs there, often as
// symbolic links. The last is the daemon's own.
inline constexpr const char* kInstalledPPDFolders[] = {kPPDLibraryFolders[0], kPPDLibraryFolders[1]};
inline constexpr const char* kManagedPPDLibraryFolder = kPPDLibraryFolders[2];

// Walks `folders` in order as traverseDirectoryTree does, except that a symbolic link is
// followed when what it names (resolved) lies inside one of the folders: it is reported
// and walked under that real path. Each folder is walked once, so links cannot loop.
void traverseInstalledDescriptions(const std::vector<std::string>& folders, TraverseCallback callback,
                                   std::vector<PelloraPPDInfo>& list, int* counter);

// True when the file opens as a PPD and has a "ModelName".
bool verifyPPDFile(const char* path);
