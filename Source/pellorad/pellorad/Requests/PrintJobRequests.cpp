// The backend's two requests for each job: the print request (type 20) asks the server
// whether the job may spool and keeps its ticket; spool done (type 21) reports the
// spooled job and holds it until the server orders it printed.
#include "pellorad/pellorad/Requests/RequestHandlers.h"

#include "Common/Configuration.h"
#include "Common/Log.h"
#include "Common/LogText.h"
#include "Common/PacketText.h"
#include "Common/SystemInfo.h"
#include "pellorad/pellorad/Clients/ClientPushes.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"
#include "pellorad/pellorad/Clients/ClientScope.h"
#include "pellorad/pellorad/HeldJobs/HeldJobRecords.h"
#include "pellorad/pellorad/HeldJobs/HeldJobs.h"
#include "pellorad/pellorad/HeldJobs/JobHistory.h"
#include "pellorad/pellorad/HeldJobs/SpoolFiles.h"
#include "Common/LocalPackets.h"
#include "pellorad/pellorad/HeldJobs/PrintLogDatabase.h"
#include "pellorad/pellorad/Install/PrinterInstallation.h"
#include "pellorad/pellorad/Requests/RequestWork.h"
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"
#include "pellorad/pellorad/Runtime/StoreKeys.h"
#include "common/trans/CTQPCommClass/PrintRequest.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>
#include <utility>

namespace {

// Replies to the backend: go on spooling, or drop the job.
constexpr int32_t kReplySpool = 0;
constexpr int32_t kReplyDrop = 1;

// The session of the job's user when no client of that user is connected.
constexpr uint32_t kNoSession = static_cast<uint32_t>(-1);

std::string Value(const std::string& key)
{
    return PelloraGetValueForKey(key.c_str());
}

std::string QueueValue(const char* word, const std::string& queueId)
{
    return Value(QueueKey(word, queueId));
}

// Spool file names come from the backend and end up in paths.
bool RefuseUnsafeSpoolFileName(const std::string& name, const char* request)
{
    if (IsSafeSpoolFileName(name))
        return false;
    Log(kLogError, "Refusing %s with spool file name '%s'.", request, PrintableForLog(name).c_str());
    return true;
}

// The session of a client that speaks for the user (the last one found).
uint32_t SessionIDForUsername(const std::wstring& user)
{
    uint32_t session = kNoSession;
    try {
        for (const ClientState* client : ClientSnapshot()) {
            if (ClientSpeaksForUser(client, user))
                session = client->fSessionID;
        }
    } catch (const std::bad_alloc&) {
        Log(kLogError, "Could not create SessionIDForUsername because pellorad couldn't allocate memory.");
        return kNoSession;
    }
    Log(kLogInfo, "Username %s has session Id %d", PrintableForLog(user).c_str(), static_cast<int>(session));
    return session;
}

const char* PrintResultName(int result)
{
    switch (result) {
    case trans::PRINT_RES_OK: return "PRINT_RES_OK";
    case trans::PRINT_RES_WRONG_DRIVER_HARD: return "PRINT_RES_WRONG_DRIVER_HARD";
    case trans::PRINT_RES_WRONG_DRIVER_SOFT: return "PRINT_RES_WRONG_DRIVER_SOFT";
    case trans::PRINT_RES_ACCESS_DENIED: return "PRINT_RES_ACCESS_DENIED";
    case trans::PRINT_RES_PRINTER_STOPPED: return "PRINT_RES_PRINTER_STOPPED";
    case trans::PRINT_RES_PRINTER_FAILED: return "PRINT_RES_PRINTER_FAILED";
    case trans::PRINT_RES_NO_PRINTER_NO_ACTION: return "PRINT_RES_NO_PRINTER_NO_ACTION";
    case trans::PRINT_RES_NO_PRINTER_ERASE_QUEUE: return "PRINT_RES_NO_PRINTER_ERASE_QUEUE";
    case trans::PRINT_RES_NO_CONTACT_WITH_CLIENT: return "PRINT_RES_NO_CONTACT_WITH_CLIENT";
    default: return nullptr;
    }
}

// The job may spool: its ticket (if the server gave one) is kept under the spool file
// name for the spool-done report.
void KeepTicket(const std::string& spoolFileName, const std::string& ticket)
{
    Log(kLogInfo, "PRINT_RES_OK");
    if (ticket.empty()) {
        // Spool done then prints the job offline at once.
        Log(kLogError, "Server did not return a ticket id.");
        return;
    }
    Log(kLogInfo, "Storing path %s for ticketId %s.",
        PrintableForLog(spoolFileName).c_str(), PrintableForLog(ticket).c_str());
    PelloraWriteKeyValue(spoolFileName.c_str(), ticket.c_str());
    Log(kLogInfo, "Write done.");
}

// A reinstallation of the queue as the daemon itself asks for it: its stored name,
// model and driver id.
void ReinstallQueue(ClientState* client, const std::string& queueId)
{
    PacketDownloadDriver request {};
    InitPacketHeader(&request.fHeader, kPacketTypeDownloadDriver, sizeof request, false);
    CopyPacketText(request.fPrinterName, QueueValue(kQueueNameWord, queueId));
    CopyPacketText(request.fQueueID, queueId);
    CopyPacketText(request.fModel, Value(queueId));
    CopyPacketText(request.fDriverID, QueueValue(kQueueDriverWord, queueId));
    ClientDownloadDriver(client, &request.fHeader, false);
}

} // namespace

