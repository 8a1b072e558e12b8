#include "Common/PreferenceDomain.h"

#include "Common/Log.h"
#include "Common/PreferenceJournal.h"

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

PreferenceDomain::Stamp PreferenceDomain::StampOfPath(const std::filesystem::path& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return Stamp{};
    return StampOf(st);
}

PreferenceDomain::Stamps PreferenceDomain::CurrentStamps() const
{
    return {StampOfPath(file_), StampOfPath(journal_)};
}

PreferenceDomain::PreferenceDomain(std::filesystem::path file, mode_t fileMode, mode_t folderMode,
                                   WriteMode writeMode)
    : file_(std::move(file)), journal_(PreferenceJournalPath(file_)), fileMode_(fileMode),
      folderMode_(folderMode), writeMode_(writeMode)
{
}

PlistPtr PreferenceDomain::CopyValue(const std::string& key) const
{
    const std::lock_guard lock(mutex_);
    if (const auto p = pending_.find(key); p != pending_.end())
        return PlistPtr(p->second ? plist_copy(p->second.get()) : nullptr);
    const auto c = cache_.find(key);
    return PlistPtr(c != cache_.end() ? plist_copy(c->second.get()) : nullptr);
}

std::vector<std::string> PreferenceDomain::CopyKeys() const
{
    const std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    auto c = cache_.begin();
    auto p = pending_.begin();
    while (c != cache_.end() || p != pending_.end()) {
        if (p == pending_.end() || (c != cache_.end() && c->first < p->first)) {
            keys.push_back(c->first);
            ++c;
            continue;
        }
        if (p->second)
            keys.push_back(p->first);
        if (c != cache_.end() && c->first == p->first)
            ++c;
        ++p;
    }
    return keys;
}

void PreferenceDomain::SetValue(const std::string& key, PlistPtr value)
{
    const std::lock_guard lock(mutex_);
    pending_[key] = std::move(value);
}

bool PreferenceDomain::Load()
{
    // The file is replaced (never changed in place) when the journal is folded into it:
    // a file that changed while the journal was read is read again with its journal.
    Stamps read;
    PlistPtr root;
    PlistReadError why = PlistReadError::None;
    std::string journal;
    for (int attempt = 0;; ++attempt) {
        read.file = StampOfPath(file_);
        root = CreatePropertyListFromFile(file_, &why);
        // Taken before the read: a journal that grows meanwhile is only read once more.
        read.journal = StampOfPath(journal_);
        journal = ReadPropertyListFileBytes(journal_).value_or(std::string());
        if (StampOfPath(file_) == read.file || attempt == 3)
            break;
    }
    cache_.clear();
    if (const plist_t dict = PlistDictionary(root)) {
        ForEachDictionaryItem(dict, [this](const char* key, plist_t value) {
            cache_.emplace_hint(cache_.end(), key, PlistPtr(plist_copy(value)));
        });
    }
    const PreferenceJournalScan scan = ApplyPreferenceJournal(journal, cache_);
    journalLength_ = scan.trusted;
    journalDamaged_ = scan.damaged;
    fileUnreadable_ = !PlistDictionary(root) && why != PlistReadError::Missing;
    stamps_ = read;
    return !fileUnreadable_;
}

