#include "pellorad/pellorad/Requests/PacketServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Common/Log.h"
#include "Common/DescriptorIO.h"
#include "Common/SafeBind.h"
#include "Platform/RunLoop.h"
#include "Platform/UniqueFd.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"
#include "pellorad/pellorad/Runtime/MainRunLoop.h"
#include "Common/LocalPackets.h"
#include "pellorad/pellorad/Clients/PeerCredentials.h"
#include "pellorad/pellorad/Requests/RequestHandlers.h"

namespace {

platform::UniqueFd gListener;

// Bytes taken from a client's socket per read; a packet larger than this arrives in
// several reads.
constexpr std::size_t kReadChunk = 64 * 1024;
// Reads per readable event before other clients get their turn.
constexpr int kReadsPerEvent = 16;

// While the process is out of descriptors a pending connection stays readable; pausing
// the listener keeps that from spinning the loop.
constexpr std::chrono::milliseconds kAcceptPause{1000};

void ListenAgain()
{
    platform::RunLoop* loop = MainRunLoop();
    if (gListener && loop)
        loop->addReader(gListener.get(), [] { IPCListeningSocketAcceptCallback(gListener.get()); });
}

// Ends the handling scope of one client's data; the record may be freed here.
class HandlingScope {
public:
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

enum class HeaderVerdict {
    Whole,       // buffer the packet, then dispatch it
    HeaderOnly,  // dispatch the header alone, drop the rest
    Refused,     // logged; the client goes
};

// The daemon's own packets (replies and pushes) never come from a client.
bool IsClientRequestType(uint32_t type)
{
    switch (type) {
    case kPacketTypeReply:
    case kPacketTypeShout:
    case kPacketTypeMessageBox:
    case kPacketTypeDataReply:
    case kPacketTypeShoutDidInstallPrinterDriver:
    case kPacketTypeShoutDidUninstallPrinterDriver:
    case kPacketTypeTellAuthenticateForPrintout:
    case kPacketTypeTellAuthenticateKerberosForPrintout:
    case kPacketOpenWebPage:
    case kPacketTypeClientBillingDialog:
        return false;
    default:
        return true;
    }
}

// Types the daemon answers whatever their size (a message response of the wrong size
// gets result 1); their handlers read the header only.
bool TakenAtAnySize(uint32_t type)
{
    return type == kPacketTypeMessageResponse || type == kPacketTypeOpenSelfService ||
           type == kPacketTypeTestMessages;
}

HeaderVerdict JudgeHeader(ClientState* client, const PacketHeader& header)
{
    const uint32_t expected = PacketSizeForType(header.fType);
    if (expected == 0 || !IsClientRequestType(header.fType)) {
        Log(kLogError, "Client %p sent pellorad a packet with an unexpected type (%u).", static_cast<void*>(client),
            header.fType);
        return HeaderVerdict::Refused;
    }
    if (header.fSize == expected)
        return HeaderVerdict::Whole;
    if (TakenAtAnySize(header.fType))
        return HeaderVerdict::HeaderOnly;
    ClientCheckPacketSize(client, &header, expected);
    return HeaderVerdict::Refused;
}

// Drops buffered bytes of a packet handled from its header.
void SkipBufferedBytes(ClientState* client)
{
    const std::size_t dropped = std::min(client->fSkipBytes, client->fBufferedData.size());
    client->fBufferedData.consume(dropped);
    client->fSkipBytes -= dropped;
}

// Starts or ends the clock of the packet now arriving.
void NotePacketProgress(ClientState* client)
{
    if (client->fDestroyed)
        return;
    const bool midPacket = client->fSkipBytes > 0 || client->fBufferedData.size() > 0;
    if (!midPacket)
        client->fPacketStarted.reset();
    else if (!client->fPacketStarted)
        client->fPacketStarted = std::chrono::steady_clock::now();
}

// How much to read now: what the packet under way still lacks (a header when none
// is), at least a little more so that small requests in a row need one read each.
std::size_t ReadSize(const ClientState* client)
{
    constexpr std::size_t kSmallestRead = 4096;
    const ClientByteBuffer& buffer = client->fBufferedData;
    std::size_t lacking = sizeof(PacketHeader);
    if (client->fSkipBytes > 0) {
        lacking = client->fSkipBytes;
    } else if (buffer.size() >= sizeof(PacketHeader)) {
        PacketHeader header;
        std::memcpy(&header, buffer.data(), sizeof header);
        lacking = header.fSize > buffer.size() ? header.fSize - buffer.size() : sizeof(PacketHeader);
    }
    return std::clamp(lacking, kSmallestRead, kReadChunk);
}

std::chrono::steady_clock::duration gPacketDeadline = kClientPacketDeadline;

// Drops every client whose packet has been arriving for longer than the deadline.
void DropStalledClients()
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<ClientState*> clients;
    try {
        clients = ClientSnapshot();
    } catch (const std::bad_alloc&) {
        return;
    }
    for (ClientState* client : clients) {
        if (!ClientIsLive(client) || client->fRequestInFlight || !client->fPacketStarted ||
            now - *client->fPacketStarted <= gPacketDeadline)
            continue;
        Log(kLogError, "Client %p dropped: its packet did not arrive within %lld seconds.", static_cast<void*>(client),
            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(gPacketDeadline).count()));
        ClientDestroy(client);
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
    while (!client->fDestroyed && !client->fRequestInFlight && buffer.size() >= sizeof(PacketHeader)) {
        PacketHeader header;
        std::memcpy(&header, buffer.data(), sizeof header);
        if (header.fMagic != kPacketMagic) {
            Log(kLogError, "Client %p sent pellorad a packet with bad magic (0x%08X).", static_cast<void*>(client),
                header.fMagic);
            ClientDestroy(client);
            break;
        }
        if (header.fSize > kPacketMaxSize) {
            Log(kLogError, "Client %p sent pellorad a packet that's  too big (%u).", static_cast<void*>(client),
                header.fSize);
            ClientDestroy(client);
            break;
        }
        if (header.fSize < sizeof(PacketHeader)) {
            ClientCheckPacketSize(client, &header, sizeof(PacketHeader));
            ClientDestroy(client);
            break;
        }
        // Type and size are known from the header: nothing more of a packet that cannot
        // be right is buffered, and a request taken at any size is handled from its
        // header while the rest is dropped as it comes.
        const HeaderVerdict verdict = JudgeHeader(client, header);
        if (verdict == HeaderVerdict::Refused) {
            ClientDestroy(client);
            break;
        }
        if (verdict == HeaderVerdict::HeaderOnly) {
            buffer.align();
            PacketHeader alone = header;
            const bool handled = DispatchPacket(client, &alone);
            if (client->fDestroyed)
                break;
            if (!handled) {
                ClientDestroy(client);
                break;
            }
            buffer.consume(sizeof(PacketHeader));
            client->fSkipBytes = header.fSize - sizeof(PacketHeader);
            SkipBufferedBytes(client);
            continue;
        }
        if (buffer.size() < header.fSize)
            break;
        buffer.align();
        const auto* packet = reinterpret_cast<const PacketHeader*>(buffer.data());
        const bool handled = DispatchPacket(client, packet);
        if (client->fDestroyed)
            break;
        if (!handled) {
            ClientDestroy(client);
            break;
        }
        buffer.consume(header.fSize);
    }
    NotePacketProgress(client);
}

bool CreateIPCListener(std::chrono::steady_clock::duration packetDeadline)
{
    platform::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        Log(kLogError, "Could not create the local socket: %s.", std::strerror(errno));
        return false;
    }
    if (const int err = SafeBindUnixDomainSocket(fd.get(), kPelloradSocketPath); err != 0) {
        Log(kLogError, "Could not bind %s: %s.", kPelloradSocketPath, std::strerror(err));
        return false;
    }
    platform::RunLoop* loop = MainRunLoop();
    if (listen(fd.get(), 5) != 0 || SetNonBlocking(fd.get()) != 0 || loop == nullptr) {
        Log(kLogError, "Could not listen on %s: %s.", kPelloradSocketPath, std::strerror(errno));
        return true;
    }
    gListener = std::move(fd);
    ListenAgain();
    gPacketDeadline = packetDeadline;
    // Checked a few times per deadline, at most once a second.
    const auto interval = std::max<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(packetDeadline) / 4, std::chrono::seconds(1));
    loop->addTimer(interval, interval, [] { DropStalledClients(); });
    return true;
}

