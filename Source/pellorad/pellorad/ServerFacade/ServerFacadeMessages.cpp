// Log-in, log-out, client messages and client billing with the server.
#include "pellorad/pellorad/ServerFacade/ServerFacadeMessages.h"

#include "Common/Log.h"
#include "Common/Utf8.h"
#include "pellorad/pellorad/Clients/ClientPushes.h"
#include "pellorad/pellorad/ServerFacade/DataReply.h"
#include "pellorad/pellorad/Localization/LocalizedMessages.h"
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"
#include "common/trans/CTQPCommClass/ClientBilling.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <exception>
#include <new>
#include <utility>
#include <vector>

namespace {

// A failure inside an operation that throws instead of returning its code.
constexpr int kNoContact = 2;

// Runs one request; an exception becomes `failure` with a level-4 line naming the
// request (never its values).
template <typename Fn>
auto Guarded(const char* request, decltype(std::declval<Fn>()()) failure, Fn&& fn)
{
    // The failure value has the return type of the callable, so both return statements agree and a
    // caller cannot tell a caught exception from an operation that returned that same value.
    try {
        return fn();
    } catch (const std::exception& error) {
        // The exception text is passed as an argument to %s, so percent signs in it are not read
        // as format directives.
        Log(kLogError, "%s failed: %s", request, error.what());
    } catch (...) {
        Log(kLogError, "%s failed.", request);
    }
    return failure;
}

// Guarded needs a value to return, so the wrapper supplies a dummy 0. A failure leaves nothing but
// the log line, which is why callers set their outputs beforehand or accept that they stay
// unchanged.
template <typename Fn>
void GuardedVoid(const char* request, Fn&& fn)
{
    Guarded(request, 0, [&] {
        fn();
        return 0;
    });
}

} // namespace

std::string LocalizedText(const UntranslatedString& text)
{
    return W2UTF8(text.resolve(i18n::getLocalizedMsg).c_str());
}

std::string FallbackText(const UntranslatedString& text)
{
    // Converts like LocalizedText, but hands resolve no message lookup.
    return W2UTF8(text.resolve().c_str());
}

// ---- log-in ----

int getPTPublicKey17(const std::string& server, uint16_t port, TqpBytes& key)
{
    // The result is the operation's own code, or kNoContact when it threw.
    return Guarded("getPTPublicKey", kNoContact, [&] {
        trans::CTQPCommClass operation(server, port);
        return operation.getPTPublicKey(&key);
    });
}

int sendPTAuthentication17(const std::string& server, uint16_t port, char flag, const std::string& token,
                           const std::wstring& userName, const std::wstring& domain, const std::wstring& password,
                           const TqpBytes& key, std::wstring& text, trans::ClientLoginResult& result)
{
    // The references captured here stay valid because Guarded runs the lambda before this function
    // returns. The text and the result are filled through pointers.
    return Guarded("sendPTAuthentication", kNoContact, [&] {
        trans::CTQPCommClass operation(server, port);
        return operation.sendPTAuthentication(flag, token, userName, domain, password, key, &text, &result);
    });
}

int sendUnauthenticationRequest(const std::string& server, uint16_t port, const std::string& token, bool& result)
{
    return Guarded("sendUnauthenticationRequest", kNoContact, [&] {
        trans::CTQPCommClass operation(server, port);
        return operation.sendUnauthenticationRequest(token, &result);
    });
}

int sendClientLogoutRequest(const std::string& server, uint16_t port, const std::string& token, bool& /*result*/)
{
    // Logging out is sent as an ordinary client message result with a fixed text. The bool
    // parameter is not written, so a caller must not read an answer from it.
    return sendClientMessageResult(server, port, token, kLogoutMessageResult, 0);
}

int sendClientMessageResult(const std::string& server, uint16_t port, const std::string& token,
                            const std::string& resultText, int result)
{
    return Guarded("sendClientMessageResult", kNoContact, [&] {
        trans::CTQPCommClass operation(server, port);
        return operation.sendClientMessageResult(token, resultText, result);
    });
}

void attemptToAuthenticateWithPlainText(const std::string& server, uint16_t port, const std::wstring& domain,
                                        const std::wstring& userName, const std::wstring& password,
                                        const std::string& token)
{
    TqpBytes key;
    // Without a key the log-in below fails and says so.
    getPTPublicKey17(server, port, key);
    // The text and the login result are required by the call but are not handed back; the outcome
    // shows only in the log.
    std::wstring text;
    trans::ClientLoginResult result{};
    if (sendPTAuthentication17(server, port, 0, token, userName, domain, password, key, text, result) != 0)
        Log(kLogWarning, "Authentication with the server failed.");
    else
        Log(kLogWarning, "Authentication with the server succeeded.");
}

