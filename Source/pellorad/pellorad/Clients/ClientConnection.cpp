#include "pellorad/pellorad/Clients/ClientConnection.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <sys/socket.h>
#include <utility>
#include <vector>

#include "Common/DescriptorIO.h"
#include "Common/LocalPackets.h"
#include "Common/Log.h"
#include "Platform/RunLoop.h"

namespace {
void ClientResumeAfterBacklog(ClientConnection* client);
} // namespace

// The client's descriptor as the run loop watches it: read always, written when the
// socket was full. Closes the descriptor when it goes.
class ClientSocket {
public:
    ClientSocket(platform::RunLoop& loop, platform::UniqueFd fd, ClientConnection* client)
        : loop_(loop), fd_(std::move(fd)), client_(client)
    {
        resumeReading();
    }
    ~ClientSocket()
    {
        loop_.removeWriter(fd_.get());
        loop_.removeReader(fd_.get());
    }
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

    void pauseReading() { loop_.removeReader(fd_.get()); }
    void resumeReading()
    {
        ClientConnection* client = client_;
        loop_.addDrainingReader(fd_.get(), [client] { return ClientEvent(client); });
    }

    // One call of the pending sends when the socket takes data again.
    void watchWritable()
    {
        ClientConnection* client = client_;
        loop_.addWriter(
            fd_.get(),
            [client] {
                client->fWriteWatched = false;
                if (ClientSendPending(client) != 0)
                    client->fEvents->failed(client);
                else
                    ClientResumeAfterBacklog(client);
            },
            platform::RunLoop::WriteWatch::OneShot);
    }

private:
    platform::RunLoop& loop_;
    const platform::UniqueFd fd_;
    ClientConnection* const client_;
};

// Defined here, where the socket the record owns is a complete type.
ClientConnection::ClientConnection() = default;
ClientConnection::~ClientConnection() = default;

