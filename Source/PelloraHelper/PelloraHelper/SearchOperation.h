// One queue search as a self-contained operation: started once (on whatever thread runs
// it), it searches the query prefix through the manager and hands the queues found to
// the success function, or calls the failure function when no reply came. Observers
// hear each change of "isExecuting" and "isFinished". A cancelled operation that starts
// only becomes finished.
#pragma once

#include "Common/PlistValue.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>

class PelloraManager;

class SearchOperation {
public:
    using Success = std::function<void(const PlistValue& result)>;
    using Failure = std::function<void()>;
    // Called after the state changed, with "isExecuting" or "isFinished".
    using StateObserver = std::function<void(const std::string& key)>;

    SearchOperation(PelloraManager& manager, std::string prefix, Success success, Failure failure);
    SearchOperation(const SearchOperation&) = delete;
    SearchOperation& operator=(const SearchOperation&) = delete;

    void setStateObserver(StateObserver observer) { observer_ = std::move(observer); }
    const std::string& prefix() const { return prefix_; }

    // Runs the operation on the calling thread; a second start does nothing.
    void start();
    // Any thread; takes effect when the operation has not started yet.
    void cancel() { cancelled_ = true; }

    bool isConcurrent() const { return false; }
    bool isCancelled() const { return cancelled_; }
    bool isExecuting() const { return executing_; }
    bool isFinished() const { return finished_; }

private:
    void changed(const char* key);

    PelloraManager& manager_;
    const std::string prefix_;
    Success success_;
    Failure failure_;
    StateObserver observer_;
    std::atomic<bool> started_ {false};
    std::atomic<bool> cancelled_ {false};
    std::atomic<bool> executing_ {false};
    std::atomic<bool> finished_ {false};
};
