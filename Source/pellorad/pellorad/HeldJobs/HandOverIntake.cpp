/*
 * Decides whether a job sent by another workstation may come in, and keeps track of it until it is
 * printed, dropped or expired. HandOverRefusal checks the ticket, the waiting places and the free
 * space, and records an accepted job as a transfer. NoteReceivedHandOver then lists the stored job
 * as waiting, and EndHandOverTransfer releases the transfer; noting comes first, so that the job's
 * place is held throughout. Both lists share one mutex, and AwaitHandOverTransfer sleeps on a
 * condition tied to it. Mark files on disk let RecoverReceivedHandOvers rebuild the waiting list
 * after a restart, and a timer that sets itself again removes jobs that waited too long.
 */
#include "pellorad/pellorad/HeldJobs/HandOverIntake.h"

#include "Common/Configuration.h"
#include "Common/FreeSpaceFloor.h"
#include "Common/Log.h"
#include "Common/LogText.h"
#include "Platform/FdIo.h"
#include "Platform/RunLoop.h"
#include "Platform/UniqueFd.h"
#include "pellorad/pellorad/HeldJobs/HeldJobRecords.h"
#include "pellorad/pellorad/HeldJobs/HeldJobs.h"
#include "pellorad/pellorad/HeldJobs/JobIdentity.h"
#include "pellorad/pellorad/HeldJobs/SpoolFiles.h"
#include "pellorad/pellorad/Runtime/StoreKeys.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kMaxTicketLength = 255;
// One sending address holds at most this share (1/n) of the waiting places and of
// the free space.
constexpr std::size_t kPeerShare = 4;
// Longer than any address text: a mark of another content is not believed.
constexpr std::size_t kMaxMarkLength = 64;

// A job whose file has arrived and which waits for the server's release. It leaves the list when
// its file is gone, when it expires, or when its ticket turns out to belong to a local job.
struct ReceivedHandOver {
    std::string ticketId;
    std::string spoolFileName;
    platform::Clock::TimePoint receivedAt;
    std::string peer;  // empty: not known
};

// A hand-over let in and not yet ended.
struct HandOverUnderWay {
    // The ticket identifies the entry for EndHandOverTransfer; HandOverRefusal keeps it unique by
    // refusing a ticket that is already under way.
    std::string ticketId;
    std::uint64_t size = 0;
    std::string spoolFileName;  // empty: not known
    std::string peer;           // empty: not known
};

// The helpers below that read the two lists do not lock: their callers must hold this mutex
// already. It is not recursive, so locking it again inside a helper would deadlock.
std::mutex gReceivedMutex;
std::vector<ReceivedHandOver> gReceived;     // guarded by gReceivedMutex
std::vector<HandOverUnderWay> gInTransfer;   // guarded too
// Notified, under gReceivedMutex, when a transfer ends.
std::condition_variable gTransferEnded;

