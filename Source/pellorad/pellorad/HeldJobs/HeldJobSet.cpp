// The set of held jobs and their hold timers: holding a job, the offline print of a
// job whose time ran out, moving or stopping a deadline, setting up and tearing down.
#include "pellorad/pellorad/HeldJobs/HeldJobSet.h"

#include "Common/Log.h"
#include "Common/LogText.h"
#include "Common/SystemInfo.h"
#include "Platform/Clock.h"
#include "Platform/RunLoop.h"
#include "Platform/SerialQueue.h"
#include "pellorad/pellorad/Clients/ClientPushes.h"
#include "pellorad/pellorad/HeldJobs/HeldJobRecords.h"
#include "pellorad/pellorad/HeldJobs/JobIdentity.h"
#include "pellorad/pellorad/HeldJobs/OfflinePrint.h"
#include "pellorad/pellorad/HeldJobs/SpoolFiles.h"
#include "pellorad/pellorad/Runtime/MainRunLoop.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>
#include <vector>

namespace {

using heldjobs::OfflinePrintClaim;
using heldjobs::PendingPrintout;
using heldjobs::PendingPrintoutSet;
using heldjobs::ScopedLock;

// Guards everything below.
std::mutex gPendingPrintoutsMutex;
std::unique_ptr<PendingPrintoutSet> gPendingPrintouts;
// The one thread all hold timers wait on.
std::unique_ptr<platform::SerialQueue> gHoldTimers;
HeldJobSettings gSettings;
// Spool file name -> when the early order came.
std::unordered_map<std::string, std::chrono::steady_clock::time_point> gOrderedBeforeHeld;
// Ticket -> its job awaiting the hold.
std::unordered_map<std::string, heldjobs::AwaitingHold> gAwaitingHold;
// Spool file names of the ordered prints under way.
std::unordered_set<std::string> gOrderedPrints;
std::uint64_t gLastTimer = 0;

void* Id(const PendingPrintout* entry)
{
    return const_cast<PendingPrintout*>(entry);
}

platform::Clock::Duration HoldDuration(double seconds)
{
    constexpr double kLongest = 100.0 * 365 * 24 * 3600;  // later than any job needs
    if (!(seconds > 0))
        return platform::Clock::Duration::zero();
    return std::chrono::duration_cast<platform::Clock::Duration>(
        std::chrono::duration<double>(seconds < kLongest ? seconds : kLongest));
}

void HoldTimerFired(const std::string& key, std::uint64_t timer);

// Arms (or re-arms) the entry's timer to fire `delay` from now.
void ArmLocked(PendingPrintout& entry, platform::Clock::Duration delay)
{
    entry.timer = ++gLastTimer;
    // An earlier arming stays queued but no longer matches the entry when it comes due.
    gHoldTimers->asyncAfter(delay, [key = entry.key, timer = entry.timer] { HoldTimerFired(key, timer); });
}

// The entry of `key` whose timer is `timer` and that is not yet being printed.
PendingPrintout* FindArmedLocked(const std::string& key, std::uint64_t timer)
{
    if (!gPendingPrintouts)
        return nullptr;
    const auto [first, last] = gPendingPrintouts->equal_range(key);
    for (auto it = first; it != last; ++it) {
        if (it->second->timer == timer && !it->second->offlinePrint)
            return it->second.get();
    }
    return nullptr;
}

// The offline print of a job whose timer fired, on the thread that runs offline prints.
void ThirdRedundancyPrintFired(const std::string& key, std::uint64_t timer)
{
    ThirdRedundancyPrintContext context;
    std::shared_ptr<OfflinePrintClaim> claim;
    PrinterOutputTimings timings;
    {
        ScopedLock lock;
        PendingPrintout* entry = FindArmedLocked(key, timer);
        if (entry == nullptr)
            return;  // ordered, handed over, rescheduled or stopped meanwhile
        claim = std::make_shared<OfflinePrintClaim>(entry->context.spoolFileName, entry->context.userName,
                                                    entry->context.documentName);
        entry->offlinePrint = claim;
        entry->timer = 0;
        context = entry->context;
        timings = gSettings.printTimings;
        // Any other job held under the same spool file would print the same file again.
        heldjobs::DestroyHeldLocked(key);
    }

    const int result = ThirdRedundancyPrint(context, timings);

    {
        ScopedLock lock;
        if (gPendingPrintouts) {
            auto [it, last] = gPendingPrintouts->equal_range(key);
            for (; it != last; ++it) {
                if (it->second->offlinePrint == claim) {
                    gPendingPrintouts->erase(it);
                    break;
                }
            }
        }
    }
    claim->finish(result);
}

// On the timer thread: hands a due job to the thread that prints offline.
void HoldTimerFired(const std::string& key, std::uint64_t timer)
{
    std::function<void(std::function<void()>)> run;
    {
        ScopedLock lock;
        if (FindArmedLocked(key, timer) == nullptr)
            return;
        run = gSettings.runOfflinePrint;
    }
    auto print = [key, timer] { ThirdRedundancyPrintFired(key, timer); };
    if (run)
        run(std::move(print));
    else if (platform::RunLoop* loop = MainRunLoop())
        loop->post(std::move(print));
    else
        print();
}

} // namespace