namespace {

// What the worker part of a print request decided.
struct PrintRequestOutcome {
    int32_t reply = kReplySpool;
    bool reinstallAfterSpool = false;
    bool reinstallNow = false;
};

// The server's answer to a print request and what follows from it (store, log).
// Worker thread.
PrintRequestOutcome AskServerForPrint(const std::string& spoolFileName, const std::string& queueId,
                                      const std::wstring& user, const std::wstring& domain,
                                      const std::wstring& document, uint32_t session)
{
    trans::PrintRequest request;
    request.userName = user;
    request.domain = domain;
    request.documentName = document;
    request.queueId = queueId;
    request.driverId = QueueValue(kQueueDriverWord, queueId);
    request.field22 = A2W(Value(queueId).c_str()); // the queue's model
    request.configurationId = QueueValue(kQueueConfigWord, queueId);
    request.sessionId = session;
    request.macAddress = MacAddress();
    unsigned osThird = 0;
    GetSystemVersion(request.osMajorVersion, request.osMinorVersion, osThird);

    std::string ticket;
    int result = trans::PRINT_RES_OK;
    if (printRequest(ConfiguredServerAddress(), ConfiguredServerPort(), std::move(request), ticket, result) != 0) {
        // The job still prints: spool done finds no ticket and prints it offline.
        Log(kLogError, "Error in printRequest. (No contact with Pellora server).");
        result = trans::PRINT_RES_OK;
    }

    switch (result) {
    case trans::PRINT_RES_OK:
        KeepTicket(spoolFileName, ticket);
        return {kReplySpool, false};
    case trans::PRINT_RES_WRONG_DRIVER_SOFT:
        Log(kLogNotice, "PRINT_RES_WRONG_DRIVER_SOFT: Printing %s and reinstalling printer driver after spooling.",
            PrintableForLog(ticket).c_str());
        KeepTicket(spoolFileName, ticket);
        return {kReplySpool, true};
    case trans::PRINT_RES_WRONG_DRIVER_HARD:
        Log(kLogNotice, "PRINT_RES_WRONG_DRIVER_HARD: Reinstalling Printer Driver and discarding print job.");
        // Queued from the main loop, for the requesting client's session.
        return {kReplyDrop, false, true};
    case trans::PRINT_RES_NO_PRINTER_ERASE_QUEUE: {
        Log(kLogNotice, "%s", PrintResultName(result));
        PacketShoutDidUninstallPrinterDriver removal {};
        InitPacketHeader(&removal.fHeader, kPacketTypeShoutDidUninstallPrinterDriver, sizeof removal, false);
        CopyPacketText(removal.fPrinterName, QueueValue(kQueueNameWord, queueId));
        removal.fSkipLpadmin = 0;
        UninstallPrinterQueueAndShout(removal);
        return {kReplyDrop, false};
    }
    case trans::PRINT_RES_ACCESS_DENIED:
    case trans::PRINT_RES_PRINTER_STOPPED:
    case trans::PRINT_RES_PRINTER_FAILED:
    case trans::PRINT_RES_NO_PRINTER_NO_ACTION:
        Log(kLogNotice, "%s", PrintResultName(result));
        return {kReplyDrop, false};
    case trans::PRINT_RES_NO_CONTACT_WITH_CLIENT:
        Log(kLogNotice, "%s", PrintResultName(result));
        return {kReplySpool, false};
    default:
        Log(kLogError, "Default, result %d,", result);
        return {kReplySpool, false};
    }
}

// What the worker part of a spool-done report decided.
struct SpoolDoneOutcome {
    // The job reached the reinstall step (a job with a ticket the server took, or
    // whose report failed): a reinstall the print request asked for happens now.
    bool reinstallStep = false;
    std::string printerName;
    std::string queueId;
};

// Spool done: the report to the server and the hold of the job. Worker thread.
SpoolDoneOutcome ReportSpoolDone(const PacketPrintSpoolDone& request, const std::string& spoolFileName)
{
    SpoolDoneOutcome outcome;
    Log(kLogInfo, "Retrieving ticketId.");
    const std::string ticket = Value(spoolFileName);
    Log(kLogInfo, "TicketId is '%s'.", PrintableForLog(ticket).c_str());
    Log(kLogInfo, "Writing key ticket id %s and value path %s",
        PrintableForLog(ticket).c_str(), PrintableForLog(spoolFileName).c_str());
    // A job without a ticket is found by nobody: nothing goes under the empty key, but
    // its spool file name is kept (with no ticket) so that a restart holds it again.
    if (!ticket.empty())
        PelloraWriteKeyValue(ticket.c_str(), spoolFileName.c_str());
    else
        PelloraWriteKeyValue(spoolFileName.c_str(), "");

    const std::string queueId = PacketTextValue(request.fQueueID);
    outcome.queueId = queueId;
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
        job.userName = PacketWideTextValue(request.fUsername);
        job.lprQueueName = QueueValue(kQueueLprQueueWord, queueId);
        job.documentName = PacketWideTextValue(request.fDocumentName);
        job.printerId = queueId;
        job.driverId = PacketTextValue(request.fDriverID);
        job.configId = configuration;
        job.ticketId = ticket;
        job.pages = request.fPages;
        job.size = static_cast<std::int32_t>(request.fJobSize);
        job.paper = request.fPaper;
        job.duplex = request.fDuplex;
        job.colour = request.fColor;
        job.timeCreated = created;
        AddThirdRedundancy(std::move(job), delaySeconds);
    };

