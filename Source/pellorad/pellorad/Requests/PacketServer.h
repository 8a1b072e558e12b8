// The daemon's side of the local socket: listening, accepting, and handing each
// complete request a connection has cut out of its stream (Clients/ClientConnection.h)
// to its handler once the peer may send it. Main run loop thread only.
#pragma once

#include <chrono>

#include "pellorad/pellorad/Clients/ClientConnection.h"

// Sets the clients' packet dispatcher (SetClientPacketDispatcher): from then on each
// complete request goes through the peer check to its handler. CreateIPCListener calls
// it first; code that creates clients without the listening socket calls it itself.
void StartPacketDispatch();

// Creates, binds (SafeBindUnixDomainSocket) and listens on kPelloradSocketPath and
// serves it on the main run loop; the socket systemd passed for that path is served
// instead when its folder passes the same checks. Returns whether the daemon bound the
// socket file (false for systemd's); a socket that binds but cannot listen or be
// served still returns true.
bool CreateIPCListener(std::chrono::steady_clock::duration packetDeadline = kClientPacketDeadline);
// Whether the listening socket serves (bound, listening and on the main run loop).
bool IPCListenerServing();
// Stops accepting and closes the listening socket (the file stays).
void CloseIPCListener();

// Accepts every pending connection of the listening socket as a client.
void IPCListeningSocketAcceptCallback(int listenFD);
