// The tickets the server deleted: a spool-done report that comes after the delete drops
// its job instead of holding it. Entries are kept for the life of the process.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

class JobHistory {
public:
    struct JobInfo {
        std::string ticketId;
        bool deleted = false;
    };

    // The process's one history, made on first use.
    static JobHistory& getInstance();

    // The entry of `ticket`, added (not deleted) when there is none.
    JobInfo createOrFindJobFromTicket(const std::string& ticket);
    // The entry of `ticket`, if any (exact comparison).
    std::optional<JobInfo> findJobInfoFromTicketId(const std::string& ticket) const;
    // Marks `ticket` deleted, adding its entry when there is none.
    void markDeleted(const std::string& ticket);
    // Whether `ticket` was marked deleted.
    bool isDeleted(const std::string& ticket) const;

private:
    JobHistory() = default;

    mutable std::mutex mutex_;
    std::unordered_map<std::string, bool> deleted_;
};
