/*
 * Finds printer PPD files in the installed folders, in a managed folder or in an unpacked Debian
 * package, and picks one by model name. A search fills a list through a callback that the
 * recursive walk runs on the folders and regular files it meets; the lookup then takes the first
 * match in that list. The order in which folders are walked therefore decides which of several
 * files for one model wins. Installed folders are walked with links followed inside known roots,
 * the other places without following links.
 */
#include "Common/PrinterDescriptions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <dirent.h>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <utility>

#include <cups/ppd.h>

#include "Common/PackageTool.h"
#include "Common/SystemInfo.h"

// The PPD reader is deprecated in CUPS 2.4 but remains its only PPD parser.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// Counted without the terminating null, so the longest path taken fits a 1024-byte buffer.
constexpr size_t kMaxPath = 1023;

struct PpdClose {
    void operator()(ppd_file_t* ppd) const { ppdClose(ppd); }
};
using PpdPtr = std::unique_ptr<ppd_file_t, PpdClose>;

struct DirClose {
    void operator()(DIR* dir) const { closedir(dir); }
};

// The value of the last attribute of that name; "" when there is none.
std::string LastAttribute(ppd_file_t* ppd, const char* name)
{
    std::string value;
    // The search position is kept in `ppd`: ppdFindNextAttr goes on from where ppdFindAttr
    // stopped. A last attribute without a value gives "" even when an earlier one had text.
    for (ppd_attr_t* attr = ppdFindAttr(ppd, name, nullptr); attr; attr = ppdFindNextAttr(ppd, name, nullptr))
        value = attr->value ? attr->value : "";
    return value;
}

// Looks only at the last path component, which needs at least four characters: "/a/b.pkg" counts,
// a folder called just "pkg" does not.
bool EndsWithPkg(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    const size_t length = std::strlen(name);
    return length >= 4 && std::strcmp(name + length - 3, "pkg") == 0;
}

// A null or zero-sized buffer is accepted, so a caller can ask only whether a model was found. A
// path that does not fit is cut and still terminated: with size 8, "/a/b/c.ppd" becomes "/a/b/c.".
bool CopyPath(const std::string& path, char* out, size_t size)
{
    if (!out || size == 0)
        return true;
    const size_t count = std::min(path.size(), size - 1);
    std::memcpy(out, path.data(), count);
    out[count] = '\0';
    return true;
}

// The comparison is exact, case included, and `out` is left untouched when nothing matches.
// `model` must not be null; both callers check it first.
bool FindModel(const std::vector<PelloraPPDInfo>& list, const char* model, char* out, size_t size)
{
    for (const PelloraPPDInfo& info : list) {
        if (info.model == model) {
            std::printf("Found ppds %s for model %s\n", info.path.c_str(), model);
            return CopyPath(info.path, out, size);
        }
    }
    return false;
}

std::optional<std::string> RealPath(const std::string& path)
{
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr)
        return std::nullopt;
    return std::string(real);
}

// The real path of `path`, when it lies inside one of `roots` (real paths themselves).
std::optional<std::string> RealPathInside(const std::string& path, const std::vector<std::string>& roots)
{
    const std::optional<std::string> resolved = RealPath(path);
    if (!resolved)
        return std::nullopt;
    for (const std::string& root : roots) {
        // The slash test stops a mere name prefix from passing: with root "/a/ppd", the path
        // "/a/ppd-old/x" starts with the root but has '-' at that place and is refused.
        if (*resolved == root || (resolved->size() > root.size() && resolved->compare(0, root.size(), root) == 0 &&
                                  (*resolved)[root.size()] == '/'))
            return resolved;
    }
    return std::nullopt;
}

// A depth-first walk. Without roots it never follows a symbolic link; with roots it
// follows one to what it names when that lies inside a root, under its real path.
struct Walk {
    std::vector<std::string> roots;
    TraverseCallback callback;
    std::vector<PelloraPPDInfo>& list;
    int* counter;
    std::set<std::pair<dev_t, ino_t>> seen; // folders walked: a link cannot bring one back

    void walk(const std::string& folder)
    {
        struct stat info {};
        const bool follow = !roots.empty();
        // Without roots, lstat makes a starting link fail the folder test. The insert into `seen`
        // comes last, so only folders are recorded; it fails for one walked before, which ends
        // link loops and keeps overlapping roots from being walked twice.
        if (folder.size() > kMaxPath || (follow ? stat(folder.c_str(), &info) : lstat(folder.c_str(), &info)) != 0 ||
            !S_ISDIR(info.st_mode) || !seen.emplace(info.st_dev, info.st_ino).second)
            return;
        const std::unique_ptr<DIR, DirClose> dir(opendir(folder.c_str()));
        if (!dir)
            return;
        while (const dirent* entry = readdir(dir.get())) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            std::string path = folder + "/" + entry->d_name;
            struct stat status {};
            if (path.size() > kMaxPath || lstat(path.c_str(), &status) != 0)
                break;
            // After this block `path` and `status` describe the link's target, so the type tests
            // below and the callback see what it names. A dangling link or one leading outside the
            // roots is skipped.
            if (follow && S_ISLNK(status.st_mode)) {
                const std::optional<std::string> target = RealPathInside(path, roots);
                if (!target || target->size() > kMaxPath || stat(target->c_str(), &status) != 0)
                    continue;
                path = *target;
            }
            // A folder is reported before its contents; pipes, sockets and devices are passed
            // over.
            if (S_ISDIR(status.st_mode) || S_ISREG(status.st_mode))
                callback(path.c_str(), list, counter, status);
            if (S_ISDIR(status.st_mode))
                walk(path);
        }
    }
};

} // namespace

