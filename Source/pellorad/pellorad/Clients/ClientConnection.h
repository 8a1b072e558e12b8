// One local client's connection: reading its socket, cutting the byte stream into
// checked packets, the deadline of a packet under way, and the queue through which
// replies and pushes are written without blocking the main run loop. The connection
// never reaches up to the registry that owns its record: what it needs of it (a
// complete request handled, the client ended, its record freed) it asks through the
// events the registry hands it when it opens the connection.
// Everything here belongs to the main run loop's thread (see MainRunLoop.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "Common/pqcl.h"
#include "Platform/UniqueFd.h"
#include "pellorad/pellorad/Clients/ClientByteBuffer.h"

namespace platform {
class RunLoop;
}

// "PQCL": marks a live record; checked on every entry point.
inline constexpr uint32_t kClientStateMagic = 0x5051434C;

// How long a packet may take from its first byte to its last before the client is
// dropped.
inline constexpr std::chrono::seconds kClientPacketDeadline{30};

// A client whose queue holds this many packets is dropped at the next one.
inline constexpr std::size_t kClientMaxPendingSends = 100;
// Unsent bytes past which a client's requests wait (its socket is not read) until the
// socket has taken all its replies: a data reply is 320 KiB, so a count alone bounds
// little.
inline constexpr std::size_t kClientMaxPendingBytes = std::size_t{1} << 20;
// Unsent bytes all clients of one user may leave with the daemon; a client whose send
// takes its user past them is dropped.
inline constexpr std::size_t kUserMaxPendingBytes = std::size_t{16} << 20;

// The unsent bytes of every connection of one user, shared by their records.
struct UserSendBacklog {
    std::size_t bytes = 0;
};

class ClientSocket;
struct ClientConnection;

// What a connection asks of the owner of its record (the registry).
struct ClientConnectionEvents {
    // One complete request to handle; false ends the connection. May end the client
    // (the record stays readable until it returns).
    bool (*request)(ClientConnection* connection, const PacketHeader* packet) = nullptr;
    // The client must go: a protocol error, a dead peer, a failed send.
    void (*failed)(ClientConnection* connection) = nullptr;
    // The last handling of a client that went has returned: its record may be freed.
    void (*released)(ClientConnection* connection) = nullptr;
};

// The connection's part of a client's record (ClientState in ClientRegistry.h).
struct ClientConnection {
    uint32_t fMagic = kClientStateMagic;
    int fSockFD = -1;
    // The descriptor as the run loop watches it; closes the descriptor when it goes.
    std::unique_ptr<ClientSocket> fSockCF;
    // The loop the descriptor is registered with, none once it is removed.
    platform::RunLoop* fRunLoopSource = nullptr;
    ClientByteBuffer fBufferedData;
    std::deque<std::vector<uint8_t>> fPendingSends;  // oldest first
    std::size_t fPendingSendOffset = 0;              // bytes of the first already written
    std::size_t fPendingSendBytes = 0;               // bytes of fPendingSends not yet written
    // Shared with the user's other connections (set by the owner before the first send).
    std::shared_ptr<UserSendBacklog> fUserBacklog;
    // Past kClientMaxPendingBytes: its socket is not read and its buffered requests wait
    // until the socket has taken all of its replies.
    bool fSendBacklogged = false;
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
    // Set when the connection opens; kept after it closes (the record's release).
    const ClientConnectionEvents* fEvents = nullptr;

    ClientConnection();
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;
};

// Aborts unless `client` is a record not yet freed (its magic): live, or destroyed
// while one of its requests is still being handled.
void ClientCheckRecord(const ClientConnection* client);

// Serves the client's socket on `loop` (non-blocking, read always, written when full)
// and from then on asks `events` what its owner decides; the record owns the
// descriptor. 0 or an error number; on failure `socket` is closed.
int ClientOpenConnection(ClientConnection* client, platform::RunLoop& loop, platform::UniqueFd socket,
                         const ClientConnectionEvents& events);
// Leaves the run loop, closes the descriptor and drops what was still to be written.
void ClientCloseConnection(ClientConnection* client);

// Whether the packet now arriving at `client` began longer than `deadline` before
// `now` (never while one of its requests is in flight).
bool ClientPacketOverdue(const ClientConnection* client, std::chrono::steady_clock::time_point now,
                         std::chrono::steady_clock::duration deadline);

// Marks the start and end of handling one of the client's own requests; a client
// ended in between is released (events.released) by the end.
void ClientBeginHandling(ClientConnection* client);
void ClientEndHandling(ClientConnection* client);

// The client's socket is readable: takes what arrived and handles the complete packets.
// True when it stopped while more may be waiting (a draining reader's answer).
bool ClientEvent(ClientConnection* client);

// Handles received bytes: `count` 0 is the end of the stream ("died unexpectedly").
// Complete packets are checked (magic, at most kPacketMaxSize, at least a header) and
// dispatched in order; any protocol error destroys the client and drops the rest.
void ClientGotData(ClientConnection* client, const uint8_t* bytes, std::size_t count);

// Handles the complete packets waiting in the client's buffer, in order, until one of
// them goes on off the main loop (fRequestInFlight) or none is left.
void HandleBufferedPackets(ClientConnection* client);

// Stops and resumes reading the client's socket (while one of its requests is in
// flight); reading stays stopped while the client's replies are backlogged. Main run
// loop thread.
void ClientPauseReading(ClientConnection* client);
void ClientResumeReading(ClientConnection* client);

// Queues a copy of `packet` (fSize bytes) and writes what the socket takes now.
// False when 100 packets are already pending, writing failed or what is left unsent
// takes the client's user past kUserMaxPendingBytes: the caller then destroys the
// client. Past kClientMaxPendingBytes the client's requests wait until it reads.
bool ClientSend(ClientConnection* client, const PacketHeader* packet);
// A PacketReply with the request's fID and `result`.
bool ClientSendReply(ClientConnection* client, const PacketHeader* request, int32_t result);
// Writes pending packets until done or the socket is full (the write watch resumes);
// 0 or the send error.
int ClientSendPending(ClientConnection* client);

// True when the packet is exactly `requiredSize` bytes; otherwise logs the wrong-size
// line.
bool ClientCheckPacketSize(ClientConnection* client, const PacketHeader* packet, std::size_t requiredSize);
// A copy of the request as its record (the packet's exact size was checked).
template <typename Record>
std::unique_ptr<Record> RecordOf(const PacketHeader* packet)
{
    auto record = std::make_unique<Record>();
    std::memcpy(record.get(), packet, sizeof(Record));
    return record;
}