void attemptToAuthenticateKerberos(const std::string& server, uint16_t port, const unsigned char* ticket,
                                   uint32_t length, uint32_t status, const std::string& token)
{
    // The ticket is passed on as a bare pointer and length, so the caller must keep that many
    // bytes valid during the call. Failures are not reported back, since there is no return value.
    GuardedVoid("sendKerberosData", [&] {
        trans::CTQPCommClass operation(server, port);
        operation.sendKerberosData(token, ticket, length, static_cast<trans::KerbStat>(status));
    });
}

int logout(const std::string& server, uint16_t port, const std::string& token)
{
    bool withdrawn = false;
    // The code of this first request is ignored on purpose of the sequence: the logout message
    // follows either way, and its code alone is returned.
    sendUnauthenticationRequest(server, port, token, withdrawn);
    bool unused = false;
    return sendClientLogoutRequest(server, port, token, unused);
}

void selfService(const std::string& server, uint16_t port, const std::string& token)
{
    sendClientMessageResult(server, port, token, kSelfServiceMessageResult, 0);
}

void sendClientMessageResult(const std::string& messageId, int response, uint32_t session, std::optional<uid_t> uid)
{
    // This overload finds the address, port and token for a session by itself. Without a token for
    // the session nothing is sent, and the caller is not told.
    const std::optional<std::string> token = ServerTokenForSessionId(session, uid);
    if (!token)
        return;
    // The message id travels in the parameter that the other overload calls resultText.
    sendClientMessageResult(ConfiguredServerAddress(), ConfiguredServerPort(), *token, messageId, response);
}

// ---- client messages ----

int getClientMessage(const std::string& server, uint16_t port, const std::string& token,
                     const ClientMessageCallback& callback, uint32_t session, void* context)
{
    // Declared outside the guarded call so that the messages outlive it.
    std::vector<trans::ClientMessage> messages;
    const int result = Guarded("getClientMessage", kNoContact, [&] {
        trans::CTQPCommClass operation(server, port);
        // Starts as a failure, so success has to be reported by the operation.
        trans::returnValues code = trans::RETURN_VALUE_FAILURE;
        messages = operation.getClientMessage(token, code);
        return static_cast<int>(code);
    });
    // On a failure no callback runs, even if some messages were received.
    if (result != 0)
        return result;
    for (trans::ClientMessage& message : messages) {
        // If either part is empty, both are taken from the localized lookup. A message with a
        // ready caption and no text thus loses that caption, and the two parts come from the same
        // source.
        if (message.caption.empty() || message.text.empty()) {
            message.caption = message.captionMessage.resolve(i18n::getLocalizedMsg);
            message.text = message.textMessage.resolve(i18n::getLocalizedMsg);
        }
        // The last resort works for each part on its own, so a localized caption can stand beside
        // a text resolved without the lookup.
        if (message.caption.empty())
            message.caption = message.captionMessage.resolve();
        if (message.text.empty())
            message.text = message.textMessage.resolve();
        // Callbacks run synchronously and in the order of the list. The message belongs to the
        // local vector, so a reference to it must not be kept after this function returns.
        callback(message, context, token, session);
    }
    return 0;
}

// ---- client billing ----

bool isCbEnabled(const std::string& server, uint16_t port, const std::string& token)
{
    return Guarded("cbActive", false, [&] {
        trans::CTQPCommClass operation(server, port);
        char active = 0;
        std::wstring text;
        bool flag = false;
        // Both conditions are needed: the request has to succeed and the answer has to be the
        // number 1, not the character. An exception also counts as disabled.
        return operation.cbActive(token, &active, &text, &flag) == 0 && active == 1;
    });
}

void getActiveCb(const std::string& server, uint16_t port, const std::string& token, std::string& caption,
                 std::string& resultText, std::string& codeText)
{
    // Texts the server does not send stay without a message id and resolve to nothing.
    trans::ClientBillingCaption answer;
    // If this throws, the answer keeps what it held, and the conversions below still run and set
    // the three outputs.
    GuardedVoid("cbGetCaption", [&] {
        trans::CTQPCommClass operation(server, port);
        operation.cbGetCaption(token, answer);
    });
    caption = LocalizedText(answer.caption);
    resultText = LocalizedText(answer.resultText);
    // Tests the first character only, so 0, 0.50 and 0 left are all blanked, while 10 is kept.
    if (!resultText.empty() && resultText.front() == '0')
        resultText.clear();
    codeText = FallbackText(answer.codeText);
}

