#include "pellorad/pellorad/Clients/ClientScope.h"

#include <cerrno>
#include <new>
#include <pwd.h>

#include "Common/Log.h"
#include "Common/Utf8.h"
#include "pellorad/pellorad/Clients/ClientConnection.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"

ClientState* GetCurrentState(uint32_t sessionID)
{
    std::vector<ClientState*> clients;
    try {
        clients = ClientSnapshot();
    } catch (const std::bad_alloc&) {
        Log(kLogError, "Could not TokenForSessionId because pellorad couldn't allocate memory.");
        return nullptr;
    }
    ClientState* current = nullptr;
    for (ClientState* client : clients) {
        ClientCheckRecord(client);
        if (client->fListening || client->fSessionID != sessionID)
            continue;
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
    if (client->fUsername != username)
        return false;
    if (client->fPeer.uid == 0)
        return true;
    const std::optional<std::string> name = WideToUtf8(username);
    if (!name || name->empty())
        return false;
    std::vector<char> buffer(4096);
    passwd entry {};
    passwd* found = nullptr;
    while (getpwnam_r(name->c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    return found != nullptr && found->pw_uid == client->fPeer.uid;
}

std::vector<ClientState*> PushTargets(uint32_t session, PushSessionRule rule, const ClientState* skip,
                                      std::optional<uid_t> uid)
{
    const bool broadcast =
        rule == PushSessionRule::All || (rule == PushSessionRule::EqualOrAllWhenZero && session == 0);
    std::vector<ClientState*> targets;
    for (ClientState* client : ClientSnapshot()) {
        if (client == skip || !ClientIsLive(client))
            continue;
        ClientCheckRecord(client);
        if (!client->fListening || (!broadcast && client->fSessionID != session))
            continue;
        if (uid && client->fPeer.uid != *uid)
            continue;
        targets.push_back(client);
    }
    if (broadcast || uid || targets.empty())
        return targets;
    const uid_t first = targets.front()->fPeer.uid;
    for (const ClientState* client : targets) {
        if (client->fPeer.uid != first) {
            Log(kLogError, "Not pushing to session %u: its clients run as more than one user.", session);
            return {};
        }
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
        if (!ClientIsLive(client))
            continue;
        if (ClientSend(client, packet)) {
            ++reached;
        } else {
            if (onFailure)
                onFailure(client);
            ClientDestroy(client);
        }
    }
    return reached;
}
