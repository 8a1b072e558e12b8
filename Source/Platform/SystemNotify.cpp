#include "Platform/SystemNotify.h"

#include "Platform/FdIo.h"
#include "Platform/UniqueFd.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr std::size_t kMaxNameLength = 200;
constexpr const char* kFolderName = "notify";

// Opens the folder `name` below `at` if it is a real folder (never a symbolic link) that
// only root can change. `create` makes it when missing and, for `exactMode`, sets mode
// 0755 (a strict umask must not hide it from observers). Returns an empty fd and sets
// error otherwise.
UniqueFd OpenRootFolder(int at, const char* name, bool create, bool exactMode, int& error)
{
    if (create && ::mkdirat(at, name, 0755) != 0 && errno != EEXIST) {
        error = errno;
        return {};
    }
    UniqueFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        error = errno;
        return {};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        error = errno;
        return {};
    }
    if (st.st_uid != 0) {
        error = EPERM;
        return {};
    }
    if (create && exactMode && (st.st_mode & 07777) != 0755) {
        if (::fchmod(fd.get(), 0755) != 0) {
            error = errno;
            return {};
        }
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        error = EPERM;
        return {};
    }
    return fd;
}

// The notify folder, checked (and with `create`, made) along with its parent.
UniqueFd OpenNotifyFolder(bool create, int& error)
{
    UniqueFd parent = OpenRootFolder(AT_FDCWD, SystemNotify::kParentFolder, create, false, error);
    if (!parent)
        return {};
    return OpenRootFolder(parent.get(), kFolderName, create, true, error);
}

