// The request methods of PelloraDaemonProxy: one packet per request on the command
// connection, one reply each.
#include "Common/Client/PelloraDaemonProxy.h"

#include "Common/Client/ClientHooks.h"
#include "Common/Client/ClientText.h"
#include "Common/Log.h"
#include "Common/PacketText.h"
#include "Common/SystemInfo.h"
#include "Common/LocalPackets.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>

namespace {

// Requests build their records on the heap: several are far too big for a stack frame.
template <class Record>
std::unique_ptr<Record> NewPacket(uint32_t type, uint32_t size)
{
    // The cast below treats the record's address as its header, so a Record must begin with its
    // PacketHeader. This check only rules out a type too small to hold one; the order of the
    // members is up to the packet definitions.
    static_assert(sizeof(Record) >= sizeof(PacketHeader));
    auto packet = std::make_unique<Record>();  // zeroed: padding and text tails are 0
    InitPacketHeader(reinterpret_cast<PacketHeader*>(packet.get()), type, size, true);
    return packet;
}

// The reply's text field of a data reply buffer.
const char* DataReplyText(const std::vector<uint8_t>& buffer)
{
    // Points into the vector, so it holds only until the buffer is reassigned or destroyed. The
    // buffer must already have the size exchangeData gives it, as nothing is checked here.
    return reinterpret_cast<const char*>(buffer.data()) + offsetof(PacketDataReply, fText);
}

} // namespace

// Sends a request that is answered by a plain PacketReply and folds two outcomes into one number:
// the error of the exchange itself, or, when that is 0, the result the daemon put in the reply.
// Callers that must tell the two apart pass rpcError.
int PelloraDaemonProxy::exchange(PacketHeader& request, int* rpcError)
{
    PacketReply reply {};
    int err;
    {
        // Held from sending to the reply, so requests from several threads take turns on the one
        // command connection and no thread reads another's answer. The inner scope releases it
        // before the results are handed out.
        std::lock_guard lock(requestLock);
        err = ConnectionRPC(commandConn.get(), &request, &reply.fHeader, sizeof reply);
    }
    // Written on success too, so a caller reads 0 here rather than a leftover value.
    if (rpcError)
        *rpcError = err;
    // With err 0 and fResult 5 the caller gets 5 and *rpcError is 0; with err 32 it gets 32 in
    // both, and fResult is not looked at.
    return err != 0 ? err : reply.fResult;
}

// Counterpart of exchange for requests answered with text. The return value is the error of the
// exchange alone; whatever the daemon answered stays in replyBuffer, for DataReplyText to find.
int PelloraDaemonProxy::exchangeData(PacketHeader& request, std::vector<uint8_t>& replyBuffer)
{
    // Sizes and clears the buffer in one step, before the lock is taken. The full size is needed
    // because ConnectionRPC is told it may use replyBuffer.size() bytes, and the zeros make
    // unwritten text read as NULs.
    replyBuffer.assign(kDataReplyBufferSize, 0);
    std::lock_guard lock(requestLock);
    return ConnectionRPC(commandConn.get(), &request, reinterpret_cast<PacketHeader*>(replyBuffer.data()),
                         replyBuffer.size());
}

int PelloraDaemonProxy::writeConfiguration(const std::string& serverName, uint64_t serverPort, uint64_t listenerPort)
{
    // Without a connection nothing is built or sent. The -1 comes from here, not from the daemon.
    if (state() == kNotConnected)
        return -1;
    auto packet = NewPacket<PacketWriteConfiguration>(kPacketTypeWriteConfiguration, kPacketWriteConfigurationSize);
    CopyPacketText(packet->fServer, serverName);
    packet->fServerPort = serverPort;
    packet->fListenerPort = listenerPort;
    const int err = exchange(packet->fHeader);
    ConsoleLog("writeConfiguration err = %d", err);
    return err;
}

int PelloraDaemonProxy::connectToPellora(const std::string& userName, const std::string& domain,
                                         const std::string& language, uint32_t clientType)
{
    auto packet = NewPacket<PacketConnect>(kPacketTypeConnect, kPacketConnectSize);
    CopyPacketWideText(packet->fDomain, WideText(domain));
    CopyPacketWideText(packet->fUsername, WideText(userName));
    CopyPacketText(packet->fLanguage, language);
    packet->fSessionID = SessionId();
    packet->fClientType = clientType;
    // Kept apart from the result because the state may only change when a reply came back;
    // exchange's return value alone cannot show whether a nonzero number is a failed exchange or
    // the daemon's answer.
    int rpcErr = 0;
    const int result = exchange(packet->fHeader, &rpcErr);
    if (rpcErr != 0) {
        Log(kLogWarning, "Could not connect to pellora server");
        // Leaves state_ as it was, since no answer arrived to base a change on.
        return rpcErr;
    }
    state_.store(kConnectedToServer);
    Log(kLogNotice, "Connected successfully to the Pellora Server");
    return result;
}

