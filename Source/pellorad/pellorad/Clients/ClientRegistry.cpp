/*
 * Keeps one record per connected client in a map keyed by the record's address, and decides when
 * each record is freed. ClientManagementInitialise must run before ClientCreate can succeed, and
 * ClientManagementTerminate frees what is left. ClientCreate reads the peer's credentials, applies
 * the per-user limit and opens the connection, which answers through kConnectionEvents: a request
 * goes to the dispatcher, a failed connection to ClientDestroy. A record destroyed during its own
 * request waits on the retired list until FreeRetired releases it.
 */
#include "pellorad/pellorad/Clients/ClientRegistry.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>

#include "Common/Log.h"
#include "Common/LogText.h"
#include "Platform/RunLoop.h"
#include "Platform/UniqueFd.h"
#include "pellorad/pellorad/Clients/ClientConnection.h"

namespace {

// Replies are small, the queue is the back-pressure: a buffer of packets is kept for a
// client only while it lags behind.
struct ClientSet {
    platform::RunLoop* loop = nullptr;
    // The key is the address of the record that the value owns, so a pointer can be looked up
    // without being dereferenced.
    std::unordered_map<ClientState*, std::unique_ptr<ClientState>> clients;
    // Records removed while one of their own requests was being handled.
    std::vector<std::unique_ptr<ClientState>> retired;
    // The unsent bytes of each user's connections, while the user has any.
    std::unordered_map<uid_t, std::weak_ptr<UserSendBacklog>> backlogs;
};

// Null before ClientManagementInitialise and after ClientManagementTerminate; snapshots are then
// empty and counts are 0.
std::unique_ptr<ClientSet> gClients;

ClientPacketDispatcher gDispatcher = nullptr;

std::chrono::steady_clock::duration gPacketDeadline = kClientPacketDeadline;

// Every connection's record is a ClientState: the registry makes them all.
ClientState* ClientOf(ClientConnection* connection)
{
    return static_cast<ClientState*>(connection);
}

bool DispatchRequest(ClientConnection* connection, const PacketHeader* packet)
{
    PELLORA_CHECK(gDispatcher != nullptr);
    return gDispatcher(ClientOf(connection), packet);
}

void DestroyFailed(ClientConnection* connection)
{
    ClientDestroy(ClientOf(connection));
}

// Frees a record destroyed while one of its requests was being handled.
void FreeRetired(ClientConnection* connection)
{
    if (!gClients)
        return;
    auto& retired = gClients->retired;
    // A record that was not destroyed during its request is not on the list, and then nothing is
    // freed.
    const auto found = std::find_if(retired.begin(), retired.end(),
                                    [connection](const auto& owner) { return owner.get() == connection; });
    if (found != retired.end()) {
        (*found)->fMagic = 0;
        retired.erase(found);
    }
}

constexpr ClientConnectionEvents kConnectionEvents{DispatchRequest, DestroyFailed, FreeRetired};

// The backlog shared by the connections of `uid`. Throws std::bad_alloc.
std::shared_ptr<UserSendBacklog> BacklogOfUser(uid_t uid)
{
    auto& backlogs = gClients->backlogs;
    // The map holds weak references only, so it does not keep a backlog alive itself. Two
    // connections of uid 501 share one; once nobody holds it any more, lock() fails and the next
    // connection starts a new one.
    if (auto found = backlogs.find(uid); found != backlogs.end()) {
        if (std::shared_ptr<UserSendBacklog> shared = found->second.lock())
            return shared;
    }
    // Entries of users who have left are swept when a new backlog is made, which keeps the map
    // from growing with every uid ever seen.
    std::erase_if(backlogs, [](const auto& entry) { return entry.second.expired(); });
    auto backlog = std::make_shared<UserSendBacklog>();
    backlogs[uid] = backlog;
    return backlog;
}

// Drops every client whose packet has been arriving for longer than the deadline.
void DropStalledClients()
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<ClientState*> clients;
    try {
        clients = ClientSnapshot();
    } catch (const std::bad_alloc&) {
        // Without memory for the snapshot this round is skipped; the repeating timer tries again.
        return;
    }
    for (ClientState* client : clients) {
        // The liveness test comes first because it compares addresses only: a record freed since
        // the snapshot must not be read by the deadline test.
        if (!ClientIsLive(client) || !ClientPacketOverdue(client, now, gPacketDeadline))
            continue;
        Log(kLogError, "Client %p dropped: its packet did not arrive within %lld seconds.", static_cast<void*>(client),
            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(gPacketDeadline).count()));
        ClientDestroy(client);
    }
}

} // namespace

void SetClientPacketDispatcher(ClientPacketDispatcher dispatcher)
{
    gDispatcher = dispatcher;
}

