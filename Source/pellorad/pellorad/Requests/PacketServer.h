// The daemon's side of the local socket: listening, accepting, cutting each
// connection's byte stream into packets, checking them and handing requests to their
// handlers. Main run loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "Common/pqcl.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"

struct ClientState;

// Creates, binds (SafeBindUnixDomainSocket) and listens on kPelloradSocketPath and
// serves it on the main run loop. Returns whether the socket file was bound; a socket
// that binds but cannot listen or be served still returns true.
bool CreateIPCListener(std::chrono::steady_clock::duration packetDeadline = kClientPacketDeadline);
// Whether the listening socket serves (bound, listening and on the main run loop).
bool IPCListenerServing();
// Stops accepting and closes the listening socket (the file stays).
void CloseIPCListener();

// Accepts every pending connection of the listening socket as a client.
void IPCListeningSocketAcceptCallback(int listenFD);

// The client's socket is readable: takes what arrived and handles the complete packets.
// True when it stopped while more may be waiting (a draining reader's answer).
bool ClientEvent(ClientState* client);

// Handles the complete packets waiting in the client's buffer, in order, until one of
// them goes on off the main loop (fRequestInFlight) or none is left.
void HandleBufferedPackets(ClientState* client);

// Handles received bytes: `count` 0 is the end of the stream ("died unexpectedly").
// Complete packets are checked (magic, at most kPacketMaxSize, at least a header) and
// dispatched in order; any protocol error destroys the client and drops the rest.
void ClientGotData(ClientState* client, const uint8_t* bytes, std::size_t count);
