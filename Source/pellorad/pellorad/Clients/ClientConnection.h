// One local client's connection: reading its socket, cutting the byte stream into
// checked packets, the deadline of a packet under way, and the queue through which
// replies and pushes are written without blocking the main run loop. Complete
// requests go to the dispatcher the packet server sets at start-up.
// Everything here belongs to the main run loop's thread (see MainRunLoop.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Common/pqcl.h"
#include "Platform/UniqueFd.h"
#include "pellorad/pellorad/Clients/ClientByteBuffer.h"

namespace platform {
class RunLoop;
}

struct ClientState;

// How long a packet may take from its first byte to its last before the client is
// dropped.
inline constexpr std::chrono::seconds kClientPacketDeadline{30};

// A client whose queue holds this many packets is dropped at the next one.
inline constexpr std::size_t kClientMaxPendingSends = 100;

// The hook through which the read path hands each complete request on: the packet
// server's dispatch (the peer's rights, then the request's handler). It is set once
// at start-up, before any client connects (StartPacketDispatch in
// Requests/PacketServer.h), because the requests' room lies above this one. Returns
// false when the connection must end; may destroy the client (the record stays
// readable until it returns).
using ClientPacketDispatcher = bool (*)(ClientState* client, const PacketHeader* packet);
void SetClientPacketDispatcher(ClientPacketDispatcher dispatcher);

// Serves the client's socket on `loop` (non-blocking, read always, written when full);
// from then on the record owns the descriptor. 0 or an error number; on failure
// `socket` is closed.
int ClientOpenConnection(ClientState* client, platform::RunLoop& loop, platform::UniqueFd socket);
// Leaves the run loop, closes the descriptor and drops what was still to be written.
void ClientCloseConnection(ClientState* client);

// Drops, a few times per `deadline` on `loop`, every client whose packet has been
// arriving for longer than `deadline`.
void ClientWatchPacketDeadline(platform::RunLoop& loop, std::chrono::steady_clock::duration deadline);

// The client's socket is readable: takes what arrived and handles the complete packets.
// True when it stopped while more may be waiting (a draining reader's answer).
bool ClientEvent(ClientState* client);

// Handles received bytes: `count` 0 is the end of the stream ("died unexpectedly").
// Complete packets are checked (magic, at most kPacketMaxSize, at least a header) and
// dispatched in order; any protocol error destroys the client and drops the rest.
void ClientGotData(ClientState* client, const uint8_t* bytes, std::size_t count);

// Handles the complete packets waiting in the client's buffer, in order, until one of
// them goes on off the main loop (fRequestInFlight) or none is left.
void HandleBufferedPackets(ClientState* client);

// Stops and resumes reading the client's socket (while one of its requests is in
// flight). Main run loop thread.
void ClientPauseReading(ClientState* client);
void ClientResumeReading(ClientState* client);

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