bool IPCListenerServing()
{
    return static_cast<bool>(gListener);
}

void CloseIPCListener()
{
    if (!gListener)
        return;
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
        if (err == EINTR || err == ECONNABORTED)
            continue;
        if (err == EAGAIN || err == EWOULDBLOCK)
            return;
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

bool ClientEvent(ClientState* client)
{
    PELLORA_CHECK(client != nullptr && client->fMagic == kClientStateMagic);
    HandlingScope scope(client);
    for (int reads = 0; reads < kReadsPerEvent && !client->fDestroyed && !client->fRequestInFlight; ++reads) {
        if (client->fSkipBytes > 0 && client->fBufferedData.size() == 0) {
            // The rest of a request already answered: read and dropped, never kept.
            static uint8_t scratch[kReadChunk];  // main run loop thread only
            const std::size_t want = std::min(client->fSkipBytes, kReadChunk);
            const ssize_t dropped = recv(client->fSockFD, scratch, want, MSG_DONTWAIT);
            if (dropped > 0) {
                client->fSkipBytes -= static_cast<std::size_t>(dropped);
                NotePacketProgress(client);
                if (static_cast<std::size_t>(dropped) < want)
                    return false;
                continue;
            }
            if (dropped < 0 && errno == EINTR)
                continue;
            if (dropped < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return false;
            ClientDiedUnexpectedly(client);
            return false;
        }
        const std::size_t want = ReadSize(client);
        uint8_t* into = client->fBufferedData.prepareAppend(want);
        const ssize_t received = recv(client->fSockFD, into, want, MSG_DONTWAIT);
        if (received > 0) {
            client->fBufferedData.commitAppend(static_cast<std::size_t>(received));
            SkipBufferedBytes(client);
            HandleBufferedPackets(client);
            // Fewer bytes than asked for: the socket had no more, no need to ask again.
            if (static_cast<std::size_t>(received) < want)
                return false;
            continue;
        }
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        // End of stream, or the connection broke.
        ClientDiedUnexpectedly(client);
        return false;
    }
    return true;
}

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
    SkipBufferedBytes(client);
    HandleBufferedPackets(client);
}