// Printable ASCII without blanks: what a ticket of the server looks like, and nothing
// that could pass for a path, a log line or another key family.
bool IsPlainTicketText(const std::string& ticketId)
{
    // An empty string passes this test, because all_of is true for an empty range; callers rule
    // out empty text themselves.
    if (ticketId.size() > kMaxTicketLength)
        return false;
    return std::all_of(ticketId.begin(), ticketId.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

bool HasStoreKeyForm(const std::string& ticketId)
{
    for (const char* word : {kQueueConfigWord, kQueueDriverWord, kQueueNameWord, kQueuePrinterAddressWord,
                             kQueuePrinterPortWord, kQueueLprQueueWord, kLocalTicketWord, kFinishedTicketWord}) {
        // The underscore belongs to the prefix: with the word "Port", the ticket "Port_7" is
        // refused while "Port7" is not. The comparison is case-sensitive.
        const std::string prefix = std::string(word) + "_";
        if (ticketId.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

bool HasSpoolFileNameForm(const std::string& ticketId)
{
    // front() needs a non-empty ticket, which HandOverRefusal has made sure of before it calls
    // this.
    return ticketId.rfind(kSpoolFileNamePrefix, 0) == 0 || ticketId.front() == '.';
}

bool IsUnderWayLocked(const std::string& ticketId)
{
    return std::any_of(gInTransfer.begin(), gInTransfer.end(),
                       [&](const HandOverUnderWay& transfer) { return transfer.ticketId == ticketId; });
}

bool SpoolFileExists(const std::string& folder, const std::string& name)
{
    return access((folder + "/" + name).c_str(), F_OK) == 0;
}

std::string MarkPath(const std::string& spoolFileName)
{
    return std::string(kReceivedHandOverFolder) + "/" + spoolFileName;
}

// The mark holds the sending address, so that the job counts for it after a restart.
void Mark(const std::string& spoolFileName, const std::string& peer)
{
    // The folder is made on first use, so EEXIST is the normal outcome later. Without a mark the
    // job still waits in memory, but a restart would not find it again as a handed-over one.
    if (mkdir(kReceivedHandOverFolder, 0700) != 0 && errno != EEXIST) {
        Log(kLogError, "Could not create %s: %s.", kReceivedHandOverFolder, std::strerror(errno));
        return;
    }
    // O_TRUNC replaces the address of an earlier mark for the same file name, and O_NOFOLLOW makes
    // the open fail when a symbolic link stands in its place.
    const platform::UniqueFd fd(
        open(MarkPath(spoolFileName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || platform::WriteAll(fd.get(), peer.data(), peer.size()) != 0)
        Log(kLogError, "Could not mark %s as handed over: %s.", PrintableForLog(spoolFileName).c_str(),
            std::strerror(errno));
}

// The sending address a mark holds; empty when it holds none that may be believed.
std::string MarkedPeer(const std::string& spoolFileName)
{
    const platform::UniqueFd fd(open(MarkPath(spoolFileName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // One byte more than the limit, so that a longer content shows itself: a 64-byte address reads
    // as 64 and is accepted, while anything longer reads as 65 and is rejected instead of being
    // cut.
    char text[kMaxMarkLength + 1];
    const ssize_t got = fd ? read(fd.get(), text, sizeof text) : -1;
    if (got <= 0 || static_cast<std::size_t>(got) > kMaxMarkLength)
        return {};
    const std::string peer(text, static_cast<std::size_t>(got));
    return IsPlainTicketText(peer) ? peer : std::string();
}

void Unmark(const std::string& spoolFileName)
{
    // The name becomes part of a path that is deleted, so a name that fails the check is left
    // alone.
    if (IsSafeSpoolFileName(spoolFileName))
        unlink(MarkPath(spoolFileName).c_str());
}

// Forgets received jobs whose file is gone (printed or removed); returns those left.
std::size_t PruneGone(const std::string& spoolFolder)
{
    const auto gone = [&](const ReceivedHandOver& job) { return !SpoolFileExists(spoolFolder, job.spoolFileName); };
    // The marks go before the entries are erased: remove_if moves entries about and leaves
    // unspecified values at the end, from which the names of the gone jobs could no longer be
    // read.
    for (const ReceivedHandOver& job : gReceived) {
        if (gone(job))
            Unmark(job.spoolFileName);
    }
    gReceived.erase(std::remove_if(gReceived.begin(), gReceived.end(), gone), gReceived.end());
    return gReceived.size();
}

std::uint64_t FileSize(const std::string& path)
{
    // lstat does not follow a symbolic link, so a link, like a missing file, counts as zero bytes
    // written.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// What the hand-overs under way (of `peer` alone, when given) have still to write: the
// free space does not show it yet.
std::uint64_t ReservedBytes(const std::string& spoolFolder, const std::string* peer = nullptr)
{
    std::uint64_t reserved = 0;
    for (const HandOverUnderWay& transfer : gInTransfer) {
        if (peer != nullptr && transfer.peer != *peer)
            continue;
        // The largest of the three possible files counts, not their sum, since the transfer has
        // its data under one of these names at a time. With no spool name known, the whole
        // announced size stays reserved.
        std::uint64_t written = 0;
        if (!transfer.spoolFileName.empty()) {
            // Received under its hidden name, then renamed to its own; a flagged transfer
            // writes its file with ".cab" added.
            const std::string path = spoolFolder + "/" + transfer.spoolFileName;
            const std::string receiving = spoolFolder + "/" + HandOverReceivingName(transfer.spoolFileName);
            for (const std::string& file : {path, receiving, receiving + kCabinetSuffix})
                written = std::max(written, FileSize(file));
        }
        // For 1000 announced bytes with 400 on disk, 600 stay reserved. The min keeps a file that
        // grew beyond its announced size at zero instead of wrapping the unsigned subtraction.
        reserved += transfer.size - std::min(written, transfer.size);
    }
    return reserved;
}

std::string SpaceRefusal(const std::string& folder, std::uint64_t size, const HandOverIntakeLimits& limits,
                         const std::string& peer)
{
    const std::optional<FreeSpace> space = MeasureFreeSpace(folder);
    if (!space)
        return std::string("the spool folder cannot be measured: ") + std::strerror(errno);
    const std::uint64_t available = space->available;
    const std::uint64_t keep = FreeSpaceFloor(space->total, limits.minFreeBytes, limits.minFreeShare);
    const std::uint64_t reserved = ReservedBytes(folder);
    const std::uint64_t wanted = size + reserved;  // sizes are 32-bit on the wire: no overflow
    // The first test must come first, since it keeps the unsigned subtraction from wrapping. With
    // 1000 available, 200 to keep and 300 reserved, a job of 600 wants 900 and would leave 100, so
    // it is refused; one of 400 leaves 300 and passes.
    if (wanted > available || available - wanted < keep) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "%llu bytes would leave less than %llu of %llu bytes free (%llu are promised to other "
                      "hand-overs)",
                      static_cast<unsigned long long>(size), static_cast<unsigned long long>(keep),
                      static_cast<unsigned long long>(available), static_cast<unsigned long long>(reserved));
        return text;
    }
    if (peer.empty())
        return {};
    // Of what all hand-overs under way may promise, a quarter for one address.
    const std::uint64_t share = (available - keep) / kPeerShare;
    const std::uint64_t promised = ReservedBytes(folder, &peer);
    if (size + promised > share) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "%llu bytes would take more than the %llu bytes one address may have under way (%llu are "
                      "promised to it)",
                      static_cast<unsigned long long>(size), static_cast<unsigned long long>(share),
                      static_cast<unsigned long long>(promised));
        return text;
    }
    return {};
}

// A transfer is noted as received a moment before it ends: it then holds one place, not two.
bool AlreadyReceived(const HandOverUnderWay& transfer)
{
    // The two lists are matched by spool file name, so a transfer without a known name counts as
    // not yet received.
    return !transfer.spoolFileName.empty() &&
           std::any_of(gReceived.begin(), gReceived.end(),
                       [&](const ReceivedHandOver& job) { return job.spoolFileName == transfer.spoolFileName; });
}

// Hand-overs under way that are not yet waiting jobs (of `peer` alone, when given).
std::size_t TransfersNotYetReceived(const std::string* peer = nullptr)
{
    return static_cast<std::size_t>(
        std::count_if(gInTransfer.begin(), gInTransfer.end(), [&](const HandOverUnderWay& transfer) {
            return (peer == nullptr || transfer.peer == *peer) && !AlreadyReceived(transfer);
        }));
}

// Waiting jobs and hand-overs under way of `peer`.
std::size_t PlacesOf(const std::string& peer)
{
    const auto waiting = std::count_if(gReceived.begin(), gReceived.end(),
                                       [&](const ReceivedHandOver& job) { return job.peer == peer; });
    // Jobs whose file is gone would still count here; HandOverRefusal calls PruneGone first, so
    // that they do not use up the address's places.
    return static_cast<std::size_t>(waiting) + TransfersNotYetReceived(&peer);
}

// Each check reads the expiry anew and then sets the timer for the next one, so a changed
// configuration takes effect without a restart. The timer keeps references to `loop` and `clock`,
// so both must outlive it.
void CheckExpiry(platform::RunLoop& loop, platform::Clock& clock)
{
    const std::int64_t seconds = HandOverExpirySeconds();
    // Received jobs are aged by the given clock, finished tickets by wall-clock time, hence the
    // two different notions of now.
    ExpireReceivedHandOvers(clock.now(), std::chrono::seconds(seconds));
    DropFinishedTicketsOlderThan(std::time(nullptr), std::chrono::seconds(seconds));
    // A check at least every quarter of the expiry, at most every 15 minutes.
    const auto next = std::clamp<std::int64_t>(seconds / 4, 1, 15 * 60);
    loop.addTimer(std::chrono::seconds(next), std::chrono::milliseconds::zero(),
                  [&loop, &clock] { CheckExpiry(loop, clock); });
}

} // namespace

// The checks run from cheap text tests to lookups and file system calls, and the first that fails
// gives the reason. An accepted job is recorded before the function returns, so the caller owes
// one EndHandOverTransfer for each empty result, whether the transfer succeeds or not.
std::string HandOverRefusal(const std::string& ticketId, std::uint64_t size, const HandOverIntakeLimits& limits,
                            const std::string& spoolFileName, const std::string& peer)
{
    if (ticketId.empty())
        return "the ticket is empty";
    if (!IsPlainTicketText(ticketId))
        return "the ticket is not plain text";
    if (HasStoreKeyForm(ticketId) || HasSpoolFileNameForm(ticketId))
        return "the ticket has the form of another key";
    // Held from the first lookup until the transfer is recorded. Otherwise two hand-overs arriving
    // together could both take the same ticket, the last place or the same free bytes.
    std::lock_guard lock(gReceivedMutex);
    if (IsUnderWayLocked(ticketId) || !SpoolFileOfTicket(ticketId).empty() || PendingPrintoutHasTicket(ticketId))
        return "the ticket is already known";
    if (IsLocalTicketAwaitingSpoolDone(ticketId))
        return "the server gave the ticket to a print request of this workstation";
    if (IsRecentlyFinishedTicket(ticketId, std::time(nullptr), std::chrono::seconds(HandOverExpirySeconds())))
        return "the ticket's job has finished here";
    // PruneGone comes first so that printed or removed jobs free their places before the count is
    // compared with the limit.
    if (PruneGone(limits.spoolFolder) + TransfersNotYetReceived() >= limits.maxWaiting)
        return std::to_string(limits.maxWaiting) + " handed-over jobs are already waiting";
    // With the default of 64 places this is 16, so the 17th job of one address is refused. A
    // sender that is not known is bound by the overall limit alone.
    const std::size_t perPeer = limits.maxWaiting / kPeerShare;
    if (!peer.empty() && PlacesOf(peer) >= perPeer)
        return std::to_string(perPeer) + " handed-over jobs of " + PrintableForLog(peer) + " are already waiting";
    std::string refusal = SpaceRefusal(limits.spoolFolder, size, limits, peer);
    if (refusal.empty())
        gInTransfer.push_back({ticketId, size, spoolFileName, peer});
    return refusal;
}

// Call this only for a hand-over that was let in. It finds the entry by ticket, so calling it
// after a refusal for a ticket already under way would release the first transfer's place and
// bytes. An unknown ticket changes nothing.
void EndHandOverTransfer(const std::string& ticketId)
{
    std::lock_guard lock(gReceivedMutex);
    const auto found = std::find_if(gInTransfer.begin(), gInTransfer.end(),
                                    [&](const HandOverUnderWay& transfer) { return transfer.ticketId == ticketId; });
    if (found != gInTransfer.end()) {
        gInTransfer.erase(found);
        gTransferEnded.notify_all();
    }
}

bool AwaitHandOverTransfer(const std::string& ticketId, std::chrono::milliseconds limit)
{
    std::unique_lock lock(gReceivedMutex);
    // The wait releases the mutex, so transfers can end meanwhile. The condition is tested again
    // after each wake-up, because every ending transfer wakes all waiters, whichever ticket it
    // had.
    return gTransferEnded.wait_for(lock, limit, [&] { return !IsUnderWayLocked(ticketId); });
}

void NoteReceivedHandOver(const std::string& ticketId, const std::string& spoolFileName,
                          platform::Clock::TimePoint receivedAt, const std::string& peer)
{
    // The file is written before the lock is taken, so that disk access does not hold up the other
    // users of the lists.
    Mark(spoolFileName, peer);
    std::lock_guard lock(gReceivedMutex);
    // Must happen before EndHandOverTransfer. In the other order the job would for a moment be in
    // neither list, and another hand-over could take its place.
    gReceived.push_back({ticketId, spoolFileName, receivedAt, peer});
}

std::optional<std::string> HandOverSupplier(const std::string& spoolFileName)
{
    std::lock_guard lock(gReceivedMutex);
    const auto found = std::find_if(gReceived.begin(), gReceived.end(),
                                    [&](const ReceivedHandOver& job) { return job.spoolFileName == spoolFileName; });
    if (found == gReceived.end() || found->peer.empty())
        return std::nullopt;
    return found->peer;
}

bool DropReceivedHandOverOfLocalTicket(const std::string& ticketId, const std::string& spoolFileName)
{
    ReceivedHandOver job;
    {
        std::lock_guard lock(gReceivedMutex);
        const auto found = std::find_if(gReceived.begin(), gReceived.end(), [&](const ReceivedHandOver& received) {
            return received.ticketId == ticketId && received.spoolFileName == spoolFileName;
        });
        if (found == gReceived.end())
            return false;
        // Taking the entry out under the lock makes this call the only one to clean up after the
        // job; the file and record work below then runs without the lock.
        job = std::move(*found);
        gReceived.erase(found);
    }
    PendingPrintoutDestroy(job.spoolFileName);
    RemovePrintedSpoolFile(job.spoolFileName);
    // The ticket's key names the local job by now; it stays.
    ForgetJobKeys(job.spoolFileName, job.ticketId, {}, TicketAfterJob::Free);
    DropHeldJobRecord(job.spoolFileName);
    Unmark(job.spoolFileName);
    Log(kLogError, "Dropping job %s handed over by %s under ticket %s: the server gave that ticket to a print "
        "request of this workstation.", PrintableForLog(job.spoolFileName).c_str(),
        PrintableForLog(job.peer.empty() ? std::string("an unknown workstation") : job.peer).c_str(),
        PrintableForLog(job.ticketId).c_str());
    return true;
}

std::size_t RecoverReceivedHandOvers(platform::Clock::TimePoint now)
{
    std::vector<std::string> names;
    std::error_code error;
    // The names are collected first because the loop below deletes marks from this same folder. A
    // missing folder sets `error` and gives no names, so nothing is recovered.
    for (const auto& entry : std::filesystem::directory_iterator(kReceivedHandOverFolder, error))
        names.push_back(entry.path().filename().string());
    const auto wallNow = std::chrono::system_clock::now();
    std::size_t waiting = 0;
    for (const std::string& name : names) {
        struct stat st {};
        const std::string ticketId = IsSafeSpoolFileName(name) ? TicketOfSpoolFile(name) : std::string();
        if (ticketId.empty() || lstat(SpoolFilePath(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            // The path is unlinked directly because Unmark skips names that are not safe, and such
            // marks have to go as well.
            unlink(MarkPath(name).c_str());
            continue;
        }
        HoldReceivedJobAgain(name, ticketId);
        // Its age from the file's time; a file from the future is taken as new.
        const auto written = std::chrono::system_clock::time_point(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
        const auto age = std::max(std::chrono::system_clock::duration::zero(), wallNow - written);
        Log(kLogInfo, "Handed-over job %s (ticket %s) waits again, received %lld seconds ago.",
            PrintableForLog(name).c_str(), PrintableForLog(ticketId).c_str(),
            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(age).count()));
        const std::string peer = MarkedPeer(name);
        // Taken only now, after the job is held again and its files are read. Entries are added
        // without a check for duplicates, so recovery is meant to run once, on an empty list.
        std::lock_guard lock(gReceivedMutex);
        // The wall-clock age is carried over to the steady clock: at a steady time of 1000
        // seconds, a file 300 seconds old counts as received at 700, so a restart does not extend
        // its wait.
        gReceived.push_back({ticketId, name, now - std::chrono::duration_cast<platform::Clock::Duration>(age), peer});
        ++waiting;
    }
    return waiting;
}

std::size_t WaitingHandOverCount(const std::string& spoolFolder)
{
    std::lock_guard lock(gReceivedMutex);
    return PruneGone(spoolFolder);
}

std::size_t ExpireReceivedHandOvers(platform::Clock::TimePoint now, std::chrono::seconds expiry)
{
    std::vector<ReceivedHandOver> expired;
    {
        std::lock_guard lock(gReceivedMutex);
        // A job exactly as old as the expiry stays: with 3600 seconds it goes once its age exceeds
        // 3600. Copying and erasing use the same test under one lock, so both pick the same jobs.
        const auto due = [&](const ReceivedHandOver& job) { return now - job.receivedAt > expiry; };
        std::copy_if(gReceived.begin(), gReceived.end(), std::back_inserter(expired), due);
        gReceived.erase(std::remove_if(gReceived.begin(), gReceived.end(), due), gReceived.end());
    }
    for (const ReceivedHandOver& job : expired) {
        PendingPrintoutDestroy(job.spoolFileName);
        // A file that is already gone does not stop the clean-up; it only adds a remark to the log
        // line.
        const bool removed = RemovePrintedSpoolFile(job.spoolFileName);
        // Its keys go: a late release finds nothing to print, and nothing piles up.
        ForgetJobKeys(job.spoolFileName, job.ticketId, {}, TicketAfterJob::Free);
        DropHeldJobRecord(job.spoolFileName);
        Unmark(job.spoolFileName);
        Log(kLogWarning, "Handed-over job %s (ticket %s) removed: no release within %lld seconds%s.",
            PrintableForLog(job.spoolFileName).c_str(), PrintableForLog(job.ticketId).c_str(),
            static_cast<long long>(expiry.count()), removed ? "" : " (its file was gone)");
    }
    return expired.size();
}

void StartHandOverExpiry(platform::RunLoop& loop, platform::Clock& clock)
{
    // The first check runs at once, in the caller's thread; later ones run from the loop's timer.
    CheckExpiry(loop, clock);
}
