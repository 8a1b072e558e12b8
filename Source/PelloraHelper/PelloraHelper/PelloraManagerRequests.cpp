// The connection manager's requests to the daemon for the panels: queue search and
// installation, client billing, log-in (password and Kerberos), message answers,
// self-service and logout.
#include "PelloraHelper/PelloraHelper/PelloraManager.h"

#include "Common/Client/ClientHooks.h"
#include "Common/Client/DataReplyParser.h"
#include "Common/Client/LocalizedStrings.h"
#include "Common/Client/PelloraDaemonProxy.h"
#include "Common/Log.h"
#include "Common/SystemInfo.h"
#include "PelloraHelper/PelloraHelper/KerberosClient.h"
#include "PelloraHelper/PelloraHelper/SearchReplyReader.h"
#include "Platform/RunLoop.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <span>

namespace {

// The most request bytes the Kerberos log-in request carries.
constexpr std::size_t kMaxServiceRequest = 4096;

// The text with its "%@" placeholder replaced once by `argument` (a server text is data,
// never a format).
std::string WithArgument(const std::string& format, const std::string& argument)
{
    std::string text = format;
    // Only the first placeholder is looked for, and the inserted text is not searched again, so a
    // printer named "%@" stays as it is. A text without a placeholder comes back unchanged, as
    // with "Unable to contact server".
    if (const auto at = text.find("%@"); at != std::string::npos)
        text.replace(at, 2, argument);
    return text;
}

// The text of an installation status 0 to 6.
const char* InstallStatusText(std::int64_t status)
{
    // A null result stands for a status outside 0 to 6, including the -1 that
    // didInstallPrinterDriver uses when no status came; the caller must test for it before
    // localising.
    switch (status) {
    case 0:
        return "Installation of printer %@ successful";
    case 1:
    case 4:
        return "Server reported: no driver deployed for the client OS";
    case 2:
        return "Creating printer queue %@ failed.";
    case 3:
        return "Installation failed - Pellora Client version too old (driver file format incompatibility).";
    case 5:
        return "Server reported: no such queue exists";
    case 6:
        return "Unable to contact server";
    default:
        return nullptr;
    }
}

// Runs a proxy call; an exception (such as a broken connection) gives `fallback`.
template <class Result, class Call>
Result Guarded(Result fallback, const char* what, Call&& call)
{
    // The type of `fallback` fixes the result type, so a call without a useful result returns 0
    // from its lambda. Both handlers end in the fallback, so the caller sees a failed call as an
    // ordinary value and needs no handler of its own.
    try {
        return call();
    } catch (const std::exception& e) {
        Log(kLogError, "%s failed: %s", what, e.what());
    } catch (...) {
        Log(kLogError, "%s failed.", what);
    }
    return fallback;
}

// The reply text up to its NUL (what the console shows of it).
std::string ShownText(const std::string& data)
{
    // Without a NUL, find gives npos and substr keeps the whole text.
    return data.substr(0, data.find('\0'));
}

// A reading of a data reply, timed as the log reports it.
template <class Read>
auto Timed(Read&& read)
{
    using Clock = std::chrono::steady_clock;
    // The scale is the clock's tick as a fraction of a second, for example 1 / 1000000000 for a
    // nanosecond tick. The measured time below is converted to nanoseconds whatever the tick is.
    Log(kLogInfo, "Scale factor for serialization: %u / %u\n", static_cast<unsigned>(Clock::period::num),
        static_cast<unsigned>(Clock::period::den));
    const auto begin = Clock::now();
    auto result = read();
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin);
    Log(kLogInfo, "Measurement serialization in %lld nanoseconds.\n", static_cast<long long>(took.count()));
    return result;
}

} // namespace