void sendCbCode(const std::string& server, uint16_t port, const std::string& token, const std::string& code,
                const std::string& ticketId, const std::string& validTime, bool ok, bool& close, std::string& text,
                std::string& codeText)
{
    GuardedVoid("cbSetBillingCode", [&] {
        trans::CTQPCommClass operation(server, port);
        // A cancelled dialog sends just the cancel notice; no billing code goes to the server, and
        // the outputs are set after the guarded call.
        if (!ok) {
            operation.cbSendCancelOrOk(token, ticketId, false);
            return;
        }
        const trans::SetClientBillingCode request{token, UTF82W(code.c_str()), ticketId, UTF82W(validTime.c_str())};
        trans::SetClientBillingCodeReply reply;
        // A failed request keeps the dialog open and blanks both texts, so nothing from an earlier
        // attempt is shown.
        if (operation.cbSetBillingCode(request, reply) != 0) {
            close = false;
            text.clear();
            codeText.clear();
            return;
        }
        // The outputs are set before the confirmation below, so they survive if that call throws.
        // If the billing request itself throws, they keep the caller's values.
        close = reply.accepted;
        text = LocalizedText(reply.firstMessage);
        codeText = FallbackText(reply.secondMessage);
        // The confirmation follows an accepted code only; after a rejection the dialog stays open
        // for another try.
        if (close)
            operation.cbSendCancelOrOk(token, ticketId, true);
    });
    // Placed outside the guarded call so that the dialog closes even when the cancel notice could
    // not be sent.
    if (!ok) {
        // The dialog is done with: the menu-bar application closes it.
        close = true;
        text = kBillingCancelledText;
        codeText.clear();
    }
}

void cbSearchBillingCode(const std::string& server, uint16_t port, const std::string& token,
                         const std::string& searchText, std::size_t& size, std::string& out)
{
    std::vector<trans::CTQPBillingCodeBillingCode> codes;
    GuardedVoid("cbSearchBillingCode", [&] {
        trans::CTQPCommClass operation(server, port);
        operation.cbSearchBillingCode(token, true, A2W(searchText.c_str()), 0, &codes);
    });
    // The size is the capacity on entry and the number of bytes written on return, so it is saved
    // before being overwritten.
    const std::size_t capacity = size;
    out.clear();
    for (const trans::CTQPBillingCodeBillingCode& code : codes) {
        // Codes and names are the server's texts: escaped, so each stays one value.
        std::string entry = "<dict>\n<key>allowed</key><integer>";
        // Reduces the flag to 1 or 0; any value other than 1 counts as not allowed.
        entry += code.allowed == 1 ? "1" : "0";
        entry += "</integer><key>code</key><string>";
        entry += XmlEscape(W2UTF8(code.code.c_str()));
        entry += "</string><key>name</key><string>";
        entry += XmlEscape(W2UTF8(code.name.c_str()));
        entry += "</string></dict>\n";
        // Output stays below the capacity, never equal to it: with 100, entries may total 99
        // bytes. The first entry that does not fit ends the list, even if a later one is shorter.
        if (out.size() + entry.size() >= capacity)
            break;
        out += entry;
    }
    size = out.size();
}

// ---- small helpers ----

void wstr2ustr(TqpBytes& out, const std::wstring& text)
{
    trans::CTQPCommClass::wstr2ustr(out, text);
}

UniqueFile wfopen(const wchar_t* path, const wchar_t* mode)
{
    // An empty handle is returned for missing arguments. The fclose deleter is not run on a null
    // pointer, so such a handle may simply be dropped.
    if (path == nullptr || mode == nullptr)
        return UniqueFile(nullptr, std::fclose);
    const std::string narrowPath = W2A(path);
    const std::string narrowMode = W2A(mode);
    // A failed fopen also gives an empty handle, so callers have to test it before use.
    return UniqueFile(std::fopen(narrowPath.c_str(), narrowMode.c_str()), std::fclose);
}

std::size_t strlen_utf8(const char* text)
{
    std::size_t count = 0;
    for (; text != nullptr && *text != '\0'; ++text) {
        // Counts the bytes that begin a character: an e with an acute accent in its two-byte form
        // adds 1, not 2. A null pointer gives 0.
        if (!IsUtf8Continuation(*text))
            ++count;
    }
    return count;
}

int addPrintLog(trans::CRPrintJob* record, const trans::CRPrintJob& values)
{
    if (record == nullptr)
        return 1;
    // Copying the record may allocate for its members. Running out of memory becomes code 2,
    // distinct from 1 for a missing record; other exceptions pass through.
    try {
        *record = values;
    } catch (const std::bad_alloc&) {
        return 2;
    }
    return 0;
}

void testClientMessage(unsigned id)
{
    // The wide text is converted by the current C locale, and no line break is added after it.
    std::printf("%ls", i18n::getLocalizedMsg(id));
}