namespace heldjobs {

ScopedLock::ScopedLock() : lock_(gPendingPrintoutsMutex) {}

PendingPrintoutSet* HeldSetLocked()
{
    return gPendingPrintouts.get();
}

const HeldJobSettings& SettingsLocked()
{
    return gSettings;
}

void NoteOrderedBeforeHeldLocked(const std::string& spoolFileName)
{
    const auto now = std::chrono::steady_clock::now();
    for (auto it = gOrderedBeforeHeld.begin(); it != gOrderedBeforeHeld.end();) {
        if (now - it->second > kOrderBeforeHoldLifetime)
            it = gOrderedBeforeHeld.erase(it);
        else
            ++it;
    }
    gOrderedBeforeHeld[spoolFileName] = now;
}

void NoteAwaitingHoldLocked(const std::string& ticketId, AwaitingHold job)
{
    if (!ticketId.empty())
        gAwaitingHold[ticketId] = std::move(job);
}

std::optional<AwaitingHold> TakeAwaitingHoldLocked(const std::string& ticketId)
{
    const auto found = gAwaitingHold.find(ticketId);
    if (found == gAwaitingHold.end())
        return std::nullopt;
    AwaitingHold job = std::move(found->second);
    gAwaitingHold.erase(found);
    return job;
}

void HoldLocked(ThirdRedundancyPrintContext context, std::optional<double> holdSeconds)
{
    if (!gPendingPrintouts)
        return;
    const std::string spoolFileName = context.spoolFileName;
    try {
        auto entry = std::make_unique<PendingPrintout>();
        entry->key = spoolFileName;
        entry->context = std::move(context);
        PendingPrintout& added = *entry;
        gPendingPrintouts->emplace(spoolFileName, std::move(entry));
        if (holdSeconds)
            ArmLocked(added, HoldDuration(*holdSeconds));
    } catch (const std::bad_alloc&) {
        Log(kLogError, "Could not hold %s because pellorad couldn't allocate memory.",
            PrintableForLog(spoolFileName).c_str());
    }
}

std::shared_ptr<OfflinePrintClaim> FindOfflinePrintLocked(const std::string& key)
{
    if (!gPendingPrintouts)
        return nullptr;
    const auto [first, last] = gPendingPrintouts->equal_range(key);
    for (auto it = first; it != last; ++it) {
        if (it->second->offlinePrint)
            return it->second->offlinePrint;
    }
    return nullptr;
}

std::string HeldSpoolFileOfTicketLocked(const std::string& ticketId)
{
    if (!gPendingPrintouts)
        return {};
    for (const auto& [key, entry] : *gPendingPrintouts) {
        if (entry->context.ticketId == ticketId)
            return key;
    }
    return {};
}

bool NoteOrderedPrintLocked(const std::string& spoolFileName)
{
    return gOrderedPrints.insert(spoolFileName).second;
}

void EndOrderedPrintLocked(const std::string& spoolFileName)
{
    gOrderedPrints.erase(spoolFileName);
}

bool IsOrderedPrintLocked(const std::string& spoolFileName)
{
    return gOrderedPrints.count(spoolFileName) > 0;
}

bool IsBeingPrintedLocked(const std::string& spoolFileName)
{
    return IsOrderedPrintLocked(spoolFileName) || FindOfflinePrintLocked(spoolFileName) != nullptr;
}

bool DestroyHeldLocked(const std::string& key)
{
    if (!gPendingPrintouts)
        return false;
    bool removed = false;
    auto [it, last] = gPendingPrintouts->equal_range(key);
    while (it != last) {
        if (it->second->offlinePrint) {
            ++it;
            continue;
        }
        Log(kLogDebug, "Pending Printout %p killed in PendingPrintoutDestroy.", Id(it->second.get()));
        it = gPendingPrintouts->erase(it);
        removed = true;
    }
    return removed;
}

} // namespace heldjobs

