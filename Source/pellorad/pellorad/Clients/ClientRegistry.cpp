#include "pellorad/pellorad/Clients/ClientRegistry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <pwd.h>
#include <sys/socket.h>
#include <unordered_map>
#include <utility>

#include "Common/Log.h"
#include "Common/LogText.h"
#include "Common/Utf8.h"
#include "Common/DescriptorIO.h"
#include "Platform/RunLoop.h"
#include "Platform/UniqueFd.h"
#include "pellorad/pellorad/Requests/PacketServer.h"
#include "Common/LocalPackets.h"

// The client's descriptor as the run loop watches it: read always, written when the
// socket was full. Closes the descriptor when it goes.
class ClientSocket {
public:
    ClientSocket(platform::RunLoop& loop, platform::UniqueFd fd, ClientState* client)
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
        ClientState* client = client_;
        loop_.addDrainingReader(fd_.get(), [client] { return ClientEvent(client); });
    }

    // One call of the pending sends when the socket takes data again.
    void watchWritable()
    {
        ClientState* client = client_;
        loop_.addWriter(
            fd_.get(),
            [client] {
                client->fWriteWatched = false;
                if (ClientSendPending(client) != 0)
                    ClientDestroy(client);
            },
            platform::RunLoop::WriteWatch::OneShot);
    }

private:
    platform::RunLoop& loop_;
    const platform::UniqueFd fd_;
    ClientState* const client_;
};

namespace {

// Replies are small, the queue is the back-pressure: a buffer of packets is kept for a
// client only while it lags behind.
struct ClientSet {
    platform::RunLoop* loop = nullptr;
    std::unordered_map<ClientState*, std::unique_ptr<ClientState>> clients;
    // Records removed while one of their own requests was being handled.
    std::vector<std::unique_ptr<ClientState>> retired;
};

std::unique_ptr<ClientSet> gClients;

constexpr std::size_t kBufferAlignment = alignof(std::max_align_t);

void CheckRecord(const ClientState* client)
{
    PELLORA_CHECK(client != nullptr);
    PELLORA_CHECK(client->fMagic == kClientStateMagic);
}

// Asks for one call when the client's socket takes data again; 0 or ENOMEM.
int WatchWritable(ClientState* client)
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

} // namespace

// ---------------------------------------------------------------------------------

