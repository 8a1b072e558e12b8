// The backend's two requests for each job: the print request (type 20) asks the server
// whether the job may spool and keeps its ticket; spool done (type 21) hands the report
// to the held-job room, which reports the job and holds it until the server orders it
// printed. The replies, and the reinstalls that need the client, are made here.
#include "pellorad/pellorad/Requests/RequestHandlers.h"

#include "Common/Configuration.h"
#include "Common/Log.h"
#include "Common/LogText.h"
#include "Common/PacketText.h"
#include "Common/SystemInfo.h"
#include "pellorad/pellorad/Clients/ClientPushes.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"
#include "pellorad/pellorad/Clients/ClientScope.h"
#include "pellorad/pellorad/HeldJobs/HeldJobs.h"
#include "pellorad/pellorad/HeldJobs/SpoolFiles.h"
#include "Common/LocalPackets.h"
#include "pellorad/pellorad/Install/PrinterInstallation.h"
#include "pellorad/pellorad/Requests/RequestWork.h"
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"
#include "pellorad/pellorad/Runtime/StoreKeys.h"
#include "common/trans/CTQPCommClass/PrintRequest.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace {

// Replies to the backend: go on spooling, or drop the job.
constexpr int32_t kReplySpool = 0;
constexpr int32_t kReplyDrop = 1;

// The session of the job's user when no client of that user is connected.
constexpr uint32_t kNoSession = static_cast<uint32_t>(-1);

// The queue's data in the store (StoreKeys.h); the job's keys are the held-job room's.
std::string Value(const std::string& key)
{
    return PelloraGetValueForKey(key.c_str());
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
        KeepTicketOfSpoolingJob(spoolFileName, ticket, false);
        return {kReplySpool};
    case trans::PRINT_RES_WRONG_DRIVER_SOFT:
        Log(kLogNotice, "PRINT_RES_WRONG_DRIVER_SOFT: Printing %s and reinstalling printer driver after spooling.",
            PrintableForLog(ticket).c_str());
        // The flag goes with the job's ticket: whichever connection reports the job
        // (the backend's again after a restart of the daemon) finds it.
        KeepTicketOfSpoolingJob(spoolFileName, ticket, true);
        return {kReplySpool};
    case trans::PRINT_RES_WRONG_DRIVER_HARD:
        Log(kLogNotice, "PRINT_RES_WRONG_DRIVER_HARD: Reinstalling Printer Driver and discarding print job.");
        // Queued from the main loop, for the requesting client's session.
        return {kReplyDrop, true};
    case trans::PRINT_RES_NO_PRINTER_ERASE_QUEUE: {
        Log(kLogNotice, "%s", PrintResultName(result));
        PacketShoutDidUninstallPrinterDriver removal {};
        InitPacketHeader(&removal.fHeader, kPacketTypeShoutDidUninstallPrinterDriver, sizeof removal, false);
        CopyPacketText(removal.fPrinterName, QueueValue(kQueueNameWord, queueId));
        removal.fSkipLpadmin = 0;
        UninstallPrinterQueueAndShout(removal);
        return {kReplyDrop};
    }
    case trans::PRINT_RES_ACCESS_DENIED:
    case trans::PRINT_RES_PRINTER_STOPPED:
    case trans::PRINT_RES_PRINTER_FAILED:
    case trans::PRINT_RES_NO_PRINTER_NO_ACTION:
        Log(kLogNotice, "%s", PrintResultName(result));
        return {kReplyDrop};
    case trans::PRINT_RES_NO_CONTACT_WITH_CLIENT:
        Log(kLogNotice, "%s", PrintResultName(result));
        return {kReplySpool};
    default:
        Log(kLogError, "Default, result %d,", result);
        return {kReplySpool};
    }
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
    const auto request = RecordOf<PacketPrintSpoolDone>(packet);
    SpoolDoneReport report;
    report.spoolFileName = PacketTextValue(request->fSpoolFileName);
    if (RefuseUnsafeSpoolFileName(report.spoolFileName, "a spool-done report"))
        return ClientSendReply(client, packet, kReplyDrop);
    report.queueId = PacketTextValue(request->fQueueID);
    report.driverId = PacketTextValue(request->fDriverID);
    report.userName = PacketWideTextValue(request->fUsername);
    report.documentName = PacketWideTextValue(request->fDocumentName);
    report.jobSize = request->fJobSize;
    report.pages = request->fPages;
    report.paper = request->fPaper;
    report.duplex = request->fDuplex;
    report.colour = request->fColor;

    const PacketHeader header = *packet;
    RunRequestOffMainLoop(client, [header, report = std::move(report)]() -> RequestFinish {
        SpoolDoneOutcome outcome = HeldJobSpoolDone(report);
        return [header, outcome = std::move(outcome), queueId = report.queueId](ClientState* client) {
            // Only a job that reached the reinstall step used up its flag.
            if (outcome.reinstallQueue) {
                Log(kLogInfo, "Reinstalling the driver of %s after spooling.",
                    PrintableForLog(outcome.printerName).c_str());
                ReinstallQueue(client, queueId);
            }
            return ClientSendReply(client, &header, kReplySpool);
        };
    });
    return true;
}
