// Inside the held-jobs module (HeldJobs.h is its interface): the set of held jobs
// that its files share. HeldJobSet.cpp holds the set and its timers,
// HeldJobRelease.cpp the print the server orders, HeldJobHandOver.cpp delete and
// hand-over.
#pragma once

#include "pellorad/pellorad/HeldJobs/HeldJobs.h"
#include "pellorad/pellorad/HeldJobs/HeldJobRecord.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace heldjobs {

// The offline print of one held job, from the moment its timer claimed it: print
// orders and hand-overs that find the job wait here for the print's result.
class OfflinePrintClaim {
public:
    OfflinePrintClaim(std::string spoolFileName, std::wstring userName, std::wstring documentName)
        : spoolFileName(std::move(spoolFileName)), userName(std::move(userName)),
          documentName(std::move(documentName))
    {
    }

    void finish(int result)
    {
        std::lock_guard lock(mutex_);
        result_ = result;
        done_.notify_all();
    }

    int wait()
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return result_.has_value(); });
        return *result_;
    }

    // Under the held-jobs lock, once the print failed: true only for the first print
    // order that waited for it; that one prints the job, the others leave it to it.
    bool takeForOrderLocked() { return !std::exchange(takenByOrder_, true); }

    const std::string spoolFileName;
    const std::wstring userName;
    const std::wstring documentName;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<int> result_;
    bool takenByOrder_ = false;
};

struct PendingPrintout {
    std::string key;  // the spool file name
    ThirdRedundancyPrintContext context;
    // The armed hold timer; 0 when the job has none (stopped, fired or received).
    std::uint64_t timer = 0;
    // Set once the timer fired and the job is being printed offline.
    std::shared_ptr<OfflinePrintClaim> offlinePrint;
};

using PendingPrintoutSet = std::unordered_multimap<std::string, std::unique_ptr<PendingPrintout>>;

// Holds the held-job lock for the length of a scope. Each entry point takes it once
// and calls only the ...Locked functions under it; nothing under it calls out to code
// that could come back for it.
class ScopedLock {
public:
    ScopedLock();

private:
    std::lock_guard<std::mutex> lock_;
};

// ---- with the lock held (names end in Locked) ----

// The set; null before PendingPrintoutsInitialise and after PendingPrintoutTerminate.
PendingPrintoutSet* HeldSetLocked();
const HeldJobSettings& SettingsLocked();
// Jobs the server ordered printed (or handed over) before their spool-done report
// had them held: a server that acts at once can answer faster than the daemon holds
// the job, and the late hold must not print (or log) the job a second time. An order
// whose hold never came is forgotten after kOrderBeforeHoldLifetime.
void NoteOrderedBeforeHeldLocked(const std::string& spoolFileName);
inline constexpr std::chrono::hours kOrderBeforeHoldLifetime{1};

// A job whose spool-done report is with the server: known before it is held, so that
// an early hand-over finds its user and document.
struct AwaitingHold {
    std::string spoolFileName;
    std::wstring userName;
    std::wstring documentName;
};
void NoteAwaitingHoldLocked(const std::string& ticketId, AwaitingHold job);
// Takes the job of the ticket that awaits its hold, if any.
std::optional<AwaitingHold> TakeAwaitingHoldLocked(const std::string& ticketId);

// Adds a job under its spool file name; with `holdSeconds` its hold timer is armed to
// fire that long from now, without it the job waits for the server without a deadline.
void HoldLocked(ThirdRedundancyPrintContext context, std::optional<double> holdSeconds);
// A claimed (being printed offline) entry of `key`, if any.
std::shared_ptr<OfflinePrintClaim> FindOfflinePrintLocked(const std::string& key);
// The spool file name of a held entry of that ticket; "" when none.
std::string HeldSpoolFileOfTicketLocked(const std::string& ticketId);
// Removes the held (not claimed) entries of `key`; whether one was removed.
bool DestroyHeldLocked(const std::string& key);

// Prints the server ordered, from the decision until the print has ended: a job being
// printed (by order or offline) is not held again, and not ordered printed again, since
// a second print would send the file before the first marks it printed. One note per
// spool file: NoteOrderedPrintLocked is false (and notes nothing) while that file's
// print is noted. The print that made the note ends it, once.
bool NoteOrderedPrintLocked(const std::string& spoolFileName);
void EndOrderedPrintLocked(const std::string& spoolFileName);
bool IsOrderedPrintLocked(const std::string& spoolFileName);
bool IsBeingPrintedLocked(const std::string& spoolFileName);

} // namespace heldjobs
