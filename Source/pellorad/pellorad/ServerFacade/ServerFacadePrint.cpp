// The print road's requests: print request, spool done, the reports of a running
// print and the upload of offline-printed jobs.
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"

#include "Common/Configuration.h"
#include "Common/Log.h"
#include "Common/LogText.h"
#include "pellorad/pellorad/Localization/LocalizedMessages.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"

#include <exception>
#include <optional>
#include <utility>

namespace {

// Fixed values of the print request whose meaning belongs to the server.
constexpr short kPlatformCode = 1;
// Shared by two messages: printRequest puts it in field15 and uploadPrintLogEntries in value13. A
// change here alters both.
constexpr unsigned short kField15 = 9;
constexpr unsigned char kField25 = 1;
// Sent as it stands with every request printRequest builds. It is not the time of the job, and a
// date the caller set is overwritten with it.
constexpr const char* kPrintRequestDateTime = "20100901134814.094399+120";
constexpr const wchar_t* kPrintRequestAccount = L"\\Pellora";
constexpr short kField32 = 2;

// Fixed values of a print-log record.
constexpr unsigned int kPrintLogValue9 = 1;
constexpr unsigned int kPrintLogValue10 = 1;
constexpr unsigned char kPrintLogValue24 = 1;
constexpr const wchar_t* kPrintLogLanguage = L"en-us";

// Results of the printing-commenced and printing-finished reports.
constexpr int kResultConnected = 0;
constexpr int kResultFailed = 2;
constexpr int kResultOther = 3;
constexpr int kResultFinished = 4;
constexpr int kResultAlreadyPrinted = 8;

// Kinds the print road reports with.
constexpr int kKindConnected = 0;
// The kinds are numbered apart from the results above, and some numbers occur in both with another
// meaning or only by chance with the same one. CommencedResult is the one place that translates
// them.
constexpr int kKindAlreadyPrinted = 1;
constexpr int kKindFailed = 2;

// Translates a kind of the print road into the result code of the printing-commenced report. Kind
// 0 stays 0 and kind 2 stays 2, but kind 1 becomes 8, so a kind must not be cast to a result
// directly. Any other number, such as 5 or -1, becomes 3.
trans::SendJobResult CommencedResult(int kind)
{
    switch (kind) {
    case kKindConnected: return trans::SendJobResult{kResultConnected};
    case kKindFailed: return trans::SendJobResult{kResultFailed};
    case kKindAlreadyPrinted: return trans::SendJobResult{kResultAlreadyPrinted};
    default: return trans::SendJobResult{kResultOther};
    }
}

// The common failure exit of both printRequest overloads. The caller gets 1 whatever went wrong,
// and neither the operation's status nor the exception text is passed on.
int PrintRequestFailed()
{
    Log(kLogWarning, "Print request failed");
    return 1;
}

// The void reports run on print threads and timers, where an escaping exception
// would end the daemon.
template <typename Fn>
void Report(const char* what, Fn&& fn)
{
    // The callable runs here, before Report returns, so the lambdas below may capture their
    // arguments by reference. Only exceptions are logged: the result code of the send inside the
    // lambda is dropped.
    try {
        fn();
    } catch (const std::exception& e) {
        Log(kLogError, "%s failed: %s", what, e.what());
    } catch (...) {
        Log(kLogError, "%s failed.", what);
    }
}

} // namespace

std::string ConfiguredServerAddress()
{
    // Without a file there is no server: the getters' default of 127.0.0.1 would hand
    // the jobs to whoever listens there.
    const std::optional<ServerSetting> server = ServerFromFile();
    // An empty address stands for "no server configured"; callers have to expect it. The setting
    // is read again at each call, so nothing is cached here.
    return server ? server->address : std::string();
}

uint16_t ConfiguredServerPort()
{
    const std::optional<ServerSetting> server = ServerFromFile();
    // Port 0 is the counterpart of the empty address when there is no setting.
    return server ? static_cast<uint16_t>(server->port) : 0;
}

int sendPrintRequest17(const std::string& server, uint16_t port, trans::PrintRequest request,
                       std::string& ticketId, short& result, const trans::StatusCallback& callback)
{
    // Derived from the callback, so a value the caller put in field34 does not count. The request
    // is a by-value copy and the caller's own object stays unchanged.
    request.field34 = static_cast<bool>(callback);
    trans::CTQPCommClass operation(server, port);
    return operation.sendPrintRequest(request, 11, ticketId, result, callback);
}

// Completes a request with the fixed fields, sends it without a callback (field34 is therefore
// false) and folds every outcome into 0 or 1. The fixed fields replace whatever the caller set in
// them. The outputs are assigned once the send has returned, even with a non-zero status, but stay
// untouched when an exception comes first.
int printRequest(const std::string& server, uint16_t port, trans::PrintRequest request, std::string& ticketId,
                 int& printResult)
{
    try {
        request.platformCode = kPlatformCode;
        request.field15 = kField15;
        request.field25 = kField25;
        request.languageCode = i18n::getLanguageCode();
        request.dateTime = kPrintRequestDateTime;
        request.field23 = kPrintRequestAccount;
        // Repeats the user name, so userName must be filled in before this point.
        request.field24 = request.userName;
        request.driverOS = trans::DriverOSWorkstation;
        request.field32 = kField32;
        std::string ticket;
        short result = 0;
        // The request is moved away here, so every field has to be set above this line.
        const int status = sendPrintRequest17(server, port, std::move(request), ticket, result, {});
        ticketId = ticket;
        printResult = result;
        if (status == 0) {
            Log(kLogNotice, "Print request successful, ticked id is %s", PrintableForLog(ticketId).c_str());
            return 0;
        }
    } catch (...) {
    }
    // Reached by a non-zero status as well as by any exception swallowed above.
    return PrintRequestFailed();
}

