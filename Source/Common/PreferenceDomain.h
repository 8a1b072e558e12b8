// Preference domains: one property-list file per domain holding a dictionary of
// values of any property-list kind (strings, integers, booleans, arrays, ...).
//
// A domain object caches the file's dictionary. Set values stay pending in the
// process (and are seen by its own reads) until Synchronize(), which applies them to
// the file under the file's update lock, so concurrent writers in several threads and
// processes lose none of each other's keys; Synchronize() without pending changes
// re-reads the file when it changed (another inode, size or modification time), so
// values written by another process are seen. A file that is there but cannot be read
// as a dictionary is moved aside ("<file>.corrupt-<time>", level-3 line) by the next
// write instead of being silently replaced.
#pragma once

#include "Common/PropertyList.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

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
    // What the cache was read from: the file's identity and state then.
    struct Stamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified {};
        bool operator==(const Stamp& other) const;
    };
    static Stamp StampOf(const struct stat& st);
    Stamp CurrentStamp() const;

    const std::filesystem::path file_;
    const mode_t fileMode_;
    const mode_t folderMode_;
    mutable std::mutex mutex_;
    PlistPtr cache_;                          // a dictionary
    std::map<std::string, PlistPtr> pending_;  // null: remove the key
    std::optional<Stamp> stamp_;               // none: the cache must be read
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
