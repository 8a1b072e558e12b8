/*
 * Decides which client records a look-up or push may reach, by session, peer uid and, where
 * sessions cannot be told apart, process. Look-ups build a ClientLookupScope from the asking
 * client and filter a registry snapshot with it. Pushes go through PushTargets, which falls back
 * on SessionOwner when a push for one session names no uid, and PushToListeningClients then sends
 * to the result and destroys clients that fail.
 */
#include "pellorad/pellorad/Clients/ClientScope.h"

#include <algorithm>
#include <new>
#include <set>

#include "Common/Log.h"
#include "Common/SystemInfo.h"
#include "Common/Utf8.h"
#include "pellorad/pellorad/Clients/ClientConnection.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"

ClientLookupScope RequestLookupScope(const ClientState* client, uint32_t session, bool rootSeesAll)
{
    ClientCheckRecord(client);
    ClientLookupScope scope;
    // Only root with `rootSeesAll` is left without a uid. Root without it gets uid 0 and finds
    // root's own clients, not everybody's.
    if (client->fPeer.uid != 0 || !rootSeesAll)
        scope.uid = client->fPeer.uid;
    // This applies to root as well, even when it sees every uid.
    if (session == kNoSessionId)
        scope.pid = client->fPeer.pid;
    return scope;
}

bool InLookupScope(const ClientState* client, const ClientLookupScope& scope)
{
    // An empty field sets no limit, so an empty scope admits every client.
    return (!scope.uid || client->fPeer.uid == *scope.uid) && (!scope.pid || client->fPeer.pid == *scope.pid);
}

ClientState* GetCurrentState(uint32_t sessionID, const ClientLookupScope& scope)
{
    std::vector<ClientState*> clients;
    try {
        clients = ClientSnapshot();
    } catch (const std::bad_alloc&) {
        Log(kLogError, "Could not TokenForSessionId because pellorad couldn't allocate memory.");
        // The caller cannot tell this from a session without a match.
        return nullptr;
    }
    ClientState* current = nullptr;
    for (ClientState* client : clients) {
        ClientCheckRecord(client);
        if (client->fListening || client->fSessionID != sessionID || !InLookupScope(client, scope))
            continue;
        // The first match is kept and the walk goes on only to log further ones. The snapshot has
        // no fixed order, so which of several matches comes first is not defined.
        if (current == nullptr)
            current = client;
        else
            Log(kLogError, "Multiple client sessions found, printing can be broken");
    }
    return current;
}

std::optional<uid_t> ClientUidScope(const ClientState* client)
{
    ClientCheckRecord(client);
    if (client->fPeer.uid == 0)
        return std::nullopt;
    return client->fPeer.uid;
}

bool ClientSpeaksForUser(const ClientState* client, const std::wstring& username)
{
    ClientCheckRecord(client);
    // The name must match exactly what the client connected with; this cheap test spares the user
    // database look-up for all other clients.
    if (client->fUsername != username)
        return false;
    const std::optional<std::string> name = WideToUtf8(username);
    return name && PeerMayNameUser(client->fPeer, *name);
}

std::optional<uid_t> SessionOwner(uint32_t session, const std::vector<ClientState*>& clients)
{
    // Sets, because several clients of one user must count as one. With 501 holding a token and
    // 502 none, 501 owns the session; if both or neither hold one, nobody does.
    std::set<uid_t> holders;
    std::set<uid_t> users;
    bool root = false;
    for (const ClientState* client : clients) {
        if (client->fSessionID != session || !ClientIsLive(client))
            continue;
        if (client->fPeer.uid == 0) {
            root = true;
            continue;
        }
        users.insert(client->fPeer.uid);
        // An empty token counts as none.
        if (client->fToken && !client->fToken->empty())
            holders.insert(client->fPeer.uid);
    }
    if (holders.size() == 1)
        return *holders.begin();
    if (holders.empty() && users.size() == 1)
        return *users.begin();
    // Reached with an owner only when no other user is present: root beside uid 501 has already
    // yielded 501 above.
    if (users.empty() && root)
        return 0;
    return std::nullopt;
}

std::vector<ClientState*> PushTargets(uint32_t session, PushSessionRule rule, const ClientState* skip,
                                      std::optional<uid_t> uid)
{
    // Session 0 is a broadcast under EqualOrAllWhenZero, but under EqualOnly it means just the
    // clients whose session is 0.
    const bool broadcast =
        rule == PushSessionRule::All || (rule == PushSessionRule::EqualOrAllWhenZero && session == 0);
    const std::vector<ClientState*> clients = ClientSnapshot();
    if (!broadcast && !uid) {
        uid = SessionOwner(session, clients);
        if (!uid) {
            // A listener in a session without an owner means that several users share it, which is
            // worth a line; a session with no listener stays silent.
            const bool anyListener = std::any_of(clients.begin(), clients.end(), [session](const ClientState* c) {
                return c->fListening && c->fSessionID == session;
            });
            if (anyListener)
                Log(kLogError, "Not pushing to session %u: its clients run as more than one user.", session);
            return {};
        }
    }
    std::vector<ClientState*> targets;
    for (ClientState* client : clients) {
        if (client == skip || !ClientIsLive(client))
            continue;
        ClientCheckRecord(client);
        if (!client->fListening || (!broadcast && client->fSessionID != session))
            continue;
        // This holds for broadcasts too: with a uid given, they reach only that user's listeners.
        if (uid && client->fPeer.uid != *uid)
            continue;
        targets.push_back(client);
    }
    return targets;
}

std::optional<std::size_t> PushToListeningClients(const PacketHeader* packet, uint32_t session, PushSessionRule rule,
                                                  const ClientState* skip, void (*onFailure)(ClientState*),
                                                  std::optional<uid_t> uid)
{
    std::vector<ClientState*> clients;
    try {
        clients = PushTargets(session, rule, skip, uid);
    } catch (const std::bad_alloc&) {
        Log(kLogError, "Could not push to clients because pellorad couldn't allocate memory.");
        return std::nullopt;
    }
    std::size_t reached = 0;
    for (ClientState* client : clients) {
        // Handling an earlier client may have removed this one since the targets were chosen.
        if (!ClientIsLive(client))
            continue;
        if (ClientSend(client, packet)) {
            ++reached;
        } else {
            // The callback runs before the destruction, while the record can still be read.
            if (onFailure)
                onFailure(client);
            ClientDestroy(client);
        }
    }
    // Three targets of which one fails give 2; 0 means that nobody took a copy, unlike the empty
    // result for lack of memory.
    return reached;
}
