// What the daemon does with each request of the local socket once the packet server
// has cut it out of the stream. Main run loop thread only.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "Common/pqcl.h"

struct ClientState;

// Handles one complete request (fSize bytes at `packet`, aligned). Returns false when
// the connection must end (wrong size, a reply that could not be queued). A handler
// may destroy its own client (goodbye); the record stays readable until it returns.
using RequestHandler = bool (*)(ClientState* client, const PacketHeader* packet);

// The handler of a request type; none for types the daemon does not take from clients
// (they end the connection as unexpected).
RequestHandler RequestHandlerForType(uint32_t type);

// The handlers, one per type.
bool HandleListen(ClientState* client, const PacketHeader* packet);                // 0
bool HandleNOP(ClientState* client, const PacketHeader* packet);                   // 2
bool HandleMessageResponse(ClientState* client, const PacketHeader* packet);       // 6
bool HandleGoodbye(ClientState* client, const PacketHeader* packet);               // 7
bool HandleWriteConfiguration(ClientState* client, const PacketHeader* packet);    // 8
bool HandleConnect(ClientState* client, const PacketHeader* packet);               // 9
bool HandlePrintRequest(ClientState* client, const PacketHeader* packet);          // 20
bool HandlePrintSpoolDone(ClientState* client, const PacketHeader* packet);        // 21
bool HandleOpenSelfService(ClientState* client, const PacketHeader* packet);       // 24
bool HandleTestMessages(ClientState* client, const PacketHeader* packet);          // 25
bool HandleNOPNoReply(ClientState* client, const PacketHeader* packet);            // 27
bool HandleSearch(ClientState* client, const PacketHeader* packet);                // 13
bool HandleAuthenticate(ClientState* client, const PacketHeader* packet);          // 18
bool HandleAuthenticateKerberos(ClientState* client, const PacketHeader* packet);  // 19
bool HandleLogout(ClientState* client, const PacketHeader* packet);                // 28
bool HandleSetBillingCode(ClientState* client, const PacketHeader* packet);        // 33
bool HandleGetActiveClientBilling(ClientState* client, const PacketHeader* packet); // 34
bool HandleIsClientBillingEnabled(ClientState* client, const PacketHeader* packet); // 35
bool HandleSearchBillingCode(ClientState* client, const PacketHeader* packet);     // 36
bool HandleDownloadDriver(ClientState* client, const PacketHeader* packet);        // 15
bool HandleUploadDriver(ClientState* client, const PacketHeader* packet);          // 10
bool HandleUploadDriverList(ClientState* client, const PacketHeader* packet);      // 11
bool HandleUploadConfiguration(ClientState* client, const PacketHeader* packet);   // 12
bool HandleDebugInstall(ClientState* client, const PacketHeader* packet);          // 30
bool HandleDebugPrint(ClientState* client, const PacketHeader* packet);            // 31
