/*
 * Keeps deleted tickets in one process-wide set, with the same mutex held for the insert and the
 * lookup.
 */
#include "pellorad/pellorad/HeldJobs/JobHistory.h"

JobHistory& JobHistory::getInstance()
{
    static JobHistory history;
    return history;
}

void JobHistory::markDeleted(const std::string& ticket)
{
    std::lock_guard lock(mutex_);
    deleted_.insert(ticket);
}

bool JobHistory::isDeleted(const std::string& ticket) const
{
    std::lock_guard lock(mutex_);
    return deleted_.count(ticket) != 0;
}