uint8_t* ClientByteBuffer::prepareAppend(std::size_t count)
{
    if (storage_.size() - end_ < count) {
        if (begin_ > 0) {
            std::memmove(storage_.data(), storage_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (storage_.size() - end_ < count)
            storage_.resize(std::max(end_ + count, storage_.size() + storage_.size() / 2));
    }
    return storage_.data() + end_;
}

void ClientByteBuffer::append(const uint8_t* bytes, std::size_t count)
{
    std::memcpy(prepareAppend(count), bytes, count);
    commitAppend(count);
}

void ClientByteBuffer::consume(std::size_t count)
{
    begin_ += std::min(count, size());
    if (begin_ == end_) {
        begin_ = end_ = 0;
        // Give a big packet's memory back once it has been handled.
        if (storage_.size() > (1u << 20))
            release();
    }
}

void ClientByteBuffer::align()
{
    if (begin_ % kBufferAlignment == 0)
        return;
    std::memmove(storage_.data(), storage_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
}

void ClientByteBuffer::release()
{
    std::vector<uint8_t>().swap(storage_);
    begin_ = end_ = 0;
}

ClientState::ClientState() = default;
ClientState::~ClientState() = default;

// ---------------------------------------------------------------------------------

int ClientManagementInitialise(platform::RunLoop& loop)
{
    PELLORA_CHECK(!gClients);
    try {
        auto set = std::make_unique<ClientSet>();
        set->loop = &loop;
        gClients = std::move(set);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

void ClientManagementTerminate()
{
    if (!gClients)
        return;
    std::vector<ClientState*> clients;
    try {
        clients = ClientSnapshot();
    } catch (const std::bad_alloc&) {
        clients.clear();
    }
    for (ClientState* client : clients) {
        Log(kLogInfo, "Client %p killed because we're quitting.", static_cast<void*>(client));
        ClientDestroy(client);
    }
    gClients.reset();
}

int ClientCreate(int fd, ClientState** outRecord)
{
    PELLORA_CHECK(fd >= 0);
    platform::UniqueFd socket(fd); // closed on every failure
    if (outRecord)
        *outRecord = nullptr;
    if (!gClients) {
        socket.reset();
        Log(kLogError, "Error %d creating client.", EINVAL);
        return EINVAL;
    }

    int err = 0;
    try {
        auto record = std::make_unique<ClientState>();
        record->fSockFD = fd;
        if (const auto peer = ReadPeerCredentials(fd))
            record->fPeer = *peer;
        // One user's connections cannot crowd out everybody else's.
        if (ClientCountOfUser(record->fPeer.uid) >= kClientMaxPerUser) {
            Log(kLogError, "Connection of uid %u closed: it already holds %zu connections.",
                static_cast<unsigned>(record->fPeer.uid), kClientMaxPerUser);
            return EAGAIN;  // `socket` closes the descriptor
        }
        err = SetNonBlocking(fd);
        if (err == 0) {
            try {
                record->fSockCF = std::make_unique<ClientSocket>(*gClients->loop, std::move(socket), record.get());
                record->fRunLoopSource = gClients->loop;
            } catch (const std::exception&) {
                err = EINVAL;
            }
        }
        if (err == 0) {
            ClientState* raw = record.get();
            gClients->clients.emplace(raw, std::move(record));
            Log(kLogNotice, "Adding client: Session=%i, Socket=%i, Username=%s", static_cast<int>(raw->fSessionID),
                fd, PrintableForLog(raw->fUsername).c_str());
            if (outRecord)
                *outRecord = raw;
            return 0;
        }
    } catch (const std::bad_alloc&) {
        err = ENOMEM;
    }
    // The record, or still `socket`, closes the descriptor.
    Log(kLogError, "Error %d creating client.", err);
    return err;
}

void ClientDestroy(ClientState* client)
{
    CheckRecord(client);
    if (client->fDestroyed)
        return;
    Log(kLogNotice, "Client removed: Session=%i User=%s", static_cast<int>(client->fSessionID),
        PrintableForLog(client->fUsername).c_str());

    std::unique_ptr<ClientState> owner;
    if (gClients) {
        const auto found = gClients->clients.find(client);
        if (found != gClients->clients.end()) {
            owner = std::move(found->second);
            gClients->clients.erase(found);
        }
    }
    client->fSockCF.reset();  // leaves the run loop and closes the descriptor
    client->fWriteWatched = false;
    client->fSockFD = -1;
    client->fRunLoopSource = nullptr;
    client->fPendingSends.clear();
    client->fPendingSendOffset = 0;
    client->fToken.reset();
    client->fDestroyed = true;

    if (client->fHandlingDepth > 0) {
        // Its request is still being handled from its buffer: free it afterwards.
        if (owner && gClients)
            gClients->retired.push_back(std::move(owner));
        return;
    }
    if (owner)
        owner->fMagic = 0;
}

void ClientPauseReading(ClientState* client)
{
    CheckRecord(client);
    if (client->fSockCF)
        client->fSockCF->pauseReading();
}

void ClientResumeReading(ClientState* client)
{
    CheckRecord(client);
    if (client->fSockCF)
        client->fSockCF->resumeReading();
}

void ClientBeginHandling(ClientState* client)
{
    CheckRecord(client);
    ++client->fHandlingDepth;
}

void ClientEndHandling(ClientState* client)
{
    CheckRecord(client);
    PELLORA_CHECK(client->fHandlingDepth > 0);
    if (--client->fHandlingDepth > 0 || !client->fDestroyed || !gClients)
        return;
    auto& retired = gClients->retired;
    const auto found = std::find_if(retired.begin(), retired.end(),
                                    [client](const auto& owner) { return owner.get() == client; });
    if (found != retired.end()) {
        (*found)->fMagic = 0;
        retired.erase(found);
    }
}

bool ClientSend(ClientState* client, const PacketHeader* packet)
{
    CheckRecord(client);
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
    return ClientSendPending(client) == 0;
}

bool ClientSendReply(ClientState* client, const PacketHeader* request, int32_t result)
{
    PacketReply reply {};
    InitPacketHeader(&reply.fHeader, kPacketTypeReply, sizeof reply, false);
    reply.fHeader.fID = request->fID;
    reply.fResult = result;
    return ClientSend(client, &reply.fHeader);
}

int ClientSendPending(ClientState* client)
{
    CheckRecord(client);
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
        client->fPendingSendOffset += static_cast<std::size_t>(written);
        if (client->fPendingSendOffset == first.size()) {
            client->fPendingSends.pop_front();
            client->fPendingSendOffset = 0;
        }
    }
    return 0;
}

bool ClientCheckPacketSize(ClientState* client, const PacketHeader* packet, std::size_t requiredSize)
{
    CheckRecord(client);
    if (packet->fSize == requiredSize)
        return true;
    // Numbers, never the raw bytes of the header: they are the client's.
    Log(kLogError, "Client %p sent pellorad a packet of type %u of the wrong size (got %u, wanted %zu).",
        static_cast<void*>(client), packet->fType, packet->fSize, requiredSize);
    return false;
}

std::vector<ClientState*> ClientSnapshot()
{
    std::vector<ClientState*> snapshot;
    if (!gClients)
        return snapshot;
    snapshot.reserve(gClients->clients.size());
    for (const auto& entry : gClients->clients)
        snapshot.push_back(entry.first);
    return snapshot;
}

bool ClientIsLive(const ClientState* client)
{
    return gClients && gClients->clients.count(const_cast<ClientState*>(client)) != 0;
}

std::size_t ClientCount()
{
    return gClients ? gClients->clients.size() : 0;
}

std::size_t ClientCountOfUser(uid_t uid)
{
    if (!gClients)
        return 0;
    std::size_t count = 0;
    for (const auto& entry : gClients->clients)
        count += entry.first->fPeer.uid == uid ? 1 : 0;
    return count;
}

ClientState* GetCurrentState(uint32_t sessionID)
{
    std::vector<ClientState*> clients;
    try {
        clients = ClientSnapshot();
    } catch (const std::bad_alloc&) {
        Log(kLogError, "Could not TokenForSessionId because pellorad couldn't allocate memory.");
        return nullptr;
    }
    ClientState* current = nullptr;
    for (ClientState* client : clients) {
        CheckRecord(client);
        if (client->fListening || client->fSessionID != sessionID)
            continue;
        if (current == nullptr)
            current = client;
        else
            Log(kLogError, "Multiple client sessions found, printing can be broken");
    }
    return current;
}

std::optional<uid_t> ClientUidScope(const ClientState* client)
{
    CheckRecord(client);
    if (client->fPeer.uid == 0)
        return std::nullopt;
    return client->fPeer.uid;
}

bool ClientSpeaksForUser(const ClientState* client, const std::wstring& username)
{
    CheckRecord(client);
    if (client->fUsername != username)
        return false;
    if (client->fPeer.uid == 0)
        return true;
    const std::optional<std::string> name = WideToUtf8(username);
    if (!name || name->empty())
        return false;
    std::vector<char> buffer(4096);
    passwd entry {};
    passwd* found = nullptr;
    while (getpwnam_r(name->c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    return found != nullptr && found->pw_uid == client->fPeer.uid;
}

std::vector<ClientState*> PushTargets(uint32_t session, PushSessionRule rule, const ClientState* skip,
                                      std::optional<uid_t> uid)
{
    const bool broadcast =
        rule == PushSessionRule::All || (rule == PushSessionRule::EqualOrAllWhenZero && session == 0);
    std::vector<ClientState*> targets;
    for (ClientState* client : ClientSnapshot()) {
        if (client == skip || !ClientIsLive(client))
            continue;
        CheckRecord(client);
        if (!client->fListening || (!broadcast && client->fSessionID != session))
            continue;
        if (uid && client->fPeer.uid != *uid)
            continue;
        targets.push_back(client);
    }
    if (broadcast || uid || targets.empty())
        return targets;
    const uid_t first = targets.front()->fPeer.uid;
    for (const ClientState* client : targets) {
        if (client->fPeer.uid != first) {
            Log(kLogError, "Not pushing to session %u: its clients run as more than one user.", session);
            return {};
        }
    }
    return targets;
}

std::optional<std::size_t> PushToListeningClients(const PacketHeader* packet, uint32_t session, PushSessionRule rule,
                                                  const ClientState* skip, void (*onFailure)(ClientState*),
                                                  std::optional<uid_t> uid)
{
    std::vector<ClientState*> clients;
    try {
        clients = PushTargets(session, rule, skip, uid);
    } catch (const std::bad_alloc&) {
        Log(kLogError, "Could not push to clients because pellorad couldn't allocate memory.");
        return std::nullopt;
    }
    std::size_t reached = 0;
    for (ClientState* client : clients) {
        if (!ClientIsLive(client))
            continue;
        if (ClientSend(client, packet)) {
            ++reached;
        } else {
            if (onFailure)
                onFailure(client);
            ClientDestroy(client);
        }
    }
    return reached;
}
