/*
 * Builds the packets the daemon pushes to its clients and answers look-ups over the client
 * records, such as a session's token or a user's domain. A push fills one zeroed packet and hands
 * it to the clients picked by session, session rule and optional uid. A look-up walks a snapshot
 * of the records and gives an empty or false answer when nothing matches. Both run their bodies on
 * the main run loop, to whose thread the records belong. The bodies capture arguments and locals
 * by reference, so they rely on having finished when the call returns.
 */
#include "pellorad/pellorad/Clients/ClientPushes.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "Common/Log.h"
#include "Common/LogText.h"
#include "Common/PacketText.h"
#include "Common/StringUtil.h"
#include "Common/SystemInfo.h"
#include "Platform/SystemNotify.h"
#include "pellorad/pellorad/Clients/ClientConnection.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"
#include "pellorad/pellorad/Clients/ClientScope.h"
#include "pellorad/pellorad/Runtime/MainRunLoop.h"
#include "Common/LocalPackets.h"

namespace {

// A pushed packet: zeroed, header without request id.
template <typename Record>
std::unique_ptr<Record> NewPush(uint32_t type)
{
    // make_unique value-initialises the record, so a field the caller leaves unset goes out as
    // zero and not as old heap contents.
    auto packet = std::make_unique<Record>();
    // The size given is that of the whole record, so a short text doesn't shorten the packet.
    InitPacketHeader(&packet->fHeader, type, sizeof(Record), false);
    return packet;
}

// Called directly for balloons and passed as the failure callback for the billing dialog. It
// prints the record's address only and reads nothing from the record.
void ReportShoutFailure(ClientState* client)
{
    std::fprintf(stderr, "ClientShout: Shout to %p failed.\n", static_cast<void*>(client));
}

} // namespace

// Walks the targets itself, unlike the other pushes here, so that it can log each client it shouts
// to and end the ones whose send fails.
void ServerDisplayBalloon(std::string_view caption, std::string_view text, uint32_t session, std::optional<uid_t> uid)
{
    RunOnMainLoop([&] {
        Log(kLogDebug, "ServerDisplayBalloon");
        const auto shout = NewPush<PacketShout>(kPacketTypeShout);
        CopyPacketText(shout->fCaption, caption);
        CopyPacketText(shout->fText, text);
        std::vector<ClientState*> clients;
        // Running out of memory while the targets are collected ends the push before the first
        // send, so no client has received the balloon by then.
        try {
            clients = PushTargets(session, PushSessionRule::EqualOrAllWhenZero, nullptr, uid);
        } catch (const std::bad_alloc&) {
            Log(kLogError, "Could not push to clients because pellorad couldn't allocate memory.");
            return;
        }
        int index = 0;
        for (ClientState* client : clients) {
            // The list was taken before the first send, and a client in it may have ended by its
            // turn; the check has to come before fSockFD is read.
            if (!ClientIsLive(client))
                continue;
            // The index advances only for live clients: with three targets of which the second has
            // gone, the log shows 0 and 1.
            Log(kLogInfo, "Shouting to client %d with socket %x.", index++, client->fSockFD);
            // The send queues its own copy, so one packet serves all the targets. On false the
            // client is still there, and ending it is left to this loop.
            if (!ClientSend(client, &shout->fHeader)) {
                ReportShoutFailure(client);
                ClientDestroy(client);
            }
        }
    });
}

void ServerDisplayMessageBox(std::string_view caption, std::string_view text, int32_t boxType,
                             std::string_view messageID, bool answerRequired, uint32_t session,
                             std::optional<uid_t> uid)
{
    RunOnMainLoop([&] {
        Log(kLogInfo, "ServerDisplayMessageBox of type %d", boxType);
        const auto box = NewPush<PacketMessageBox>(kPacketTypeMessageBox);
        CopyPacketText(box->fCaption, caption);
        CopyPacketText(box->fText, text);
        CopyPacketText(box->fMessageID, messageID);
        box->fBoxType = boxType;
        box->fAnswerRequired = answerRequired ? 1 : 0;
        // This enters RunOnMainLoop again from within a body already on the loop. The inner body
        // must finish before this one returns, because the packet is freed here.
        CLientSendMessage(&box->fHeader, session, uid);
    });
}

void ServerDisplayWebPage(std::string_view url, uint32_t session, std::optional<uid_t> uid)
{
    RunOnMainLoop([&] {
        Log(kLogDebug, "ServerDisplayWebPage");
        const auto page = NewPush<PacketOpenWebPage>(kPacketOpenWebPage);
        CopyPacketText(page->fURL, url);
        CLientSendMessage(&page->fHeader, session, uid);
    });
}

