// The daemon's record of every local client connection, and the per-client queue
// through which replies and pushes are written without blocking the main run loop.
// Everything here belongs to the main run loop's thread (see MainRunLoop.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/pqcl.h"
#include "pellorad/pellorad/Clients/PeerCredentials.h"

namespace platform {
class RunLoop;
}

// "PQCL": marks a live record; checked on every entry point.
inline constexpr uint32_t kClientStateMagic = 0x5051434C;

// Connections one user may hold at once; the next is closed at once.
inline constexpr std::size_t kClientMaxPerUser = 256;
// How long a packet may take from its first byte to its last before the client is
// dropped.
inline constexpr std::chrono::seconds kClientPacketDeadline{30};

// A client whose queue holds this many packets is dropped at the next one.
inline constexpr std::size_t kClientMaxPendingSends = 100;

// Received bytes not yet consumed, taken from the front. Packets are handed out
// aligned for any record type.
class ClientByteBuffer {
public:
    std::size_t size() const { return end_ - begin_; }
    const uint8_t* data() const { return storage_.data() + begin_; }
    // Room for at least `count` more bytes at the end; returns where they go.
    uint8_t* prepareAppend(std::size_t count);
    void commitAppend(std::size_t count) { end_ += count; }
    void append(const uint8_t* bytes, std::size_t count);
    void consume(std::size_t count);
    // Moves the unconsumed bytes to an aligned start when they do not begin there.
    void align();
    void release();

private:
    std::vector<uint8_t> storage_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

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
    bool fReinstallAfterSpool = false;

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

// Queues a copy of `packet` (fSize bytes) and writes what the socket takes now.
// False when 100 packets are already pending or writing failed: the caller then
// destroys the client.
bool ClientSend(ClientState* client, const PacketHeader* packet);
// A PacketReply with the request's fID and `result`.
bool ClientSendReply(ClientState* client, const PacketHeader* request, int32_t result);
// Writes pending packets until done or the socket is full (the write watch resumes);
// 0 or the send error.
int ClientSendPending(ClientState* client);

// True when the packet is exactly `requiredSize` bytes; otherwise logs the wrong-size
// line.
bool ClientCheckPacketSize(ClientState* client, const PacketHeader* packet, std::size_t requiredSize);
// A copy of the request as its record (the packet's exact size was checked).
template <typename Record>
std::unique_ptr<Record> RecordOf(const PacketHeader* packet)
{
    auto record = std::make_unique<Record>();
    std::memcpy(record.get(), packet, sizeof(Record));
    return record;
}

// The live clients at this moment (a walk's snapshot); none when the registry does
// not exist. Throws std::bad_alloc.
std::vector<ClientState*> ClientSnapshot();
// Whether `client` is still a live record of the registry.
bool ClientIsLive(const ClientState* client);
// The number of live clients.
std::size_t ClientCount();
// The number of live clients whose peer runs as `uid`.
std::size_t ClientCountOfUser(uid_t uid);

// The non-listening client of the session, or none; logs each further match.
ClientState* GetCurrentState(uint32_t sessionID);

// Which listening clients a push reaches.
enum class PushSessionRule {
    EqualOrAllWhenZero,  // the session's clients; every listening client for session 0
    EqualOnly,           // the session's clients only
    All,                 // every listening client, whatever the session
};

// A terminal session alone does not tell users apart: without an audit session every
// process reports the same id (kNoSessionId), and a session outlives a change of user.
// Look-ups and pushes for a session therefore never cross from one uid to another.

// The uid that look-ups and pushes made for `client` keep to: its own, unless it runs
// as root (none: every uid).
std::optional<uid_t> ClientUidScope(const ClientState* client);

// Whether `client` connected for `username` and may speak for it: a root peer for any
// user, any other peer only for the account it runs as (the name's uid in the user
// database).
bool ClientSpeaksForUser(const ClientState* client, const std::wstring& username);

// The listening clients a push for `session` reaches under `rule`, except `skip`, kept
// to `uid` when given. A push for one session (not a broadcast) without a uid whose
// clients belong to more than one uid reaches none of them, with a level-4 line.
// Throws std::bad_alloc.
std::vector<ClientState*> PushTargets(uint32_t session, PushSessionRule rule, const ClientState* skip = nullptr,
                                      std::optional<uid_t> uid = std::nullopt);

// Sends a copy of `packet` to every client of PushTargets; a client whose copy cannot
// be queued is destroyed (after `onFailure`, when given, has been told). Returns the
// number of clients that took a copy, or none when the snapshot could not be made.
std::optional<std::size_t> PushToListeningClients(const PacketHeader* packet, uint32_t session, PushSessionRule rule,
                                                  const ClientState* skip = nullptr,
                                                  void (*onFailure)(ClientState*) = nullptr,
                                                  std::optional<uid_t> uid = std::nullopt);

// Stops and resumes reading the client's socket (while one of its requests is in
// flight). Main run loop thread.
void ClientPauseReading(ClientState* client);
void ClientResumeReading(ClientState* client);

// Marks the start and end of handling one of the client's own requests; a client
// destroyed in between is freed by the end.
void ClientBeginHandling(ClientState* client);
void ClientEndHandling(ClientState* client);
