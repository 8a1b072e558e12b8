// The server's delete (push 12) and the hand-over of held jobs between workstations:
// giving a job away (push 23) and holding one received from another workstation
// (push 24).
#include "pellorad/pellorad/HeldJobs/HeldJobSet.h"

#include "Common/Log.h"
#include "Common/LogText.h"
#include "pellorad/pellorad/HeldJobs/HeldJobRecords.h"
#include "pellorad/pellorad/HeldJobs/JobHistory.h"
#include "pellorad/pellorad/HeldJobs/JobIdentity.h"
#include "pellorad/pellorad/HeldJobs/SpoolFiles.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Overwrites all the fields it sets, so after several calls for one `job` the last stands. A
// filled spoolPath is also the sign to callers that a job was found.
void GiveHandoverParameters(const std::wstring& user, const std::wstring& document, const std::string& spoolName,
                            HandOverJob::Held held, HandOverJob& job)
{
    job.userName = user;
    job.documentName = document;
    job.spoolPath = SpoolFilePath(spoolName);
    job.held = held;
    Log(kLogInfo, "Handover parameters are username = %s, documentname = %s, ticketPath = %s",
        PrintableForLog(job.userName).c_str(), PrintableForLog(job.documentName).c_str(),
        PrintableForLog(job.spoolPath).c_str());
}

} // namespace

// Returns 1 only when this call itself removed the spool file; 0 covers an empty or unknown
// ticket, an unsafe name and a failed unlink. The ticket is marked as deleted before its file is
// looked up, so the mark is set even when the file is not known yet.
int ServerDeleteJob(const std::string& ticketId)
{
    if (ticketId.empty()) {
        Log(kLogWarning, "Cant delete job with empty TicketId!");
        return 0;
    }
    // A spool done that comes later drops the job.
    JobHistory::getInstance().markDeleted(ticketId);

    const std::string spoolFileName = SpoolFileOfTicket(ticketId);
    if (spoolFileName.empty()) {
        Log(kLogWarning,
            "Could not get a file back for ticket Id, delete failed! Check if file for job really has been "
            "created yet?");
        return 0;
    }
    if (!IsSafeSpoolFileName(spoolFileName)) {
        Log(kLogError, "Not deleting ticket %s: '%s' is not a spool file name.", PrintableForLog(ticketId).c_str(),
            PrintableForLog(spoolFileName).c_str());
        return 0;
    }
    const std::string path = SpoolFilePath(spoolFileName);
    Log(kLogInfo, "Recieved ServerDeleteJob. Deleting ticket %s (file %s).",
        PrintableForLog(ticketId).c_str(), PrintableForLog(path).c_str());
    if (unlink(path.c_str()) != 0) {
        // Saved at once, since the logging call may change errno before it is tested below.
        const int err = errno;
        Log(kLogWarning, "Unlink failed with error %s.", std::strerror(err));
        // A file already gone means the job is over, so its data is forgotten although the result
        // is 0. After any other error the file may still exist, and its data stays so that a later
        // delete can find it.
        if (err == ENOENT)
            ForgetFinishedJob(spoolFileName, ticketId);
        return 0;
    }
    ForgetFinishedJob(spoolFileName, ticketId);
    return 1;
}