void ServerAuthenticateForPrintout(std::string_view caption, std::string_view text, std::string_view domains,
                                   uint32_t session, std::optional<uid_t> uid)
{
    RunOnMainLoop([&] {
        Log(kLogInfo, "ServerAuthenticateForPrintout for plain text");
        const auto prompt = NewPush<PacketTellAuthenticateForPrintout>(kPacketTypeTellAuthenticateForPrintout);
        CopyPacketText(prompt->fCaption, caption);
        CopyPacketText(prompt->fText, text);
        CopyPacketText(prompt->fDomains, domains);
        // EqualOnly, unlike the rule used for balloons and message boxes, doesn't widen session 0
        // to every session.
        PushToListeningClients(&prompt->fHeader, session, PushSessionRule::EqualOnly, nullptr, nullptr, uid);
        Log(kLogInfo, "AuthenticateForPrintout Sent.");
    });
}

// Service and realm are both string views, so swapping them at a call still compiles; here the
// service comes first.
void ServerGetKerberosUserAndPassword(std::string_view caption, std::string_view text, std::string_view service,
                                      std::string_view realm, uint32_t session, std::optional<uid_t> uid)
{
    RunOnMainLoop([&] {
        Log(kLogInfo, "ServerAuthenticateForPrintout for kerberos");
        const auto prompt =
            NewPush<PacketTellAuthenticateKerberosForPrintout>(kPacketTypeTellAuthenticateKerberosForPrintout);
        CopyPacketText(prompt->fCaption, caption);
        CopyPacketText(prompt->fText, text);
        CopyPacketText(prompt->fRealm, realm);
        CopyPacketText(prompt->fService, service);
        CLientSendMessage(&prompt->fHeader, session, uid);
    });
}

void DisplayClientBillingDialog(std::string_view caption, std::string_view codeText, std::string_view resultText,
                                std::string_view billingTicketID, uint32_t session, std::optional<uid_t> uid)
{
    RunOnMainLoop([&] {
        const auto dialog = NewPush<PacketClientBillingDialog>(kPacketTypeClientBillingDialog);
        CopyPacketText(dialog->fCaption, caption);
        CopyPacketText(dialog->fCodeText, codeText);
        CopyPacketText(dialog->fResultText, resultText);
        CopyPacketText(dialog->fTicketID, billingTicketID);
        PushToListeningClients(&dialog->fHeader, session, PushSessionRule::EqualOnly, nullptr, ReportShoutFailure, uid);
    });
}

void testMessagesShout(const ClientState* requester, uint32_t session)
{
    RunOnMainLoop([&] {
        PacketHeader test {};
        // The packet is a bare header on the stack. Sending copies as many bytes as the header's
        // size says, so kPacketTestMessagesSize must not exceed sizeof(PacketHeader).
        InitPacketHeader(&test, kPacketTypeTestMessages, kPacketTestMessagesSize, true);
        // A user's test reaches only that user's clients, also for session 0.
        PushToListeningClients(&test, session, PushSessionRule::EqualOrAllWhenZero, requester, nullptr,
                               requester ? ClientUidScope(requester) : std::nullopt);
    });
}

// The packet stays the caller's and must remain valid until this returns. The closing log line is
// written whether or not a client matched.
void CLientSendMessage(const PacketHeader* packet, uint32_t session, std::optional<uid_t> uid)
{
    RunOnMainLoop([&] {
        PushToListeningClients(packet, session, PushSessionRule::EqualOrAllWhenZero, nullptr, nullptr, uid);
        Log(kLogInfo, "CLientSendMessage Sent.");
    });
}

// With one client of uid 501 in session 3, (3, 501) and (0, 501) give true and (3, 502) gives
// false. Session 0 still needs at least one client that passes the uid filter. Running out of
// memory counts as not found.
bool verifySessionId(uint32_t session, std::optional<uid_t> uid)
{
    return RunOnMainLoopFor([&] {
               try {
                   for (ClientState* client : ClientSnapshot()) {
                       if (uid && client->fPeer.uid != *uid)
                           continue;
                       if (session == 0 || client->fSessionID == session)
                           return true;
                   }
               } catch (const std::bad_alloc&) {
               }
               return false;
           })
        .value_or(false);
}

std::optional<std::string> ServerTokenForSessionId(uint32_t session, std::optional<uid_t> uid)
{
    return ServerTokenForSessionId(session, ClientLookupScope{uid, std::nullopt});
}

