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

} // namespace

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
        const bool ok = UpdatePropertyListFile(
            file_, fileMode_,
            [this](PlistPtr& root) {
                if (!PlistDictionary(root)) {
                    std::error_code ignored;
                    if (root || std::filesystem::exists(file_, ignored))
                        Log(kLogWarning, "Preference file %s is not a property-list dictionary; it is replaced.",
                            file_.c_str());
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
            &written);
        if (!ok)
            return false;
        cache_ = std::move(written);
        pending_.clear();
        return true;
    }

    PlistReadError why = PlistReadError::None;
    PlistPtr root = CreatePropertyListFromFile(file_, &why);
    if (PlistDictionary(root)) {
        cache_ = std::move(root);
        return true;
    }
    cache_ = NewDictionary();
    return why == PlistReadError::Missing;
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