bool NamePosted(const std::string& name)
{
    const std::string path = std::string(SystemNotify::kFolder) + "/" + name;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Watches the notify folder, or while it is missing the nearest folder above it, so an
// observer started before the daemon still hears the daemon's first post.
class Watcher final : public SystemNotify::Observation {
public:
    Watcher(RunLoop& loop, std::string_view name, std::function<void()> onPost)
        : loop_(loop), name_(name), onPost_(std::move(onPost))
    {
    }

    ~Watcher() override
    {
        *alive_ = false;
        if (registered_)
            loop_.removeReader(inotify_.get());
    }

    int start()
    {
        inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!inotify_)
            return errno;
        if (const int error = setUp(); error != 0)
            return error;
        loop_.addReader(inotify_.get(), [this] { onReadable(); });
        registered_ = true;
        return 0;
    }

private:
    void dropWatches()
    {
        if (folderWd_ >= 0)
            ::inotify_rm_watch(inotify_.get(), folderWd_);
        if (aboveWd_ >= 0)
            ::inotify_rm_watch(inotify_.get(), aboveWd_);
        folderWd_ = aboveWd_ = -1;
    }

    // (Re)places the watches; 0, or an errno value when nothing can be watched.
    int setUp()
    {
        dropWatches();
        struct Level {
            const char* path;
            const char* child; // the next folder down towards the notify folder
        };
        static const Level kAbove[] = {{SystemNotify::kParentFolder, kFolderName},
                                       {"/run", "pellora"}};
        const int fd = inotify_.get();
        for (int attempt = 0; attempt < 4; ++attempt) {
            // IN_MOVED_FROM too: the kernel merges identical events that follow each
            // other unread, and each post's unique temporary name keeps them apart.
            const int wd = ::inotify_add_watch(fd, SystemNotify::kFolder,
                                               IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                                   IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
            if (wd >= 0) {
                int error = 0;
                if (OpenNotifyFolder(false, error)) {
                    folderWd_ = wd;
                    return 0;
                }
                ::inotify_rm_watch(fd, wd);
                if (error != ENOENT)
                    return error; // a folder others can change would let them post
            } else if (errno != ENOENT) {
                return errno;
            }
            const char* below = SystemNotify::kFolder;
            for (const Level& level : kAbove) {
                const int up = ::inotify_add_watch(fd, level.path,
                                                   IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF |
                                                       IN_MOVE_SELF | IN_ONLYDIR);
                if (up >= 0) {
                    aboveWd_ = up;
                    awaitedChild_ = level.child;
                    break;
                }
                if (errno != ENOENT)
                    return errno;
                below = level.path;
            }
            if (aboveWd_ < 0)
                return ENOENT;
            if (::access(below, F_OK) != 0)
                return 0; // its creation will be reported
            // Created in between: start over from the notify folder.
            ::inotify_rm_watch(fd, aboveWd_);
            aboveWd_ = -1;
        }
        return EAGAIN;
    }

    void onReadable()
    {
        alignas(inotify_event) char buffer[8192];
        int posts = 0;
        bool again = false;
        for (;;) {
            const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break; // EAGAIN: all read
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string_view name(
                    event->name, event->len ? ::strnlen(event->name, event->len) : 0);
                const std::uint32_t mask = event->mask;
                const bool gone = mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED);
                if (mask & IN_Q_OVERFLOW) {
                    ++posts;
                } else if (event->wd == folderWd_) {
                    if ((mask & IN_MOVED_TO) && name == name_)
                        ++posts;
                    again = again || gone;
                } else if (event->wd == aboveWd_) {
                    const bool created = mask & (IN_CREATE | IN_MOVED_TO);
                    again = again || gone || (created && name == awaitedChild_);
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (again) {
            const bool wasWatching = folderWd_ >= 0;
            setUp();
            // A folder that has just come into being can already hold the name: root
            // made the folder and posted before our watch on it was in place.
            if (!wasWatching && folderWd_ >= 0 && NamePosted(name_))
                ++posts;
        }
        // The callback may destroy this observation.
        const std::shared_ptr<bool> alive = alive_;
        const std::function<void()> onPost = onPost_;
        for (int i = 0; i < posts && *alive; ++i)
            onPost();
    }

    RunLoop& loop_;
    const std::string name_;
    const std::function<void()> onPost_;
    UniqueFd inotify_;
    int folderWd_ = -1;
    int aboveWd_ = -1;
    std::string_view awaitedChild_;
    bool registered_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace

bool SystemNotify::IsValidName(std::string_view name)
{
    if (name.empty() || name.size() > kMaxNameLength || name.front() == '.')
        return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || byte < 0x20 || byte == 0x7f)
            return false;
    }
    return true;
}

int SystemNotify::post(std::string_view name)
{
    if (!IsValidName(name))
        return EINVAL;
    if (::geteuid() != 0)
        return EPERM;
    int error = 0;
    const UniqueFd folder = OpenNotifyFolder(true, error);
    if (!folder)
        return error;

    // Write a fresh file beside the name, then rename it over the name: observers see
    // exactly one IN_MOVED_TO per post and readers never see a half-written file.
    static std::atomic<unsigned> counter{0};
    const std::string target(name);
    std::string temporary;
    UniqueFd file;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temporary = "." + target + "." + std::to_string(::getpid()) + "." +
                    std::to_string(counter.fetch_add(1));
        file.reset(::openat(folder.get(), temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!file && errno != EEXIST)
            return errno;
    }
    if (!file)
        return EEXIST;
    const std::string text = std::to_string(::getpid()) + "\n";
    error = WriteAll(file.get(), text.data(), text.size());
    if (error == 0 && ::fsync(file.get()) != 0)
        error = errno;
    if (const int closeError = file.close(); closeError != 0 && error == 0)
        error = closeError;
    if (error == 0 &&
        ::renameat(folder.get(), temporary.c_str(), folder.get(), target.c_str()) != 0)
        error = errno;
    if (error != 0)
        ::unlinkat(folder.get(), temporary.c_str(), 0);
    return error;
}

std::unique_ptr<SystemNotify::Observation> SystemNotify::observe(std::string_view name,
                                                                 RunLoop& loop,
                                                                 std::function<void()> onPost,
                                                                 int* error)
{
    int result = 0;
    std::unique_ptr<Watcher> watcher;
    if (!IsValidName(name)) {
        result = EINVAL;
    } else {
        if (::geteuid() == 0) {
            int ignored = 0;
            OpenNotifyFolder(true, ignored); // root makes the folder, others wait for it
        }
        watcher = std::make_unique<Watcher>(loop, name, std::move(onPost));
        result = watcher->start();
        if (result != 0)
            watcher.reset();
    }
    if (error)
        *error = result;
    return watcher;
}

} // namespace platform