int PelloraDaemonProxy::authenticate(const std::string& userName, const std::string& domain,
                                     const std::string& password)
{
    auto packet = NewPacket<PacketAuthenticate>(kPacketTypeAuthenticate, kPacketAuthenticateSize);
    CopyPacketWideText(packet->fDomain, WideText(domain));
    CopyPacketWideText(packet->fUsername, WideText(userName));
    CopyPacketWideText(packet->fPassword, WideText(password));
    // The result is stored first so that the password field can be cleared before returning.
    // explicit_bzero is used because a compiler may drop a plain memset on memory that is about to
    // be freed.
    const int err = exchange(packet->fHeader);
    // The password must not outlive the request in our memory.
    explicit_bzero(packet->fPassword, sizeof packet->fPassword);
    return err;
}

int PelloraDaemonProxy::response(const std::string& userName, const std::string& domain, const std::string& password)
{
    // Same packet and same result as authenticate; a change there applies here as well.
    return authenticate(userName, domain, password);
}

// Sends the ticket bytes, if there are any, together with a status. With no apReq the zeroed
// packet goes out with fLength 0, and an empty span gives the same packet; fStatus is set in both
// cases.
int PelloraDaemonProxy::authenticateKerberos(std::optional<std::span<const uint8_t>> apReq, uint32_t status)
{
    auto packet = NewPacket<PacketAuthenticateKerberos>(kPacketTypeAuthenticateKerberos,
                                                        kPacketAuthenticateKerberosSize);
    if (apReq) {
        // A cut ticket would only be refused by the server: refuse it here instead.
        if (apReq->size() > sizeof packet->fAPReq) {
            Log(kLogError, "Kerberos data of %zu bytes does not fit the request (at most %zu).", apReq->size(),
                sizeof packet->fAPReq);
            return EINVAL;
        }
        // An empty span may carry a null data pointer, which memcpy must not be given even for a
        // length of 0.
        if (!apReq->empty())
            std::memcpy(packet->fAPReq, apReq->data(), apReq->size());
        // Set only after the size check, so fLength never exceeds the room in fAPReq.
        packet->fLength = static_cast<uint32_t>(apReq->size());
    }
    packet->fStatus = status;
    return exchange(packet->fHeader);
}

void PelloraDaemonProxy::logoutFromPellora()
{
    if (state() == kNotConnected)
        return;
    // This request has no fields beyond the header, so it is small enough for the stack and needs
    // no NewPacket.
    PacketHeader packet;
    InitPacketHeader(&packet, kPacketTypeLogout, kPacketLogoutSize, true);
    int rpcErr = 0;
    const int err = exchange(packet, &rpcErr);
    // Decided by the exchange, not by the daemon's result: any reply takes the state back to the
    // daemon level. The command connection stays open, so a later connectToPellora can use it.
    if (rpcErr == 0)
        state_.store(kConnectedToDaemon);
    ConsoleLog("logout err = %d", err);
}

// The return value carries no outcome: it is true when not connected and true after the exchange,
// whose result is dropped.
bool PelloraDaemonProxy::sendMessageResponse(const std::string& messageId, int32_t response, bool answerRequired)
{
    if (state() == kNotConnected)
        return true;
    auto packet = NewPacket<PacketMessageResponse>(kPacketTypeMessageResponse, kPacketMessageResponseSize);
    CopyPacketText(packet->fMessageID, messageId);
    packet->fResponse = response;
    packet->fAnswerRequired = answerRequired ? 1 : 0;
    (void)exchange(packet->fHeader);
    return true;
}

