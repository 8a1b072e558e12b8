// The backend's two reports of a job as the held-job room sees them: the ticket the
// print request brought, and spool done, which reports the job and holds it.
#include "pellorad/pellorad/HeldJobs/HeldJobs.h"

#include "Common/Configuration.h"
#include "Common/Log.h"
#include "Common/LogText.h"
#include "pellorad/pellorad/HeldJobs/HandOverIntake.h"
#include "pellorad/pellorad/HeldJobs/JobHistory.h"
#include "pellorad/pellorad/HeldJobs/HeldJobRecords.h"
#include "pellorad/pellorad/HeldJobs/JobIdentity.h"
#include "pellorad/pellorad/HeldJobs/PrintLogDatabase.h"
#include "pellorad/pellorad/HeldJobs/SpoolFiles.h"
#include "pellorad/pellorad/Runtime/StoreKeys.h"
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <unistd.h>
#include <utility>

void KeepTicketOfSpoolingJob(const std::string& spoolFileName, const std::string& ticketId,
                             bool reinstallAfterSpool)
{
    Log(kLogInfo, "PRINT_RES_OK");
    if (ticketId.empty()) {
        // Spool done then prints the job offline at once.
        Log(kLogError, "Server did not return a ticket id.");
        return;
    }
    Log(kLogInfo, "Storing path %s for ticketId %s.",
        PrintableForLog(spoolFileName).c_str(), PrintableForLog(ticketId).c_str());
    RememberTicketOfSpoolFile(spoolFileName, ticketId, reinstallAfterSpool);
    Log(kLogInfo, "Write done.");
}

SpoolDoneOutcome HeldJobSpoolDone(const SpoolDoneReport& report)
{
    const std::string& spoolFileName = report.spoolFileName;
    SpoolDoneOutcome outcome;
    Log(kLogInfo, "Retrieving ticketId.");
    const std::string ticket = TicketOfSpoolFile(spoolFileName);
    Log(kLogInfo, "TicketId is '%s'.", PrintableForLog(ticket).c_str());
    Log(kLogInfo, "Writing key ticket id %s and value path %s",
        PrintableForLog(ticket).c_str(), PrintableForLog(spoolFileName).c_str());
    // A job without a ticket is found by nobody: nothing goes under the empty key, but
    // its spool file name is kept (with no ticket) so that a restart holds it again.
    if (!ticket.empty()) {
        const std::string holder = SpoolFileOfTicket(ticket);
        RememberSpoolFileOfTicket(ticket, spoolFileName);
        // The server gave this workstation's print request the ticket: a job another
        // workstation handed over under it is not the user's.
        if (!holder.empty() && holder != spoolFileName)
            DropReceivedHandOverOfLocalTicket(ticket, holder);
    } else {
        KeepSpoolFileWithoutTicket(spoolFileName);
    }

    const std::string& queueId = report.queueId;
    outcome.printerName = QueueValue(kQueueNameWord, queueId);
    const std::string printerPort = QueueValue(kQueuePrinterPortWord, queueId);
    const std::string printerAddress = QueueValue(kQueuePrinterAddressWord, queueId);
    const std::string configuration = QueueValue(kQueueConfigWord, queueId);
    const std::int64_t created = std::time(nullptr);

    auto hold = [&](double delaySeconds) {
        ThirdRedundancyPrintContext job;
        job.spoolFileName = spoolFileName;
        job.printerAddress = printerAddress;
        job.printerPort = printerPort;
        job.userName = report.userName;
        job.lprQueueName = QueueValue(kQueueLprQueueWord, queueId);
        job.documentName = report.documentName;
        job.printerId = queueId;
        job.driverId = report.driverId;
        job.configId = configuration;
        job.ticketId = ticket;
        job.pages = report.pages;
        job.size = static_cast<std::int32_t>(report.jobSize);
        job.paper = report.paper;
        job.duplex = report.duplex;
        job.colour = report.colour;
        job.timeCreated = created;
        AddThirdRedundancy(std::move(job), delaySeconds);
    };

    // The job reached the reinstall step: a reinstall its print request asked for
    // happens now, and only once. Taken before the hold: an offline print at once
    // forgets the job's keys, the flag with them.
    const auto reinstallStep = [&] { outcome.reinstallQueue = TakeReinstallAfterSpool(spoolFileName); };

    if (!ticket.empty())
        NoteJobAwaitingHold(ticket, spoolFileName, report.userName, report.documentName);
    if (ticket.empty()) {
        Log(kLogInfo, "Scheduling redundancy print timer.");
        hold(0);
    } else if (printSpoolDone(ConfiguredServerAddress(), ConfiguredServerPort(), ticket, report.pages,
                              report.jobSize, report.paper, report.duplex, report.colour, 0, 1) == 0) {
        // A restart from here on holds the job without reporting it again.
        NoteSpoolDoneTaken(ticket);
        Log(kLogInfo, "Scheduling redundancy print timer.");
        if (JobHistory::getInstance().isDeleted(ticket)) {
            Log(kLogNotice, "Aborting job spooling, job (%s) has been deleted by server!",
                PrintableForLog(ticket).c_str());
            const std::string path = SpoolFilePath(spoolFileName);
            if (unlink(path.c_str()) == 0)
                Log(kLogInfo, "Deleting ticket %s (file %s).",
                    PrintableForLog(ticket).c_str(), PrintableForLog(path).c_str());
            DropJobAwaitingHold(ticket);
            ForgetFinishedJob(spoolFileName, ticket);
            return outcome;
        }
        reinstallStep();
        hold(HeldJobHoldSeconds());
    } else {
        Log(kLogInfo, "Start redundancy printout...No need to set up a timer.");
        reinstallStep();
        hold(0);
    }
    UploadThirdRedundancyPrintLog();
    return outcome;
}