std::optional<std::string> ServerTokenForSessionId(uint32_t session, const ClientLookupScope& scope)
{
    // RunOnMainLoopFor wraps the body's optional in another, and value_or folds the two: a caller
    // sees the same nullopt whether no token was found or the body gave no result.
    return RunOnMainLoopFor([&]() -> std::optional<std::string> {
               std::optional<std::string> token;
               try {
                   const std::vector<ClientState*> clients = ClientSnapshot();
                   ClientLookupScope within = scope;
                   if (!within.uid) {
                       // Asked for the session alone: the token of the user whose session it is.
                       within.uid = SessionOwner(session, clients);
                       if (!within.uid)
                           return std::nullopt;
                   }
                   // The loop runs on after a match, so the last one wins: clients holding "a" and
                   // then "b" yield "b".
                   for (ClientState* client : clients) {
                       // An empty token counts as none, so a later client without a token can't
                       // replace one already found.
                       if (client->fSessionID == session && client->fToken && !client->fToken->empty() &&
                           InLookupScope(client, within))
                           token = *client->fToken;
                   }
               } catch (const std::bad_alloc&) {
                   Log(kLogError, "Could not TokenForSessionId because pellorad couldn't allocate memory.");
                   return std::nullopt;
               }
               return token;
           })
        .value_or(std::nullopt);
}

// Gives one entry per uid. For a real session only its owner's clients count, so there is at most
// one entry. For kNoSessionId, clients of uids 501, 502 and 501 give two entries, with 501
// carrying the token and language of its second client.
std::vector<SessionTokenHolder> SessionTokenHolders(uint32_t session)
{
    return RunOnMainLoopFor([&]() -> std::vector<SessionTokenHolder> {
               std::vector<SessionTokenHolder> holders;
               try {
                   const std::vector<ClientState*> clients = ClientSnapshot();
                   std::optional<uid_t> owner;
                   if (session != kNoSessionId) {
                       owner = SessionOwner(session, clients);
                       if (!owner)
                           return holders;
                   }
                   for (ClientState* client : clients) {
                       if (client->fSessionID != session || !client->fToken || client->fToken->empty())
                           continue;
                       const uid_t uid = client->fPeer.uid;
                       if (owner && uid != *owner)
                           continue;
                       auto found = std::find_if(holders.begin(), holders.end(),
                                                 [uid](const SessionTokenHolder& holder) { return holder.uid == uid; });
                       // The insertion may move the vector's elements, so the iterator is taken
                       // anew from its result before the entry is filled.
                       if (found == holders.end())
                           found = holders.insert(holders.end(), SessionTokenHolder{uid, {}, {}});
                       // The last one found, as a look-up of the session's token takes.
                       found->token = *client->fToken;
                       // Taken from the same client as the token, so the two always belong
                       // together.
                       found->language = client->fLanguage;
                   }
               } catch (const std::bad_alloc&) {
                   Log(kLogError, "Could not TokenForSessionId because pellorad couldn't allocate memory.");
                   // Drops the entries gathered so far, so that a partial list isn't taken for the
                   // full one.
                   holders.clear();
               }
               return holders;
           })
        .value_or(std::vector<SessionTokenHolder>());
}

std::optional<std::wstring> DomainForUsername(const std::wstring& username)
{
    return RunOnMainLoopFor([&]() -> std::optional<std::wstring> {
               std::optional<std::wstring> domain;
               try {
                   for (ClientState* client : ClientSnapshot()) {
                       // No early exit here either: when several clients speak for the user, the
                       // last one's domain is returned.
                       if (ClientSpeaksForUser(client, username))
                           domain = client->fDomain;
                   }
               } catch (const std::bad_alloc&) {
                   Log(kLogError, "Could not create DomainForUsername because pellorad couldn't allocate memory.");
                   return std::nullopt;
               }
               if (domain)
                   Log(kLogInfo, "Username %s has domain %s", PrintableForLog(username).c_str(),
                       PrintableForLog(*domain).c_str());
               return domain;
           })
        .value_or(std::nullopt);
}

// Posts a system-wide notification in place of packets, so it touches no client record and needs
// no main run loop. A failed post is only logged; the caller isn't told.
void notifyHelpersToRestart()
{
    Log(kLogInfo, "Sending restart notification.");
    if (const int err = platform::SystemNotify::post(kDaemonRestartNotification))
        Log(kLogError, "Could not post %s (%d).", kDaemonRestartNotification, err);
}
