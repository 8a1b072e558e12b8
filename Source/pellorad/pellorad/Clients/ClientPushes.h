// Packets the daemon pushes to the users' menu-bar applications, and the look-ups
// over the connected clients that the rest of the daemon uses.
//
// Every function here may be called from any thread: on the main run loop's thread it
// works directly, from other threads it runs there and waits (RunOnMainLoop). After the
// loop has stopped, pushes reach no one and look-ups find nothing. Do not call them
// while holding the held-job lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "Common/pqcl.h"
#include "pellorad/pellorad/Clients/ClientScope.h"

struct ClientState;

// Session 0 addresses every listening client where a function says "or all"; texts
// are cut to their field on a character boundary. A push given a uid reaches that
// user's clients only (PushTargets).

// Push 3 (notification) to the session's listening clients, or all for session 0.
void ServerDisplayBalloon(std::string_view caption, std::string_view text, uint32_t session, std::optional<uid_t> uid = std::nullopt);
// Push 5 (message box), the session's clients or all.
void ServerDisplayMessageBox(std::string_view caption, std::string_view text, int32_t boxType,
                             std::string_view messageID, bool answerRequired, uint32_t session,
                             std::optional<uid_t> uid = std::nullopt);
// Push 26 (web page to open), the session's clients or all.
void ServerDisplayWebPage(std::string_view url, uint32_t session, std::optional<uid_t> uid = std::nullopt);
// Push 22 (plain log-in for a held job), the session's clients only. `domains` is the
// list with each domain followed by ";".
void ServerAuthenticateForPrintout(std::string_view caption, std::string_view text, std::string_view domains,
                                   uint32_t session, std::optional<uid_t> uid = std::nullopt);
// Push 23 (Kerberos log-in for a held job), the session's clients or all.
void ServerGetKerberosUserAndPassword(std::string_view caption, std::string_view text, std::string_view service,
                                      std::string_view realm, uint32_t session, std::optional<uid_t> uid = std::nullopt);
// Push 32 (billing-code dialog), the session's clients only.
void DisplayClientBillingDialog(std::string_view caption, std::string_view codeText, std::string_view resultText,
                                std::string_view billingTicketID, uint32_t session, std::optional<uid_t> uid = std::nullopt);
// Push 25 (test) with a fresh request id to the session's clients or all, never to
// `requester`. Main run loop thread (it is a request's handling).
void testMessagesShout(const ClientState* requester, uint32_t session);
// The shared walk of pushes 5, 23 and 26: the session's listening clients, or all for
// session 0.
void CLientSendMessage(const PacketHeader* packet, uint32_t session, std::optional<uid_t> uid = std::nullopt);

// Look-ups for a request of a client pass its ClientUidScope, so that they never
// reach another user's clients (see ClientRegistry.h).

// Whether some client, listening or not, has the session (session 0: any client),
// among the clients of `uid` when given.
bool verifySessionId(uint32_t session, std::optional<uid_t> uid = std::nullopt);
// The server session token of a client of the session that holds a non-empty one,
// among the clients of `uid` when given; without a uid, among the clients of the
// session's owner (SessionOwner), none when it has no owner.
std::optional<std::string> ServerTokenForSessionId(uint32_t session, std::optional<uid_t> uid = std::nullopt);
// The same within `scope` (a scope without uid: the session's owner).
std::optional<std::string> ServerTokenForSessionId(uint32_t session, const ClientLookupScope& scope);
// A user whose messages of a session the server keeps: the token of its last client in
// the session that holds one, and the language that client asked for.
struct SessionTokenHolder {
    uid_t uid;
    std::string token;
    std::string language;
};
// Whose messages of `session` may be fetched: the session's owner (SessionOwner); for
// kNoSessionId, which users share without telling their sessions apart, each user
// with a client there that holds a token. Empty when none holds one.
std::vector<SessionTokenHolder> SessionTokenHolders(uint32_t session);

// The domain of a client connected for the user that may speak for that user
// (ClientSpeaksForUser).
std::optional<std::wstring> DomainForUsername(const std::wstring& username);

// The restart notification every menu-bar application reconnects on.
inline constexpr char kDaemonRestartNotification[] = "PelloraDaemonRestart";
// Logs "Sending restart notification." and posts kDaemonRestartNotification.
void notifyHelpersToRestart();