int PendingPrintoutsInitialise()
{
    return PendingPrintoutsInitialise(HeldJobSettings{});
}

int PendingPrintoutsInitialise(const HeldJobSettings& settings)
{
    ScopedLock lock;
    PELLORA_CHECK(!gPendingPrintouts);
    try {
        auto set = std::make_unique<PendingPrintoutSet>();
        auto timers = std::make_unique<platform::SerialQueue>(settings.clock ? *settings.clock
                                                                             : platform::Clock::steady());
        gSettings = settings;
        gPendingPrintouts = std::move(set);
        gHoldTimers = std::move(timers);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (const std::system_error&) {
        return ENOMEM;
    }
    return 0;
}

void PendingPrintoutTerminate()
{
    std::unique_ptr<PendingPrintoutSet> set;
    std::unique_ptr<platform::SerialQueue> timers;
    {
        ScopedLock lock;
        if (!gPendingPrintouts)
            return;
        try {
            std::vector<std::pair<std::string, const PendingPrintout*>> entries;
            entries.reserve(gPendingPrintouts->size());
            for (const auto& [key, entry] : *gPendingPrintouts)
                entries.emplace_back(key, entry.get());
            for (const auto& [key, entry] : entries) {
                Log(kLogDebug, "Pending Printout %p killed because we're quitting.", Id(entry));
                heldjobs::DestroyHeldLocked(key);
            }
        } catch (const std::bad_alloc&) {
            Log(kLogError, "Could not clean up pending printout because pellorad couldn't allocate memory.");
        }
        // Jobs still being printed offline finish on their own; their results reach
        // whoever waits for them.
        set = std::move(gPendingPrintouts);
        timers = std::move(gHoldTimers);
    }
    // Joined outside the lock: a timer that is firing takes it.
    timers.reset();
    set.reset();
}

double HeldJobHoldSeconds()
{
    ScopedLock lock;
    return gSettings.holdSeconds;
}

std::size_t PendingPrintoutCount()
{
    ScopedLock lock;
    return gPendingPrintouts ? gPendingPrintouts->size() : 0;
}

bool PendingPrintoutHasTicket(const std::string& ticketId)
{
    ScopedLock lock;
    return !heldjobs::HeldSpoolFileOfTicketLocked(ticketId).empty();
}

void AddThirdRedundancy(ThirdRedundancyPrintContext job, double delaySeconds)
{
    if (!IsSafeSpoolFileName(job.spoolFileName)) {
        Log(kLogError, "Not holding a job with the spool file name '%s'.",
            PrintableForLog(job.spoolFileName).c_str());
        return;
    }
    // Looked up before the lock is taken: it waits for the main run loop.
    std::optional<std::wstring> domain = DomainForUsername(job.userName);
    if (!domain)
        domain = A2W(MacAddress().c_str());
    job.domain = std::move(*domain);
    job.cutToPlace();

    ScopedLock lock;
    if (!gPendingPrintouts) {
        Log(kLogError, "Cannot hold %s: held jobs are not set up.", PrintableForLog(job.spoolFileName).c_str());
        return;
    }
    gAwaitingHold.erase(job.ticketId);
    if (gOrderedBeforeHeld.erase(job.spoolFileName) > 0) {
        // Kept all the same: a crash during that print holds the job again, printable.
        SaveHeldJobRecord(job);
        Log(kLogInfo, "Not holding %s: the server already ordered it printed.",
            PrintableForLog(job.spoolFileName).c_str());
        return;
    }
    if (heldjobs::IsBeingPrintedLocked(job.spoolFileName)) {
        // A spool-done report repeated after a restart, while the job prints: that print
        // finishes the job.
        Log(kLogInfo, "Not holding %s again: it is being printed.", PrintableForLog(job.spoolFileName).c_str());
        return;
    }
    Log(kLogDebug, "PendingPrintoutAdd");
    // One held job per spool file: a job held again at start-up meets its own late
    // spool-done report.
    heldjobs::DestroyHeldLocked(job.spoolFileName);
    SaveHeldJobRecord(job);
    heldjobs::HoldLocked(std::move(job), delaySeconds);
}

std::size_t RecoverHeldJobs(double holdSeconds)
{
    return RecoverHeldJobRecords(holdSeconds, AddThirdRedundancy);
}

void NoteJobAwaitingHold(const std::string& ticketId, const std::string& spoolFileName, const std::wstring& userName,
                         const std::wstring& documentName)
{
    ScopedLock lock;
    heldjobs::NoteAwaitingHoldLocked(ticketId, {spoolFileName, userName, documentName});
}

void DropJobAwaitingHold(const std::string& ticketId)
{
    ScopedLock lock;
    heldjobs::TakeAwaitingHoldLocked(ticketId);
}

void PendingPrintoutDestroy(const std::string& spoolFileName)
{
    ScopedLock lock;
    heldjobs::DestroyHeldLocked(spoolFileName);
}

void ServerAdjustThirdRedundancy(const std::string& ticketId, std::uint32_t seconds)
{
    const std::string spoolFileName = SpoolFileOfTicket(ticketId);
    if (spoolFileName.empty()) {
        Log(kLogError, "Ticket path not found. Unable to adjust redundancy printing timer.");
        return;
    }
    Log(kLogInfo, "Found Ticket id. Adjusting redundancy printing timer.");

    ScopedLock lock;
    if (!gPendingPrintouts)
        return;
    try {
        std::vector<PendingPrintout*> entries;
        const auto [first, last] = gPendingPrintouts->equal_range(spoolFileName);
        for (auto it = first; it != last; ++it)
            entries.push_back(it->second.get());
        for (PendingPrintout* entry : entries) {
            if (entry->offlinePrint)
                continue;  // its time already ran out
            if (seconds > 0) {
                Log(kLogDebug, "Pending Printout %p adjusted with delay %d.", Id(entry),
                    static_cast<int>(seconds));
                // A stopped timer stays stopped.
                if (entry->timer != 0)
                    ArmLocked(*entry, std::chrono::seconds(seconds));
            } else {
                Log(kLogDebug, "Disabled redundancy timer for printout %p.", Id(entry));
                entry->timer = 0;
            }
        }
    } catch (const std::bad_alloc&) {
        Log(kLogError, "Could not adjust a pending printout because pellorad couldn't allocate memory.");
    }
}
