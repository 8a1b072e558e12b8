/*
 * Holds print jobs in memory under their spool file names until the server orders them printed,
 * they are handed over, or their hold runs out and they are printed offline. AddThirdRedundancy
 * inserts and arms a job; when its timer is due, control passes from HoldTimerFired to
 * ThirdRedundancyPrintFired, which claims the entry, prints without the lock and publishes the
 * result. A print order or hand-over request that meets a claimed job waits for that result, while
 * an unclaimed one is taken out under gPendingPrintoutsMutex. PendingPrintoutsInitialise has to
 * succeed before jobs can be held.
 */
#include "pellorad/pellorad/HeldJobs.h"

#include "Common/Configuration.h"
#include "Common/Log.h"
#include "Common/SystemInfo.h"
#include "Platform/Clock.h"
#include "Platform/GlobalQueue.h"
#include "Platform/RunLoop.h"
#include "Platform/SerialQueue.h"
#include "pellorad/pellorad/ClientPushes.h"
#include "pellorad/pellorad/JobHistory.h"
#include "pellorad/pellorad/MainRunLoop.h"
#include "pellorad/pellorad/ServerFacade.h"
#include "pellorad/pellorad/StoreKeys.h"
#include "trans/CTQPCommClass/UTFConverter.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// Sent as the last argument of sendPrintingCommenced2 for a ticket that needs no further print; a
// print that really starts carries kind 0.
constexpr int kKindAlreadyPrinted = 1;
constexpr std::size_t kMaxQueueIdLength = 64;

// The offline print of one held job, from the moment its timer claimed it: print
// orders and hand-overs that find the job wait here for the print's result.
class OfflinePrintClaim {
public:
    OfflinePrintClaim(std::string spoolFileName, std::wstring userName, std::wstring documentName)
        : spoolFileName(std::move(spoolFileName)), userName(std::move(userName)),
          documentName(std::move(documentName))
    {
    }

    // The result is stored under the mutex, so a thread about to sleep in wait cannot miss the
    // notification. All waiters are woken, because a print order and a hand-over may be waiting
    // for the same job.
    void finish(int result)
    {
        std::lock_guard lock(mutex_);
        result_ = result;
        done_.notify_all();
    }

    // Blocks until finish has run. The predicate makes a late call return at once, and the result
    // is left in place, so several threads can read the same one.
    int wait()
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return result_.has_value(); });
        return *result_;
    }

    // Copies of the job's names, needed because a hand-over may use them after the entry has been
    // erased. They are const and so can be read without mutex_.
    const std::string spoolFileName;
    const std::wstring userName;
    const std::wstring documentName;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<int> result_;
};

// One held job, in one of three states: armed (timer not 0), held without a deadline (timer 0, no
// claim), or being printed offline (offlinePrint set). A claimed entry is removed by the thread
// that prints it, or dropped with the whole set at shutdown; DestroyHeld passes over it.
struct PendingPrintout {
    std::string key;  // the spool file name
    ThirdRedundancyPrintContext context;
    // The armed hold timer; 0 when the job has none (stopped, fired or received).
    std::uint64_t timer = 0;
    // Set once the timer fired and the job is being printed offline.
    std::shared_ptr<OfflinePrintClaim> offlinePrint;
};

using PendingPrintoutSet = std::unordered_multimap<std::string, std::unique_ptr<PendingPrintout>>;

// Guards everything below. Recursive: shutdown and the hand-over remove entries while
// holding it.
std::recursive_mutex gPendingPrintoutsMutex;
// Null before initialisation and after shutdown, which is why the functions here test it under the
// lock before use. The entries are held through unique_ptr, so their addresses stay the same when
// the map rehashes.
std::unique_ptr<PendingPrintoutSet> gPendingPrintouts;
// The one thread all hold timers wait on.
std::unique_ptr<platform::SerialQueue> gHoldTimers;
// Read under the lock, and copied out where a value is needed after the lock is released.
HeldJobSettings gSettings;
// Jobs the server ordered printed before their spool-done report had them held: a
// server that releases at once can answer faster than the daemon holds the job, and
// the late hold must not print (or log) the job a second time.
std::unordered_set<std::string> gOrderedBeforeHeld;
// Incremented before use, so the first timer is 1 and 0 stays free to mean no timer. The count
// runs across all jobs, so a number also tells two jobs with the same spool file name apart.
std::uint64_t gLastTimer = 0;

