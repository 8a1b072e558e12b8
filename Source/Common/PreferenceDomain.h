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
// write instead of being silently replaced; so is a damaged journal (one whose whole
// records go on after one that fails its check), once the file holds its whole records.
//
// A domain that takes many small writes (the daemon's store, two keys per held job)
// appends each write to a journal beside the file (PreferenceJournal.h) and writes
// the whole file again only when the journal has grown as big as the file: a write
// then costs the size of its changes, however many keys the domain holds. Every
// domain object reads the journal, whichever way it writes.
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
#include <vector>

class PreferenceDomain {
public:
    // How writes reach the file.
    enum class WriteMode {
        WholeFile,  // every write replaces the whole file
        Journal,    // writes are appended to the journal, the whole file is written at times
    };

    // `fileMode` is given to a new domain file (and its lock file and journal); missing
    // folders above it are made with `folderMode`.
    PreferenceDomain(std::filesystem::path file, mode_t fileMode, mode_t folderMode,
                     WriteMode writeMode = WriteMode::WholeFile);
    PreferenceDomain(const PreferenceDomain&) = delete;
    PreferenceDomain& operator=(const PreferenceDomain&) = delete;

    const std::filesystem::path& File() const { return file_; }

    // A copy of the value under `key` (pending changes first, then the cache); null
    // when there is none.
    PlistPtr CopyValue(const std::string& key) const;

    // Sets `key` to `value` (taking it over), or removes the key when `value` is null.
    // The change reaches the file at the next Synchronize().
    void SetValue(const std::string& key, PlistPtr value);

    // Every key (pending changes included), in order.
    std::vector<std::string> CopyKeys() const;

    // Writes pending changes, or re-reads the file when there are none. False when the
    // changes could not be written (they stay pending) or the file exists but is not
    // a readable dictionary (the cache then holds only what the journal tells).
    bool Synchronize();

    // Writes pending changes and then the whole domain into its file, emptying the
    // journal, so that the file alone holds every key. False when that failed.
    bool Compact();

private:
    // What the cache was read from: a file's identity and state then.
    struct Stamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified {};
        bool operator==(const Stamp& other) const;
    };
    struct Stamps {
        Stamp file;
        Stamp journal;
        bool operator==(const Stamps& other) const = default;
    };
    static Stamp StampOf(const struct stat& st);
    static Stamp StampOfPath(const std::filesystem::path& path);
    Stamps CurrentStamps() const;

    // Reads the file and its journal into the cache. False when the file is there but
    // not a readable dictionary.
    bool Load();
    // Under the update lock: the pending changes reach the journal or the whole file.
    bool WritePending(bool wholeFile);
    bool AppendToJournal(const std::string& record);
    bool WriteWholeFile(bool moveAsideFirst);

    const std::filesystem::path file_;
    const std::filesystem::path journal_;
    const mode_t fileMode_;
    const mode_t folderMode_;
    const WriteMode writeMode_;
    mutable std::mutex mutex_;
    std::map<std::string, PlistPtr> cache_;
    std::map<std::string, PlistPtr> pending_;  // null: remove the key
    std::optional<Stamps> stamps_;             // none: the cache must be read
    bool fileUnreadable_ = false;              // the file is there but no dictionary
    std::size_t journalLength_ = 0;            // bytes of whole records in the journal
    bool journalDamaged_ = false;              // whole records follow one that fails
    bool damageReported_ = false;
};

// The process's one domain object for a file (made on first use, kept for the life of
// the process).
PreferenceDomain& PreferenceDomainForFile(
    const std::filesystem::path& file, mode_t fileMode, mode_t folderMode,
    PreferenceDomain::WriteMode writeMode = PreferenceDomain::WriteMode::WholeFile);

// The daemon's key-value store domain, "vnd.pellora.pellorad" (written through its
// journal).
inline constexpr const char* kDaemonPreferenceDomainPath = "/var/pellora/vnd.pellora.pellorad.plist";
PreferenceDomain& DaemonPreferenceDomain();

// The current user's domain of the menu-bar application, "vnd.pellora.PelloraHelper":
// $XDG_CONFIG_HOME/vnd.pellora.PelloraHelper.plist, by default under ~/.config. The
// path is worked out on every call, so a change of the environment is followed.
std::filesystem::path UserPreferenceDomainPath();
PreferenceDomain& UserPreferenceDomain();