    if (!ticket.empty())
        NoteJobAwaitingHold(ticket, spoolFileName, PacketWideTextValue(request.fUsername),
                            PacketWideTextValue(request.fDocumentName));
    if (ticket.empty()) {
        Log(kLogInfo, "Scheduling redundancy print timer.");
        hold(0);
    } else if (printSpoolDone(ConfiguredServerAddress(), ConfiguredServerPort(), ticket, request.fPages,
                              request.fJobSize, request.fPaper, request.fDuplex, request.fColor, 0, 1) == 0) {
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
        hold(HeldJobHoldSeconds());
        outcome.reinstallStep = true;
    } else {
        Log(kLogInfo, "Start redundancy printout...No need to set up a timer.");
        hold(0);
        outcome.reinstallStep = true;
    }
    UploadThirdRedundancyPrintLog();
    return outcome;
}

} // namespace

bool HandlePrintRequest(ClientState* client, const PacketHeader* packet)
{
    Log(kLogInfo, "Recieved Client PrintRequest.");
    if (!ClientCheckPacketSize(client, packet, kPacketPrintRequestSize))
        return false;
    const auto request = RecordOf<PacketPrintRequest>(packet);
    std::string spoolFileName = PacketTextValue(request->fSpoolFileName);
    if (RefuseUnsafeSpoolFileName(spoolFileName, "a print request"))
        return ClientSendReply(client, packet, kReplyDrop);

    // The clients are looked up here, on the main loop; the server is asked on a worker.
    std::wstring user = PacketWideTextValue(request->fUsername);
    const uint32_t session = SessionIDForUsername(user);
    std::wstring domain = DomainForUsername(user).value_or(L"");
    const PacketHeader header = *packet;
    RunRequestOffMainLoop(client, [header, spoolFileName = std::move(spoolFileName),
                                   queueId = PacketTextValue(request->fQueueID), user = std::move(user),
                                   domain = std::move(domain),
                                   document = PacketWideTextValue(request->fDocumentName),
                                   session]() -> RequestFinish {
        const PrintRequestOutcome outcome = AskServerForPrint(spoolFileName, queueId, user, domain, document, session);
        return [header, outcome, queueId](ClientState* client) {
            if (outcome.reinstallAfterSpool)
                client->fReinstallAfterSpool = true;
            if (outcome.reinstallNow)
                ReinstallQueue(client, queueId);
            return ClientSendReply(client, &header, outcome.reply);
        };
    });
    return true;
}

bool HandlePrintSpoolDone(ClientState* client, const PacketHeader* packet)
{
    Log(kLogInfo, "Recieved Client PrintSpoolDone.");
    if (!ClientCheckPacketSize(client, packet, kPacketPrintSpoolDoneSize))
        return false;
    std::shared_ptr<const PacketPrintSpoolDone> request = RecordOf<PacketPrintSpoolDone>(packet);
    std::string spoolFileName = PacketTextValue(request->fSpoolFileName);
    if (RefuseUnsafeSpoolFileName(spoolFileName, "a spool-done report"))
        return ClientSendReply(client, packet, kReplyDrop);

    const PacketHeader header = *packet;
    RunRequestOffMainLoop(client, [header, request, spoolFileName = std::move(spoolFileName)]() -> RequestFinish {
        SpoolDoneOutcome outcome = ReportSpoolDone(*request, spoolFileName);
        return [header, outcome = std::move(outcome)](ClientState* client) {
            // Only a job that reached the reinstall step uses up the flag.
            if (outcome.reinstallStep && client->fReinstallAfterSpool) {
                client->fReinstallAfterSpool = false;
                Log(kLogInfo, "Reinstalling the driver of %s after spooling.",
                    PrintableForLog(outcome.printerName).c_str());
                ReinstallQueue(client, outcome.queueId);
            }
            return ClientSendReply(client, &header, kReplySpool);
        };
    });
    return true;
}
