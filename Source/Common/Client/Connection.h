// One connection to pellorad's local socket: a command connection carries one
// request/reply exchange at a time; a listener connection is watched by a run loop that
// cuts the incoming bytes into pushed packets.
//
// Functions return 0 or an errno value. Broken preconditions (wrong magic, a request
// without the packet magic, a too small reply buffer, sending on a closed connection)
// are programming errors and abort.
#pragma once

#include "Common/pqcl.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {
class RunLoop;
}

// "MCCL" in memory.
inline constexpr std::uint32_t kConnectionStateMagic = 0x4C43434D;

// The longest a command connection waits for the daemon's reply before it gives up
// (ETIMEDOUT) and shuts the connection down.
inline constexpr std::chrono::milliseconds kConnectionReplyTimeout = std::chrono::minutes(5);

struct ConnectionState;

// Called on the listener's run loop with each complete packet (valid only during the
// call) and once with null when the daemon closed the connection. Returning false ends
// the connection.
using ConnectionPacketCallback = bool (*)(ConnectionState* connection, const PacketHeader* packet, void* context);

struct ConnectionState {
    std::uint32_t fMagic = kConnectionStateMagic;
    int fSockFD = -1;  // -1 once shut down
    // The run loop watching fSockFD; set only on a listener, and its presence marks one.
    platform::RunLoop* fSockCF = nullptr;
    std::vector<std::uint8_t> fBufferedData;  // received bytes not yet consumed (listener)
    ConnectionPacketCallback fCallback = nullptr;
    void* fCallbackContext = nullptr;
    // The receive time-out set on fSockFD (zero: none yet), so that a reply is waited
    // for inside one read.
    std::chrono::milliseconds fReceiveTimeout{0};
};

// Frees a connection with ConnectionClose.
struct ConnectionCloser {
    void operator()(ConnectionState* connection) const;
};
using ConnectionPtr = std::unique_ptr<ConnectionState, ConnectionCloser>;

// Opens a new connection to the daemon's socket; `connection` must be empty and stays
// empty on failure. Before anything is sent the peer must be a root process: another
// owner of the socket gives EACCES.
int ConnectionOpen(ConnectionPtr& connection);

// Sends the goodbye packet while the socket is open, shuts down and frees. Null: nothing.
void ConnectionClose(ConnectionState* connection);

// One exchange on a command connection: sends `request`, then reads the reply into
// `reply` (cleared first; `replySize` >= 16). A longer reply is read to its end and the
// excess dropped. Errors shut the connection down. Throws std::runtime_error("Broken
// socket!") without sending when the connection is null, shut down or a listener.
int ConnectionRPC(ConnectionState* connection, const PacketHeader* request, PacketHeader* reply,
                  std::size_t replySize);
int ConnectionRPC(ConnectionState* connection, const PacketHeader* request, PacketHeader* reply,
                  std::size_t replySize, std::chrono::milliseconds timeout);

// Writes the whole packet (fSize bytes).
int ConnectionSend(ConnectionState* connection, const PacketHeader* packet);

// Makes an open connection a listener on `runLoop`: 0, 12 or 22 (the connection is shut
// down on failure). Call on the loop's thread.
int ConnectionRegisterListener(ConnectionState* connection, platform::RunLoop& runLoop,
                               ConnectionPacketCallback callback, void* context);

// Closes the socket, stops watching it and drops the buffer and the callback; the record
// stays until ConnectionClose. Safe to call again. A listener: on its loop's thread.
void ConnectionShutdown(ConnectionState* connection);

// The listener's run-loop call-back: reads what arrived and delivers whole packets.
void ConnectionGotData(ConnectionState* connection);