// Gathers the single arguments into a request and leaves the fixed fields to the overload above.
// Copying the strings can throw, so the assignments sit in a try block: such a failure also ends
// as 1, with ticketId and printResult untouched.
int printRequest(const std::string& server, uint16_t port, const std::wstring& userName,
                 const std::wstring& domain, const std::wstring& documentName, const std::string& queueId,
                 const std::string& driverId, const std::wstring& model, std::string& ticketId,
                 const std::string& configuration, uint32_t sessionId, const std::string& macAddress, int osMajor,
                 int osMinor, int& printResult)
{
    trans::PrintRequest request;
    try {
        request.userName = userName;
        request.domain = domain;
        request.documentName = documentName;
        request.macAddress = macAddress;
        request.queueId = queueId;
        request.driverId = driverId;
        request.configurationId = configuration;
        request.osMajorVersion = static_cast<uint32_t>(osMajor);
        request.osMinorVersion = static_cast<uint32_t>(osMinor);
        request.field22 = model;
        request.sessionId = sessionId;
    } catch (...) {
        return PrintRequestFailed();
    }
    return printRequest(server, port, std::move(request), ticketId, printResult);
}

int sendPrintSpoolDone17(const std::string& server, uint16_t port, const std::string& ticketId,
                         unsigned short pages, unsigned int jobSize, unsigned short paper, unsigned char duplex,
                         unsigned char colour, char handoverPreference, short field8, const std::string& field9,
                         short& result, const trans::StatusCallback& callback)
{
    trans::CTQPCommClass operation(server, port);
    return operation.sendPrintSpoolDone(ticketId, pages, jobSize, paper, duplex, colour, handoverPreference, field8,
                                        field9, result, callback);
}

// Sends spool done with an empty field9 and no callback. The operation's status becomes 0 or 1;
// the server's own `result` is neither returned nor logged.
int printSpoolDone(const std::string& server, uint16_t port, const std::string& ticketId, unsigned short pages,
                   unsigned int jobSize, unsigned short paper, unsigned short duplex, unsigned char colour,
                   char handoverPreference, short field8)
{
    short result = 0;
    // The operation takes duplex as one byte, so the high byte is cut off explicitly: 0x0102 is
    // sent as 2.
    const int status = sendPrintSpoolDone17(server, port, ticketId, pages, jobSize, paper,
                                            static_cast<unsigned char>(duplex & 0xFF), colour, handoverPreference,
                                            field8, "", result, {});
    if (status != 0) {
        Log(kLogWarning, "Spool done failed for ticket %s", PrintableForLog(ticketId).c_str());
        return 1;
    }
    Log(kLogNotice, "Spool done completet for ticket %s", PrintableForLog(ticketId).c_str());
    return 0;
}

int sendPrintingCommenced(const std::string& server, uint16_t port, const std::string& ticketId,
                          trans::SendJobResult result)
{
    trans::CTQPCommClass operation(server, port);
    return operation.sendPrintingCommenced(ticketId, result);
}

int sendPrintingFinished(const std::string& server, uint16_t port, const std::string& ticketId,
                         unsigned short value, trans::SendJobResult result)
{
    trans::CTQPCommClass operation(server, port);
    return operation.sendPrintingFinished(ticketId, value, result);
}

int sendHeartBeat(const std::string& server, uint16_t port, const std::string& ticketId, unsigned int value,
                  short value2)
{
    trans::CTQPCommClass operation(server, port);
    return operation.sendHeartBeat(ticketId, value, value2);
}

// The form for callers that cannot act on a failure: it takes a kind instead of a result code and
// returns nothing. Kind 1, for example, goes out as result 8.
void sendPrintingCommenced2(const std::string& server, uint16_t port, const std::string& ticketId, int kind)
{
    Report("Printing commenced report",
           [&] { sendPrintingCommenced(server, port, ticketId, CommencedResult(kind)); });
}

// The result sent is fixed to 4, so this form can only report a print as finished; another result
// needs sendPrintingFinished.
void sendPrintingFinished2(const std::string& server, uint16_t port, const std::string& ticketId,
                           unsigned short value)
{
    Report("Printing finished report", [&] {
        sendPrintingFinished(server, port, ticketId, value, trans::SendJobResult{kResultFinished});
    });
}

void sendHeartBeat2(const std::string& server, uint16_t port, const std::string& ticketId, unsigned int value,
                    short value2)
{
    Report("Heartbeat", [&] { sendHeartBeat(server, port, ticketId, value, value2); });
}

// Hands all entries to one operation and then sends them with a single sendPrintLogs. The return
// value runs opposite to the other requests here: 1 is success and 0 is failure. An empty list
// still reaches sendPrintLogs.
int uploadPrintLogEntries(const std::string& server, uint16_t port,
                          const std::vector<PrintLogEntryUploadData>& entries)
{
    trans::CTQPCommClass operation(server, port);
    for (const PrintLogEntryUploadData& entry : entries) {
        // A copy, because the caller's entries are const and the fixed values below replace the
        // entry's own.
        trans::CRPrintJob job = entry.job;
        job.platformCode = kPlatformCode;
        job.value9 = kPrintLogValue9;
        job.value10 = kPrintLogValue10;
        job.value11 = 0;
        job.value12 = 0;
        job.value13 = kField15;
        job.languageCode = kPrintLogLanguage;
        job.value24 = kPrintLogValue24;
        job.value26.clear();
        // One refused entry gives up the whole upload: if the second of three fails, the third is
        // not added and sendPrintLogs is not called.
        if (operation.addPrintLog(job) != 0)
            return 0;
    }
    return operation.sendPrintLogs() == 0 ? 1 : 0;
}
