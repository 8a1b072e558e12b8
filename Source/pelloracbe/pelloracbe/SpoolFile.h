// A print job on its way into the spool folder: streamed into a hidden file there, then
// moved under its spool name in one rename, or removed. While a job is under way a
// SIGTERM (CUPS cancelling the job) removes its file before the process ends.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>

#include "Platform/UniqueFd.h"

// "/var/spool/pellora": the daemon finds spool files here by name.
inline constexpr const char* kSpoolFolder = "/var/spool/pellora";
inline constexpr const char* kSpoolFilePrefix = "Pellora";

// folder + "/" + prefix + "-" + a new upper-case UUID.
std::string PathForTemporaryFileWithPrefix(const std::string& prefix, const std::string& folder = kSpoolFolder);

class SpoolFile {
public:
    // What a copy ended with: 0 or an errno value on each side.
    struct CopyResult {
        std::uint64_t bytes = 0;
        int readError = 0;
        int writeError = 0;
        // Stopped before writing past maxBytes, or before leaving less than the floor free.
        bool tooLarge = false;
        bool diskFull = false;
    };
    // What a copy may take: at most `maxBytes`, and never so much that less than the
    // free-space floor stays on the file system of `folder` (measured every
    // kFreeSpaceCheckBytes, before each such stretch is written).
    struct CopyLimits {
        std::uint64_t maxBytes = UINT64_MAX;
        std::string folder;
    };
    static constexpr std::uint64_t kFreeSpaceCheckBytes = 16ull * 1024 * 1024;

    // Creates the hidden file "." + name beside `finalPath` (mode 0600, never following
    // or reusing an existing name) and arms the SIGTERM clean-up for it. Null, with
    // `err` set, when it cannot.
    static std::unique_ptr<SpoolFile> Create(const std::string& finalPath, int& err);

    // Removes the file (hidden or already moved) unless it was handed over.
    ~SpoolFile();
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    // Copies `fd` to its end into the file, counting the bytes; memory stays bounded.
    CopyResult copyFrom(int fd, const CopyLimits& limits);
    // Flushes the data to disk and gives the file its spool name; 0 or an errno value.
    int commit();
    // The file is the daemon's now: nothing removes it any more.
    void handOver();
    // Removes the file now.
    void discard();

    const std::string& finalPath() const { return finalPath_; }
    const std::string& hiddenPath() const { return hiddenPath_; }

private:
    SpoolFile(std::string finalPath, std::string hiddenPath, int fd);

    std::string finalPath_;
    std::string hiddenPath_;
    platform::UniqueFd fd_;
    bool committed_ = false;
    bool removed_ = false;
};

// Holds SIGTERM back while alive (a cancel then acts once the hold ends), so that a
// hand-over to the daemon and the removal of the file are never torn apart.
class CancelHold {
public:
    CancelHold();
    ~CancelHold();
    CancelHold(const CancelHold&) = delete;
    CancelHold& operator=(const CancelHold&) = delete;

private:
    sigset_t previous_;
};

// Installs the SIGTERM handler that removes the job under way and then ends the
// process by the signal. Once per process.
void InstallCancelCleanup();
