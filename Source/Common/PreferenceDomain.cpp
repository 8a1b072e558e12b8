#include "Common/PreferenceDomain.h"

#include "Common/Log.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

PlistPtr NewDictionary()
{
    return PlistPtr(plist_new_dict());
}

// Makes the missing folders above `file`, each with `mode`.
bool MakeFolders(const std::filesystem::path& folder, mode_t mode)
{
    if (folder.empty())
        return true;
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    if (!MakeFolders(folder.parent_path(), mode))
        return false;
    return mkdir(folder.c_str(), mode) == 0 || errno == EEXIST;
}

std::filesystem::path HomeFolder()
{
    if (const char* home = getenv("HOME"); home && *home)
        return home;
    // No HOME: the account's own home folder.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
}

// Moves an unreadable domain file out of the way, keeping it for a look.
void MoveAside(const std::filesystem::path& file)
{
    const std::string aside = file.string() + ".corrupt-" + std::to_string(time(nullptr));
    if (rename(file.c_str(), aside.c_str()) == 0)
        Log(kLogWarning, "Preference file %s could not be read as a dictionary; it was moved aside as %s.",
            file.c_str(), aside.c_str());
    else
        Log(kLogWarning, "Preference file %s could not be read as a dictionary and is replaced.", file.c_str());
}

} // namespace

bool PreferenceDomain::Stamp::operator==(const Stamp& other) const
{
    return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

PreferenceDomain::Stamp PreferenceDomain::StampOf(const struct stat& st)
{
    Stamp stamp;
    stamp.exists = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = st.st_mtim;
    return stamp;
}

PreferenceDomain::Stamp PreferenceDomain::CurrentStamp() const
{
    struct stat st {};
    if (stat(file_.c_str(), &st) != 0)
        return Stamp{};
    return StampOf(st);
}

PreferenceDomain::PreferenceDomain(std::filesystem::path file, mode_t fileMode, mode_t folderMode)
    : file_(std::move(file)), fileMode_(fileMode), folderMode_(folderMode), cache_(NewDictionary())
{
}

PlistPtr PreferenceDomain::CopyValue(const std::string& key) const
{
    const std::lock_guard lock(mutex_);
    if (const auto p = pending_.find(key); p != pending_.end())
        return PlistPtr(p->second ? plist_copy(p->second.get()) : nullptr);
    const plist_t value = plist_dict_get_item(cache_.get(), key.c_str());
    return PlistPtr(value ? plist_copy(value) : nullptr);
}

void PreferenceDomain::SetValue(const std::string& key, PlistPtr value)
{
    const std::lock_guard lock(mutex_);
    pending_[key] = std::move(value);
}

bool PreferenceDomain::Synchronize()
{
    const std::lock_guard lock(mutex_);
    if (!pending_.empty()) {
        if (!MakeFolders(file_.parent_path(), folderMode_))
            return false;
        PlistPtr written;
        struct stat writtenState {};
        const bool ok = UpdatePropertyListFile(
            file_, fileMode_,
            [this](PlistPtr& root) {
                if (!PlistDictionary(root)) {
                    std::error_code ignored;
                    if (root || std::filesystem::exists(file_, ignored))
                        MoveAside(file_);
                    root = NewDictionary();
                }
                for (const auto& [key, value] : pending_) {
                    if (value)
                        plist_dict_set_item(root.get(), key.c_str(), plist_copy(value.get()));
                    else if (plist_dict_get_item(root.get(), key.c_str()))
                        plist_dict_remove_item(root.get(), key.c_str());
                }
                return true;
            },
            &written, &writtenState);
        if (!ok)
            return false;
        cache_ = std::move(written);
        pending_.clear();
        // The state of the file as written: a later writer changes it.
        stamp_ = StampOf(writtenState);
        return true;
    }

    // Taken before the read: a file replaced meanwhile only makes the next call read
    // it once more.
    const Stamp current = CurrentStamp();
    if (stamp_ && *stamp_ == current)
        return true;
    PlistReadError why = PlistReadError::None;
    PlistPtr root = CreatePropertyListFromFile(file_, &why);
    if (PlistDictionary(root)) {
        cache_ = std::move(root);
        stamp_ = current;
        return true;
    }
    cache_ = NewDictionary();
    stamp_.reset();
    if (why == PlistReadError::Missing) {
        stamp_ = current;
        return true;
    }
    return false;
}

PreferenceDomain& PreferenceDomainForFile(const std::filesystem::path& file, mode_t fileMode,
                                          mode_t folderMode)
{
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::unique_ptr<PreferenceDomain>> domains;
    const std::lock_guard lock(mutex);
    auto& domain = domains[file];
    if (!domain)
        domain = std::make_unique<PreferenceDomain>(file, fileMode, folderMode);
    return *domain;
}

PreferenceDomain& DaemonPreferenceDomain()
{
    return PreferenceDomainForFile(kDaemonPreferenceDomainPath, 0600, 0755);
}

std::filesystem::path UserPreferenceDomainPath()
{
    std::filesystem::path folder;
    // Only an absolute XDG_CONFIG_HOME counts (XDG base directory rules).
    if (const char* config = getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        folder = config;
    else
        folder = HomeFolder() / ".config";
    return folder / "vnd.pellora.PelloraHelper.plist";
}

PreferenceDomain& UserPreferenceDomain()
{
    return PreferenceDomainForFile(UserPreferenceDomainPath(), 0600, 0700);
}
