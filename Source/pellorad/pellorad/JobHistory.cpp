/*
 * Keeps one map from ticket to a deleted mark, with each access under the mutex, and hands out
 * copies, so callers hold nothing that a later change could touch.
 */
#include "pellorad/pellorad/JobHistory.h"

JobHistory& JobHistory::getInstance()
{
    static JobHistory history;
    return history;
}

JobHistory::JobInfo JobHistory::createOrFindJobFromTicket(const std::string& ticket)
{
    std::lock_guard lock(mutex_);
    // An existing entry is left as it is: a ticket already marked deleted comes back deleted.
    const auto entry = deleted_.try_emplace(ticket, false).first;
    return JobInfo{entry->first, entry->second};
}

std::optional<JobHistory::JobInfo> JobHistory::findJobInfoFromTicketId(const std::string& ticket) const
{
    std::lock_guard lock(mutex_);
    const auto found = deleted_.find(ticket);
    if (found == deleted_.end())
        return std::nullopt;
    return JobInfo{found->first, found->second};
}

void JobHistory::markDeleted(const std::string& ticket)
{
    std::lock_guard lock(mutex_);
    deleted_[ticket] = true;
}

bool JobHistory::isDeleted(const std::string& ticket) const
{
    // Takes no lock itself: the lookup locks the mutex, which is not recursive.
    const std::optional<JobInfo> info = findJobInfoFromTicketId(ticket);
    return info && info->deleted;
}
