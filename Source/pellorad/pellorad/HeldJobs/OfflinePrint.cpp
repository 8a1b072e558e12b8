/*
 * Prints a held job by checking its spool file name, copying the fields the printer needs and
 * choosing the protocol by port. The offline print wraps this with its own bookkeeping: it queues
 * a log row for either result and, after a delivered print, waits for that row before it removes
 * the file, the keys and the printed mark. A counter and a stop flag under one mutex let a clean
 * stop hold back new finishes and wait for those already begun.
 */
#include "pellorad/pellorad/HeldJobs/OfflinePrint.h"

#include "Common/Log.h"
#include "Common/LogText.h"
#include "Platform/SerialQueue.h"
#include "pellorad/pellorad/HeldJobs/HeldJobRecords.h"
#include "pellorad/pellorad/HeldJobs/JobIdentity.h"
#include "pellorad/pellorad/HeldJobs/PrintLogDatabase.h"
#include "pellorad/pellorad/HeldJobs/SpoolFiles.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

namespace {

constexpr int kLinePrinterPort = 515;

// Guards gFinishing and gStopping; the condition variable is signalled when the count falls and
// when the stop flag is cleared.
std::mutex gFinishingMutex;
std::condition_variable gFinishingChanged;
int gFinishing = 0;
bool gStopping = false;

// What the printer is given of a held job: the only place the one is made of the other.
PrinterJob PrinterJobOf(const ThirdRedundancyPrintContext& job)
{
    PrinterJob printerJob;
    printerJob.spoolPath = SpoolFilePath(job.spoolFileName);
    printerJob.printerAddress = job.printerAddress;
    printerJob.printerPort = job.printerPort;
    printerJob.lprQueueName = job.lprQueueName;
    printerJob.userName = W2UTF8(job.userName.c_str());
    printerJob.documentName = W2UTF8(job.documentName.c_str());
    return printerJob;
}

} // namespace

PrintedJobFinishing::PrintedJobFinishing()
{
    std::unique_lock lock(gFinishingMutex);
    // The count is raised only while no stop is on, under the same lock, so after gStopping is set
    // it can only fall.
    gFinishingChanged.wait(lock, [] { return !gStopping; });
    ++gFinishing;
}

PrintedJobFinishing::~PrintedJobFinishing()
{
    const std::lock_guard lock(gFinishingMutex);
    --gFinishing;
    gFinishingChanged.notify_all();
}

void StopFinishingPrintedJobs(std::chrono::milliseconds limit)
{
    std::unique_lock lock(gFinishingMutex);
    gStopping = true;
    // The wait gives up the mutex, which lets the destructors lower the count. After a timeout the
    // flag stays set, and the lock is held again when the count is logged.
    if (!gFinishingChanged.wait_for(lock, limit, [] { return gFinishing == 0; }))
        Log(kLogWarning, "Stopping while %d printed jobs are being finished; the next start finishes them.", gFinishing);
}

void AllowFinishingPrintedJobs()
{
    const std::lock_guard lock(gFinishingMutex);
    gStopping = false;
    gFinishingChanged.notify_all();
}

int ServerPrint(const ThirdRedundancyPrintContext& job, const SendPrintingCommencedBlock& block,
                const PrinterOutputTimings& timings)
{
    // Checked before PrinterJobOf makes a path from the name.
    if (!IsSafeSpoolFileName(job.spoolFileName)) {
        Log(kLogError, "Print canceled - refusing spool file name '%s'.", PrintableForLog(job.spoolFileName).c_str());
        // The offline print passes an empty block, so there may be no report to call.
        if (block.report)
            block.report(block.serverAddress, block.serverPort, block.ticketId, kPrintReportFailed);
        return kPrintNotPrinted;
    }
    const PrinterJob printerJob = PrinterJobOf(job);
    // Text after the digits is ignored: "515" and "515x" both choose the line printer, while an
    // empty port reads as 0 and goes raw.
    if (std::atoi(job.printerPort.c_str()) == kLinePrinterPort)
        return lpr_print(printerJob, block, timings);
    return raw_print(printerJob, block, timings);
}

int ThirdRedundancyPrint(const ThirdRedundancyPrintContext& context, const PrinterOutputTimings& timings)
{
    Log(kLogInfo, "Performing Third Redundancy Print.");
    const std::int64_t began = std::time(nullptr);
    const int result = ServerPrint(context, SendPrintingCommencedBlock{},
                                   MarkingPrintedWhenAllSent(timings, context.spoolFileName, PrintedBy::Offline));
    const std::int64_t finished = std::time(nullptr);
    // Made once the print has ended and before its row is queued; it lives until either return, so
    // a clean stop waits, within its limit, for all the steps below.
    const PrintedJobFinishing finishing;

    QueueThirdRedundancyPrintLogEntry(context, began, finished, result);
    Log(kLogInfo, "Adding third redundancy print log entry scheduled.");

    // A failed print has its row queued too, with the result as job type, but its file, keys and
    // mark are not touched here.
    if (result != kPrintDelivered) {
        Log(kLogWarning, "Third redundancy did not print.");
        return result;
    }
    // Read while the key still exists, and used for the log line only; the keys are forgotten by
    // the context's ticket.
    const std::string ticket = TicketOfSpoolFile(context.spoolFileName);
    Log(kLogDebug, "Third redundancy did print ticket %s (%s) on %s, port %s for user %s.",
        PrintableForLog(ticket).c_str(),
        PrintableForLog(context.spoolFileName).c_str(), PrintableForLog(context.printerAddress).c_str(),
        PrintableForLog(context.printerPort).c_str(), PrintableForLog(context.userName).c_str());
    // The row is in before the job's keys and file go (a restart would log it again).
    PrintLogQueue().sync([] {});
    // The job is done: a print order that comes now is answered "already printed".
    RemovePrintedSpoolFile(context.spoolFileName);
    ForgetFinishedJob(context.spoolFileName, context.ticketId);
    // The mark goes last, so a stop during the removals above still leaves it for the next start
    // to find.
    RemovePrintedMark(context.spoolFileName, PrintedBy::Offline);
    return result;
}