bool PelloraDaemonProxy::printRequest(const std::string& spoolFileName, const std::string& documentName,
                                      const std::string& userName, const std::string& queueID,
                                      const std::string& driverID, int* rpcError)
{
    if (state() == kNotConnected) {
        // The return value below is true in this case, so ENOTCONN in rpcError is the one sign
        // that nothing was sent. A caller that passes null cannot tell this from an accepted
        // request.
        if (rpcError)
            *rpcError = ENOTCONN;
        return true;
    }
    auto packet = NewPacket<PacketPrintRequest>(kPacketTypePrintRequest, kPacketPrintRequestSize);
    CopyPacketText(packet->fSpoolFileName, spoolFileName);
    // Document and user names go into wide fields and need the WideText conversion, while the
    // spool file, queue and driver texts are copied as they are. A new field must use the copy
    // function that suits its type.
    CopyPacketWideText(packet->fDocumentName, WideText(documentName));
    CopyPacketText(packet->fQueueID, queueID);
    CopyPacketText(packet->fDriverID, driverID);
    CopyPacketWideText(packet->fUsername, WideText(userName));
    const int err = exchange(packet->fHeader, rpcError);
    ConsoleLog("printRequest err = %d", err);
    // False covers both a failed exchange and a nonzero result from the daemon; rpcError holds 0
    // in the second case.
    return err == 0;
}

void PelloraDaemonProxy::printSpoolDone(const std::string& spoolFileName, uint32_t jobSize, uint16_t pages,
                                        uint64_t copies, uint16_t paper, uint16_t duplex, uint8_t color,
                                        const std::string& userName, const std::string& queueId,
                                        const std::string& driverID, const std::string& documentName, int* rpcError)
{
    if (state() == kNotConnected) {
        // There is no return value here, so rpcError is the caller's only way to learn that the
        // job was not reported.
        if (rpcError)
            *rpcError = ENOTCONN;
        return;
    }
    auto packet = NewPacket<PacketPrintSpoolDone>(kPacketTypePrintSpoolDone, kPacketPrintSpoolDoneSize);
    CopyPacketText(packet->fQueueID, queueId);
    CopyPacketWideText(packet->fUsername, WideText(userName));
    CopyPacketWideText(packet->fDocumentName, WideText(documentName));
    CopyPacketText(packet->fSpoolFileName, spoolFileName);
    CopyPacketText(packet->fDriverID, driverID);
    packet->fJobSize = jobSize;
    packet->fPages = pages;
    packet->fCopies = copies;
    packet->fPaper = paper;
    packet->fDuplex = duplex;
    packet->fColor = color;
    const int err = exchange(packet->fHeader, rpcError);
    ConsoleLog("printSpoolDone err = %d", err);
}

void PelloraDaemonProxy::sendNOP()
{
    if (state() == kNotConnected)
        return;
    PacketHeader packet;
    InitPacketHeader(&packet, kPacketTypeNOP, kPacketNOPSize, true);
    // The exchange runs as an argument of the log call, so taking that call out would also stop
    // the request from being sent.
    ConsoleLog("nop err = %d", exchange(packet));
}

// Returns the text field of the daemon's reply, or nothing when not connected or when the exchange
// fails or throws.
std::optional<std::string> PelloraDaemonProxy::search(const std::string& query)
{
    if (state() == kNotConnected)
        return std::nullopt;
    auto packet = NewPacket<PacketSearch>(kPacketTypeSearch, kPacketSearchSize);
    CopyPacketWideText(packet->fSearchText, WideText(query));
    std::vector<uint8_t> reply;
    // An exception is caught here rather than passed on to the caller. exchangeData's lock guard
    // has released requestLock by the time a handler runs, so setDisconnected is not called with
    // the lock held by this request.
    try {
        if (exchangeData(packet->fHeader, reply) != 0)
            return std::nullopt;
    } catch (const std::exception& e) {
        Log(kLogInfo, "Exception while waiting for response on search response: %s", e.what());
        setDisconnected();
        return std::nullopt;
    } catch (...) {
        Log(kLogInfo, "Exception while waiting for response on search response.");
        setDisconnected();
        return std::nullopt;
    }
    // Copies the whole field, so the string is kDataReplyTextMax bytes long however short the
    // answer is, and can contain NULs after it. ParseDataReply cuts at the first NUL; other
    // readers must not rely on size().
    return std::string(DataReplyText(reply), kDataReplyTextMax);
}

bool PelloraDaemonProxy::isClientBillingEnabled()
{
    if (state() == kNotConnected)
        return true;
    PacketHeader packet;
    InitPacketHeader(&packet, kPacketTypeIsClientBillingEnabled, kPacketIsClientBillingEnabledSize, true);
    int rpcErr = 0;
    // With the exchange's error split off in rpcErr, result is the daemon's own answer once that
    // error is 0, and any nonzero answer counts as enabled.
    const int result = exchange(packet, &rpcErr);
    // Unknown, as when not connected: the billing prompt stays available.
    if (rpcErr != 0)
        return true;
    return result != 0;
}