// Absent data passes through without a parse or an error line, since the request itself has
// already failed. Callers get the same empty result for absent and for unreadable data.
std::optional<PlistValue> PelloraManager::parseReply(const std::optional<std::string>& data, bool detailed)
{
    if (!data)
        return std::nullopt;
    if (std::optional<PlistValue> value = Timed([&data] { return DataReplyValue(*data); }))
        return value;

    const std::string shown = ShownText(*data);
    ConsoleLog("plistData is %s", shown.c_str());
    const char* description = "The data is not a property list.";
    Log(kLogError, "%s", description);
    // The length counts the text up to the first NUL, not the whole reply: "abc", a NUL and "def"
    // log 3. Only searchBillingCode asks for these extra lines.
    if (detailed) {
        Log(kLogError, "PARSING FAILED length %d!!", static_cast<int>(shown.size()));
        ConsoleLog("  %s", description);
    }
    return std::nullopt;
}

// The local shared pointer keeps the proxy alive until the call returns, even if the manager drops
// its own in the meantime. A missing proxy, an exception and an empty answer all start a
// reconnect; this search is not repeated afterwards, so its caller gets no data.
std::optional<std::string> PelloraManager::searchReply(const std::string& query)
{
    const std::shared_ptr<PelloraDaemonProxy> current = proxy();
    std::optional<std::string> data;
    if (current)
        data = Guarded<std::optional<std::string>>(std::nullopt, "search", [&] { return current->search(query); });
    if (!data)
        startReconnect();
    return data;
}

std::optional<PlistValue> PelloraManager::search(const std::string& query)
{
    const std::optional<std::string> data = searchReply(query);
    return data ? parseReply(data, false) : std::nullopt;
}

// An empty result means that no reply came or that it could not be read, while an empty list means
// a readable reply without queue rows. The fast reader's empty list also counts as a result, so it
// does not trigger the second parse.
std::optional<std::vector<queuesearch::QueueEntry>> PelloraManager::searchQueues(const std::string& query)
{
    const std::optional<std::string> data = searchReply(query);
    if (!data)
        return std::nullopt;
    // The daemon's own form is read in one pass; anything else gets the full parse.
    if (auto rows = Timed([&data] { return queuesearch::ReadSearchReply(*data); }))
        return rows;
    const std::optional<PlistValue> value = parseReply(data, false);
    if (!value)
        return std::nullopt;
    // A property list that is not an array ends here as an empty list, not as a failure.
    return queuesearch::QueueEntriesFromSearchResult(*value);
}

// Status 0 only says that the daemon took the request. The outcome comes later through
// didInstallPrinterDriver, which then posts the end of the attempt, so this method posts it only
// when the request was not taken.
void PelloraManager::installPrinter(const std::string& queueId, const std::string& name, const std::string&,
                                    const std::string& model)
{
    const std::shared_ptr<PelloraDaemonProxy> current = proxy();
    int status = -1;
    if (current)
        status = Guarded(-1, "downloadDriver", [&] { return current->downloadDriver(queueId, name, model); });
    // The daemon accepts at once with 0; anything else (-1 without a connection, or the
    // error of a request that broke off) means no installation runs, so the attempt ends
    // here instead of spinning for a push that never comes.
    if (status != 0) {
        center_.post(PelloraNotificationDidFinishInstallPrinterQueueAttempt,
                     PlistValue(WithArgument(
                         Localized("Installation of printer %@ unsuccessful, failed to download driver"), name)),
                     ValueDictionary {{"printerId", queueId}, {"printerName", name}});
    }
    ConsoleLog("Received status %d from installPrinter", status);
}

void PelloraManager::didInstallPrinterDriver(const Notification& notification)
{
    const ValueDictionary userInfo = notification.userInfo.value_or(ValueDictionary {});
    std::int64_t status = -1;
    // A missing status and one that is not an integer both leave -1, which has no text and takes
    // the error branch below.
    if (const auto found = userInfo.find("status"); found != userInfo.end() && found->second.integer())
        status = *found->second.integer();
    const std::string printerName = DictionaryText(userInfo, "printerName").value_or("");

    if (const char* text = InstallStatusText(status)) {
        // The text is localised while it still holds "%@", because the lookup needs the fixed
        // text; with the name already inserted it would differ for each printer.
        const std::string shown = WithArgument(Localized(text), printerName);
        center_.post(DisplayPelloraNotification, PlistValue(shown));
        if (status == 0)
            ConsoleLog("%s", shown.c_str());
    } else {
        Log(kLogError, "didInstallPrinterDriver: default.");
    }
    // Posted for known and unknown statuses alike, so an observer waiting for the end of the
    // attempt always gets it. The object is the printer name here, while installPrinter posts the
    // same notification with a message text; both give "printerName" in the user info when it is
    // known.
    center_.post(PelloraNotificationDidFinishInstallPrinterQueueAttempt, PlistValue(printerName), userInfo);
}