bool PreferenceDomain::AppendToJournal(const std::string& record)
{
    platform::UniqueFd fd(open(journal_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, fileMode_));
    if (!fd)
        return false;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const bool made = !stamps_->journal.exists;
    if (static_cast<std::size_t>(st.st_size) != journalLength_) {
        // What follows the whole records is a write a crash cut short.
        Log(kLogWarning, "Preference journal %s ends in %lld bytes of an unfinished write; they are dropped.",
            journal_.c_str(), static_cast<long long>(st.st_size) - static_cast<long long>(journalLength_));
        if (ftruncate(fd.get(), static_cast<off_t>(journalLength_)) != 0)
            return false;
    }
    std::size_t done = 0;
    while (done < record.size()) {
        const ssize_t n = pwrite(fd.get(), record.data() + done, record.size() - done,
                                 static_cast<off_t>(journalLength_ + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    if (fdatasync(fd.get()) != 0 || fstat(fd.get(), &st) != 0)
        return false;
    if (made)
        SyncPropertyListFolder(journal_);
    journalLength_ += record.size();
    stamps_->journal = StampOf(st);
    return true;
}

bool PreferenceDomain::WriteWholeFile(bool moveAsideFirst)
{
    if (moveAsideFirst)
        MoveAside(file_);
    const PlistPtr root(plist_new_dict());
    for (const auto& [key, value] : cache_)
        plist_dict_set_item(root.get(), key.c_str(), plist_copy(value.get()));
    mode_t mode = fileMode_;
    struct stat st {};
    if (!moveAsideFirst && stat(file_.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    if (journalDamaged_ && !damageReported_) {
        Log(kLogWarning, "Preference journal %s is damaged: a record in its middle fails its check. The whole "
            "records are kept and the journal is set aside.", journal_.c_str());
        damageReported_ = true;
    }
    if (!WritePropertyListToFile(file_, root.get(), mode, &st))
        return false;
    stamps_->file = StampOf(st);
    fileUnreadable_ = false;
    if (journalDamaged_) {
        // The file now holds every whole record; the journal stays for a look.
        const std::string aside = journal_.string() + ".corrupt-" + std::to_string(time(nullptr));
        if (rename(journal_.c_str(), aside.c_str()) != 0)
            return false;
        SyncPropertyListFolder(journal_);
        Log(kLogWarning, "Preference journal %s was moved aside as %s.", journal_.c_str(), aside.c_str());
        stamps_->journal = Stamp{};
        journalLength_ = 0;
        journalDamaged_ = false;
        damageReported_ = false;
        return true;
    }
    // The file now holds the journal's changes; applied again they would change nothing,
    // so a crash before the journal is emptied loses nothing.
    if (stamps_->journal.exists && stamps_->journal.size > 0) {
        platform::UniqueFd fd(open(journal_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd || ftruncate(fd.get(), 0) != 0 || fdatasync(fd.get()) != 0 || fstat(fd.get(), &st) != 0)
            return false;
        stamps_->journal = StampOf(st);
    }
    journalLength_ = 0;
    return true;
}

bool PreferenceDomain::WritePending(bool wholeFile)
{
    if (!MakeFolders(file_.parent_path(), folderMode_))
        return false;
    const platform::UniqueFd lock = LockPropertyListFile(file_, fileMode_);
    if (!lock)
        return false;
    if (!stamps_ || !(*stamps_ == CurrentStamps()))
        Load();

    const std::string record = pending_.empty() ? std::string() : EncodePreferenceJournalRecord(pending_);
    for (auto& [key, value] : pending_) {
        if (value)
            cache_[key] = PlistPtr(plist_copy(value.get()));
        else
            cache_.erase(key);
    }
    // The whole file is written when asked, when it is unreadable (it is moved aside)
    // and once the journal is as big as the file: each whole write then follows writes
    // of at least its own size, so writing stays linear in what is written.
    constexpr std::size_t kSmallestFoldedJournal = 256 * 1024;
    const std::size_t fileSize = static_cast<std::size_t>(stamps_->file.size);
    const bool whole = wholeFile || writeMode_ == WriteMode::WholeFile || fileUnreadable_ || journalDamaged_ ||
                       record.empty() ||
                       journalLength_ + record.size() > std::max(kSmallestFoldedJournal, fileSize);
    const bool ok = whole ? WriteWholeFile(fileUnreadable_) : AppendToJournal(record);
    if (!ok) {
        // The cache holds changes that did not reach the file: read it again next time.
        stamps_.reset();
        return false;
    }
    pending_.clear();
    return true;
}

bool PreferenceDomain::Synchronize()
{
    const std::lock_guard lock(mutex_);
    if (!pending_.empty())
        return WritePending(false);
    if (stamps_ && *stamps_ == CurrentStamps())
        return !fileUnreadable_;
    const bool readable = Load();
    // A damaged journal is set aside at once: an append would cut off the whole
    // records behind the damage.
    if (journalDamaged_)
        return WritePending(true) && readable;
    return readable;
}

bool PreferenceDomain::Compact()
{
    const std::lock_guard lock(mutex_);
    return WritePending(true);
}

PreferenceDomain& PreferenceDomainForFile(const std::filesystem::path& file, mode_t fileMode,
                                          mode_t folderMode, PreferenceDomain::WriteMode writeMode)
{
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::unique_ptr<PreferenceDomain>> domains;
    const std::lock_guard lock(mutex);
    auto& domain = domains[file];
    if (!domain)
        domain = std::make_unique<PreferenceDomain>(file, fileMode, folderMode, writeMode);
    return *domain;
}

PreferenceDomain& DaemonPreferenceDomain()
{
    return PreferenceDomainForFile(kDaemonPreferenceDomainPath, 0600, 0755, PreferenceDomain::WriteMode::Journal);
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