// Takes the job out of the held set, so that it is not also printed from here while it is being
// given away. An empty spoolPath in the result means there is nothing to hand over. When the
// transfer fails, KeepJobOfFailedHandOver puts the job back, guided by the `held` value set here.
HandOverJob TakeJobForHandOver(const std::string& ticketId)
{
    HandOverJob job;
    std::vector<std::shared_ptr<heldjobs::OfflinePrintClaim>> offlinePrints;
    {
        heldjobs::ScopedLock lock;
        const heldjobs::PendingPrintoutSet* held = heldjobs::HeldSetLocked();
        if (held == nullptr)
            return job;
        try {
            // The keys are gathered first and destroyed after the loop, because removing entries
            // from the set while it is being walked could invalidate the iteration.
            std::vector<std::string> handedOver;
            for (const auto& [key, entry] : *held) {
                if (entry->context.ticketId != ticketId)
                    continue;
                if (entry->offlinePrint) {
                    // The entry stays in the set and its claim is kept by shared pointer, so the
                    // outcome can be awaited after the lock is released.
                    offlinePrints.push_back(entry->offlinePrint);
                    continue;
                }
                GiveHandoverParameters(entry->context.userName, entry->context.documentName,
                                       entry->context.spoolFileName,
                                       entry->timer != 0 ? HandOverJob::Held::Timed : HandOverJob::Held::Untimed,
                                       job);
                handedOver.push_back(key);
            }
            for (const std::string& key : handedOver)
                heldjobs::DestroyHeldLocked(key);
            // A job whose spool-done report is still with the server: handed over now,
            // its late hold is dropped.
            if (handedOver.empty() && offlinePrints.empty()) {
                if (std::optional<heldjobs::AwaitingHold> early = heldjobs::TakeAwaitingHoldLocked(ticketId)) {
                    Log(kLogInfo, "Handing over %s before it was held.", early->spoolFileName.c_str());
                    GiveHandoverParameters(early->userName, early->documentName, early->spoolFileName,
                                           HandOverJob::Held::Timed, job);
                    // Noted under the same lock that took the waiting hold, so the late hold
                    // cannot slip in between the two steps.
                    heldjobs::NoteOrderedBeforeHeldLocked(early->spoolFileName);
                }
            }
        } catch (const std::bad_alloc&) {
            Log(kLogError,
                "Could not retrieve pending printout from ticket id because pellorad couldn't allocate memory.");
            return job;
        }
    }
    // A job whose offline print is under way goes only when that print failed.
    for (const std::shared_ptr<heldjobs::OfflinePrintClaim>& claim : offlinePrints) {
        // wait() may block until the print has ended, so it is called without the lock; other
        // held-job work goes on meanwhile.
        if (claim->wait() == kPrintDelivered) {
            Log(kLogInfo, "Ticket %s was printed via third redundancy. Nothing to hand over.",
                PrintableForLog(ticketId).c_str());
            continue;
        }
        // The entry was not removed from the set above, so the job is marked as not held and a
        // failed hand-over does not hold it again.
        GiveHandoverParameters(claim->userName, claim->documentName, claim->spoolFileName, HandOverJob::Held::Not,
                               job);
    }
    return job;
}

void ServerHandoverParamsFromTicketId(const std::string& ticketId, std::wstring& userName,
                                      std::wstring& documentName, std::string& spoolPath)
{
    HandOverJob job = TakeJobForHandOver(ticketId);
    // When there is no job the caller's three strings stay as they were, so they should be empty
    // beforehand if the caller tells the cases apart by them. How the job was held is not passed
    // on.
    if (job.spoolPath.empty())
        return;
    userName = std::move(job.userName);
    documentName = std::move(job.documentName);
    spoolPath = std::move(job.spoolPath);
}

