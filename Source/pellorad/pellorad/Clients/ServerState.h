// The daemon's state dump on SIGQUIT: its clients and open descriptors, written to
// standard error. Main run loop thread only.
#pragma once

#include <string>

struct ClientState;

// "pellorad state", the clients (or "Clients: none"), then every open descriptor.
void PrintServerState();
// One client's block of the dump; the session token's value is never written.
void ClientPrintInfo(const ClientState* client);
// A debug trace of every client (silent in normal builds).
void PrintClientStates();

// The socket's own address (`peer` false) or its peer's as "host service", a unix
// socket's path, "?" when there is none, or "unrecognised address".
std::string SockAddrToString(int fd, bool peer);