// Holds the held-job lock for the length of a scope.
class ScopedLock {
public:
    ScopedLock() : lock_(gPendingPrintoutsMutex) {}

private:
    std::lock_guard<std::recursive_mutex> lock_;
};

void* Id(const PendingPrintout* entry)
{
    return const_cast<PendingPrintout*>(entry);
}

// Turns a hold in seconds into clock ticks, limited at both ends so that the conversion cannot
// overflow. For example, 1.5 gives one and a half seconds, -3 gives zero and infinity gives the
// hundred-year limit.
platform::Clock::Duration HoldDuration(double seconds)
{
    constexpr double kLongest = 100.0 * 365 * 24 * 3600;  // later than any job needs
    // Written as a negation so that NaN, for which every comparison is false, also ends up as no
    // delay.
    if (!(seconds > 0))
        return platform::Clock::Duration::zero();
    return std::chrono::duration_cast<platform::Clock::Duration>(
        std::chrono::duration<double>(seconds < kLongest ? seconds : kLongest));
}

void HoldTimerFired(const std::string& key, std::uint64_t timer);

// Arms (or re-arms) the entry's timer to fire `delay` from now. Lock held.
void Arm(PendingPrintout& entry, platform::Clock::Duration delay)
{
    // The new number is what cancels the earlier arming. If a job armed as 7 is re-armed as 8, the
    // callback for 7 still runs, but FindArmed looks for 7, finds 8 and returns nothing.
    entry.timer = ++gLastTimer;
    // An earlier arming stays queued but no longer matches the entry when it comes due.
    gHoldTimers->asyncAfter(delay, [key = entry.key, timer = entry.timer] { HoldTimerFired(key, timer); });
}

// The entry of `key` whose timer is `timer` and that is not yet being printed. Lock held.
PendingPrintout* FindArmed(const std::string& key, std::uint64_t timer)
{
    if (!gPendingPrintouts)
        return nullptr;
    // Several jobs can share a spool file name, so the whole range is searched for the one with
    // this timer number.
    const auto [first, last] = gPendingPrintouts->equal_range(key);
    for (auto it = first; it != last; ++it) {
        if (it->second->timer == timer && !it->second->offlinePrint)
            return it->second.get();
    }
    return nullptr;
}

// A claimed (being printed offline) entry of `key`, if any. Lock held.
std::shared_ptr<OfflinePrintClaim> FindOfflinePrint(const std::string& key)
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

// Removes the held (not claimed) entries of `key`. Lock held.
// Returns whether a held job was removed.
bool DestroyHeld(const std::string& key)
{
    if (!gPendingPrintouts)
        return false;
    bool removed = false;
    auto [it, last] = gPendingPrintouts->equal_range(key);
    while (it != last) {
        // A claimed entry must stay: its offline print is under way, and later print orders and
        // hand-overs find the claim to wait on through it.
        if (it->second->offlinePrint) {
            ++it;
            continue;
        }
        Log(kLogDebug, "Pending Printout %p killed in PendingPrintoutDestroy.", Id(it->second.get()));
        // erase returns the next entry of the range; the old iterator is no longer valid after it.
        it = gPendingPrintouts->erase(it);
        removed = true;
    }
    return removed;
}