// The counterpart of TakeJobForHandOver: `job` must be what that call returned for the same
// ticket. An empty spoolPath means nothing was taken, so there is nothing to restore.
void KeepJobOfFailedHandOver(const std::string& ticketId, const HandOverJob& job)
{
    if (job.spoolPath.empty())
        return;
    // The result carries a full path, while the held set and the records go by the bare file name.
    const std::string spoolFileName = std::filesystem::path(job.spoolPath).filename().string();
    if (!IsSafeSpoolFileName(spoolFileName))
        return;
    {
        heldjobs::ScopedLock lock;
        // A print the server ordered meanwhile finishes the job.
        if (heldjobs::IsBeingPrintedLocked(spoolFileName)) {
            Log(kLogInfo, "%s was not handed over; it is being printed.", PrintableForLog(spoolFileName).c_str());
            return;
        }
    }
    struct stat st {};
    if (lstat(SpoolFilePath(spoolFileName).c_str(), &st) != 0) {
        const int err = errno;
        Log(kLogWarning, "%s (ticket %s) was not handed over and its file is gone (%s); forgetting it.",
            PrintableForLog(spoolFileName).c_str(), PrintableForLog(ticketId).c_str(), std::strerror(err));
        // Only a file that surely does not exist ends the job. After another error, such as a
        // denied access, its data stays.
        if (err == ENOENT)
            ForgetFinishedJob(spoolFileName, ticketId, TicketAfterJob::Free);
        return;
    }
    switch (job.held) {
    case HandOverJob::Held::Timed: {
        // The saved record is preferred because it is a whole print context, while `job` carries
        // only the two names, used when no record can be loaded.
        const std::optional<ThirdRedundancyPrintContext> kept = LoadHeldJobRecord(spoolFileName);
        ThirdRedundancyPrintContext again = kept.value_or(ThirdRedundancyPrintContext{});
        if (!kept) {
            again.userName = job.userName;
            again.documentName = job.documentName;
        }
        // Set in both cases, so that the file and ticket come from this call and not from what the
        // record holds.
        again.spoolFileName = spoolFileName;
        again.ticketId = ticketId;
        Log(kLogInfo, "Holding %s (ticket '%s') again: it was not handed over.",
            PrintableForLog(spoolFileName).c_str(), PrintableForLog(ticketId).c_str());
        // The hold starts again with the full configured time, not with what was left when the job
        // was taken.
        AddThirdRedundancy(std::move(again), HeldJobHoldSeconds());
        break;
    }
    case HandOverJob::Held::Untimed:
        Log(kLogInfo, "%s (ticket '%s') waits again for the server: it was not handed over.",
            PrintableForLog(spoolFileName).c_str(), PrintableForLog(ticketId).c_str());
        HoldReceivedJobAgain(spoolFileName, ticketId);
        break;
    // Nothing was taken out of the held set for this job, so nothing is put back; its file and
    // keys stay for a later order.
    case HandOverJob::Held::Not:
        Log(kLogInfo, "%s (ticket '%s') stays for the server's order: it was not handed over.",
            PrintableForLog(spoolFileName).c_str(), PrintableForLog(ticketId).c_str());
        break;
    }
}

// Prints nothing itself: the job is recorded and held until the server decides. The address and
// port are used in the log line alone.
void ServerHandoverPrintRecievedFile(const std::string& ticketId, const std::string& spoolFileName,
                                     const std::wstring& userName, const std::wstring& documentName,
                                     const std::string& address, const std::string& port)
{
    Log(kLogInfo, "Printing %s recieved as file %s on ip %s, port %s.", PrintableForLog(ticketId).c_str(),
        PrintableForLog(spoolFileName).c_str(), PrintableForLog(address).c_str(), PrintableForLog(port).c_str());
    if (!IsSafeSpoolFileName(spoolFileName)) {
        Log(kLogError, "Not recording ticket %s: '%s' is not a spool file name.", PrintableForLog(ticketId).c_str(),
            PrintableForLog(spoolFileName).c_str());
        return;
    }
    RememberReceivedJob(ticketId, spoolFileName);

    // Held like a job of this workstation, without a deadline: the server orders it
    // printed or hands it on.
    ThirdRedundancyPrintContext job;
    job.spoolFileName = spoolFileName;
    job.userName = userName;
    job.documentName = documentName;
    job.ticketId = ticketId;
    // Done before saving and holding, so that the record on disk and the held entry carry the same
    // values.
    job.cutToPlace();
    // Its names are kept for a restart, when the server may still hand it on.
    SaveHeldJobRecord(job);
    heldjobs::ScopedLock lock;
    heldjobs::HoldLocked(std::move(job), std::nullopt);
}

// Used after a restart and after a failed hand-over of a job without a deadline. Without a saved
// record the job is still held, only with an otherwise default context.
void HoldReceivedJobAgain(const std::string& spoolFileName, const std::string& ticketId)
{
    ThirdRedundancyPrintContext job = LoadHeldJobRecord(spoolFileName).value_or(ThirdRedundancyPrintContext{});
    job.spoolFileName = spoolFileName;
    job.ticketId = ticketId;
    job.cutToPlace();
    heldjobs::ScopedLock lock;
    // Removes an entry still held for this file, so that the new one replaces it. Both steps run
    // under one lock, so no other thread sees the job missing in between.
    heldjobs::DestroyHeldLocked(spoolFileName);
    heldjobs::HoldLocked(std::move(job), std::nullopt);
}
