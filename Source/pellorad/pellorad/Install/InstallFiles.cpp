/*
 * Gets the Debian package and the printer description of a new queue out of a received archive,
 * while bounding what that archive may write. InstallDriverPackage unzips the outer and then the
 * inner archive into the work folder, compares the package's SHA-256 with root's list and only
 * then installs it. PlacePPD takes the description from the first source that yields one. Both
 * work on an InstallUnpacking: its allowance shrinks with each successful extraction, and its
 * refused flag keeps PlacePPD from falling back to later sources. The work folder has to exist
 * until PlacePPD is done, because the paths handed between the steps lie inside it.
 */
#include "pellorad/pellorad/Install/InstallFiles.h"

#include "Common/AtomicFile.h"
#include "Common/Configuration.h"
#include "Common/FreeSpaceFloor.h"
#include "Common/Log.h"
#include "Common/LogText.h"
#include "Common/PackageTool.h"
#include "Common/PrinterDescriptions.h"
#include "Platform/FdIo.h"
#include "Platform/UniqueFd.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>
#include <unzip.h>

namespace {

constexpr size_t kUnzipChunk = 1024;
// UnzipWithinAllowance turns this code alone into a refusal of the whole installation; codes 1 to
// 5 only mean that this member could not be had.
constexpr int kUnzipOverAllowance = 6;
// No list of digests grows past this.
constexpr off_t kMaxTrustListSize = 1 << 20;
// Unpacking a package for its printer descriptions takes seconds; one that takes
// longer is not waited for.
constexpr std::chrono::seconds kUnpackTimeLimit{120};

struct UnzipClose {
    void operator()(unzFile file) const { unzClose(file); }
};
using UnzipHandle = std::unique_ptr<std::remove_pointer_t<unzFile>, UnzipClose>;

// Hashes in pieces of 64 KiB, so memory use does not grow with the package. The result is 64
// lower-case hex digits, the form TrimmedLower gives a list line, so the two compare as plain
// strings. A failed open, read or OpenSSL call gives none, not the digest of a part.
std::optional<std::string> Sha256Hex(const std::string& path)
{
    const platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return std::nullopt;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    std::vector<unsigned char> buffer(65536);
    for (;;) {
        const ssize_t got = read(fd.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got)) != 1)
            return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1)
        return std::nullopt;
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: the byte 0xA7 gives "a", then "7".
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xF]);
    }
    return hex;
}

// The list's text, when the list may be believed.
std::optional<std::string> ReadTrustList(const std::string& path)
{
    const platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return std::nullopt;
    struct stat info {};
    // The checks look at the open descriptor and not at the path, so the file judged is the file
    // read, even when the name is pointed elsewhere in between.
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxTrustListSize)
        return std::nullopt;
    // Whoever can write this list decides which packages run their maintainer scripts as root, so
    // a list others could have edited counts as no list.
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        Log(kLogWarning, "Ignoring %s: it must be owned by root and writable by root alone.", path.c_str());
        return std::nullopt;
    }
    std::string text(static_cast<size_t>(info.st_size), '\0');
    size_t have = 0;
    while (have < text.size()) {
        const ssize_t got = read(fd.get(), text.data() + have, text.size() - have);
        if (got < 0 && errno == EINTR)
            continue;
        // A list cut short by a read error or a shrinking file can only lose entries: a digest
        // that lacks digits never equals a complete one.
        if (got <= 0)
            break;
        have += static_cast<size_t>(got);
    }
    text.resize(have);
    return text;
}

