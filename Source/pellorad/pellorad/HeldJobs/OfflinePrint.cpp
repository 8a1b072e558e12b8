#include "pellorad/pellorad/HeldJobs/OfflinePrint.h"

#include "Common/Configuration.h"
#include "Common/Log.h"
#include "Platform/SerialQueue.h"
#include "pellorad/pellorad/HeldJobs/HeldJobRecords.h"
#include "pellorad/pellorad/HeldJobs/PrintLogDatabase.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <unistd.h>
#include <utility>

namespace {

constexpr int kLinePrinterPort = 515;
constexpr std::size_t kMaxSpoolFileName = 255;

template <typename Text>
void Cut(Text& text, std::size_t length)
{
    if (text.size() > length)
        text.resize(length);
}

} // namespace

bool IsSafeSpoolFileName(std::string_view name)
{
    if (name.empty() || name.size() > kMaxSpoolFileName || name == "." || name == "..")
        return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || byte < 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

std::string SpoolFilePath(const std::string& name)
{
    return std::string(kPelloraSpoolFolder) + "/" + name;
}

void ThirdRedundancyPrintContext::cutToPlace()
{
    for (std::string* text : {&spoolFileName, &printerAddress, &printerPort, &lprQueueName})
        Cut(*text, kTextLength);
    for (std::wstring* text : {&userName, &documentName})
        Cut(*text, kTextLength);
    Cut(domain, kShortLength);
    for (std::string* text : {&printerId, &driverId, &configId, &ticketId})
        Cut(*text, kShortLength);
}

bool RemovePrintedSpoolFile(const std::string& name)
{
    if (!IsSafeSpoolFileName(name))
        return false;
    const std::string path = SpoolFilePath(name);
    if (unlink(path.c_str()) != 0) {
        const int err = errno;
        if (err != ENOENT)
            Log(kLogWarning, "Could not remove printed job %s: %s.", PrintableForLog(path).c_str(), std::strerror(err));
        return false;
    }
    return true;
}

std::string PrintedMarkName(const std::string& spoolFileName, PrintedBy by)
{
    return (by == PrintedBy::Offline ? ".printed-offline-" : ".printed-ordered-") + spoolFileName;
}

PrinterOutputTimings MarkingPrintedWhenAllSent(PrinterOutputTimings timings, const std::string& spoolFileName,
                                               PrintedBy by)
{
    if (IsSafeSpoolFileName(spoolFileName)) {
        timings.printedMarkFrom = SpoolFilePath(spoolFileName);
        timings.printedMarkTo = SpoolFilePath(PrintedMarkName(spoolFileName, by));
    }
    return timings;
}

bool HasPrintedMark(const std::string& spoolFileName)
{
    for (const PrintedBy by : {PrintedBy::Offline, PrintedBy::Order}) {
        if (access(SpoolFilePath(PrintedMarkName(spoolFileName, by)).c_str(), F_OK) == 0)
            return true;
    }
    return false;
}

namespace {

std::mutex gFinishingMutex;
std::condition_variable gFinishingChanged;
int gFinishing = 0;
bool gStopping = false;

} // namespace

PrintedJobFinishing::PrintedJobFinishing()
{
    std::unique_lock lock(gFinishingMutex);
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
    if (!gFinishingChanged.wait_for(lock, limit, [] { return gFinishing == 0; }))
        Log(kLogWarning, "Stopping while %d printed jobs are being finished; the next start finishes them.", gFinishing);
}

void AllowFinishingPrintedJobs()
{
    const std::lock_guard lock(gFinishingMutex);
    gStopping = false;
    gFinishingChanged.notify_all();
}

void RemovePrintedMark(const std::string& spoolFileName, PrintedBy by)
{
    if (IsSafeSpoolFileName(spoolFileName))
        unlink(SpoolFilePath(PrintedMarkName(spoolFileName, by)).c_str());
}

int ServerPrint(const std::string& spoolFileName, const std::string& printerAddress, const std::string& printerPort,
                const std::wstring& userName, const std::string& lprQueueName, const std::wstring& documentName,
                const SendPrintingCommencedBlock& block, const PrinterOutputTimings& timings)
{
    if (!IsSafeSpoolFileName(spoolFileName)) {
        Log(kLogError, "Print canceled - refusing spool file name '%s'.", PrintableForLog(spoolFileName).c_str());
        if (block.report)
            block.report(block.serverAddress, block.serverPort, block.ticketId, kPrintReportFailed);
        return kPrintNotPrinted;
    }
    const std::string path = SpoolFilePath(spoolFileName);
    if (std::atoi(printerPort.c_str()) == kLinePrinterPort) {
        const std::string user = W2UTF8(userName.c_str());
        const std::string document = W2UTF8(documentName.c_str());
        return lpr_print(path.c_str(), lprQueueName.c_str(), printerAddress.c_str(), printerPort.c_str(),
                         user.c_str(), document.c_str(), block, timings);
    }
    return raw_print(path.c_str(), printerAddress.c_str(), printerPort.c_str(), block, timings);
}

int ThirdRedundancyPrint(const ThirdRedundancyPrintContext& context, const PrinterOutputTimings& timings)
{
    Log(kLogInfo, "Performing Third Redundancy Print.");
    const std::int64_t began = std::time(nullptr);
    const int result = ServerPrint(context.spoolFileName, context.printerAddress, context.printerPort,
                                   context.userName, context.lprQueueName, context.documentName,
                                   SendPrintingCommencedBlock{},
                                   MarkingPrintedWhenAllSent(timings, context.spoolFileName, PrintedBy::Offline));
    const std::int64_t finished = std::time(nullptr);
    const PrintedJobFinishing finishing;

    QueueThirdRedundancyPrintLogEntry(context, began, finished, result);
    Log(kLogInfo, "Adding third redundancy print log entry scheduled.");

    if (result != kPrintDelivered) {
        Log(kLogWarning, "Third redundancy did not print.");
        return result;
    }
    const std::string ticket = PelloraGetValueForKey(context.spoolFileName.c_str());
    Log(kLogDebug, "Third redundancy did print ticket %s (%s) on %s, port %s for user %s.",
        PrintableForLog(ticket).c_str(),
        PrintableForLog(context.spoolFileName).c_str(), PrintableForLog(context.printerAddress).c_str(),
        PrintableForLog(context.printerPort).c_str(), PrintableForLog(context.userName).c_str());
    // The row is in before the job's keys and file go (a restart would log it again).
    PrintLogQueue().sync([] {});
    // The job is done: a print order that comes now is answered "already printed".
    RemovePrintedSpoolFile(context.spoolFileName);
    ForgetFinishedJob(context.spoolFileName, context.ticketId);
    RemovePrintedMark(context.spoolFileName, PrintedBy::Offline);
    return result;
}
