/*
 * Opens the daemon's local socket, or adopts the one systemd passed, accepts clients from the main
 * run loop and puts their packets through the peer check to a handler. CreateIPCListener installs
 * DispatchPacket before the socket can deliver a client, then registers the accept callback
 * through ListenAgain. The state they share is gListener: it is filled only once the socket is
 * ready to accept, and the pause timer, the serving check and the close all go by whether it is
 * set.
 */
#include "pellorad/pellorad/Requests/PacketServer.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "Common/Log.h"
#include "Common/DescriptorIO.h"
#include "Common/SafeBind.h"
#include "Platform/RunLoop.h"
#include "Platform/UniqueFd.h"
#include "pellorad/pellorad/Clients/ClientConnection.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"
#include "pellorad/pellorad/Runtime/ListeningSockets.h"
#include "pellorad/pellorad/Runtime/MainRunLoop.h"
#include "Common/LocalPackets.h"
#include "pellorad/pellorad/Clients/PeerCredentials.h"
#include "pellorad/pellorad/Requests/RequestHandlers.h"

namespace {

platform::UniqueFd gListener;

// While the process is out of descriptors a pending connection stays readable; pausing
// the listener keeps that from spinning the loop.
constexpr std::chrono::milliseconds kAcceptPause{1000};

// Serves both the first start and the end of an accept pause. A pause timer may fire after
// CloseIPCListener; gListener is empty by then, so nothing is registered.
void ListenAgain()
{
    platform::RunLoop* loop = MainRunLoop();
    if (gListener && loop)
        loop->addReader(gListener.get(), [] { IPCListeningSocketAcceptCallback(gListener.get()); });
}

void LogRefusal(ClientState* client, const PacketHeader* packet, PeerDecision decision)
{
    const PeerCredentials& peer = client->fPeer;
    switch (decision) {
    case PeerDecision::NotRoot:
        Log(kLogError, "Client %p (uid %u) refused: packet type %u needs root.", static_cast<void*>(client),
            static_cast<unsigned>(peer.uid), packet->fType);
        break;
    case PeerDecision::NotPrivileged:
        Log(kLogError, "Client %p (uid %u) refused: packet type %u needs root or group %s.",
            static_cast<void*>(client), static_cast<unsigned>(peer.uid), packet->fType, kAdminGroupName);
        break;
    case PeerDecision::NotPrintSystem:
        Log(kLogError, "Client %p (uid %u) refused: packet type %u needs root or user %s.",
            static_cast<void*>(client), static_cast<unsigned>(peer.uid), packet->fType, kPrintSystemUserName);
        break;
    case PeerDecision::ForeignSession:
        Log(kLogError, "Client %p (uid %u) refused: packet type %u names a terminal session other than its own (%u).",
            static_cast<void*>(client), static_cast<unsigned>(peer.uid), packet->fType, peer.sessionID);
        break;
    case PeerDecision::ForeignUser:
        Log(kLogError, "Client %p (uid %u) refused: its connect names a user other than its own.",
            static_cast<void*>(client), static_cast<unsigned>(peer.uid));
        break;
    case PeerDecision::ForeignDomain:
        Log(kLogError, "Client %p (uid %u) refused: its connect names a domain other than its account's.",
            static_cast<void*>(client), static_cast<unsigned>(peer.uid));
        break;
    case PeerDecision::Allowed:
        break;
    }
}

// One complete packet: the peer check, then its handler. False ends the connection.
bool DispatchPacket(ClientState* client, const PacketHeader* packet)
{
    // The check runs before the handler lookup, so a refused packet never reaches a handler. The
    // refusal is answered with 1, and the connection lives on as long as that reply can be queued;
    // an unexpected type, by contrast, ends it.
    const PeerDecision decision = CheckPeerMayUse(client->fPeer, packet, packet->fSize);
    if (decision != PeerDecision::Allowed) {
        LogRefusal(client, packet, decision);
        return ClientSendReply(client, packet, 1);
    }
    const RequestHandler handler = RequestHandlerForType(packet->fType);
    if (handler == nullptr) {
        Log(kLogError, "Client %p sent pellorad a packet with an unexpected type (%u).", static_cast<void*>(client),
            packet->fType);
        return false;
    }
    try {
        return handler(client, packet);
    } catch (const std::exception& error) {
        // One request that could not be handled costs its connection, not the daemon.
        Log(kLogError, "Client %p: request of type %u failed (%s).", static_cast<void*>(client), packet->fType,
            error.what());
        return false;
    }
}

} // namespace