// The offline print of a job whose timer fired, on the thread that runs offline prints.
void ThirdRedundancyPrintFired(const std::string& key, std::uint64_t timer)
{
    ThirdRedundancyPrintContext context;
    std::shared_ptr<OfflinePrintClaim> claim;
    PrinterOutputTimings timings;
    {
        ScopedLock lock;
        // Looked up again although HoldTimerFired has just done so, because the lock was free
        // while the print travelled to this thread and the job may have been taken or re-armed
        // since.
        PendingPrintout* entry = FindArmed(key, timer);
        if (entry == nullptr)
            return;  // ordered, handed over, rescheduled or stopped meanwhile
        claim = std::make_shared<OfflinePrintClaim>(entry->context.spoolFileName, entry->context.userName,
                                                    entry->context.documentName);
        // The claim has to be set before DestroyHeld below, which spares claimed entries; in the
        // opposite order this job would erase its own entry. From here on, a print order or
        // hand-over finds the claim and waits.
        entry->offlinePrint = claim;
        entry->timer = 0;
        context = entry->context;
        timings = gSettings.printTimings;
        // Any other job held under the same spool file would print the same file again.
        DestroyHeld(key);
    }

    // Runs without the lock, on copies of the context and timings. A print can take long, and
    // holding the lock would stall the timers and every server call that touches the held jobs.
    const int result = ThirdRedundancyPrint(context, timings);

    {
        ScopedLock lock;
        // Shutdown may have taken the set away during the print. The claim is shared, so its
        // waiters still get their result.
        if (gPendingPrintouts) {
            auto [it, last] = gPendingPrintouts->equal_range(key);
            for (; it != last; ++it) {
                // Matched by claim and not by key, since another job may have been added under the
                // same spool file name during the print.
                if (it->second->offlinePrint == claim) {
                    gPendingPrintouts->erase(it);
                    break;
                }
            }
        }
    }
    // Comes after the entry is gone and outside the lock, so a woken waiter no longer finds the
    // finished job in the set.
    claim->finish(result);
}

// On the timer thread: hands a due job to the thread that prints offline.
void HoldTimerFired(const std::string& key, std::uint64_t timer)
{
    std::function<void(std::function<void()>)> run;
    {
        ScopedLock lock;
        // Drops a stale arming here, before a thread is started or the main run loop is bothered
        // for nothing. The entry is not claimed yet; that happens where the print runs.
        if (FindArmed(key, timer) == nullptr)
            return;
        run = gSettings.runOfflinePrint;
    }
    // Carries the key and timer number instead of a pointer, because the entry may be destroyed
    // before the print gets its turn.
    auto print = [key, timer] { ThirdRedundancyPrintFired(key, timer); };
    // The configured runner comes first, then the main run loop. With neither, the print runs
    // right here on the timer thread, and the other hold timers wait until it is done.
    if (run)
        run(std::move(print));
    else if (platform::RunLoop* loop = MainRunLoop())
        loop->post(std::move(print));
    else
        print();
}