int ClientManagementInitialise(platform::RunLoop& loop)
{
    PELLORA_CHECK(!gClients);
    try {
        auto set = std::make_unique<ClientSet>();
        // Only the address is kept, so the loop must outlive the registry.
        set->loop = &loop;
        gClients = std::move(set);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

void ClientManagementTerminate()
{
    if (!gClients)
        return;
    // ClientDestroy erases from the map, which would invalidate an iterator over it, so the walk
    // uses a copy. If the copy cannot be made, the walk is skipped and the reset below frees the
    // records.
    std::vector<ClientState*> clients;
    try {
        clients = ClientSnapshot();
    } catch (const std::bad_alloc&) {
        clients.clear();
    }
    for (ClientState* client : clients) {
        Log(kLogInfo, "Client %p killed because we're quitting.", static_cast<void*>(client));
        ClientDestroy(client);
    }
    gClients.reset();
}

int ClientCreate(int fd, ClientState** outRecord)
{
    PELLORA_CHECK(fd >= 0);
    platform::UniqueFd socket(fd); // closed on every failure
    if (outRecord)
        *outRecord = nullptr;
    if (!gClients) {
        socket.reset();
        Log(kLogError, "Error %d creating client.", EINVAL);
        return EINVAL;
    }

    int err = 0;
    try {
        auto record = std::make_unique<ClientState>();
        if (const auto peer = ReadPeerCredentials(fd))
            record->fPeer = *peer;
        // One user's connections cannot crowd out everybody else's.
        if (ClientCountOfUser(record->fPeer.uid) >= kClientMaxPerUser) {
            // The new record is not in the map yet, so the count covers the user's other
            // connections: with 255 of them this one becomes the 256th, with 256 it is refused.
            // Retired records no longer count.
            Log(kLogError, "Connection of uid %u closed: it already holds %zu connections.",
                static_cast<unsigned>(record->fPeer.uid), kClientMaxPerUser);
            return EAGAIN;  // `socket` closes the descriptor
        }
        record->fUserBacklog = BacklogOfUser(record->fPeer.uid);
        err = ClientOpenConnection(record.get(), *gClients->loop, std::move(socket), kConnectionEvents);
        if (err == 0) {
            // The address is taken before the move, as the map owns the record afterwards and
            // `record` no longer points to it.
            ClientState* raw = record.get();
            gClients->clients.emplace(raw, std::move(record));
            Log(kLogNotice, "Adding client: Session=%i, Socket=%i, Username=%s", static_cast<int>(raw->fSessionID),
                fd, PrintableForLog(raw->fUsername).c_str());
            if (outRecord)
                *outRecord = raw;
            return 0;
        }
    } catch (const std::bad_alloc&) {
        err = ENOMEM;
    }
    // Still `socket`, or ClientOpenConnection, closes the descriptor.
    Log(kLogError, "Error %d creating client.", err);
    return err;
}

void ClientDestroy(ClientState* client)
{
    ClientCheckRecord(client);
    // A retired record can still be reached by the request that is using it, so a second call on
    // it does nothing.
    if (client->fDestroyed)
        return;
    Log(kLogNotice, "Client removed: Session=%i User=%s", static_cast<int>(client->fSessionID),
        PrintableForLog(client->fUsername).c_str());

    // Ownership moves here before the connection is closed. From then on ClientIsLive answers
    // false, while the record itself stays valid for the rest of this function.
    std::unique_ptr<ClientState> owner;
    if (gClients) {
        const auto found = gClients->clients.find(client);
        if (found != gClients->clients.end()) {
            owner = std::move(found->second);
            gClients->clients.erase(found);
        }
    }
    ClientCloseConnection(client);
    // The token goes at once, even when the record has to wait on the retired list.
    client->fToken.reset();
    client->fDestroyed = true;

    if (client->fHandlingDepth > 0) {
        // Its request is still being handled from its buffer: free it afterwards.
        if (owner && gClients)
            gClients->retired.push_back(std::move(owner));
        return;
    }
    // No request is using the record: its mark is cleared and `owner` frees it on return, so the
    // caller's pointer is dead after this call.
    if (owner)
        owner->fMagic = 0;
}

std::vector<ClientState*> ClientSnapshot()
{
    std::vector<ClientState*> snapshot;
    if (!gClients)
        return snapshot;
    // The pointers own nothing and come in the map's unspecified order. A caller that may destroy
    // clients during its walk must ask ClientIsLive before using the next one.
    snapshot.reserve(gClients->clients.size());
    for (const auto& entry : gClients->clients)
        snapshot.push_back(entry.first);
    return snapshot;
}

bool ClientIsLive(const ClientState* client)
{
    // Nothing is read through `client`, so the address of a freed record may be asked about. A
    // retired record is not live, although it can still be read.
    return gClients && gClients->clients.count(const_cast<ClientState*>(client)) != 0;
}

std::size_t ClientCount()
{
    return gClients ? gClients->clients.size() : 0;
}

std::size_t ClientCountOfUser(uid_t uid)
{
    if (!gClients)
        return 0;
    // Counted afresh from the map, so there is no separate tally to keep in step with creation and
    // removal.
    std::size_t count = 0;
    for (const auto& entry : gClients->clients)
        count += entry.first->fPeer.uid == uid ? 1 : 0;
    return count;
}

void ClientWatchPacketDeadline(platform::RunLoop& loop, std::chrono::steady_clock::duration deadline)
{
    // DropStalledClients reads this variable on every tick, so a later call changes the limit for
    // timers already running too.
    gPacketDeadline = deadline;
    // Checked a few times per deadline, at most once a second.
    const auto interval = std::max<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline) / 4, std::chrono::seconds(1));
    // A deadline of 60 seconds gives a check every 15, so a stalled client goes after roughly 60
    // to 75 seconds; one of 2 seconds gives 500 ms, raised to 1 second. The callback captures
    // nothing and finds an empty snapshot when there is no registry.
    loop.addTimer(interval, interval, [] { DropStalledClients(); });
}
