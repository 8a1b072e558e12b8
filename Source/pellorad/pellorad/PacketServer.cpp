/*
 * Accepts clients on a Unix-domain stream socket and turns their bytes into packets for the
 * request handlers, driven by the main run loop. Bytes read for a client are appended to its
 * buffer; whole packets are then taken from the front, checked against the peer's credentials and
 * passed to the handler for their type. A handler can destroy its client or leave a request in
 * flight, so the loops test both flags before they go on. Work on a client's buffer happens inside
 * a HandlingScope, which keeps the record readable until the scope ends.
 */
#include "pellorad/pellorad/PacketServer.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <sys/socket.h>
#include <unistd.h>

#include "Common/Log.h"
#include "Common/DescriptorIO.h"
#include "Common/SafeBind.h"
#include "Platform/RunLoop.h"
#include "Platform/UniqueFd.h"
#include "pellorad/pellorad/ClientRegistry.h"
#include "pellorad/pellorad/MainRunLoop.h"
#include "Common/LocalPackets.h"
#include "pellorad/pellorad/PeerCredentials.h"
#include "pellorad/pellorad/RequestHandlers.h"

namespace {

// Owns the listening descriptor. It is empty until CreateIPCListener has finished its setup and
// again after CloseIPCListener, and the functions here test it for that.
platform::UniqueFd gListener;

// Bytes taken from a client's socket per read; a packet larger than this arrives in
// several reads.
constexpr std::size_t kReadChunk = 64 * 1024;
// Reads per readable event before other clients get their turn.
constexpr int kReadsPerEvent = 16;

// While the process is out of descriptors a pending connection stays readable; pausing
// the listener keeps that from spinning the loop.
constexpr std::chrono::milliseconds kAcceptPause{1000};

// Serves both the first registration and the end of an accept pause. The listener may have been
// closed while the pause timer ran, in which case this does nothing.
void ListenAgain()
{
    platform::RunLoop* loop = MainRunLoop();
    if (gListener && loop)
        loop->addReader(gListener.get(), [] { IPCListeningSocketAcceptCallback(gListener.get()); });
}

// Ends the handling scope of one client's data; the record may be freed here.
class HandlingScope {
public:
    // Scopes nest: ClientEvent holds one while HandleBufferedPackets opens another, and
    // ClientEvent still reads the client's flags after the inner one has ended.
    explicit HandlingScope(ClientState* client) : client_(client) { ClientBeginHandling(client_); }
    ~HandlingScope() { ClientEndHandling(client_); }
    HandlingScope(const HandlingScope&) = delete;
    HandlingScope& operator=(const HandlingScope&) = delete;

private:
    ClientState* client_;
};

void LogRefusal(ClientState* client, const PacketHeader* packet, PeerDecision decision)
{
    const PeerCredentials& peer = client->fPeer;
    switch (decision) {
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
    case PeerDecision::Allowed:
        break;
    }
}

// One complete packet: the peer check, then its handler. False ends the connection.
bool DispatchPacket(ClientState* client, const PacketHeader* packet)
{
    const PeerDecision decision = CheckPeerMayUse(client->fPeer, packet, packet->fSize);
    if (decision != PeerDecision::Allowed) {
        LogRefusal(client, packet, decision);
        // A refusal is answered with 1 instead of dropping the client; the connection goes on as
        // long as the reply call returns true.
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

void ClientDiedUnexpectedly(ClientState* client)
{
    Log(kLogWarning, "Client %p died unexpectedly.", static_cast<void*>(client));
    ClientDestroy(client);
}

} // namespace

// Handles every complete packet at the front of the client's buffer, up to one whose
// server call goes on off the main loop.
void HandleBufferedPackets(ClientState* client)
{
    HandlingScope scope(client);
    ClientByteBuffer& buffer = client->fBufferedData;
    // The packet that set fRequestInFlight is still consumed below. Those behind it stay in the
    // buffer until this function is called again with the flag clear.
    while (!client->fDestroyed && !client->fRequestInFlight && buffer.size() >= sizeof(PacketHeader)) {
        PacketHeader header;
        // The front of the buffer may be unaligned after a packet of odd size was consumed, so the
        // header is copied out rather than read in place.
        std::memcpy(&header, buffer.data(), sizeof header);
        if (header.fMagic != kPacketMagic) {
            Log(kLogError, "Client %p sent pellorad a packet with bad magic (0x%08X).", static_cast<void*>(client),
                header.fMagic);
            ClientDestroy(client);
            break;
        }
        // Tested before waiting for the rest of the packet, so a huge announced size cannot make
        // the buffer grow towards it.
        if (header.fSize > kPacketMaxSize) {
            Log(kLogError, "Client %p sent pellorad a packet that's  too big (%u).", static_cast<void*>(client),
                header.fSize);
            ClientDestroy(client);
            break;
        }
        // fSize counts the header too. Without this test a size of 0 would consume nothing below
        // and the loop would meet the same packet forever.
        if (header.fSize < sizeof(PacketHeader)) {
            ClientCheckPacketSize(client, &header, sizeof(PacketHeader));
            ClientDestroy(client);
            break;
        }
        // With fSize 200 and 120 bytes buffered, nothing is consumed; the next read appends the
        // remaining 80 and the header is examined again from the start.
        if (buffer.size() < header.fSize)
            break;
        // Must come before the pointer is taken, since handlers read the packet in place. That
        // pointer is good only until the packet is consumed.
        buffer.align();
        const auto* packet = reinterpret_cast<const PacketHeader*>(buffer.data());
        const bool handled = DispatchPacket(client, packet);
        // The handler may have destroyed the client itself; then neither a second destroy nor a
        // consume may follow.
        if (client->fDestroyed)
            break;
        if (!handled) {
            ClientDestroy(client);
            break;
        }
        buffer.consume(header.fSize);
    }
}

bool CreateIPCListener()
{
    platform::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || SafeBindUnixDomainSocket(fd.get(), kPelloradSocketPath) != 0)
        return false;
    platform::RunLoop* loop = MainRunLoop();
    if (listen(fd.get(), 5) != 0 || SetNonBlocking(fd.get()) != 0 || loop == nullptr)
        return true;
    // Only a listening, non-blocking descriptor gets this far. The accept loop depends on that,
    // because it ends when accept4 reports EAGAIN.
    gListener = std::move(fd);
    ListenAgain();
    return true;
}

void CloseIPCListener()
{
    if (!gListener)
        return;
    // The reader goes before the descriptor is closed, so the loop never watches a number the
    // system may already have given to another file.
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
        // These concern a single attempt or a peer that gave up; further connections may still be
        // queued, so the loop goes on.
        if (err == EINTR || err == ECONNABORTED)
            continue;
        if (err == EAGAIN || err == EWOULDBLOCK)
            return;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            Log(kLogError, "Error %d accepting a client; not accepting for a moment.", err);
            if (platform::RunLoop* loop = MainRunLoop()) {
                // The connection stays queued in the kernel meanwhile, and ListenAgain puts the
                // reader back after 1000 ms.
                loop->removeReader(listenFD);
                loop->addTimer(kAcceptPause, std::chrono::milliseconds::zero(), [] { ListenAgain(); });
            }
        }
        return;
    }
}

