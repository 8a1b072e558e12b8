// The daemon's record of every local client connection: creating and destroying
// records, the walk's snapshot and whether a record is still live. Reading and writing
// a connection is ClientConnection.h; which clients a look-up or push reaches is
// ClientScope.h. Everything here belongs to the main run loop's thread (see
// MainRunLoop.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/pqcl.h"
#include "pellorad/pellorad/Clients/ClientConnection.h"
#include "pellorad/pellorad/Clients/PeerCredentials.h"

namespace platform {
class RunLoop;
}

// "PQCL": marks a live record; checked on every entry point.
inline constexpr uint32_t kClientStateMagic = 0x5051434C;

// Connections one user may hold at once; the next is closed at once.
inline constexpr std::size_t kClientMaxPerUser = 256;

class ClientSocket;

// One accepted connection.
struct ClientState {
    uint32_t fMagic = kClientStateMagic;
    int fSockFD = -1;
    // The descriptor as the run loop watches it; closes the descriptor when it goes.
    std::unique_ptr<ClientSocket> fSockCF;
    // The loop the descriptor is registered with, none once it is removed.
    platform::RunLoop* fRunLoopSource = nullptr;
    ClientByteBuffer fBufferedData;
    std::deque<std::vector<uint8_t>> fPendingSends;  // oldest first
    std::size_t fPendingSendOffset = 0;              // bytes of the first already written
    bool fListening = false;
    std::optional<std::string> fToken;  // server session token; never logged
    std::wstring fUsername;
    std::wstring fDomain;
    uint32_t fSessionID = 0;

    PeerCredentials fPeer;
    bool fWriteWatched = false;   // a one-shot writer waits for room in the socket
    int fHandlingDepth = 0;       // > 0 while one of its own requests is handled
    bool fDestroyed = false;      // removed; freed when its handling returns
    // One of its requests waits for its server call on a worker: its later requests
    // wait in fBufferedData (and its socket is not read) until that one is answered,
    // so replies keep the order of its requests.
    bool fRequestInFlight = false;
    // Bytes of the current packet still to be read and dropped: the rest of a request
    // of a type taken at any size, handled from its header alone.
    std::size_t fSkipBytes = 0;
    // When the packet now arriving began (its first bytes came); none between packets.
    std::optional<std::chrono::steady_clock::time_point> fPacketStarted;

    ClientState();
    ~ClientState();
    ClientState(const ClientState&) = delete;
    ClientState& operator=(const ClientState&) = delete;
};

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
// Aborts unless `client` is a record not yet freed (its magic): live, or destroyed
// while one of its requests is still being handled.
void ClientCheckRecord(const ClientState* client);
// Whether `client` is still a live record of the registry.
bool ClientIsLive(const ClientState* client);
// The number of live clients.
std::size_t ClientCount();
// The number of live clients whose peer runs as `uid`.
std::size_t ClientCountOfUser(uid_t uid);

// Marks the start and end of handling one of the client's own requests; a client
// destroyed in between is freed by the end.
void ClientBeginHandling(ClientState* client);
void ClientEndHandling(ClientState* client);