// Without a connection nothing happens. The lambda returns 0 only because Guarded needs a value to
// hand back.
void PelloraManager::selfService()
{
    if (const std::shared_ptr<PelloraDaemonProxy> current = proxy())
        Guarded(0, "openSelfService", [&] {
            current->openSelfService();
            return 0;
        });
}

// Unlike searchReply, a failure here starts no reconnect. An exception becomes absent data, which
// parseReply hands on without reporting a parse error.
std::optional<PlistValue> PelloraManager::getActiveClientBilling()
{
    const std::shared_ptr<PelloraDaemonProxy> current = proxy();
    if (!current)
        return std::nullopt;
    return parseReply(Guarded<std::optional<std::string>>(std::nullopt, "getActiveClientBilling",
                                                          [&] { return current->getActiveClientBilling(); }),
                      false);
}

// The arguments go to the daemon unchecked and unchanged, and its reply is parsed like the billing
// query's.
std::optional<PlistValue> PelloraManager::attemptToSetBillingCode(const std::string& code, const std::string& ticketId,
                                                                  const std::string& validTime, bool okOrCancel)
{
    const std::shared_ptr<PelloraDaemonProxy> current = proxy();
    if (!current)
        return std::nullopt;
    return parseReply(Guarded<std::optional<std::string>>(std::nullopt, "attemptToSetBillingCode",
                                                          [&] {
                                                              return current->attemptToSetBillingCode(
                                                                  code, ticketId, validTime, okOrCancel);
                                                          }),
                      false);
}

std::optional<PlistValue> PelloraManager::searchBillingCode(const std::string& text)
{
    const std::shared_ptr<PelloraDaemonProxy> current = proxy();
    if (!current)
        return std::nullopt;
    return parseReply(Guarded<std::optional<std::string>>(std::nullopt, "searchBillingCode",
                                                          [&] { return current->searchBillingCode(text); }),
                      true);
}

// The result of the call is dropped, so a caller learns nothing here about whether the log-in
// worked.
void PelloraManager::attemptToAuthenticate(const std::string& userName, const std::optional<std::string>& domain,
                                           const std::string& password)
{
    const std::shared_ptr<PelloraDaemonProxy> current = proxy();
    if (!current)
        return;
    // Only an absent domain is replaced by the MAC address; an empty one is a value and is sent as
    // it is.
    const std::string sentDomain = domain ? *domain : MacAddress();
    Guarded(0, "authenticate", [&] { return current->authenticate(userName, sentDomain, password); });
}

