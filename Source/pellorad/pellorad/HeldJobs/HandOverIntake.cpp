#include "pellorad/pellorad/HeldJobs/HandOverIntake.h"

#include "Common/Configuration.h"
#include "Common/Log.h"
#include "Common/LogText.h"
#include "Platform/RunLoop.h"
#include "pellorad/pellorad/HeldJobs/HeldJobs.h"
#include "pellorad/pellorad/HeldJobs/OfflinePrint.h"
#include "pellorad/pellorad/Runtime/StoreKeys.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kMaxTicketLength = 255;

struct ReceivedHandOver {
    std::string ticketId;
    std::string spoolFileName;
    platform::Clock::TimePoint receivedAt;
};

std::mutex gReceivedMutex;
std::vector<ReceivedHandOver> gReceived;     // guarded by gReceivedMutex
std::vector<std::string> gInTransfer;        // tickets being received; guarded too

// Printable ASCII without blanks: what a ticket of the server looks like, and nothing
// that could pass for a path, a log line or another key family.
bool IsPlainTicketText(const std::string& ticketId)
{
    if (ticketId.size() > kMaxTicketLength)
        return false;
    return std::all_of(ticketId.begin(), ticketId.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

bool HasStoreKeyForm(const std::string& ticketId)
{
    for (const char* word : {kQueueConfigWord, kQueueDriverWord, kQueueNameWord, kQueuePrinterAddressWord,
                             kQueuePrinterPortWord, kQueueLprQueueWord}) {
        const std::string prefix = std::string(word) + "_";
        if (ticketId.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

bool HasSpoolFileNameForm(const std::string& ticketId)
{
    return ticketId.rfind(kSpoolFileNamePrefix, 0) == 0 || ticketId.front() == '.';
}

bool SpoolFileExists(const std::string& folder, const std::string& name)
{
    return access((folder + "/" + name).c_str(), F_OK) == 0;
}

// Forgets received jobs whose file is gone (printed or removed); returns those left.
std::size_t PruneGone(const std::string& spoolFolder)
{
    gReceived.erase(std::remove_if(gReceived.begin(), gReceived.end(),
                                   [&](const ReceivedHandOver& job) {
                                       return !SpoolFileExists(spoolFolder, job.spoolFileName);
                                   }),
                    gReceived.end());
    return gReceived.size();
}

std::string SpaceRefusal(const std::string& folder, std::uint64_t size, const HandOverIntakeLimits& limits)
{
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) != 0)
        return std::string("the spool folder cannot be measured: ") + std::strerror(errno);
    const std::uint64_t total = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
    const std::uint64_t available = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    const auto share = static_cast<std::uint64_t>(static_cast<double>(total) * limits.minFreeShare);
    const std::uint64_t keep = std::max(share, limits.minFreeBytes);
    if (size > available || available - size < keep) {
        char text[160];
        std::snprintf(text, sizeof text, "%llu bytes would leave less than %llu of %llu bytes free",
                      static_cast<unsigned long long>(size), static_cast<unsigned long long>(keep),
                      static_cast<unsigned long long>(available));
        return text;
    }
    return {};
}

void CheckExpiry(platform::RunLoop& loop, platform::Clock& clock)
{
    const std::int64_t seconds = HandOverExpirySeconds();
    ExpireReceivedHandOvers(clock.now(), std::chrono::seconds(seconds));
    // A check at least every quarter of the expiry, at most every 15 minutes.
    const auto next = std::clamp<std::int64_t>(seconds / 4, 1, 15 * 60);
    loop.addTimer(std::chrono::seconds(next), std::chrono::milliseconds::zero(),
                  [&loop, &clock] { CheckExpiry(loop, clock); });
}

} // namespace

std::string HandOverRefusal(const std::string& ticketId, std::uint64_t size, const HandOverIntakeLimits& limits)
{
    if (ticketId.empty())
        return "the ticket is empty";
    if (!IsPlainTicketText(ticketId))
        return "the ticket is not plain text";
    if (HasStoreKeyForm(ticketId) || HasSpoolFileNameForm(ticketId))
        return "the ticket has the form of another key";
    std::lock_guard lock(gReceivedMutex);
    if (std::find(gInTransfer.begin(), gInTransfer.end(), ticketId) != gInTransfer.end() ||
        !PelloraGetValueForKey(ticketId.c_str()).empty() || PendingPrintoutHasTicket(ticketId))
        return "the ticket is already known";
    if (PruneGone(limits.spoolFolder) + gInTransfer.size() >= limits.maxWaiting)
        return std::to_string(limits.maxWaiting) + " handed-over jobs are already waiting";
    std::string refusal = SpaceRefusal(limits.spoolFolder, size, limits);
    if (refusal.empty())
        gInTransfer.push_back(ticketId);
    return refusal;
}

void EndHandOverTransfer(const std::string& ticketId)
{
    std::lock_guard lock(gReceivedMutex);
    const auto found = std::find(gInTransfer.begin(), gInTransfer.end(), ticketId);
    if (found != gInTransfer.end())
        gInTransfer.erase(found);
}

void NoteReceivedHandOver(const std::string& ticketId, const std::string& spoolFileName,
                          platform::Clock::TimePoint receivedAt)
{
    std::lock_guard lock(gReceivedMutex);
    gReceived.push_back({ticketId, spoolFileName, receivedAt});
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
        const auto due = [&](const ReceivedHandOver& job) { return now - job.receivedAt > expiry; };
        std::copy_if(gReceived.begin(), gReceived.end(), std::back_inserter(expired), due);
        gReceived.erase(std::remove_if(gReceived.begin(), gReceived.end(), due), gReceived.end());
    }
    for (const ReceivedHandOver& job : expired) {
        PendingPrintoutDestroy(job.spoolFileName);
        const bool removed = RemovePrintedSpoolFile(job.spoolFileName);
        // The keys point at a job that is no more: a late release finds nothing to print.
        if (PelloraGetValueForKey(job.ticketId.c_str()) == job.spoolFileName)
            PelloraWriteKeyValue(job.ticketId.c_str(), "");
        PelloraWriteKeyValue(job.spoolFileName.c_str(), "");
        Log(kLogWarning, "Handed-over job %s (ticket %s) removed: no release within %lld seconds%s.",
            PrintableForLog(job.spoolFileName).c_str(), PrintableForLog(job.ticketId).c_str(),
            static_cast<long long>(expiry.count()), removed ? "" : " (its file was gone)");
    }
    return expired.size();
}

void StartHandOverExpiry(platform::RunLoop& loop, platform::Clock& clock)
{
    CheckExpiry(loop, clock);
}