std::optional<std::string> PelloraDaemonProxy::getActiveClientBilling()
{
    if (state() == kNotConnected)
        return std::nullopt;
    PacketHeader packet;
    InitPacketHeader(&packet, kPacketTypeGetActiveClientBilling, kPacketGetActiveClientBillingSize, true);
    std::vector<uint8_t> reply;
    // The answer is a text rather than a number, hence exchangeData; err says only whether the
    // exchange worked.
    const int err = exchangeData(packet, reply);
    ConsoleLog("cbActive err = %d", err);
    if (err != 0)
        return std::nullopt;
    // Full-length copy as in search: what follows the first NUL is not part of the answer.
    return std::string(DataReplyText(reply), kDataReplyTextMax);
}

std::optional<std::string> PelloraDaemonProxy::attemptToSetBillingCode(const std::string& code,
                                                                       const std::string& ticketId,
                                                                       const std::string& validTime, bool okOrCancel)
{
    if (state() == kNotConnected)
        return std::nullopt;
    auto packet = NewPacket<PacketSetBillingCode>(kPacketTypeSetBillingCode, kPacketSetBillingCodeSize);
    CopyPacketText(packet->fCode, code);
    CopyPacketText(packet->fTicketID, ticketId);
    CopyPacketText(packet->fValidTime, validTime);
    // The user's choice travels as a number, 1 for true and 0 for false. The code, ticket and time
    // are sent in both cases.
    packet->fOK = okOrCancel ? 1 : 0;
    std::vector<uint8_t> reply;
    const int err = exchangeData(packet->fHeader, reply);
    ConsoleLog("cbCode err = %d", err);
    if (err != 0)
        return std::nullopt;
    return std::string(DataReplyText(reply), kDataReplyTextMax);
}

std::optional<std::string> PelloraDaemonProxy::searchBillingCode(const std::string& text)
{
    if (state() == kNotConnected)
        return std::nullopt;
    auto packet = NewPacket<PacketSearchBillingCode>(kPacketTypeSearchBillingCode, kPacketSearchBillingCodeSize);
    CopyPacketText(packet->fSearchText, text);
    std::vector<uint8_t> reply;
    if (exchangeData(packet->fHeader, reply) != 0)
        return std::nullopt;
    // Passes the field through PacketTextValue with its limit, where search copies all
    // kDataReplyTextMax bytes outright.
    return PacketTextValue(DataReplyText(reply), kDataReplyTextMax);
}

void PelloraDaemonProxy::uploadDriver(const std::string& packagePath, const std::string& ppdFilePath,
                                      const std::string& username, const std::optional<std::string>& version)
{
    if (state() == kNotConnected)
        return;
    auto packet = NewPacket<PacketUploadDriver>(kPacketTypeUploadDriver, kPacketUploadDriverSize);
    CopyPacketText(packet->fPackagePath, packagePath);
    CopyPacketText(packet->fPPDPath, ppdFilePath);
    CopyPacketText(packet->fUsername, username);
    // No version and an empty version give the same packet.
    CopyPacketText(packet->fVersion, version.value_or(""));
    ConsoleLog("debugInstall err = %d", exchange(packet->fHeader));
}

// Sends several drivers of one package in a single request: each dictionary adds a record to one
// text, which then fills the packet's model list field.
void PelloraDaemonProxy::uploadDriver(const std::string& packagePath, const std::vector<ValueDictionary>& ppdInfoArray,
                                      const std::string& username)
{
    if (state() == kNotConnected)
        return;
    auto packet = NewPacket<PacketUploadDriverList>(kPacketTypeUploadDriverList, kPacketUploadDriverListSize);
    CopyPacketText(packet->fPackagePath, packagePath);
    std::string models;
    // A missing key becomes an empty text, so a dictionary without, say, "version" is still passed
    // on with its other two values. The records follow the order of the array.
    for (const ValueDictionary& info : ppdInfoArray) {
        (void)AppendModelListRecord(models, DictionaryText(info, "manufacturer").value_or(""),
                                    DictionaryText(info, "model").value_or(""),
                                    DictionaryText(info, "version").value_or(""));
    }
    CopyPacketText(packet->fModelList, models);
    CopyPacketText(packet->fUsername, username);
    (void)exchange(packet->fHeader);
}

