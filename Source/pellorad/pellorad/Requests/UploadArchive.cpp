/*
 * Packs a driver upload into nested zip files with minizip, inside a temporary folder that deletes
 * itself. WriteUploadArchive drives ZipWriter, which copies each descriptor into a member chunk by
 * chunk, so a file is not held in memory whole. Errors travel in errno until Failed() turns them
 * into the return value. A caller makes the WorkFolder first and keeps it alive until the archive
 * has been used, since its destructor deletes the archive too.
 */
#include "pellorad/pellorad/Requests/UploadArchive.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <minizip/zip.h>

#include "Platform/UniqueFd.h"

namespace {

constexpr char kPPDMember[] = "ppdfile.ppd";
constexpr char kPackageZipMember[] = "pkgfile.zip";
constexpr char kPackageMember[] = "tmp/pkgfile.pkg";
constexpr size_t kChunk = 64 * 1024;

// One zip file being written; closed (and, when it failed, left for the folder's
// removal) when the object goes.
class ZipWriter {
public:
    explicit ZipWriter(const std::string& path) : zip_(zipOpen64(path.c_str(), APPEND_STATUS_CREATE)) {}
    ~ZipWriter()
    {
        if (zip_ != nullptr)
            zipClose(zip_, nullptr);
    }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Must be checked before addMember or close: zipOpen64 gives null when the file can't be
    // created.
    bool ok() const { return zip_ != nullptr; }

    // A member holding the bytes of `fd` from its offset to its end (none: empty);
    // fails with EFBIG past `limit` bytes.
    bool addMember(const char* name, int fd, std::size_t limit = SIZE_MAX)
    {
        zip_fileinfo info {};
        const std::time_t now = std::time(nullptr);
        std::tm local {};
        // If the local time can't be had, the date fields stay zero and the member is still
        // written.
        if (localtime_r(&now, &local) != nullptr) {
            info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
            info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
            info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
            info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
            info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
            info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
        }
        // The upper 16 bits carry the Unix mode: S_IFREG | 0644 is 0x81A4, giving 0x81A40000, a
        // regular file its owner can write and others can read.
        info.external_fa = static_cast<uLong>(S_IFREG | 0644) << 16;
        struct stat status {};
        // Members of 4 GiB and more need the 64-bit records; smaller ones keep the plain form.
        const int large = fd >= 0 && ::fstat(fd, &status) == 0 && status.st_size >= 0xffffffffLL ? 1 : 0;
        if (zipOpenNewFileInZip64(zip_, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION, large) != ZIP_OK)
            return false;
        bool written = true;
        if (fd >= 0) {
            std::vector<char> buffer(kChunk);
            std::size_t total = 0;
            for (;;) {
                const ssize_t got = ::read(fd, buffer.data(), buffer.size());
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0) {
                    // Zero is the end of the file and counts as success; a negative result is a
                    // read error.
                    written = got == 0;
                    break;
                }
                total += static_cast<std::size_t>(got);
                // Checked before the chunk is written. With a limit of 16777216 bytes, a file of
                // exactly that size passes, and one byte more makes the total 16777217 and fails.
                if (total > limit) {
                    errno = EFBIG;
                    written = false;
                    break;
                }
                if (zipWriteInFileInZip(zip_, buffer.data(), static_cast<unsigned>(got)) != ZIP_OK) {
                    written = false;
                    break;
                }
            }
        }
        // Closing the member may change errno, so the value from the copy is saved and put back if
        // the copy failed. The member is closed even then.
        const int readError = errno;
        const bool closed = zipCloseFileInZip(zip_) == ZIP_OK;
        if (!written)
            errno = readError;
        return closed && written;
    }

    bool close()
    {
        // zipClose releases the handle even when it reports an error, so the pointer is cleared
        // either way and the destructor doesn't close it twice.
        const int result = zipClose(zip_, nullptr);
        zip_ = nullptr;
        return result == ZIP_OK;
    }

private:
    zipFile zip_;
};

// Gives a nonzero code for a step that failed, with EIO when minizip reported an error without
// setting errno. Call it before anything else can change errno.
int Failed()
{
    return errno != 0 ? errno : EIO;
}

} // namespace

WorkFolder::WorkFolder(const char* prefix)
{
    // /var/pellora is root's and 0755: nobody else can have put anything at this name.
    if (::mkdir(kWorkFolderParent, 0700) != 0 && errno != EEXIST)
        return;
    struct stat status {};
    // lstat doesn't follow a symbolic link, so a link at this name is refused even if it points to
    // a folder.
    if (::lstat(kWorkFolderParent, &status) != 0 || !S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
        return;
    }
    std::string pattern = std::string(kWorkFolderParent) + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the X's in place, hence the writable buffer. path_ is set only on success,
    // so the destructor removes nothing that this object didn't make.
    if (::mkdtemp(pattern.data()) != nullptr)
        path_ = pattern;
}

WorkFolder::~WorkFolder()
{
    if (path_.empty())
        return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

int WriteUploadArchive(const std::string& folder, const UploadArchiveParts& parts, std::string& archivePath)
{
    // Clears any earlier error, which Failed() could otherwise report as the cause of a minizip
    // failure.
    errno = 0;
    const std::string path = folder + "/" + kUploadArchiveName;
    ZipWriter archive(path);
    if (!archive.ok())
        return Failed();
    if (parts.withPPD && !archive.addMember(kPPDMember, parts.ppdFd, parts.maxMemberBytes))
        return Failed();
    if (parts.packageFd >= 0) {
        const std::string innerPath = folder + "/" + kPackageZipMember;
        {
            ZipWriter inner(innerPath);
            // The inner zip must be closed before it is read back, because zipClose writes the
            // central directory, without which the file is no complete zip.
            if (!inner.ok() || !inner.addMember(kPackageMember, parts.packageFd, parts.maxMemberBytes) ||
                !inner.close())
                return Failed();
        }
        const platform::UniqueFd innerFd(::open(innerPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        // No size limit here: the package was already measured going into the inner zip, and one
        // that doesn't compress makes a zip slightly larger than itself.
        if (!innerFd || !archive.addMember(kPackageZipMember, innerFd.get()))
            return Failed();
        ::unlink(innerPath.c_str());
    }
    if (!archive.close())
        return Failed();
    archivePath = path;
    return 0;
}