// Accepts 1 to 64 ASCII letters, digits and hyphens. The id comes with the server's order and
// becomes part of store keys, so something like "a/b" or an empty id must not get through. The
// ranges are spelled out to be independent of the locale.
bool IsSafeQueueId(const std::string& queueId)
{
    if (queueId.empty() || queueId.size() > kMaxQueueIdLength)
        return false;
    for (const char c : queueId) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// Gives an empty string when no server address is known.
std::string ServerAddress()
{
    return PelloraServerIp().value_or("");
}

std::uint16_t ServerPort()
{
    return static_cast<std::uint16_t>(PelloraServerPort());
}

// Everything an ordered print needs, held by value because it runs on the print queue after
// ServerPrintCommence has returned.
struct OrderedPrint {
    std::string ticketId;
    std::string queueId;
    std::string spoolFileName;
    std::string printerAddress;
    std::string printerPort;
    std::string lprQueueName;
    std::wstring userName;
    std::wstring documentName;
    PrinterOutputTimings timings;
};

// A print ordered by the server, on the print queue.
void RunOrderedPrint(const OrderedPrint& job)
{
    SendPrintingCommencedBlock block;
    block.serverAddress = ServerAddress();
    block.serverPort = ServerPort();
    block.ticketId = job.ticketId;
    block.kind = 0;
    block.report = sendPrintingCommenced2;
    const int result = ServerPrint(job.spoolFileName, job.printerAddress, job.printerPort, job.userName,
                                   job.lprQueueName, job.documentName, block, job.timings);
    // The finished report and the removal of the spool file depend on delivery. After any other
    // result the file is left where it is.
    if (result == kPrintDelivered) {
        sendPrintingFinished2(ServerAddress(), ServerPort(), job.ticketId, 0);
        RemovePrintedSpoolFile(job.spoolFileName);
    }

    // This check guards just the stored printer details below; the print itself has already been
    // attempted. They are stored whether or not it was delivered.
    if (!IsSafeQueueId(job.queueId)) {
        Log(kLogWarning, "Not storing the printer of queue '%s': not a queue id.",
            PrintableForLog(job.queueId).c_str());
        return;
    }
    PelloraWriteKeyValue(QueueKey(kQueuePrinterAddressWord, job.queueId).c_str(), job.printerAddress.c_str());
    PelloraWriteKeyValue(QueueKey(kQueuePrinterPortWord, job.queueId).c_str(), job.printerPort.c_str());
    PelloraWriteKeyValue(QueueKey(kQueueLprQueueWord, job.queueId).c_str(), job.lprQueueName.c_str());
}

// Overwrites all three outputs, so when several jobs match a ticket the last one given is what the
// caller sees.
void GiveHandoverParameters(const std::wstring& user, const std::wstring& document, const std::string& spoolName,
                            std::wstring& userName, std::wstring& documentName, std::string& spoolPath)
{
    userName = user;
    documentName = document;
    spoolPath = SpoolFilePath(spoolName);
    Log(kLogInfo, "Handover parameters are username = %s, documentname = %s, ticketPath = %s",
        W2UTF8(userName.c_str()).c_str(), W2UTF8(documentName.c_str()).c_str(), spoolPath.c_str());
}

} // namespace

int PendingPrintoutsInitialise()
{
    return PendingPrintoutsInitialise(HeldJobSettings{});
}