void StartPacketDispatch()
{
    SetClientPacketDispatcher(DispatchPacket);
}

bool CreateIPCListener(std::chrono::steady_clock::duration packetDeadline)
{
    // Has to come before either path below registers the listener, or a client could be accepted
    // with no dispatcher set.
    StartPacketDispatch();
    platform::RunLoop* loop = MainRunLoop();
    // The socket systemd holds for the daemon serves only where the daemon itself would
    // bind: anyone may have made the folder under /var/tmp before systemd did.
    if (platform::UniqueFd passed = PassedLocalSocket(kPelloradSocketPath)) {
        // The accept callback loops until accept4 reports EAGAIN, so a listener left in blocking
        // mode would stall the whole main loop once no connection is waiting. If a test fails
        // here, the code goes on to bind a socket of its own.
        if (IsSafeBoundSocket(kPelloradSocketPath) && SetNonBlocking(passed.get()) == 0 && loop != nullptr) {
            gListener = std::move(passed);
            ListenAgain();
            ClientWatchPacketDeadline(*loop, packetDeadline);
            return false;  // systemd's file: it stays when the daemon ends
        }
        Log(kLogWarning, "Not serving the passed socket %s: its folder is not root's own.", kPelloradSocketPath);
    }
    platform::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        Log(kLogError, "Could not create the local socket: %s.", std::strerror(errno));
        return false;
    }
    // Under world-writable /var/tmp anyone can make the folder before the daemon; it
    // never serves in, or binds through, anything of another user's.
    ClaimSocketFolder(kPelloradSocketPath);
    // The error comes back as the return value, so the message is made from err and not from
    // errno.
    if (const int err = SafeBindUnixDomainSocket(fd.get(), kPelloradSocketPath); err != 0) {
        Log(kLogError, "Could not bind %s: %s.", kPelloradSocketPath, std::strerror(err));
        return false;
    }
    // The file exists from the bind on, so a failure here returns true although fd is not kept and
    // gListener stays empty.
    if (listen(fd.get(), 5) != 0 || SetNonBlocking(fd.get()) != 0 || loop == nullptr) {
        Log(kLogError, "Could not listen on %s: %s.", kPelloradSocketPath, std::strerror(errno));
        return true;
    }
    // The move comes first because ListenAgain registers whatever gListener holds.
    gListener = std::move(fd);
    ListenAgain();
    ClientWatchPacketDeadline(*loop, packetDeadline);
    return true;
}

// CreateIPCListener's result does not answer this: with systemd's socket it returns false while
// this is true, and after a failed listen it returns true while this is false.
bool IPCListenerServing()
{
    return static_cast<bool>(gListener);
}

void CloseIPCListener()
{
    if (!gListener)
        return;
    // Deregistered before the close: the kernel may give the freed number to another descriptor,
    // which the loop would then watch as the listener.
    if (platform::RunLoop* loop = MainRunLoop())
        loop->removeReader(gListener.get());
    gListener.reset();
}

void IPCListeningSocketAcceptCallback(int listenFD)
{
    for (;;) {
        const int fd = accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            ClientCreate(fd, nullptr);
            continue;
        }
        const int err = errno;
        // ECONNABORTED concerns only the one connection that went away; others may be queued
        // behind it, so the loop goes on.
        if (err == EINTR || err == ECONNABORTED)
            continue;
        if (err == EAGAIN || err == EWOULDBLOCK)
            return;
        // The connection that could not be accepted stays queued. For example, on EMFILE the
        // reader is removed, and 1000 ms later ListenAgain adds it back and the waiting clients
        // are tried again.
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            Log(kLogError, "Error %d accepting a client; not accepting for a moment.", err);
            if (platform::RunLoop* loop = MainRunLoop()) {
                loop->removeReader(listenFD);
                loop->addTimer(kAcceptPause, std::chrono::milliseconds::zero(), [] { ListenAgain(); });
            }
        }
        return;
    }
}
