// The daemon's requests to the print-management server: one free function per
// request. Each builds one protocol operation object for the given server address
// and port, runs one operation (or one fixed conversation), converts the results
// and destroys the object; nothing is kept between calls, so every function may run
// on any thread at the same time as the others. Callers read the server address and
// port from the configuration on every call and pass them in.
//
// Results follow the protocol operations: 0 success, 2 no contact (no connection, no
// reply record or an exception inside the operation), 1 where a function says so.
// Session tokens are secrets: nothing here logs them.
#pragma once

#include "common/trans/CTQPCommClass/CRPrintJob.h"
#include "pellorad/pellorad/Clients/ClientScope.h"
#include "common/trans/CTQPCommClass/ClientSessionInfo.h"
#include "common/trans/CTQPCommClass/ITransport.h"
#include "common/trans/CTQPCommClass/PrintReleaseTypes.h"
#include "common/trans/CTQPCommClass/PrintRequest.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The server the configuration file names ("" and 0 without one, also when the file
// cannot be read), read anew on every call.
std::string ConfiguredServerAddress();
uint16_t ConfiguredServerPort();

// Sent with every session start.
inline constexpr const char* kPelloraClientVersion = "2.0.19067.0";
// Connect time-out of session start and refresh; every other request uses the
// protocol object's 8 seconds.
inline constexpr int kSessionConnectTimeoutSeconds = 4;

// ---- client session ----

// Asks whether the server still knows the session of `token`: 0 it does, 1 refused
// or no answer record, 2 no contact.
int refreshClientSession17(const std::string& server, uint16_t port, const std::string& token);

// Opens a client session (command 27, version 2) with the record's fields (an unset MAC
// address is sent empty; the client address is not sent): 0 with the session token in
// `token`, 2 failure (no connection: `token` emptied; no reply: unchanged).
int startClientSession17(const std::string& server, uint16_t port, const ClientSessionInfo& session,
                         std::string& token);
// The same with the fields one by one, in the order of the request record.
int startClientSession17(const std::string& server, uint16_t port, const std::wstring& userName,
                         const std::wstring& domain, const std::wstring& text3, const std::wstring& text4,
                         const std::string& text5, uint32_t sessionId, uint32_t value7, uint32_t value8,
                         const std::string& text9, bool flag10, unsigned int value11, unsigned int value12,
                         const std::string& clientVersion, const std::string& macAddress, std::string& token);

// The session token for the terminal session `session.sessionId`: the token its command
// connection within `scope` (the asking client's user, and process without an audit
// session) already holds when the server still knows it, else a new session's token
// (the record as given, with the flag of field 9 and this client's version set here);
// none when the server cannot be reached. Any thread (the client registry is read on
// the main run loop).
std::optional<std::string> connectToPellora(const std::string& server, uint16_t port, ClientSessionInfo session,
                                            const ClientLookupScope& scope);
// A session of that user, domain, terminal session and MAC address; by default the
// session's connections of root are looked at.
std::optional<std::string> connectToPellora(const std::string& server, uint16_t port, const std::wstring& userName,
                                            const std::wstring& domain, uint32_t sessionId,
                                            const std::string& macAddress,
                                            const ClientLookupScope& scope = ClientLookupScope{0, std::nullopt});

// ---- print request and spool done ----

// The print request (command 1, version 11) of `request`, whose last flag (field 34)
// is set here to whether `callback` is set. 0 with `ticketId` and `result` read; 2
// otherwise (no connection: result 0 and an empty ticket id; no reply record: both
// unchanged).
int sendPrintRequest17(const std::string& server, uint16_t port, trans::PrintRequest request,
                       std::string& ticketId, short& result, const trans::StatusCallback& callback);

// Asks the server whether a job may print: the request carries the job's fields (user,
// domain, document, MAC address, queue, driver and configuration ids, OS version,
// model in field 22, session); the fields every print request of this workstation
// sends alike are set here. 0 accepted: `ticketId` and `printResult` hold the server's
// answer. 1 not accepted: after a failed exchange they hold what the exchange left (an
// empty ticket and result 0 when there was no connection); after an exception they are
// untouched. Never throws.
int printRequest(const std::string& server, uint16_t port, trans::PrintRequest request, std::string& ticketId,
                 int& printResult);
// The same with the job's fields one by one.
int printRequest(const std::string& server, uint16_t port, const std::wstring& userName,
                 const std::wstring& domain, const std::wstring& documentName, const std::string& queueId,
                 const std::string& driverId, const std::wstring& model, std::string& ticketId,
                 const std::string& configuration, uint32_t sessionId, const std::string& macAddress, int osMajor,
                 int osMinor, int& printResult);

// Spool done (command 2, version 4; only the reply's result is read): 0 with
// `result` read, 2 otherwise.
int sendPrintSpoolDone17(const std::string& server, uint16_t port, const std::string& ticketId,
                         unsigned short pages, unsigned int jobSize, unsigned short paper, unsigned char duplex,
                         unsigned char colour, char handoverPreference, short field8, const std::string& field9,
                         short& result, const trans::StatusCallback& callback);

// Reports a spooled job under its ticket (the daemon passes handover preference 0 and
// field 8 = 1); the server's result is dropped. 0 reported, 1 failure.
int printSpoolDone(const std::string& server, uint16_t port, const std::string& ticketId, unsigned short pages,
                   unsigned int jobSize, unsigned short paper, unsigned short duplex, unsigned char colour,
                   char handoverPreference, short field8);

// ---- job state while printing ----

// Send only: 0 sent, 2 not.
int sendPrintingCommenced(const std::string& server, uint16_t port, const std::string& ticketId,
                          trans::SendJobResult result);
int sendPrintingFinished(const std::string& server, uint16_t port, const std::string& ticketId,
                         unsigned short value, trans::SendJobResult result);
// 0 sent, 1 no connection, 2 a failed send or an exception.
int sendHeartBeat(const std::string& server, uint16_t port, const std::string& ticketId, unsigned int value,
                  short value2);

// The progress reports of a print ordered by the server; results are dropped and
// nothing is thrown. Kind 0 (printer connected) and 2 (failed) travel unchanged, 1
// (already printed offline) as 8, any other kind as 3.
void sendPrintingCommenced2(const std::string& server, uint16_t port, const std::string& ticketId, int kind);
// Printing finished, always with result 4.
void sendPrintingFinished2(const std::string& server, uint16_t port, const std::string& ticketId,
                           unsigned short value);
void sendHeartBeat2(const std::string& server, uint16_t port, const std::string& ticketId, unsigned int value,
                    short value2);

// ---- print-log upload ----

// One row of the print-log database prepared for the upload: the row's number and
// its job, with this computer's MAC address at upload time.
struct PrintLogEntryUploadData {
    int sno = 0;
    trans::CRPrintJob job;
};

// Uploads the rows as one print-log batch; the fields of a record that are the same
// for every job (platform, language "en-us" ...) are set here, whatever the rows hold.
// 1 when every row was queued and the batch went out (no rows: nothing to send, also
// 1); 0 otherwise.
int uploadPrintLogEntries(const std::string& server, uint16_t port,
                          const std::vector<PrintLogEntryUploadData>& entries);
