// The daemon's record of every local client connection: creating and destroying
// records, the walk's snapshot, whether a record is still live, and where complete
// requests go. Reading and writing a connection is ClientConnection.h, which the
// registry opens and which answers to it through the events it hands over; which
// clients a look-up or push reaches is ClientScope.h. Everything here belongs to the
// main run loop's thread (see MainRunLoop.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Common/pqcl.h"
#include "pellorad/pellorad/Clients/ClientConnection.h"
#include "pellorad/pellorad/Clients/PeerCredentials.h"

namespace platform {
class RunLoop;
}

// Connections one user may hold at once; the next is closed at once.
inline constexpr std::size_t kClientMaxPerUser = 256;

// One accepted connection: its connection (the socket, the packets under way, what is
// still to be written, its handling) and the session that came over it.
struct ClientState : ClientConnection {
    bool fListening = false;
    std::optional<std::string> fToken;  // server session token; never logged
    std::wstring fUsername;
    std::wstring fDomain;
    // The language its connect asked for; empty: the daemon's.
    std::string fLanguage;
    uint32_t fSessionID = 0;

    PeerCredentials fPeer;
};

// The hook through which each complete request is handed on: the packet server's
// dispatch (the peer's rights, then the request's handler). It is set once at
// start-up, before any client connects (StartPacketDispatch in Requests/PacketServer.h),
// because the requests' room lies above this one. Returns false when the connection
// must end; may destroy the client (the record stays readable until it returns).
using ClientPacketDispatcher = bool (*)(ClientState* client, const PacketHeader* packet);
void SetClientPacketDispatcher(ClientPacketDispatcher dispatcher);

// Creates the registry (0, or 12 when it cannot be made); `loop` serves every client.
int ClientManagementInitialise(platform::RunLoop& loop);
// Destroys every client ("Client %p killed because we're quitting.") and the registry.
void ClientManagementTerminate();

// Takes over `fd` (an accepted connection): record, non-blocking mode, run-loop
// registration. Returns 0 or an error number; on failure the descriptor is closed.
int ClientCreate(int fd, ClientState** outRecord);
// Removes the client: closes its connection and drops what it has pending. A client
// whose own request is being handled is freed only when that handling returns.
void ClientDestroy(ClientState* client);

// The live clients at this moment (a walk's snapshot); none when the registry does
// not exist. Throws std::bad_alloc.
std::vector<ClientState*> ClientSnapshot();
// Whether `client` is still a live record of the registry.
bool ClientIsLive(const ClientState* client);
// The number of live clients.
std::size_t ClientCount();
// The number of live clients whose peer runs as `uid`.
std::size_t ClientCountOfUser(uid_t uid);

// Drops, a few times per `deadline` on `loop`, every client whose packet has been
// arriving for longer than `deadline`.
void ClientWatchPacketDeadline(platform::RunLoop& loop, std::chrono::steady_clock::duration deadline);