namespace {

// Bytes taken from a client's socket per read; a packet larger than this arrives in
// several reads.
constexpr std::size_t kReadChunk = 64 * 1024;
// Reads per readable event before other clients get their turn.
constexpr int kReadsPerEvent = 16;

void AddPendingBytes(ClientConnection* client, std::size_t bytes)
{
    client->fPendingSendBytes += bytes;
    if (client->fUserBacklog)
        client->fUserBacklog->bytes += bytes;
}

void RemovePendingBytes(ClientConnection* client, std::size_t bytes)
{
    client->fPendingSendBytes -= bytes;
    if (client->fUserBacklog)
        client->fUserBacklog->bytes -= bytes;
}

// Asks for one call when the client's socket takes data again; 0 or ENOMEM.
int WatchWritable(ClientConnection* client)
{
    if (client->fWriteWatched)
        return 0;
    try {
        client->fSockCF->watchWritable();
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    client->fWriteWatched = true;
    return 0;
}

// Ends the handling scope of one client's data; the record may be freed here.
class HandlingScope {
public:
    explicit HandlingScope(ClientConnection* client) : client_(client) { ClientBeginHandling(client_); }
    ~HandlingScope() { ClientEndHandling(client_); }
    HandlingScope(const HandlingScope&) = delete;
    HandlingScope& operator=(const HandlingScope&) = delete;

private:
    ClientConnection* client_;
};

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

HeaderVerdict JudgeHeader(ClientConnection* client, const PacketHeader& header)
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
void SkipBufferedBytes(ClientConnection* client)
{
    const std::size_t dropped = std::min(client->fSkipBytes, client->fBufferedData.size());
    client->fBufferedData.consume(dropped);
    client->fSkipBytes -= dropped;
}

// Starts or ends the clock of the packet now arriving.
void NotePacketProgress(ClientConnection* client)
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
std::size_t ReadSize(const ClientConnection* client)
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

// One complete packet to the packet server. False ends the connection.
bool DispatchPacket(ClientConnection* client, const PacketHeader* packet)
{
    return client->fEvents->request(client, packet);
}

// The client goes; its record stays readable while it is being handled.
void ClientFail(ClientConnection* client)
{
    client->fEvents->failed(client);
}

void ClientDiedUnexpectedly(ClientConnection* client)
{
    Log(kLogWarning, "Client %p died unexpectedly.", static_cast<void*>(client));
    ClientFail(client);
}

// The socket has taken all of a backlogged client's replies: its requests go on.
// Called from the run loop's write watch only, never from within a handler.
void ClientResumeAfterBacklog(ClientConnection* client)
{
    if (!client->fSendBacklogged || client->fDestroyed || client->fPendingSendBytes > 0)
        return;
    client->fSendBacklogged = false;
    Log(kLogDebug, "Client %p reads its replies again: its requests go on.", static_cast<void*>(client));
    // Its waiting requests were complete: the time they waited is not the client's.
    client->fPacketStarted.reset();
    if (!client->fRequestInFlight)
        ClientResumeReading(client);
    HandleBufferedPackets(client);
}

} // namespace

// ---------------------------------------------------------------------------------

void ClientCheckRecord(const ClientConnection* client)
{
    PELLORA_CHECK(client != nullptr);
    PELLORA_CHECK(client->fMagic == kClientStateMagic);
}

int ClientOpenConnection(ClientConnection* client, platform::RunLoop& loop, platform::UniqueFd socket,
                         const ClientConnectionEvents& events)
{
    ClientCheckRecord(client);
    PELLORA_CHECK(events.request != nullptr && events.failed != nullptr && events.released != nullptr);
    client->fSockFD = socket.get();
    const int err = SetNonBlocking(socket.get());
    if (err != 0)
        return err;
    try {
        client->fSockCF = std::make_unique<ClientSocket>(loop, std::move(socket), client);
    } catch (const std::exception&) {
        return EINVAL;
    }
    client->fRunLoopSource = &loop;
    client->fEvents = &events;
    return 0;
}

void ClientCloseConnection(ClientConnection* client)
{
    ClientCheckRecord(client);
    client->fSockCF.reset();  // leaves the run loop and closes the descriptor
    client->fWriteWatched = false;
    client->fSockFD = -1;
    client->fRunLoopSource = nullptr;
    RemovePendingBytes(client, client->fPendingSendBytes);
    client->fPendingSends.clear();
    client->fPendingSendOffset = 0;
}

void ClientPauseReading(ClientConnection* client)
{
    ClientCheckRecord(client);
    if (client->fSockCF)
        client->fSockCF->pauseReading();
}

void ClientResumeReading(ClientConnection* client)
{
    ClientCheckRecord(client);
    if (client->fSockCF && !client->fSendBacklogged)
        client->fSockCF->resumeReading();
}

bool ClientPacketOverdue(const ClientConnection* client, std::chrono::steady_clock::time_point now,
                         std::chrono::steady_clock::duration deadline)
{
    return !client->fRequestInFlight && !client->fSendBacklogged && client->fPacketStarted &&
           now - *client->fPacketStarted > deadline;
}

void ClientBeginHandling(ClientConnection* client)
{
    ClientCheckRecord(client);
    ++client->fHandlingDepth;
}

void ClientEndHandling(ClientConnection* client)
{
    ClientCheckRecord(client);
    PELLORA_CHECK(client->fHandlingDepth > 0);
    if (--client->fHandlingDepth > 0 || !client->fDestroyed)
        return;
    client->fEvents->released(client);
}

// ---------------------------------------------------------------------------------

// Handles every complete packet at the front of the client's buffer, up to one whose
// server call goes on off the main loop.
void HandleBufferedPackets(ClientConnection* client)
{
    HandlingScope scope(client);
    ClientByteBuffer& buffer = client->fBufferedData;
    while (!client->fDestroyed && !client->fRequestInFlight && !client->fSendBacklogged &&
           buffer.size() >= sizeof(PacketHeader)) {
        PacketHeader header;
        std::memcpy(&header, buffer.data(), sizeof header);
        if (header.fMagic != kPacketMagic) {
            Log(kLogError, "Client %p sent pellorad a packet with bad magic (0x%08X).", static_cast<void*>(client),
                header.fMagic);
            ClientFail(client);
            break;
        }
        if (header.fSize > kPacketMaxSize) {
            Log(kLogError, "Client %p sent pellorad a packet that's  too big (%u).", static_cast<void*>(client),
                header.fSize);
            ClientFail(client);
            break;
        }
        if (header.fSize < sizeof(PacketHeader)) {
            ClientCheckPacketSize(client, &header, sizeof(PacketHeader));
            ClientFail(client);
            break;
        }
        // Type and size are known from the header: nothing more of a packet that cannot
        // be right is buffered, and a request taken at any size is handled from its
        // header while the rest is dropped as it comes.
        const HeaderVerdict verdict = JudgeHeader(client, header);
        if (verdict == HeaderVerdict::Refused) {
            ClientFail(client);
            break;
        }
        if (verdict == HeaderVerdict::HeaderOnly) {
            buffer.align();
            PacketHeader alone = header;
            const bool handled = DispatchPacket(client, &alone);
            if (client->fDestroyed)
                break;
            if (!handled) {
                ClientFail(client);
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
            ClientFail(client);
            break;
        }
        buffer.consume(header.fSize);
    }
    NotePacketProgress(client);
}

bool ClientEvent(ClientConnection* client)
{
    PELLORA_CHECK(client != nullptr && client->fMagic == kClientStateMagic);
    HandlingScope scope(client);
    for (int reads = 0;
         reads < kReadsPerEvent && !client->fDestroyed && !client->fRequestInFlight && !client->fSendBacklogged;
         ++reads) {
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

void ClientGotData(ClientConnection* client, const uint8_t* bytes, std::size_t count)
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

bool ClientSend(ClientConnection* client, const PacketHeader* packet)
{
    ClientCheckRecord(client);
    PELLORA_CHECK(packet != nullptr && packet->fSize >= sizeof(PacketHeader));
    if (client->fDestroyed)
        return false;
    if (client->fPendingSends.size() >= kClientMaxPendingSends) {
        Log(kLogWarning, "Client %p killed because of too many outstanding sends.", static_cast<void*>(client));
        return false;
    }
    try {
        const auto* bytes = reinterpret_cast<const uint8_t*>(packet);
        std::vector<uint8_t> copy(bytes, bytes + packet->fSize);
        // Whatever a sender left in the installation push's internal field, no daemon
        // address leaves the process.
        if (packet->fType == kPacketTypeShoutDidInstallPrinterDriver &&
            copy.size() >= offsetof(PacketShoutDidInstallPrinterDriver, fPPDData) + sizeof(uint64_t))
            std::memset(copy.data() + offsetof(PacketShoutDidInstallPrinterDriver, fPPDData), 0, sizeof(uint64_t));
        client->fPendingSends.push_back(std::move(copy));
    } catch (const std::bad_alloc&) {
        return false;
    }
    AddPendingBytes(client, packet->fSize);
    if (ClientSendPending(client) != 0)
        return false;
    if (client->fUserBacklog && client->fUserBacklog->bytes > kUserMaxPendingBytes) {
        Log(kLogError, "Client %p killed because its user leaves %zu bytes of replies unread.",
            static_cast<void*>(client), client->fUserBacklog->bytes);
        return false;
    }
    if (client->fPendingSendBytes > kClientMaxPendingBytes && !client->fSendBacklogged) {
        client->fSendBacklogged = true;
        Log(kLogInfo, "Client %p leaves %zu bytes of replies unread: its requests wait until it reads them.",
            static_cast<void*>(client), client->fPendingSendBytes);
        if (client->fSockCF)
            client->fSockCF->pauseReading();
    }
    return true;
}

bool ClientSendReply(ClientConnection* client, const PacketHeader* request, int32_t result)
{
    PacketReply reply {};
    InitPacketHeader(&reply.fHeader, kPacketTypeReply, sizeof reply, false);
    reply.fHeader.fID = request->fID;
    reply.fResult = result;
    return ClientSend(client, &reply.fHeader);
}

int ClientSendPending(ClientConnection* client)
{
    ClientCheckRecord(client);
    if (client->fDestroyed)
        return 0;
    while (!client->fPendingSends.empty()) {
        const std::vector<uint8_t>& first = client->fPendingSends.front();
        const std::size_t rest = first.size() - client->fPendingSendOffset;
        // MSG_NOSIGNAL: a vanished client is an ordinary send error, not SIGPIPE (which
        // the daemon reports as an unreachable printer).
        const ssize_t written =
            send(client->fSockFD, first.data() + client->fPendingSendOffset, rest, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0) {
            const int err = errno;
            if (err == EINTR)
                continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                const int watchErr = WatchWritable(client);
                if (watchErr == 0)
                    return 0;
                Log(kLogError, "Client %p killed because of send error (%d).", static_cast<void*>(client), watchErr);
                return watchErr;
            }
            Log(kLogError, "Client %p killed because of send error (%d).", static_cast<void*>(client), err);
            return err;
        }
        PELLORA_CHECK(written > 0);
        RemovePendingBytes(client, static_cast<std::size_t>(written));
        client->fPendingSendOffset += static_cast<std::size_t>(written);
        if (client->fPendingSendOffset == first.size()) {
            client->fPendingSends.pop_front();
            client->fPendingSendOffset = 0;
        }
    }
    return 0;
}

bool ClientCheckPacketSize(ClientConnection* client, const PacketHeader* packet, std::size_t requiredSize)
{
    ClientCheckRecord(client);
    if (packet->fSize == requiredSize)
        return true;
    // Numbers, never the raw bytes of the header: they are the client's.
    Log(kLogError, "Client %p sent pellorad a packet of type %u of the wrong size (got %u, wanted %zu).",
        static_cast<void*>(client), packet->fType, packet->fSize, requiredSize);
    return false;
}

