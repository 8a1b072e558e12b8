// The print the server orders (push 3): the held job leaves the set and goes to the
// printer on the print queue, with progress reports to the server.
#include "pellorad/pellorad/HeldJobs/HeldJobSet.h"

#include "Common/Configuration.h"
#include "Common/Identifiers.h"
#include "Common/Log.h"
#include "Common/LogText.h"
#include "Platform/GlobalQueue.h"
#include "pellorad/pellorad/HeldJobs/HandOverIntake.h"
#include "pellorad/pellorad/HeldJobs/HeldJobRecords.h"
#include "pellorad/pellorad/HeldJobs/JobIdentity.h"
#include "pellorad/pellorad/HeldJobs/OfflinePrint.h"
#include "pellorad/pellorad/HeldJobs/SpoolFiles.h"
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"
#include "pellorad/pellorad/Runtime/StoreKeys.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kKindAlreadyPrinted = 1;
// How long an order waits for a hand-over of its ticket to be held here. The server
// orders once the other workstation heard that the file is stored, so it is whole
// already; only the keys and the hold may still be on their way.
constexpr std::chrono::seconds kHandOverWait{30};
// The job is not here (its file was lost): sent to the server as 3.
constexpr int kKindNotFound = 3;

// Ends the print's note however the print ends.
class OrderedPrintNote {
public:
    explicit OrderedPrintNote(const std::string& spoolFileName) : spoolFileName_(spoolFileName) {}
    OrderedPrintNote(const OrderedPrintNote&) = delete;
    OrderedPrintNote& operator=(const OrderedPrintNote&) = delete;
    ~OrderedPrintNote()
    {
        heldjobs::ScopedLock lock;
        heldjobs::EndOrderedPrintLocked(spoolFileName_);
    }

private:
    const std::string& spoolFileName_;
};

// The held-job record of an order; the spool file is the caller's to find.
ThirdRedundancyPrintContext HeldJobOfOrder(const trans::PrintCommenceOrder& order)
{
    ThirdRedundancyPrintContext job;
    job.ticketId = order.ticketId;
    job.printerId = order.queueId;
    job.printerAddress = order.printerAddress;
    job.printerPort = std::to_string(order.printerPort);
    job.lprQueueName = order.lprQueueName;
    job.userName = order.userName;
    job.documentName = order.documentName;
    return job;
}

// A print ordered by the server, on the print queue.
void RunOrderedPrint(const ThirdRedundancyPrintContext& job, const PrinterOutputTimings& timings)
{
    const OrderedPrintNote note(job.spoolFileName);
    SendPrintingCommencedBlock block;
    block.serverAddress = ConfiguredServerAddress();
    block.serverPort = ConfiguredServerPort();
    block.ticketId = job.ticketId;
    block.kind = 0;
    block.report = sendPrintingCommenced2;
    const int result = ServerPrint(job, block, MarkingPrintedWhenAllSent(timings, job.spoolFileName, PrintedBy::Order));
    const PrintedJobFinishing finishing;
    if (result == kPrintDelivered) {
        RemovePrintedSpoolFile(job.spoolFileName);
        sendPrintingFinished2(ConfiguredServerAddress(), ConfiguredServerPort(), job.ticketId, 0);
    }

    // One write for the order: the queue's printer and, for a delivered job, the end
    // of its keys (a repeated order then finds the job printed).
    std::vector<KeyValueChange> changes;
    if (result == kPrintDelivered)
        DropHeldJobRecord(job.spoolFileName);
    if (IsIdForm(job.printerId)) {
        changes.push_back({QueueKey(kQueuePrinterAddressWord, job.printerId), job.printerAddress});
        changes.push_back({QueueKey(kQueuePrinterPortWord, job.printerId), job.printerPort});
        changes.push_back({QueueKey(kQueueLprQueueWord, job.printerId), job.lprQueueName});
    } else {
        Log(kLogWarning, "Not storing the printer of queue '%s': not a queue id.",
            PrintableForLog(job.printerId).c_str());
    }
    if (result == kPrintDelivered)
        ForgetJobKeys(job.spoolFileName, job.ticketId, std::move(changes));
    else if (!changes.empty())
        PelloraUpdateKeyValues(changes);
    if (result == kPrintDelivered)
        RemovePrintedMark(job.spoolFileName, PrintedBy::Order);
}

} // namespace