// Returns 0, or ENOMEM when memory or another system resource runs out. It must not be called
// again without a PendingPrintoutTerminate in between.
int PendingPrintoutsInitialise(const HeldJobSettings& settings)
{
    ScopedLock lock;
    PELLORA_CHECK(!gPendingPrintouts);
    try {
        // Both objects are built in locals, and the settings are copied before the moves. Whatever
        // throws on the way, gPendingPrintouts stays null, so a failed call leaves held jobs
        // switched off and can be repeated.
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
            // Works from a copied list because PendingPrintoutDestroy erases from the set, which
            // would break a loop over it. When two jobs share a key, the first call removes both;
            // the second pointer is then merely printed, not followed.
            std::vector<std::pair<std::string, const PendingPrintout*>> entries;
            entries.reserve(gPendingPrintouts->size());
            for (const auto& [key, entry] : *gPendingPrintouts)
                entries.emplace_back(key, entry.get());
            for (const auto& [key, entry] : entries) {
                Log(kLogDebug, "Pending Printout %p killed because we're quitting.", Id(entry));
                PendingPrintoutDestroy(key);
            }
        } catch (const std::bad_alloc&) {
            Log(kLogError, "Could not clean up pending printout because pellorad couldn't allocate memory.");
        }
        // Jobs still being printed offline finish on their own; their results reach
        // whoever waits for them.
        set = std::move(gPendingPrintouts);
        // With the set moved out, gPendingPrintouts is null, so a timer that fires from now on
        // finds no entry and returns.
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

void AddThirdRedundancy(const std::string& spoolFileName, const std::string& printerAddress,
                        const std::string& printerPort, const std::wstring& userName,
                        const std::string& lprQueueName, const std::wstring& documentName, double delaySeconds,
                        const std::string& printerId, const std::string& driverId, const std::string& configId,
                        const std::string& ticketId, std::int32_t pages, std::int32_t size, std::int32_t paper,
                        std::int32_t duplex, std::int32_t colour, std::int64_t timeCreated)
{
    if (!IsSafeSpoolFileName(spoolFileName)) {
        Log(kLogError, "Not holding a job with the spool file name '%s'.", PrintableForLog(spoolFileName).c_str());
        return;
    }
    // Looked up before the lock is taken: it waits for the main run loop.
    std::optional<std::wstring> domain = DomainForUsername(userName);
    // Without a domain for the user, this machine's MAC address takes its place in the context.
    if (!domain)
        domain = A2W(MacAddress().c_str());
    ThirdRedundancyPrintContext context = MakeThirdRedundancyPrintContext(
        spoolFileName, printerAddress, printerPort, userName, lprQueueName, documentName, *domain, printerId,
        driverId, configId, ticketId, pages, size, paper, duplex, colour, timeCreated);

    ScopedLock lock;
    if (!gPendingPrintouts) {
        Log(kLogError, "Cannot hold %s: held jobs are not set up.", spoolFileName.c_str());
        return;
    }
    // The mark is used up by the erase, so one early order cancels one hold; a later job with the
    // same spool file name is held as usual.
    if (gOrderedBeforeHeld.erase(spoolFileName) > 0) {
        Log(kLogInfo, "Not holding %s: the server already ordered it printed.", spoolFileName.c_str());
        return;
    }
    Log(kLogDebug, "PendingPrintoutAdd");
    try {
        auto entry = std::make_unique<PendingPrintout>();
        entry->key = spoolFileName;
        entry->context = std::move(context);
        // The reference stays good after the move below, since only the pointer moves and the
        // entry itself stays on the heap.
        PendingPrintout& added = *entry;
        gPendingPrintouts->emplace(spoolFileName, std::move(entry));
        // Armed after the insertion and still under the lock, so even a delay of zero cannot fire
        // before the entry can be found.
        Arm(added, HoldDuration(delaySeconds));
    } catch (const std::bad_alloc&) {
        Log(kLogError, "Could not hold %s because pellorad couldn't allocate memory.", spoolFileName.c_str());
    }
}

void PendingPrintoutDestroy(const std::string& spoolFileName)
{
    ScopedLock lock;
    DestroyHeld(spoolFileName);
}

// Settles who prints the ticket. If an offline print is under way, its result decides; if the
// store has no record of the job, it counts as printed and is reported with kind 1; otherwise the
// held entry is removed and the print goes to the print queue.
void ServerPrintCommence(const std::string& ticketId, const std::string& queueId, const std::string& printerAddress,
                         const std::string& printerPort, const std::string& lprQueueName,
                         const std::wstring& userName, const std::wstring& documentName, int)
{
    Log(kLogInfo, "Recieved Print Commence with id %s, printerIp: %s, printerPort: %s.", ticketId.c_str(),
        printerAddress.c_str(), printerPort.c_str());
    const std::string spoolFileName = PelloraGetValueForKey(ticketId.c_str());

    std::shared_ptr<OfflinePrintClaim> offlinePrint;
    bool alreadyPrinted = false;
    OrderedPrint job;
    platform::GlobalQueue* queue = nullptr;
    {
        // Deciding and taking the job out of the set happen under one lock, so the
        // job's timer cannot print it in between.
        ScopedLock lock;
        if (!spoolFileName.empty())
            offlinePrint = FindOfflinePrint(spoolFileName);
        if (!offlinePrint) {
            // Both directions must be in the store, ticket to spool file and spool file to ticket.
            // If either is empty, the job counts as already printed. The first test also keeps an
            // empty name from being looked up.
            alreadyPrinted = spoolFileName.empty() || PelloraGetValueForKey(spoolFileName.c_str()).empty();
            // Nothing held means that the order came before the hold, so the name is noted for
            // AddThirdRedundancy to find.
            if (!alreadyPrinted && !DestroyHeld(spoolFileName))
                gOrderedBeforeHeld.insert(spoolFileName);
        }
        job.timings = gSettings.printTimings;
        queue = gSettings.printQueue;
    }
    if (offlinePrint) {
        Log(kLogInfo, "Job %s is being printed via third redundancy. Waiting for it.", spoolFileName.c_str());
        // Must wait outside the lock: the printing thread needs that lock to remove its entry
        // before it calls finish, so waiting inside would block both for good. A failed offline
        // print leaves alreadyPrinted false, and the order is then carried out normally below.
        alreadyPrinted = offlinePrint->wait() == kPrintDelivered;
    }
    if (alreadyPrinted) {
        Log(kLogInfo, "TicketId cleared in database. Job already printed via third redundancy.");
        sendPrintingCommenced2(ServerAddress(), ServerPort(), ticketId, kKindAlreadyPrinted);
        return;
    }

    Log(kLogInfo, "TicketId can be found via ticket path. Printing.");
    job.ticketId = ticketId;
    job.queueId = queueId;
    job.spoolFileName = spoolFileName;
    job.printerAddress = printerAddress;
    job.printerPort = printerPort;
    job.lprQueueName = lprQueueName;
    job.userName = userName;
    job.documentName = documentName;
    platform::GlobalQueue& printQueue = queue ? *queue : platform::GlobalQueue::shared();
    // A refused task would never report anything, so the failure is sent to the server from here.
    if (!printQueue.async([job = std::move(job)] { RunOrderedPrint(job); })) {
        Log(kLogError, "Could not start the print of ticket %s.", ticketId.c_str());
        sendPrintingCommenced2(ServerAddress(), ServerPort(), ticketId, kPrintReportFailed);
    }
}

// Changes when the held jobs of a ticket print offline. The new delay counts from this call, not
// from the start of the hold: a 30-second hold set to 60 after 20 seconds fires 80 seconds after
// it began. Zero switches the timer off.
void ServerAdjustThirdRedundancy(const std::string& ticketId, std::uint32_t seconds)
{
    const std::string spoolFileName = PelloraGetValueForKey(ticketId.c_str());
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
                Log(kLogDebug, "Pending Printout %p adjusted with delay %d.", Id(entry), static_cast<int>(seconds));
                // A stopped timer stays stopped.
                if (entry->timer != 0)
                    Arm(*entry, std::chrono::seconds(seconds));
            } else {
                Log(kLogDebug, "Disabled redundancy timer for printout %p.", Id(entry));
                // No number given out by Arm is 0, so the queued callback no longer matches. The
                // job itself stays held and can still be ordered or handed over.
                entry->timer = 0;
            }
        }
    } catch (const std::bad_alloc&) {
        Log(kLogError, "Could not adjust a pending printout because pellorad couldn't allocate memory.");
    }
}

