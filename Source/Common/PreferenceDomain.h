// Preference domains: one property-list file per domain holding a dictionary of
// values of any property-list kind (strings, integers, booleans, arrays, ...).
//
// A domain object caches the file's dictionary. Set values stay pending in the
// process (and are seen by its own reads) until Synchronize(), which applies them to
// the file under the file's update lock, so concurrent writers in several threads and
// processes lose none of each other's keys; Synchronize() without pending changes
// re-reads the file, so values written by another process are seen.
#pragma once

#include "Common/PropertyList.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>

class PreferenceDomain {
public:
    // `fileMode` is given to a new domain file (and its lock file); missing folders
    // above it are made with `folderMode`.
    PreferenceDomain(std::filesystem::path file, mode_t fileMode, mode_t folderMode);
    PreferenceDomain(const PreferenceDomain&) = delete;
    PreferenceDomain& operator=(const PreferenceDomain&) = delete;

    const std::filesystem::path& File() const { return file_; }

    // A copy of the value under `key` (pending changes first, then the cache); null
    // when there is none.
    PlistPtr CopyValue(const std::string& key) const;

    // Sets `key` to `value` (taking it over), or removes the key when `value` is null.
    // The change reaches the file at the next Synchronize().
    void SetValue(const std::string& key, PlistPtr value);

    // Writes pending changes, or re-reads the file when there are none. False when the
    // changes could not be written (they stay pending) or the file exists but is not
    // a readable dictionary (the cache is then empty).
    bool Synchronize();

private:
    const std::filesystem::path file_;
    const mode_t fileMode_;
    const mode_t folderMode_;
    mutable std::mutex mutex_;
    PlistPtr cache_;                          // a dictionary
    std::map<std::string, PlistPtr> pending_;  // null: remove the key
};

// The process's one domain object for a file (made on first use, kept for the life of
// the process).
PreferenceDomain& PreferenceDomainForFile(const std::filesystem::path& file, mode_t fileMode,
                                          mode_t folderMode);

// The daemon's key-value store domain, "vnd.pellora.pellorad".
inline constexpr const char* kDaemonPreferenceDomainPath = "/var/pellora/vnd.pellora.pellorad.plist";
PreferenceDomain& DaemonPreferenceDomain();

// The current user's domain of the menu-bar application, "vnd.pellora.PelloraHelper":
// $XDG_CONFIG_HOME/vnd.pellora.PelloraHelper.plist, by default under ~/.config. The
// path is worked out on every call, so a change of the environment is followed.
std::filesystem::path UserPreferenceDomainPath();
PreferenceDomain& UserPreferenceDomain();