// False means that the user must be asked for a name and password, and nothing was sent. True
// means that no question is needed: without data status 2 goes out, with a service request status
// 0 and its bytes, after a failure status 4. `failed` tells that last case apart; it concerns
// building the request, not the daemon's answer to it.
bool PelloraManager::attemptToAuthenticateKerberos(const std::string& userName,
                                                   const std::optional<ValueDictionary>& data,
                                                   const std::string& password, bool* failed)
{
    // Cleared before the early returns, so that the flag is set only on the path that sends the
    // failure status. The pointer may be null.
    if (failed)
        *failed = false;
    const std::shared_ptr<PelloraDaemonProxy> current = proxy();
    const auto send = [&current](std::optional<std::span<const uint8_t>> bytes, uint32_t status) {
        if (current)
            Guarded(0, "authenticateKerberos", [&] { return current->authenticateKerberos(bytes, status); });
    };
    if (!data) {
        send(std::nullopt, 2);
        return true;
    }
    const std::string realm = DictionaryText(*data, "realm").value_or("a Realm");
    const std::string service = DictionaryText(*data, "service").value_or("a Service");

    KerberosTrace::_traceOn = true;
    KerberosAuthContext authContext;
    // Both are declared outside the try block because the cleanup and the sending below need them
    // after an exception. The client stays empty if its constructor throws.
    std::optional<KerberosClient> client;
    std::optional<KerberosMessage> request;
    // Without request bytes the answer is always the failure status: status 0 with no
    // data would read as success (an unreachable KDC is no log-in).
    constexpr uint32_t kFailed = 4;
    try {
        client.emplace(service.c_str());
        client->init();
        bool haveTicket = false;
        // A Kerberos error in the silent try counts as having no ticket, so the name and password
        // still get their turn. Other exceptions leave for the outer handlers and end as a
        // failure.
        try {
            haveTicket = client->tryAuthenticate(service.c_str());
        } catch (const KerberosException& e) {
            DebugLog(kLogDebug, "KerberosException: %d : %s", e.ErrorCode(), e.Message());
        }
        if (!haveTicket) {
            // A silent try (no user yet) without a ticket asks the user; so does a refusal.
            if (userName.empty() || !client->authenticate(userName.c_str(), password.c_str())) {
                // The context is released here because this return skips the common cleanup
                // further down.
                client->freeKerberosAuthContext(authContext);
                return false;
            }
        }
        request = client->createServiceRequest(realm.c_str(), authContext);
    } catch (const KerberosException& e) {
        DebugLog(kLogDebug, "KerberosException: %d : %s", e.ErrorCode(), e.Message());
        request.reset();
    } catch (const std::exception& e) {
        DebugLog(kLogDebug, "Exception: %s", e.what());
        request.reset();
    }
    // Reached after success and after an exception, so a context that is still held is released on
    // both paths. An error while releasing is swallowed, as it must not change the outcome of the
    // log-in.
    if (client && authContext.held()) {
        try {
            client->freeKerberosAuthContext(authContext);
        } catch (const KerberosException&) {
        }
    }
    // Exactly 4096 bytes still go out; 4097 are dropped and reported with status 4.
    if (request && request->Length() > kMaxServiceRequest) {
        // Too big for the request: the same outcome as a failed service request.
        DebugLog(kLogDebug, "Kerberos service request of %u bytes is too big", request->Length());
        request.reset();
    }
    if (request) {
        // The span only points into the message, so the message may be reset only after the call
        // has returned.
        send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request->Data()), request->Length()), 0);
        request.reset();  // the message wipes its bytes
    } else {
        send(std::nullopt, kFailed);
        if (failed)
            *failed = true;
    }
    return true;
}

// False can mean no connection, a broken call or the daemon's own answer; the caller cannot tell
// them apart.
bool PelloraManager::sendMessageResponse(const std::string& messageId, int32_t response, bool answerRequired)
{
    const std::shared_ptr<PelloraDaemonProxy> current = proxy();
    if (!current)
        return false;
    return Guarded(false, "sendMessageResponse",
                   [&] { return current->sendMessageResponse(messageId, response, answerRequired); });
}

void PelloraManager::logout()
{
    Log(kLogWarning, "Logging out from pellora.");
    if (const std::shared_ptr<PelloraDaemonProxy> current = proxy()) {
        Guarded(0, "logoutFromPellora", [&] {
            current->logoutFromPellora();
            return 0;
        });
    }
    // One million nanoseconds, that is 1 ms, during which the calling thread is blocked. The pause
    // is also taken without a connection.
    const timespec pause {0, 1000000};
    nanosleep(&pause, nullptr);
}

void PelloraManager::printerIconPath(const std::string& path)
{
    // A file that cannot be opened makes the first getline fail, so nothing is printed.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        ConsoleLog("%s", line.c_str());
}