// Makes hand-written lists match: " AB12" with a carriage return at its end becomes "ab12". Only
// the ends are trimmed, so a line with a file name after the digest, as sha256sum prints it, does
// not match.
std::string TrimmedLower(std::string_view line)
{
    // The cast matters: isspace and tolower are undefined for negative values, which a plain char
    // above 127 can be.
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
        line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.remove_suffix(1);
    std::string out(line);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Copies a found description into place; the queue is still made when this fails.
void CopyPPD(const std::string& from, const std::string& ppdPath)
{
    size_t length = 0;
    // The source is read completely before the target is touched, so a failed read leaves the
    // description already in place as it was.
    const std::unique_ptr<uint8_t[]> bytes = ReadFile(from.c_str(), &length);
    if (!bytes ||
        !WriteFileAtomically(ppdPath, std::string_view(reinterpret_cast<const char*>(bytes.get()), length), 0644))
        Log(kLogError, "Copy PPD file  %s failed", from.c_str());
}

// Bytes of the regular files under `folder`, not following links.
std::uint64_t BytesUnder(const std::string& folder)
{
    std::uint64_t bytes = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        // lstat describes a link itself, which is not a regular file, so a link to something large
        // elsewhere adds nothing. A file with two hard links in the folder counts twice.
        struct stat info {};
        if (lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
            bytes += static_cast<std::uint64_t>(info.st_size);
    }
    return bytes;
}

// The sizes of the package's files as its table of contents gives them (dpkg-deb -c,
// within the time limit); none when it cannot be read.
struct DeclaredContents {
    // Kept apart from a missing total: a listing that took too long refuses the package, while one
    // that could not be read leaves the decision to the limits during and after unpacking.
    bool timedOut = false;
    std::optional<std::uint64_t> bytes;
};
DeclaredContents DeclaredContentBytes(const std::string& package)
{
    platform::ProcessRunner list("/usr/bin/dpkg-deb", {"-c", "--", package});
    list.output = platform::ProcessStream::Capture;
    list.environment = {{"LC_ALL", "C"}};
    list.timeLimit = kUnpackTimeLimit;
    const platform::ProcessResult listed = list.run();
    DeclaredContents contents;
    contents.timedOut = listed.timedOut;
    if (!listed.succeeded())
        return contents;
    // "-rw-r--r-- root/root 1234 2024-01-01 00:00 ./path": the third field is the size.
    std::uint64_t total = 0;
    std::size_t at = 0;
    while (at < listed.output.size()) {
        std::size_t end = listed.output.find('\n', at);
        if (end == std::string::npos)
            end = listed.output.size();
        const std::string line = listed.output.substr(at, end - at);
        at = end + 1;
        unsigned long long size = 0;
        // The two skipped fields, mode and owner, do not count in sscanf's result, so 1 means the
        // size was read. One line without a number there discards the whole sum, since a partial
        // total would look smaller than the package is.
        if (std::sscanf(line.c_str(), "%*s %*s %llu", &size) != 1)
            return contents;
        // The sum stops at UINT64_MAX instead of wrapping round to a small number that would pass
        // the check: with 10 left to the maximum, a size of 100 adds 10.
        total += std::min<std::uint64_t>(size, UINT64_MAX - total);
    }
    contents.bytes = total;
    return contents;
}

// dpkg-deb -x (it runs no scripts) when the package's declared contents fit what is
// left of the allowance, with no file larger and within a time limit: the contents
// could expand to anything. False when it was refused, was stopped or wrote more than
// the allowance.
bool UnpackWithinAllowance(const std::string& package, const std::string& unpacked, InstallUnpacking& unpacking)
{
    const DeclaredContents declared = DeclaredContentBytes(package);
    if (declared.timedOut || (declared.bytes && *declared.bytes > unpacking.allowance)) {
        Log(kLogError, "Refusing the driver package: %s.",
            declared.timedOut ? "reading its contents took too long"
                              : "its contents are larger than the installation may write");
        return false;
    }
    // prlimit sets the file-size limit and then becomes dpkg-deb, whose child processes inherit
    // it. The limit applies to each file by itself, not to their sum. The "--" keeps a path from
    // being read as an option.
    platform::ProcessRunner unpack("/usr/bin/prlimit", {"--fsize=" + std::to_string(unpacking.allowance), "--",
                                                        "/usr/bin/dpkg-deb", "-x", "--", package, unpacked});
    unpack.errorOutput = platform::ProcessStream::Capture;
    // Its messages are matched below.
    unpack.environment = {{"LC_ALL", "C"}};
    unpack.timeLimit = kUnpackTimeLimit;
    const platform::ProcessResult extracted = unpack.run();
    // Catches what the limit per file lets through: with an allowance of 100 MB, two undeclared
    // files of 80 MB each stay under the limit, but together they are 160 MB and refuse the
    // package.
    const std::uint64_t written = BytesUnder(unpacked);
    // Hitting the limit shows in one of two ways: the process itself ends by SIGXFSZ, or a child
    // of it does and only the error text tells.
    const bool stopped = extracted.timedOut || extracted.signal == SIGXFSZ ||
                         extracted.errorOutput.find("File size limit exceeded") != std::string::npos;
    if (stopped || written > unpacking.allowance) {
        Log(kLogError, "Refusing the driver package: unpacking it %s.",
            extracted.timedOut ? "took too long" : "writes more than the installation may");
        return false;
    }
    // Cannot go below zero, because a larger amount returned above. A dpkg-deb that failed for
    // another reason is no refusal: what it did unpack is charged here and still searched for
    // descriptions.
    unpacking.allowance -= written;
    if (!extracted.succeeded())
        Log(kLogWarning, "Unpacking the driver package failed: %s", PrintableForLog(extracted.errorOutput).c_str());
    return true;
}

// The path of the PPD of `model` inside the package, unpacked into the work folder.
std::optional<std::string> FindPPDInPackage(const std::string& package, const std::string& model,
                                            InstallUnpacking& unpacking)
{
    const std::string unpacked = unpacking.folder + "/pkgfile.pkg.d";
    // The folder has to be new. If it exists already, nothing is unpacked, so files from an
    // earlier run are never searched; this also means one successful start per work folder.
    if (mkdir(unpacked.c_str(), 0700) != 0)
        return std::nullopt;
    if (!UnpackWithinAllowance(package, unpacked, unpacking)) {
        unpacking.refused = true;
        return std::nullopt;
    }
    std::vector<PelloraPPDInfo> list;
    int counter = 0;
    traverseDirectoryTree(nullptr, unpacked.c_str(), processIfPPDFile, list, &counter);
    for (const PelloraPPDInfo& info : list) {
        // The model must match exactly, including case, and the first match in the order of the
        // walk wins. The path returned lies in the work folder, so it has to be copied before that
        // folder is removed.
        if (info.model == model) {
            std::printf("Found ppds %s for model %s\n", info.path.c_str(), model.c_str());
            return info.path;
        }
    }
    return std::nullopt;
}

// Extracts one member within the unpacking's allowance; refuses the installation when
// the member is larger. True when it was extracted.
bool UnzipWithinAllowance(const std::string& archive, const char* member, const std::string& output,
                          InstallUnpacking& unpacking)
{
    // UnzipFile changes the allowance only on success, so the message below still shows what was
    // left before this member. A missing or damaged member returns false without setting refused,
    // which lets the caller try another source.
    const int result = UnzipFile(archive.c_str(), member, output.c_str(), &unpacking.allowance);
    if (result == kUnzipOverAllowance) {
        Log(kLogError, "Refusing the driver package: its member %s expands past the %llu bytes the installation "
                       "may still write.", member, static_cast<unsigned long long>(unpacking.allowance));
        unpacking.refused = true;
    }
    return result == 0;
}

} // namespace