void ClientEvent(ClientState* client)
{
    PELLORA_CHECK(client != nullptr && client->fMagic == kClientStateMagic);
    HandlingScope scope(client);
    // At most 16 reads of 64 KiB, so 1 MiB per event; an interrupted read counts as one too.
    // Reading also stops while a request is in flight, which leaves further bytes in the socket
    // and slows a client that sends faster than it is served.
    for (int reads = 0; reads < kReadsPerEvent && !client->fDestroyed && !client->fRequestInFlight; ++reads) {
        uint8_t* into = client->fBufferedData.prepareAppend(kReadChunk);
        // MSG_DONTWAIT keeps an empty socket from blocking the main loop, whatever flags the
        // descriptor has.
        const ssize_t received = recv(client->fSockFD, into, kReadChunk, MSG_DONTWAIT);
        if (received > 0) {
            // Only the bytes that arrived become part of the buffer, not the whole chunk prepared
            // for them.
            client->fBufferedData.commitAppend(static_cast<std::size_t>(received));
            HandleBufferedPackets(client);
            continue;
        }
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // End of stream, or the connection broke.
        ClientDiedUnexpectedly(client);
        return;
    }
}

// Takes bytes that were already read elsewhere and handles them as ClientEvent would. A count of 0
// means end of stream and destroys the client; data for a client already destroyed is dropped.
void ClientGotData(ClientState* client, const uint8_t* bytes, std::size_t count)
{
    PELLORA_CHECK(client != nullptr && client->fMagic == kClientStateMagic);
    if (client->fDestroyed)
        return;
    if (count == 0) {
        ClientDiedUnexpectedly(client);
        return;
    }
    client->fBufferedData.append(bytes, count);
    HandleBufferedPackets(client);
}
