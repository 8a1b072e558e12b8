// Installing a managed queue of the print-management server on this computer, and
// removing one. Installations are asked for by a local client (type 15), by the daemon
// itself when a print request says the queue's driver is wrong, by a server push (18)
// and by the local web service; they run one at a time, in request order, on the
// installation queue. Each ends with push 16 to the clients, the managed-queue list marked
// changed, and then the ended notice (InstallationHooks.h); a removal ends with push 17.
#pragma once

#include "Common/LocalPackets.h"
#include "pellorad/pellorad/Install/InstallStatus.h"
#include "pellorad/pellorad/ServerFacade/InstallRequest.h"

#include <cstdint>
#include <optional>
#include <string>

struct ClientState;

// Queues the installation of a client's request (a PacketDownloadDriver). With the
// reply (a client's own request) the packet must be exactly its size and the reply goes
// out at once: 0 when queued, or joined to the same queue's pending installation for
// the same user and session; 1 with a level-4 line when 8 installations of the peer's
// uid wait already. False when the size check or the reply failed. Main run loop thread.
bool ClientDownloadDriver(ClientState* client, const PacketHeader* packet, bool withReply);

// A server push or the web service: install the queue without a client, or remove it
// (the name stored for the id, whatever the id's case, else the local queue whose device
// URI carries it, ManagedQueues.h). Any thread.
void ServerPushInstall(const std::string& queueId);
void ServerPushUninstall(const std::string& queueId);

// Queues an installation. Any thread.
void QueuePrinterInstallation(InstallRequest request);

// The installation itself, as the installation queue runs it: the conversation with the
// server, the stored queue data, the package, the printer description, then
// InstallPrinterQueueAndShout. Returns the status that was pushed. Blocks while it talks
// to the server and runs dpkg and lpadmin: the installation queue runs it.
InstallStatus InstallPrinterQueue(const InstallRequest& request);

// With status 0 creates the queue (lpadmin, on the calling thread so that the main run
// loop never waits for it; the name's blanks become "_" in the packet too, a failure makes
// the status 2, as does a local queue of that name not of our backend, which is left
// alone); then pushes the packet on the main run loop to the session's listening
// clients (all for session 0, kept to `uid` when given) and gives the ended notice.
void InstallPrinterQueueAndShout(PacketShoutDidInstallPrinterDriver& packet, uint32_t session,
                                 std::optional<uid_t> uid = std::nullopt);
// Removes the queue named in the packet (unless it says to skip that) and pushes the
// packet to every listening client. A queue of that name not of our backend is neither
// removed nor reported.
void UninstallPrinterQueueAndShout(PacketShoutDidUninstallPrinterDriver& packet);

// The managed printer description of a queue: "/var/pellora/ppd/<queue id>".
std::string ManagedPPDPath(const std::string& queueId);