// Judges the size twice, because the size an archive declares need not be what it expands to: once
// from the header, before the output is created, and again while the data comes. The allowance is
// charged at the very end, so a failed extraction costs nothing.
int UnzipFile(const char* archive, const char* member, const char* output, std::uint64_t* allowance)
{
    const UnzipHandle zip(unzOpen64(archive));
    if (!zip) {
        std::printf("Can not open file '%s' !\n", archive);
        return 1;
    }
    // Case-sensitive: only the member of exactly that name.
    if (unzLocateFile(zip.get(), member, 1) != UNZ_OK) {
        std::printf("Can not find '%s' inside the zipfile !\n", member);
        return 2;
    }
    unz_file_info64 info {};
    if (unzGetCurrentFileInfo64(zip.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK ||
        unzOpenCurrentFile(zip.get()) != UNZ_OK) {
        std::printf("Can not open '%s' inside the zipfile !\n", member);
        return 2;
    }
    if (allowance != nullptr && info.uncompressed_size > *allowance) {
        unzCloseCurrentFile(zip.get());
        std::printf("'%s' is larger than may be written !\n", member);
        return kUnzipOverAllowance;
    }
    platform::UniqueFd out(open(output, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!out) {
        unzCloseCurrentFile(zip.get());
        std::printf("Can not create file '%s' !\n", output);
        return 3;
    }
    char buffer[kUnzipChunk];
    int result = 0;
    uint64_t total = 0;
    for (;;) {
        const int got = unzReadCurrentFile(zip.get(), buffer, sizeof buffer);
        if (got < 0) {
            std::printf("Error reading %s %d!\n", member, got);
            result = 4;
            break;
        }
        if (got == 0)
            break;
        total += static_cast<uint64_t>(got);
        // Tested before the chunk is written, so the output never grows past the allowance. With
        // 1,500 bytes left and a header that declares 1,200, the first 1,024 bytes are written;
        // the next full chunk would make 2,048 and is not.
        if (allowance != nullptr && total > *allowance) {
            std::printf("'%s' is larger than may be written !\n", member);
            result = kUnzipOverAllowance;
            break;
        }
        if (platform::WriteAll(out.get(), buffer, static_cast<size_t>(got)) != 0) {
            std::printf("error in writing extracted file");
            result = 5;
            break;
        }
    }
    // A member whose checksum or length does not match is damaged: none of it counts
    // (the checksum is checked only when the whole announced length came).
    if ((unzCloseCurrentFile(zip.get()) == UNZ_CRCERROR || total != info.uncompressed_size) && result == 0) {
        // The close stands first in the condition, so the member is closed after a failed loop
        // too; the test of result then keeps the earlier error code from being replaced by this
        // one.
        std::printf("Error reading %s %d!\n", member, UNZ_CRCERROR);
        result = 4;
    }
    // Some file systems report a failed write only on close, so the extraction counts as done only
    // after that succeeded.
    if (result == 0 && out.close() != 0) {
        std::printf("error in writing extracted file");
        result = 5;
    }
    std::fflush(stdout);
    if (result != 0)
        unlink(output);
    else if (allowance != nullptr)
        *allowance -= total;
    return result;
}

// An empty file gives a buffer and length 0, which differs from the null of a failure; on failure
// *length is left untouched. If the file shrinks while it is read, *length is what really came;
// anything appended after the fstat is ignored.
std::unique_ptr<uint8_t[]> ReadFile(const char* path, size_t* length)
{
    const platform::UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    if (!fd || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        std::fprintf(stderr, "Unable to open file %s\n", path);
        return nullptr;
    }
    const size_t size = static_cast<size_t>(info.st_size);
    std::unique_ptr<uint8_t[]> buffer;
    try {
        // The extra byte is never set, so the buffer is no terminated string: callers must go by
        // *length.
        buffer = std::make_unique_for_overwrite<uint8_t[]>(size + 1);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "Memory error!\n");
        return nullptr;
    }
    size_t have = 0;
    while (have < size) {
        const ssize_t got = read(fd.get(), buffer.get() + have, size - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        have += static_cast<size_t>(got);
    }
    if (length)
        *length = have;
    return buffer;
}

bool IsTrustedPackage(const std::string& package, const std::string& trustList)
{
    // The list comes first: without one that may be believed, the package is not even hashed and
    // counts as not trusted.
    const std::optional<std::string> list = ReadTrustList(trustList);
    if (!list)
        return false;
    const std::optional<std::string> digest = Sha256Hex(package);
    if (!digest)
        return false;
    size_t at = 0;
    // For "aa", a newline and "bb" (size 5) the lines start at 0 and 3, then at becomes 6 and the
    // loop ends. Equality is allowed because a text ending in a newline has one last empty line,
    // which matches no digest; beyond the size, substr would throw.
    while (at <= list->size()) {
        size_t end = list->find('\n', at);
        if (end == std::string::npos)
            end = list->size();
        if (TrimmedLower(std::string_view(*list).substr(at, end - at)) == *digest)
            return true;
        at = end + 1;
    }
    return false;
}

InstallWorkFolder::InstallWorkFolder(const std::string& root)
{
    // Made by root for root: a folder someone else put there is not used.
    if (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
        return;
    struct stat info {};
    // An existing root was accepted above, so it is examined here. lstat does not follow a
    // symbolic link, which therefore fails the folder test.
    if (lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        Log(kLogError, "Not working in %s: it must be a folder of root's that only root can write.", root.c_str());
        return;
    }
    std::string pattern = root + "/install-XXXXXX";
    // mkdtemp replaces the six X in place and creates the folder with mode 0700. path_ is set only
    // on success, so an empty path always means that there is nothing to remove.
    if (mkdtemp(pattern.data()) != nullptr)
        path_ = pattern;
}

InstallWorkFolder::~InstallWorkFolder()
{
    remove();
}

void InstallWorkFolder::remove()
{
    if (path_.empty())
        return;
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    if (error)
        Log(kLogWarning, "Could not remove %s: %s", path_.c_str(), error.message().c_str());
    // Cleared even when the removal failed, so the destructor does not try and log a second time
    // after an explicit call.
    path_.clear();
}

std::uint64_t InstallUnpackAllowance(const std::string& folder)
{
    const std::optional<FreeSpace> space = MeasureFreeSpace(folder);
    if (!space)
        return 0;
    const std::uint64_t floor = FreeSpaceFloor(space->total);
    // Below the floor the room is 0; the plain unsigned subtraction would wrap to a huge number.
    // With 5 GB available, a floor of 1 GB and a maximum of 2 GB the result is 2 GB; with 2.5 GB
    // available it is 1.5 GB. Space that cannot be measured also gives 0.
    const std::uint64_t room = space->available > floor ? space->available - floor : 0;
    return std::min(room, static_cast<std::uint64_t>(InstallMaxBytes()));
}

std::optional<std::string> InstallDriverPackage(const std::string& packageFile, InstallUnpacking& unpacking)
{
    // The inner archive stays on disk beside the package taken from it, so both are charged: 40 MB
    // and then 42 MB use up 82 MB.
    const std::string zip = unpacking.folder + "/pkgfile.zip";
    if (packageFile.empty() || !UnzipWithinAllowance(packageFile, "pkgfile.zip", zip, unpacking))
        return std::nullopt;
    // Only the one entry: nothing else of the archive is written anywhere.
    const std::string package = unpacking.folder + "/pkgfile.pkg";
    const bool extracted = UnzipWithinAllowance(zip, "tmp/pkgfile.pkg", package, unpacking);
    Log(kLogInfo, "Finished extracting (extraction %s).", extracted ? "done" : "failed");
    if (!extracted)
        return std::nullopt;
    // The digest is that of the Debian package, not of the received archive, so it can be checked
    // only after both extractions. It must come before the installation, which runs the package's
    // scripts as root.
    if (!IsTrustedPackage(package)) {
        Log(kLogWarning, "Not using the driver package: its SHA-256 is not listed in %s.", kTrustedPackagesPath);
        return std::nullopt;
    }
    const platform::ProcessResult installed = PackageTool::install(package);
    // One number for the log, with signals counted as shells do: an end by SIGKILL (9) shows as
    // 137, and -1 stands for an error of the runner itself.
    const int status = installed.error != 0 ? -1 : installed.exited ? installed.exitStatus : 128 + installed.signal;
    Log(kLogInfo, "Finished installing (installation returned %d).", status);
    // Returned whatever the status was: PlacePPD needs only the file, not a successful
    // installation.
    return package;
}

bool PlacePPD(const PPDSources& sources, InstallUnpacking& unpacking, const std::string& ppdPath)
{
    // Bytes that came with the driver settle the matter: if they cannot be written, no other
    // source is tried.
    if (sources.length > 0) {
        const std::string_view bytes(reinterpret_cast<const char*>(sources.bytes), static_cast<size_t>(sources.length));
        if (WriteFileAtomically(ppdPath, bytes, 0644))
            return true;
        Log(kLogError, "Could not write %s: %s", ppdPath.c_str(), std::strerror(errno));
        return false;
    }
    Log(kLogInfo, "Creating ppd file %s.", ppdPath.c_str());
    const std::string member = unpacking.folder + "/ppdfile.ppd";
    // Tried before the package because it needs just one member. When the archive has no such
    // member the search goes on; when the member is too large, refused is set and both later
    // sources are skipped.
    if (!sources.packageFile.empty() && UnzipWithinAllowance(sources.packageFile, "ppdfile.ppd", member, unpacking)) {
        CopyPPD(member, ppdPath);
        return true;
    }
    std::optional<std::string> found;
    if (sources.package && !unpacking.refused)
        found = FindPPDInPackage(*sources.package, sources.model, unpacking);
    // Has to stand before the library search: otherwise an archive that was refused for its size
    // could still end in a queue with an installed description.
    if (unpacking.refused)
        return false;
    if (!found) {
        char path[4096] = {};
        if (findPPDinLibrary(sources.model.c_str(), path, sizeof path))
            found = path;
    }
    if (!found)
        return false;
    CopyPPD(*found, ppdPath);
    return true;
}
