// Property lists (libplist) read from and written to files. Every write is atomic: a
// temporary file in the same folder is written, flushed to disk and renamed over the
// target, so a reader sees either the old or the new file, never a part of one.
#pragma once

#include "Platform/UniqueFd.h"

#include <plist/plist.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

struct PlistDeleter {
    void operator()(plist_t node) const noexcept { plist_free(node); }
};
// An owned property-list node (and everything below it).
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistDeleter>;

// Why a file gave no property list.
enum class PlistReadError {
    None,
    Missing,     // no file at the path
    Unreadable,  // it cannot be opened or read (or is not a regular file)
    Malformed,   // its bytes are not a property list
};

// The whole file's bytes (a regular file of at most 64 MiB); none on failure, with
// `why`, when given, telling which.
std::optional<std::string> ReadPropertyListFileBytes(const std::filesystem::path& file, PlistReadError* why = nullptr);

// Reads the whole file and parses it (XML or binary). Null on failure; `why`, when
// given, tells which failure.
PlistPtr CreatePropertyListFromFile(const std::filesystem::path& file, PlistReadError* why = nullptr);

// The UTF-8 text of a string node; none for null or a node that is not a string.
std::optional<std::string> CFStringToCString(plist_t node);

// The value of an integer node as a signed 32-bit number (wider values are cut to
// their low 32 bits); none for null or another kind of node.
std::optional<int32_t> PlistInt32Value(plist_t node);
// The same as a signed 64-bit number, for sizes and times past 2 GiB.
std::optional<int64_t> PlistInt64Value(plist_t node);

// The root of a property list as a dictionary, or null when it is not one.
plist_t PlistDictionary(const PlistPtr& root);

// Calls `visit` with each key and value of a dictionary, in its order.
void ForEachDictionaryItem(plist_t dict, const std::function<void(const char* key, plist_t value)>& visit);

// Writes `root` as an XML property list over `file` atomically with the given mode.
// The folder must exist. False (with the old file untouched) on any failure.
// `writtenState`, when given, receives the new file's state (inode, size, times).
bool WritePropertyListToFile(const std::filesystem::path& file, plist_t root, mode_t mode,
                             struct stat* writtenState = nullptr);

// Takes the exclusive update lock of `file` that every updater of it takes (the lock
// file is `file` + ".lock", made with `mode` when missing). The lock is held while the
// descriptor stays open; an empty descriptor when it could not be taken.
platform::UniqueFd LockPropertyListFile(const std::filesystem::path& file, mode_t mode);

// Flushes the folder of `file` to disk, so that a file made or renamed there stays.
void SyncPropertyListFolder(const std::filesystem::path& file);

// Read-modify-write of a property-list file under an exclusive lock that every
// updater of the same file takes (the lock file is `file` + ".lock"), so concurrent
// updates from several threads and processes never lose each other's changes.
// `edit` gets the current root (null when the file is missing or not a property list)
// and may change or replace it; returning false leaves the file as it is. A new file
// gets `newFileMode`; an existing one keeps its mode. `written`, when given, receives
// a copy of the root that was written, `writtenState` the new file's state. False
// when nothing was written.
bool UpdatePropertyListFile(const std::filesystem::path& file, mode_t newFileMode,
                            const std::function<bool(PlistPtr& root)>& edit,
                            PlistPtr* written = nullptr, struct stat* writtenState = nullptr);
