/*
 * Reads property-list files into owned libplist trees and replaces them through a temporary file
 * and a rename. UpdatePropertyListFile joins the two halves: it takes the lock, reads the current
 * root, lets the caller edit it and writes the result before the lock goes.
 * WritePropertyListToFile takes no lock itself, so a caller that uses it directly must hold one
 * from LockPropertyListFile if others may be updating the file. The value helpers check a node's
 * type first and return nothing on a mismatch.
 */
#include "Common/PropertyList.h"

#include "Platform/FdIo.h"
#include "Platform/UniqueFd.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Property lists here are small settings files; anything bigger is not one of ours.
constexpr off_t kMaxPropertyListFile = 64 * 1024 * 1024;

// Runs `f` on every way out of the scope, early returns included. Copying is disabled so that it
// runs once.
template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { f_(); }

private:
    F f_;
};

int OpenRetrying(const char* path, int flags, mode_t mode = 0)
{
    int fd;
    do
        fd = open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Makes the rename itself durable.
void SyncFolder(const std::filesystem::path& folder)
{
    // Best effort: a failure to open or flush the folder is not reported to the caller.
    platform::UniqueFd dir(OpenRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        fsync(dir.get());
}

std::filesystem::path FolderOf(const std::filesystem::path& file)
{
    // A bare name such as "a.plist" has an empty parent path, which cannot be opened as a folder;
    // "." stands in for it.
    const auto parent = file.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

} // namespace

std::optional<std::string> ReadPropertyListFileBytes(const std::filesystem::path& file, PlistReadError* why)
{
    PlistReadError ignored;
    PlistReadError& error = why ? *why : ignored;
    error = PlistReadError::None;

    // O_NONBLOCK: something other than a file at the path (a FIFO) must not hang the reader.
    platform::UniqueFd fd(OpenRetrying(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        error = errno == ENOENT ? PlistReadError::Missing : PlistReadError::Unreadable;
        return std::nullopt;
    }
    struct stat st {};
    // The checks use the open descriptor, so they hold for the very file that is read even if the
    // path is replaced meanwhile. The limit is passed to ReadAll as well because the file can grow
    // after fstat.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxPropertyListFile) {
        error = PlistReadError::Unreadable;
        return std::nullopt;
    }
    auto bytes = platform::ReadAll(fd.get(), static_cast<std::size_t>(kMaxPropertyListFile));
    if (!bytes)
        error = PlistReadError::Unreadable;
    return bytes;
}

PlistPtr CreatePropertyListFromFile(const std::filesystem::path& file, PlistReadError* why)
{
    PlistReadError ignored;
    PlistReadError& error = why ? *why : ignored;
    const auto bytes = ReadPropertyListFileBytes(file, &error);
    if (!bytes)
        return nullptr;
    plist_t root = nullptr;
    // An empty file skips the parser and leaves `root` null, so it is reported as Malformed.
    if (!bytes->empty())
        plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
    if (!root)
        error = PlistReadError::Malformed;
    return PlistPtr(root);
}

std::optional<std::string> CFStringToCString(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (!text)
        return std::nullopt;
    return std::string(text, static_cast<std::size_t>(length));
}

std::optional<int32_t> PlistInt32Value(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_UINT)
        return std::nullopt;
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    // The cut keeps the low bits and reads them as signed: 4294967295 becomes -1.
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

std::optional<int64_t> PlistInt64Value(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_UINT)
        return std::nullopt;
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    return static_cast<int64_t>(value);
}

plist_t PlistDictionary(const PlistPtr& root)
{
    // The result is borrowed: `root` still owns the node, so the caller must not free it.
    return root && plist_get_node_type(root.get()) == PLIST_DICT ? root.get() : nullptr;
}

void ForEachDictionaryItem(plist_t dict, const std::function<void(const char* key, plist_t value)>& visit)
{
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    const std::unique_ptr<void, void (*)(void*)> iterGuard(it, std::free);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, it, &key, &value);
        if (!key)
            return;
        // libplist allocates a new key string for each step, and it is freed once `visit` returns;
        // a visitor that wants to keep the key must copy it. The value still belongs to the
        // dictionary.
        const std::unique_ptr<char, void (*)(void*)> keyGuard(key, std::free);
        visit(key, value);
    }
}

bool WritePropertyListToFile(const std::filesystem::path& file, plist_t root, mode_t mode, struct stat* writtenState)
{
    if (!root)
        return false;
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    if (!xml)
        return false;
    const std::unique_ptr<char, void (*)(char*)> xmlGuard(xml, plist_to_xml_free);

    const auto folder = FolderOf(file);
    // The temporary file sits beside the target because rename cannot cross file systems. mkostemp
    // replaces the X's in place, so afterwards `temp` holds the real name, for example
    // ".a.plist.Ab12Cd".
    std::string temp = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    platform::UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
    if (!fd)
        return false;
    bool renamed = false;
    const ScopeExit removeTemp([&] {
        if (!renamed)
            unlink(temp.c_str());
    });

    // mkostemp creates the file as 0600; fchmod sets the exact mode, unaffected by the umask. The
    // data is flushed before the rename, so that after a crash the target name cannot lead to
    // contents that never reached the disk.
    if (fchmod(fd.get(), mode) != 0 || platform::WriteAll(fd.get(), xml, length) != 0 || fsync(fd.get()) != 0)
        return false;
    if (writtenState && fstat(fd.get(), writtenState) != 0)
        return false;
    if (fd.close() != 0)
        return false;
    if (rename(temp.c_str(), file.c_str()) != 0)
        return false;
    // The temporary name is gone once the rename succeeds, so the guard must no longer unlink it.
    renamed = true;
    SyncFolder(folder);
    return true;
}

platform::UniqueFd LockPropertyListFile(const std::filesystem::path& file, mode_t mode)
{
    // The lock needs a file of its own: each write renames a new file over the target, and a lock
    // on the target would stay with the replaced one.
    const std::string lockPath = file.string() + ".lock";
    platform::UniqueFd lock(OpenRetrying(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!lock)
        return lock;
    int locked;
    do
        locked = flock(lock.get(), LOCK_EX);
    while (locked != 0 && errno == EINTR);
    // An empty descriptor is how the caller learns that the lock failed.
    if (locked != 0)
        lock.reset();
    return lock;
}

void SyncPropertyListFolder(const std::filesystem::path& file)
{
    SyncFolder(FolderOf(file));
}

bool UpdatePropertyListFile(const std::filesystem::path& file, mode_t newFileMode,
                            const std::function<bool(PlistPtr& root)>& edit, PlistPtr* written,
                            struct stat* writtenState)
{
    // Held from before the read until after the write, so no other updater can slip in between.
    // `edit` must not update the same file itself: flock would wait for the lock already held
    // here.
    const platform::UniqueFd lock = LockPropertyListFile(file, newFileMode);
    if (!lock)
        return false;
    // The lock goes with the descriptor when it is closed on return.

    mode_t mode = newFileMode;
    struct stat st {};
    // Keeps only the permission bits: a regular file's 0100644 becomes 0644.
    if (stat(file.c_str(), &st) == 0)
        mode = st.st_mode & 07777;

    PlistPtr root = CreatePropertyListFromFile(file);
    // An edit that returns true but leaves `root` null also writes nothing.
    if (!edit(root) || !root)
        return false;
    if (!WritePropertyListToFile(file, root.get(), mode, writtenState))
        return false;
    // `root` is freed on return, so the caller gets a tree of its own.
    if (written)
        written->reset(plist_copy(root.get()));
    return true;
}
