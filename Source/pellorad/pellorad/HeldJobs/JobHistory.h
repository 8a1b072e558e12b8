// The tickets the server deleted: a spool-done report that comes after the delete drops
// its job instead of holding it. Entries are kept for the life of the process.
#pragma once

#include <mutex>
#include <string>
#include <unordered_set>

class JobHistory {
public:
    // The process's one history, made on first use.
    static JobHistory& getInstance();

    // Marks `ticket` deleted.
    void markDeleted(const std::string& ticket);
    // Whether `ticket` was marked deleted (exact comparison).
    bool isDeleted(const std::string& ticket) const;

private:
    JobHistory() = default;

    mutable std::mutex mutex_;
    std::unordered_set<std::string> deleted_;
};