void PelloraDaemonProxy::uploadConfiguration(const std::string& configurationName, const std::string& printerName,
                                             const std::string& model, const std::string& userName,
                                             const std::string& domain, const std::string& ppdPath,
                                             const std::string& comment)
{
    if (state() == kNotConnected)
        return;
    auto packet = NewPacket<PacketUploadConfiguration>(kPacketTypeUploadConfiguration,
                                                       kPacketUploadConfigurationSize);
    CopyPacketText(packet->fPrinterName, printerName);
    CopyPacketText(packet->fConfigurationName, configurationName);
    CopyPacketText(packet->fModel, model);
    CopyPacketText(packet->fUsername, userName);
    CopyPacketText(packet->fDomain, domain);
    CopyPacketText(packet->fFilePath, ppdPath);
    // The comment is the only wide field of this packet; the user name and domain are narrow here,
    // unlike in connectToPellora.
    CopyPacketWideText(packet->fComment, WideText(comment));
    ConsoleLog("uploadConfiguration err = %d", exchange(packet->fHeader));
}

int PelloraDaemonProxy::downloadDriver(const std::string& queueId, const std::string& printerName,
                                       const std::string& model)
{
    if (state() == kNotConnected)
        return -1;
    auto packet = NewPacket<PacketDownloadDriver>(kPacketTypeDownloadDriver, kPacketDownloadDriverSize);
    CopyPacketText(packet->fPrinterName, printerName);
    CopyPacketText(packet->fQueueID, queueId);
    CopyPacketText(packet->fModel, model);
    // Assigned on each path below, by the exchange or by a handler, before it is logged and
    // returned.
    int err;
    try {
        err = exchange(packet->fHeader);
    } catch (const std::exception& e) {
        Log(kLogInfo, "Exception while waiting for response on downloaddriver: %s", e.what());
        // The same value as for not being connected, so the caller handles one kind of failure and
        // only the log tells them apart.
        err = -1;
    } catch (...) {
        Log(kLogInfo, "Exception while waiting for response on downloaddriver.");
        err = -1;
    }
    ConsoleLog("downloadDriver err = %d", err);
    return err;
}

void PelloraDaemonProxy::openSelfService()
{
    if (state() == kNotConnected)
        return;
    PacketHeader packet;
    InitPacketHeader(&packet, kPacketTypeOpenSelfService, kPacketOpenSelfServiceSize, true);
    // The request is answered with a data reply, so it needs the large buffer although its text is
    // not used.
    std::vector<uint8_t> reply;
    (void)exchangeData(packet, reply);
}

void PelloraDaemonProxy::sendTestMessageRequest()
{
    if (state() == kNotConnected)
        return;
    PacketHeader packet;
    InitPacketHeader(&packet, kPacketTypeTestMessages, kPacketTestMessagesSize, true);
    (void)exchange(packet);
}

bool PelloraDaemonProxy::debugInstall(const std::string& packagePath)
{
    if (state() == kNotConnected)
        return false;
    auto packet = NewPacket<PacketDebugInstall>(kPacketTypeDebugInstall, kPacketDebugInstallSize);
    CopyPacketText(packet->fPath, packagePath);
    // Not connected, a failed exchange and a nonzero result all come out as false.
    return exchange(packet->fHeader) == 0;
}

bool PelloraDaemonProxy::debugPrint(const std::string& filePath, const std::string& ip, const std::string& port,
                                    uint32_t protocol)
{
    if (state() == kNotConnected)
        return false;
    auto packet = NewPacket<PacketDebugPrint>(kPacketTypeDebugPrint, kPacketDebugPrintSize);
    CopyPacketText(packet->fPath, filePath);
    CopyPacketText(packet->fAddress, ip);
    CopyPacketText(packet->fPort, port);
    packet->fProtocol = protocol;
    return exchange(packet->fHeader) == 0;
}

void PelloraDaemonProxy::goodbye()
{
    // There is no state check, so the daemon is told even when the state is kNotConnected. The
    // exchange must come before the reset below, which takes away the connection it uses.
    auto packet = NewPacket<PacketGoodbye>(kPacketTypeGoodbye, kPacketGoodbyeSize);
    ConsoleLog("goodbye err = %d", exchange(packet->fHeader));
    // exchange has already released the lock, so it can be taken again. It keeps the connection
    // from being destroyed while another thread is in the middle of a request.
    std::lock_guard lock(requestLock);
    commandConn.reset();
}
