// The server requests of a user's session beyond its start: password and Kerberos
// log-in, log-out and self-service, answers to client messages and their fetch, and
// client billing. Like every facade function (ServerFacade.h) each builds its own
// protocol operation object, keeps nothing between calls and may run on any thread.
//
// None of these throws: a failure inside an operation is its result (2) or, for the
// functions without a result, nothing happens. Tokens, passwords and AP-REQ bytes
// are secrets: nothing here logs them.
#pragma once

#include "common/trans/CTQPCommClass/CRPrintJob.h"
#include "common/trans/CTQPCommClass/ClientExchangeTypes.h"
#include "common/trans/CTQPCommClass/ClientMessage.h"
#include "common/trans/CTQPCommClass/TqpCrypto.h"
#include "common/trans/CTQPCommClass/UntranslatedString.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

// The client-message result texts of log-out and self-service.
inline constexpr const char* kLogoutMessageResult = "LOGOUT";
inline constexpr const char* kSelfServiceMessageResult = "SELFSERVICE";
// The text of a billing code the user cancelled.
inline constexpr const char* kBillingCancelledText = "cancelled";
// Room the daemon gives a billing-code search.
inline constexpr std::size_t kBillingSearchCapacity = 4194304;

// The two ways a server text becomes the user's: looked up by its message id in the
// user's language, or formatted from the text the server sent. Both in UTF-8.
std::string LocalizedText(const UntranslatedString& text);
std::string FallbackText(const UntranslatedString& text);

// ---- log-in ----

// Command 58: 0 with the server's public key in `key`, 2 failure.
int getPTPublicKey17(const std::string& server, uint16_t port, TqpBytes& key);
// Command 56: 0 with the server's text and result, 2 failure.
int sendPTAuthentication17(const std::string& server, uint16_t port, char flag, const std::string& token,
                           const std::wstring& userName, const std::wstring& domain, const std::wstring& password,
                           const TqpBytes& key, std::wstring& text, trans::ClientLoginResult& result);
// Command 57: 0 with the server's answer in `result`, 2 failure.
int sendUnauthenticationRequest(const std::string& server, uint16_t port, const std::string& token, bool& result);
// The log-out message (command 31 with "LOGOUT"); `result` is left as it is. 0 sent,
// 2 failure.
int sendClientLogoutRequest(const std::string& server, uint16_t port, const std::string& token, bool& result);
// Command 31: 0 sent, 2 failure.
int sendClientMessageResult(const std::string& server, uint16_t port, const std::string& token,
                            const std::string& resultText, int result);

// The server's key, then the credentials encrypted with it; the outcome is only logged.
void attemptToAuthenticateWithPlainText(const std::string& server, uint16_t port, const std::wstring& domain,
                                        const std::wstring& userName, const std::wstring& password,
                                        const std::string& token);
// Command 36 with the AP-REQ bytes and status, send only.
void attemptToAuthenticateKerberos(const std::string& server, uint16_t port, const unsigned char* ticket,
                                   uint32_t length, uint32_t status, const std::string& token);
// Unauthentication (its answer dropped), then the log-out message; the latter's result.
int logout(const std::string& server, uint16_t port, const std::string& token);
// The self-service message (command 31 with "SELFSERVICE"); the result is dropped.
void selfService(const std::string& server, uint16_t port, const std::string& token);

// The user's answer to message `messageId`, sent to the configured server under the
// token of a client of `session` (kept to `uid` when given); nothing is sent when no
// such client holds a token.
void sendClientMessageResult(const std::string& messageId, int response, uint32_t session,
                             std::optional<uid_t> uid = std::nullopt);

// ---- client messages ----

// Called once per fetched message, in the order received.
using ClientMessageCallback =
    std::function<void(trans::ClientMessage message, void* context, const std::string& token, uint32_t session)>;

// Command 30 for `token`; every message gets its texts resolved (captions and texts
// the server left empty) and goes to `callback`. 0 delivered, else the operation's
// result and no callback runs.
int getClientMessage(const std::string& server, uint16_t port, const std::string& token,
                     const ClientMessageCallback& callback, uint32_t session, void* context);

// ---- client billing ----

// True only when the server answered and its active flag is exactly 1.
bool isCbEnabled(const std::string& server, uint16_t port, const std::string& token);

// The billing dialog's caption, result text (empty when it begins with '0') and code
// text; empty texts when the server does not answer.
void getActiveCb(const std::string& server, uint16_t port, const std::string& token, std::string& caption,
                 std::string& resultText, std::string& codeText);

// Sets the user's billing code for `ticketId` (ok) or cancels it. Set: `close`, `text`
// and `codeText` from the server's answer (false and empty without one), confirmed
// when the server closes the dialog. Cancel: the cancel goes to the server and the
// outputs are "cancelled", an empty code text and close true (the dialog is done).
void sendCbCode(const std::string& server, uint16_t port, const std::string& token, const std::string& code,
                const std::string& ticketId, const std::string& validTime, bool ok, bool& close, std::string& text,
                std::string& codeText);

// The codes matching `searchText` as property-list <dict> elements (texts escaped),
// whole elements only while they stay below `size` bytes; `size` becomes the length
// written. Empty without an answer.
void cbSearchBillingCode(const std::string& server, uint16_t port, const std::string& token,
                         const std::string& searchText, std::size_t& size, std::string& out);

// ---- small helpers ----

// Appends the UTF-16 little-endian form of `text`.
void wstr2ustr(TqpBytes& out, const std::wstring& text);

using UniqueFile = std::unique_ptr<FILE, int (*)(FILE*)>;
// fopen of a wide path and mode (each character cut to its low byte).
UniqueFile wfopen(const wchar_t* path, const wchar_t* mode);

// The characters of a UTF-8 text: its bytes that are not continuation bytes.
std::size_t strlen_utf8(const char* text);

// Copies `values` into `record`: 0, 1 for a null record, 2 when the copy fails.
int addPrintLog(trans::CRPrintJob* record, const trans::CRPrintJob& values);

// Prints the text of message id `id` in the current language to standard output.
void testClientMessage(unsigned id);