// Returns 1 when the spool file was unlinked, and 0 in every other case.
int ServerDeleteJob(const std::string& ticketId)
{
    if (ticketId.empty()) {
        Log(kLogWarning, "Cant delete job with empty TicketId!");
        return 0;
    }
    // A spool done that comes later drops the job.
    JobHistory::getInstance().markDeleted(ticketId);

    const std::string spoolFileName = PelloraGetValueForKey(ticketId.c_str());
    if (spoolFileName.empty()) {
        Log(kLogWarning,
            "Could not get a file back for ticket Id, delete failed! Check if file for job really has been "
            "created yet?");
        return 0;
    }
    // The name comes from the key-value store and becomes part of the path to unlink, so it has to
    // pass the same check as a name being held.
    if (!IsSafeSpoolFileName(spoolFileName)) {
        Log(kLogError, "Not deleting ticket %s: '%s' is not a spool file name.", ticketId.c_str(),
            PrintableForLog(spoolFileName).c_str());
        return 0;
    }
    const std::string path = SpoolFilePath(spoolFileName);
    Log(kLogInfo, "Recieved ServerDeleteJob. Deleting ticket %s (file %s).", ticketId.c_str(), path.c_str());
    if (unlink(path.c_str()) != 0) {
        Log(kLogWarning, "Unlink failed with error %s.", std::strerror(errno));
        return 0;
    }
    return 1;
}

