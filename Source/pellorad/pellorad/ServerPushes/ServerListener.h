// The server push listener: one detached thread accepts the connections that the
// print-management server (or a peer workstation) opens to the listener port and
// hands each to a small pool of workers, which handle the one command each carries
// (several at a time, each exchange within an overall deadline, a hand-over's file
// within the transport's inactivity bound and a least rate instead): print a held
// job now (3), delete it (12), hand it over to another workstation (23), receive a
// handed-over job (24), fetch a session's client messages (26), count a job's pages
// (34), answer a liveness check (43), move a job's offline-print deadline (45). Every
// other command is dropped.
//
// Commands that act on held jobs or sessions (3, 12, 23, 26, 34, 45) are taken only
// from the configured server's addresses; hand-over (24) and the liveness check (43)
// come from any workstation. The server's connections have workers of their own, so
// other peers cannot keep them waiting; every other peer has a few connections at a
// time and a short time for its batch.
#pragma once

#include "common/trans/CTQPCommClass/CTrans.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace trans {
class CTQPCommClass;
}

// Address that the listener binds.
inline constexpr const char* kServerListenerBindAddress = "0.0.0.0";
// Heartbeat answer (command 44) values of this workstation.
inline constexpr int kPelloraHeartbeatAnswerType = 1;
inline constexpr const char* kPelloraHeartbeatVersion = "1.02";

// Workers that serve accepted connections, and how many accepted connections may wait
// for one: as many for the server as for all other peers together.
inline constexpr std::size_t kServerPushWorkers = 8;
inline constexpr std::size_t kServerPushQueueLength = 64;
// The whole exchange of one push connection ends by then, however slowly the peer
// sends (each read also keeps the transport's own limits); a hand-over's file is
// bounded by the transport's inactivity limit and the least rate instead.
inline constexpr std::chrono::seconds kServerPushDeadline{120};

struct PushListenerSettings {
    // Time another peer has for its batch after its connection was taken.
    std::chrono::steady_clock::duration peerBatchTime = std::chrono::seconds(5);
    // Connections another peer may have waiting or served at a time.
    std::size_t connectionsPerPeer = 2;
    // The longest a read of content (a batch's records, a hand-over's file) waits for
    // more bytes.
    std::chrono::milliseconds inactivity{trans::CTrans::kDefaultDataTimeoutMs};
    // The least rate of a hand-over's file; a transfer behind it within its grace needs
    // one of half as many places as there are workers of a pool, so that the other
    // half serve peers whose bytes are arriving.
    trans::MinimumRate handOverRate;
};

// Starts the listener thread on the configured listener port and returns at once.
// Once per process (start-up); the thread runs until the process ends.
void CreatePelloraServerListener(const PushListenerSettings& settings = {});

// Handles the command of one accepted connection. A push worker.
void DispatchServerPush(trans::CTQPCommClass& connection);
// Reads the batch within `batchTime`, then dispatches within the exchange's deadline
// (both from now); never throws. A push worker.
void ServePushConnection(trans::CTQPCommClass& connection,
                         std::chrono::steady_clock::duration batchTime = kServerPushDeadline);

// Whether `peer` (the dotted IPv4 text of a connection) is one of the addresses of
// the configured server `server` (a host name or a numeric address; none: no server
// is configured, nobody matches). The name is resolved on every call.
bool IsServerAddress(const std::string& peer, const std::optional<std::string>& server);
