/*
 * Runs one blocking search through the manager and reports it by callback, with state changes
 * announced before and after.
 */
#include "PelloraHelper/PelloraHelper/SearchOperation.h"

#include "PelloraHelper/PelloraHelper/PelloraManager.h"

SearchOperation::SearchOperation(PelloraManager& manager, std::string prefix, Success success, Failure failure)
    : manager_(manager), prefix_(std::move(prefix)), success_(std::move(success)), failure_(std::move(failure))
{
}

void SearchOperation::changed(const char* key)
{
    if (observer_)
        observer_(key);
}

void SearchOperation::start()
{
    // The exchange sets the flag and reads its old value in one step, so of several threads only
    // one gets past.
    if (started_.exchange(true))
        return;
    if (cancelled_) {
        finished_ = true;
        changed("isFinished");
        return;
    }
    executing_ = true;
    changed("isExecuting");
    const std::optional<PlistValue> result = manager_.search(prefix_);
    if (result) {
        if (success_)
            success_(*result);
    } else if (failure_) {
        failure_();
    }
    // The callback has returned by now, so observers hear "isFinished" after the result was handed
    // over.
    executing_ = false;
    changed("isExecuting");
    finished_ = true;
    changed("isFinished");
}