void ServerPrintCommence(const trans::PrintCommenceOrder& order)
{
    const std::string& ticketId = order.ticketId;
    ThirdRedundancyPrintContext job = HeldJobOfOrder(order);
    Log(kLogInfo, "Recieved Print Commence with id %s, printerIp: %s, printerPort: %s.",
        PrintableForLog(ticketId).c_str(), PrintableForLog(job.printerAddress).c_str(),
        PrintableForLog(job.printerPort).c_str());
    // The other workstation hears that its job is stored before it is held here, and the
    // server may order the print in between: the order waits for the hold.
    if (!ticketId.empty() && !AwaitHandOverTransfer(ticketId, kHandOverWait))
        Log(kLogWarning, "The job handed over for ticket %s is still being received after %lld seconds; the order "
            "goes on without it.", PrintableForLog(ticketId).c_str(), static_cast<long long>(kHandOverWait.count()));
    std::string spoolFileName = SpoolFileOfTicket(ticketId);

    std::shared_ptr<heldjobs::OfflinePrintClaim> offlinePrint;
    bool alreadyPrinted = false;
    bool notFound = false;
    bool beingPrinted = false;
    PrinterOutputTimings timings;
    platform::GlobalQueue* queue = nullptr;
    {
        // Deciding and taking the job out of the set happen under one lock, so the
        // job's timer cannot print it in between.
        heldjobs::ScopedLock lock;
        // The keys may disagree after a crash; the held job's file decides.
        if (spoolFileName.empty() && !ticketId.empty())
            spoolFileName = heldjobs::HeldSpoolFileOfTicketLocked(ticketId);
        job.spoolFileName = spoolFileName;
        if (!spoolFileName.empty())
            offlinePrint = heldjobs::FindOfflinePrintLocked(spoolFileName);
        // A name that is not one safe file name goes on to the print, which refuses it.
        const bool fileThere = !spoolFileName.empty() && (!IsSafeSpoolFileName(spoolFileName) ||
                                                          access(SpoolFilePath(spoolFileName).c_str(), F_OK) == 0);
        // A repeated order while the job's ordered print still sends it: that print
        // reports. Once every byte is sent the file is gone and the job is found printed.
        beingPrinted = !offlinePrint && fileThere && heldjobs::IsOrderedPrintLocked(spoolFileName);
        if (!offlinePrint && !beingPrinted) {
            const std::optional<std::string> spoolKey =
                spoolFileName.empty() ? std::nullopt : FindTicketOfSpoolFile(spoolFileName);
            // Already printed only when the file is gone and the store finished the job;
            // a file that went without that, or a ticket whose file was lost, is not found.
            notFound = !fileThere && !HasPrintedMark(spoolFileName) &&
                       ((spoolKey && !spoolKey->empty()) || IsTicketOfLostJob(ticketId));
            alreadyPrinted = !fileThere && !notFound;
            if (fileThere && !heldjobs::DestroyHeldLocked(spoolFileName))
                heldjobs::NoteOrderedBeforeHeldLocked(spoolFileName);
            if (fileThere && IsSafeSpoolFileName(spoolFileName)) {
                KeepTicketOfOrderedJob(job);
                heldjobs::NoteOrderedPrintLocked(spoolFileName);
            }
        }
        timings = heldjobs::SettingsLocked().printTimings;
        queue = heldjobs::SettingsLocked().printQueue;
    }
    if (offlinePrint) {
        Log(kLogInfo, "Job %s is being printed via third redundancy. Waiting for it.",
            PrintableForLog(spoolFileName).c_str());
        alreadyPrinted = offlinePrint->wait() == kPrintDelivered;
        if (!alreadyPrinted) {
            // Every order that waited wakes now: the first one prints the job.
            heldjobs::ScopedLock lock;
            beingPrinted = !offlinePrint->takeForOrderLocked() || !heldjobs::NoteOrderedPrintLocked(spoolFileName);
        }
    }
    if (beingPrinted) {
        Log(kLogInfo, "Ticket %s is being printed already; not printing it again.", PrintableForLog(ticketId).c_str());
        return;
    }
    if (notFound) {
        Log(kLogWarning, "Ticket %s has no job here: its spool file is gone.", PrintableForLog(ticketId).c_str());
        sendPrintingCommenced2(ConfiguredServerAddress(), ConfiguredServerPort(), ticketId, kKindNotFound);
        return;
    }
    if (alreadyPrinted) {
        Log(kLogInfo, "TicketId cleared in database. Job already printed via third redundancy.");
        sendPrintingCommenced2(ConfiguredServerAddress(), ConfiguredServerPort(), ticketId, kKindAlreadyPrinted);
        return;
    }

    if (const std::optional<std::string> supplier = HandOverSupplier(spoolFileName))
        Log(kLogNotice, "Releasing ticket %s (%s), handed over by %s.", PrintableForLog(ticketId).c_str(),
            PrintableForLog(spoolFileName).c_str(), PrintableForLog(*supplier).c_str());
    Log(kLogInfo, "TicketId can be found via ticket path. Printing.");
    platform::GlobalQueue& printQueue = queue ? *queue : platform::GlobalQueue::shared();
    if (!printQueue.async([job = std::move(job), timings] { RunOrderedPrint(job, timings); })) {
        Log(kLogError, "Could not start the print of ticket %s.", PrintableForLog(ticketId).c_str());
        {
            heldjobs::ScopedLock lock;
            heldjobs::EndOrderedPrintLocked(spoolFileName);
        }
        sendPrintingCommenced2(ConfiguredServerAddress(), ConfiguredServerPort(), ticketId, kPrintReportFailed);
    }
}
