/*
 * Writes a print job to a hidden file and renames it to its final name once the data is on disk.
 * Create opens, locks and arms the file, copyFrom fills it and commit syncs and renames it; then
 * handOver leaves it in place, or discard, which the destructor also runs, removes it. The global
 * paths let the SIGTERM handler remove the file as well, so they change only while SIGTERM is
 * blocked. There is one pair of paths per process, so arming a second file replaces the first.
 */
#include "pelloracbe/pelloracbe/SpoolFile.h"

#include "Common/FreeSpaceFloor.h"
#include "Common/SystemInfo.h"
#include "Platform/FdIo.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// The paths the SIGTERM handler removes; written only while the handler cannot run
// (SIGTERM blocked), read only by it.
constexpr std::size_t kPathMax = 4096;
char gCancelHidden[kPathMax];
char gCancelFinal[kPathMax];
volatile sig_atomic_t gCancelArmed = 0;

// Runs `fn` with SIGTERM held back, so the handler never sees half-written paths.
template <class Fn>
void WithoutSigterm(Fn fn)
{
    const CancelHold hold;
    fn();
}

void CopyPath(char (&to)[kPathMax], const std::string& from)
{
    // At most 4095 bytes are copied, which leaves room for the terminator.
    const std::size_t length = from.size() < kPathMax - 1 ? from.size() : kPathMax - 1;
    std::memcpy(to, from.data(), length);
    to[length] = '\0';
}

void Arm(const std::string& hidden, const std::string& final)
{
    WithoutSigterm([&] {
        CopyPath(gCancelHidden, hidden);
        CopyPath(gCancelFinal, final);
        gCancelArmed = 1;
    });
}

void Disarm()
{
    WithoutSigterm([] { gCancelArmed = 0; });
}

// Only async-signal-safe calls.
void CancelHandler(int signalNumber)
{
    // The signal can come before or after the rename, so both names are tried; unlinking the
    // absent one just fails.
    if (gCancelArmed) {
        unlink(gCancelHidden);
        unlink(gCancelFinal);
    }
    // SIGTERM is blocked while its handler runs, so the raised signal takes its default action
    // once the handler returns, and the parent sees a death by signal.
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

std::string FolderOf(const std::string& path)
{
    // "/a/b" gives "/a", "/b" gives "/" and "b" gives ".".
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

} // namespace

std::string PathForTemporaryFileWithPrefix(const std::string& prefix, const std::string& folder)
{
    return folder + "/" + prefix + "-" + UUIDCreate();
}

std::unique_ptr<SpoolFile> SpoolFile::Create(const std::string& finalPath, int& err)
{
    const auto slash = finalPath.rfind('/');
    // "/a/job" becomes "/a/.job". Without a slash npos + 1 wraps to 0, so "job" becomes ".job".
    const std::string hiddenPath = finalPath.substr(0, slash + 1) + "." + finalPath.substr(slash + 1);
    platform::UniqueFd fd(open(hiddenPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        err = errno;
        return nullptr;
    }
    // Held until the rename: at its start the daemon removes the hidden files no live
    // backend holds. One it removed between the open and the lock is not written.
    struct stat st {};
    while (flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            err = errno;
            unlink(hiddenPath.c_str());
            return nullptr;
        }
    }
    if (fstat(fd.get(), &st) != 0) {
        err = errno;
        unlink(hiddenPath.c_str());
        return nullptr;
    }
    if (st.st_nlink == 0) {
        err = ENOENT;
        return nullptr;
    }
    err = 0;
    Arm(hiddenPath, finalPath);
    return std::unique_ptr<SpoolFile>(new SpoolFile(finalPath, hiddenPath, fd.release()));
}

SpoolFile::SpoolFile(std::string finalPath, std::string hiddenPath, int fd)
    : finalPath_(std::move(finalPath)), hiddenPath_(std::move(hiddenPath)), fd_(fd)
{
}

SpoolFile::~SpoolFile()
{
    discard();
}

namespace {

// Whether the next stretch of kFreeSpaceCheckBytes still leaves the floor free.
bool RoomForNextStretch(const std::string& folder)
{
    const std::optional<FreeSpace> space = MeasureFreeSpace(folder);
    if (!space)
        return true;  // an unmeasurable folder fails on its own writes
    // With a floor of 100 MiB, 116 MiB must be available.
    const std::uint64_t needed = FreeSpaceFloor(space->total) + SpoolFile::kFreeSpaceCheckBytes;
    return space->available >= needed;
}

} // namespace

SpoolFile::CopyResult SpoolFile::copyFrom(int fd, const CopyLimits& limits)
{
    CopyResult result;
    // Starting at 0 makes the first chunk measure the space. With full chunks the next measurement
    // comes after 16 MiB, when another 256 KiB would pass nextCheck.
    std::uint64_t nextCheck = 0;
    constexpr std::size_t kChunk = 256 * 1024;
    const std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (;;) {
        const ssize_t n = read(fd, buffer.get(), kChunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result.readError = errno;
            return result;
        }
        if (n == 0)
            return result;
        // Subtracting avoids the overflow that bytes + n could have near UINT64_MAX. The
        // difference cannot wrap, because bytes never gets past maxBytes.
        if (static_cast<std::uint64_t>(n) > limits.maxBytes - result.bytes) {
            result.tooLarge = true;
            return result;
        }
        if (!limits.folder.empty() && result.bytes + static_cast<std::uint64_t>(n) > nextCheck) {
            if (!RoomForNextStretch(limits.folder)) {
                result.diskFull = true;
                return result;
            }
            nextCheck = result.bytes + kFreeSpaceCheckBytes;
        }
        if (const int err = platform::WriteAll(fd_.get(), buffer.get(), static_cast<std::size_t>(n))) {
            result.writeError = err;
            return result;
        }
        result.bytes += static_cast<std::uint64_t>(n);
    }
}

int SpoolFile::commit()
{
    // Synced before the rename, so the final name never stands for data that is not yet on disk.
    if (fsync(fd_.get()) != 0)
        return errno;
    // Renamed before the descriptor, and with it the lock, goes.
    if (renameat2(AT_FDCWD, hiddenPath_.c_str(), AT_FDCWD, finalPath_.c_str(), RENAME_NOREPLACE) != 0)
        return errno;
    // Set before anything else can fail, so that a discard after a failed close unlinks the final
    // name and not the hidden one.
    committed_ = true;
    if (const int err = fd_.close())
        return err;
    // The new name must survive a crash as well as the data.
    const platform::UniqueFd folder(open(FolderOf(finalPath_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder)
        fsync(folder.get());
    return 0;
}

void SpoolFile::handOver()
{
    Disarm();
    removed_ = true;
    fd_.reset();
}

void SpoolFile::discard()
{
    if (removed_)
        return;
    removed_ = true;
    fd_.reset();
    unlink(committed_ ? finalPath_.c_str() : hiddenPath_.c_str());
    // Disarmed last: a SIGTERM just after the unlink finds nothing to remove, while one after an
    // earlier disarm would leave the file behind.
    Disarm();
}

void InstallCancelCleanup()
{
    struct sigaction action {};
    action.sa_handler = CancelHandler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
}

CancelHold::CancelHold()
{
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // The earlier mask is kept, so a hold inside another one leaves SIGTERM blocked when it ends.
    sigprocmask(SIG_BLOCK, &term, &previous_);
}

CancelHold::~CancelHold()
{
    sigprocmask(SIG_SETMASK, &previous_, nullptr);
}