// Gives the user, document and spool path of the ticket's job and stops holding it here. The
// outputs keep their old values when no job matches or when its offline print was delivered.
void ServerHandoverParamsFromTicketId(const std::string& ticketId, std::wstring& userName,
                                      std::wstring& documentName, std::string& spoolPath)
{
    std::vector<std::shared_ptr<OfflinePrintClaim>> offlinePrints;
    {
        ScopedLock lock;
        if (!gPendingPrintouts)
            return;
        try {
            std::vector<std::string> handedOver;
            // The set is keyed by spool file name and not by ticket, so every entry has to be
            // looked at.
            for (const auto& [key, entry] : *gPendingPrintouts) {
                if (entry->context.ticketId != ticketId)
                    continue;
                if (entry->offlinePrint) {
                    offlinePrints.push_back(entry->offlinePrint);
                    continue;
                }
                GiveHandoverParameters(entry->context.userName, entry->context.documentName,
                                       entry->context.spoolFileName, userName, documentName, spoolPath);
                handedOver.push_back(key);
            }
            // Removed after the loop, because erasing inside it would invalidate the iterator.
            for (const std::string& key : handedOver)
                PendingPrintoutDestroy(key);
        } catch (const std::bad_alloc&) {
            Log(kLogError,
                "Could not retrieve pending printout from ticket id because pellorad couldn't allocate memory.");
            return;
        }
    }
    // A job whose offline print is under way goes only when that print failed.
    for (const std::shared_ptr<OfflinePrintClaim>& claim : offlinePrints) {
        // Waits with the lock released, for the same reason as in ServerPrintCommence.
        if (claim->wait() == kPrintDelivered) {
            Log(kLogInfo, "Ticket %s was printed via third redundancy. Nothing to hand over.", ticketId.c_str());
            continue;
        }
        // Read from the claim because the entry in the set has been erased by the time the result
        // arrives.
        GiveHandoverParameters(claim->userName, claim->documentName, claim->spoolFileName, userName, documentName,
                               spoolPath);
    }
}

void ServerHandoverPrintRecievedFile(const std::string& ticketId, const std::string& spoolFileName,
                                     const std::wstring& userName, const std::wstring& documentName,
                                     const std::string& address, const std::string& port)
{
    Log(kLogInfo, "Printing %s recieved as file %s on ip %s, port %s.", ticketId.c_str(),
        PrintableForLog(spoolFileName).c_str(), address.c_str(), port.c_str());
    if (!IsSafeSpoolFileName(spoolFileName)) {
        Log(kLogError, "Not recording ticket %s: '%s' is not a spool file name.", ticketId.c_str(),
            PrintableForLog(spoolFileName).c_str());
        return;
    }
    // Stored in both directions because ServerPrintCommence needs both; with one missing, it would
    // report the ticket as already printed instead of printing it.
    PelloraWriteKeyValue(spoolFileName.c_str(), ticketId.c_str());
    PelloraWriteKeyValue(ticketId.c_str(), spoolFileName.c_str());

    // Held like a job of this workstation, without a deadline: the server orders it
    // printed or hands it on.
    ThirdRedundancyPrintContext context = MakeThirdRedundancyPrintContext(
        spoolFileName, "", "", userName, "", documentName, L"", "", "", "", ticketId, 0, 0, 0, 0, 0, 0);
    ScopedLock lock;
    if (!gPendingPrintouts)
        return;
    try {
        // Arm is not called, so the timer stays 0 and the job never prints offline by itself.
        // ServerAdjustThirdRedundancy does not start a timer for it either.
        auto entry = std::make_unique<PendingPrintout>();
        entry->key = spoolFileName;
        entry->context = std::move(context);
        gPendingPrintouts->emplace(spoolFileName, std::move(entry));
    } catch (const std::bad_alloc&) {
        Log(kLogError, "Could not hold %s because pellorad couldn't allocate memory.", spoolFileName.c_str());
    }
}