void traverseInstalledDescriptions(const std::vector<std::string>& folders, TraverseCallback callback,
                                   std::vector<PelloraPPDInfo>& list, int* counter)
{
    Walk walk{{}, callback, list, counter, {}};
    // All roots are resolved before the first walk, so a link from one folder into a later one
    // counts as inside. A folder that does not exist is left out.
    for (const std::string& folder : folders) {
        if (const std::optional<std::string> real = RealPath(folder))
            walk.roots.push_back(*real);
    }
    for (const std::string& root : walk.roots)
        walk.walk(root);
}

// With a null `parent`, `name` is the whole starting path. The roots stay empty, which is what
// keeps this walk from following links.
void traverseDirectoryTree(const char* parent, const char* name, TraverseCallback callback,
                           std::vector<PelloraPPDInfo>& list, int* counter)
{
    Walk walk{{}, callback, list, counter, {}};
    walk.walk(parent ? std::string(parent) + "/" + name : std::string(name));
}

void processIfPKGDirectory(const char* path, std::vector<PelloraPPDInfo>& list, int*, struct stat status)
{
    if (S_ISDIR(status.st_mode) && EndsWithPkg(path)) {
        PelloraPPDInfo info;
        info.path = path;
        list.push_back(std::move(info));
    }
}

// The type is checked before opening because the walk reports folders too. An attribute the PPD
// lacks leaves its field empty; the file is still listed and counted.
void processIfPPDFile(const char* path, std::vector<PelloraPPDInfo>& list, int* counter, struct stat status)
{
    if (!S_ISREG(status.st_mode))
        return;
    const PpdPtr ppd(ppdOpenFile(path));
    if (!ppd)
        return;
    PelloraPPDInfo info;
    info.manufacturer = LastAttribute(ppd.get(), "Manufacturer");
    info.model = LastAttribute(ppd.get(), "ModelName");
    info.iconPath = LastAttribute(ppd.get(), "APPrinterIconPath");
    info.version = LastAttribute(ppd.get(), "FileVersion");
    info.path = path;
    if (counter)
        ++*counter;
    list.push_back(std::move(info));
}

// The listed paths point into the expansion folder, which stays on disk after the return; removing
// it here would leave callers with paths they cannot open.
void pkgListPrintersInFile(const char* package, std::vector<PelloraPPDInfo>& list)
{
    if (!package || !PackageTool::isDebianPackage(package))
        return;
    const std::string expansion = getTempDirectory() + UUIDCreate();
    // Its owner's alone: what a package holds is nobody else's business.
    if (mkdir(expansion.c_str(), 0700) != 0)
        return;
    const char* slash = std::strrchr(package, '/');
    // "/tmp/foo.deb" is unpacked into a folder named "foo.deb.pkg".
    const std::string name = std::string(slash ? slash + 1 : package) + ".pkg";
    const std::string unpacked = expansion + "/" + name;
    if (mkdir(unpacked.c_str(), 0700) != 0)
        return;
    PackageTool::extract(package, unpacked);
    int counter = 0;
    traverseDirectoryTree(expansion.c_str(), name.c_str(), processIfPPDFile, list, &counter);
}

bool pkgFindPPDFileForModel(const char* package, const char* model, char* out, size_t size)
{
    if (!model)
        return false;
    std::vector<PelloraPPDInfo> list;
    pkgListPrintersInFile(package, list);
    return FindModel(list, model, out, size);
}

bool findPPDinLibrary(const char* model, char* out, size_t size)
{
    if (!model)
        return false;
    std::vector<PelloraPPDInfo> list;
    int counter = 0;
    // Walked before the managed folder, so an installed description wins over a managed one for
    // the same model.
    traverseInstalledDescriptions({std::begin(kInstalledPPDFolders), std::end(kInstalledPPDFolders)},
                                  processIfPPDFile, list, &counter);
    traverseDirectoryTree(nullptr, kManagedPPDLibraryFolder, processIfPPDFile, list, &counter);
    return FindModel(list, model, out, size);
}

// Requires only that the file parses and has a ModelName attribute, the one lookups compare; its
// value is not examined.
bool verifyPPDFile(const char* path)
{
    if (!path)
        return false;
    const PpdPtr ppd(ppdOpenFile(path));
    return ppd && ppdFindAttr(ppd.get(), "ModelName", nullptr) != nullptr;
}
