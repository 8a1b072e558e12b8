/*
 * Keeps the daemon's connected clients, queues packets to them and frees their records.
 * ClientCreate ties a descriptor to the run loop and files the record in gClients; ClientSend
 * queues a copy of a packet and ClientSendPending writes until the socket is full, after which an
 * epoll descriptor calls WriteWatchReady to go on. ClientDestroy takes a client out at once, but a
 * record whose request is being handled is freed only by the matching ClientEndHandling. The
 * functions share gClients without a lock, so they must not run on two threads at once, and
 * ClientManagementInitialise has to come first.
 */
#include "pellorad/pellorad/ClientRegistry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#include "Common/Log.h"
#include "Common/StringUtil.h"
#include "Common/DescriptorIO.h"
#include "Platform/RunLoop.h"
#include "pellorad/pellorad/PacketServer.h"
#include "Common/LocalPackets.h"

// The client's descriptor registered with the run loop for reading.
class ClientSocket {
public:
    ClientSocket(platform::RunLoop& loop, int fd, ClientState* client) : loop_(loop), fd_(fd)
    {
        // The callback holds a bare pointer, so the record must outlive this object; it does,
        // because the record owns it through fSockCF.
        loop_.addReader(fd_, [client] { ClientEvent(client); });
    }
    ~ClientSocket()
    {
        // Leaves the loop before the close, since the system may give the same descriptor number
        // to the next file opened.
        loop_.removeReader(fd_);
        close(fd_);
    }
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

private:
    platform::RunLoop& loop_;
    const int fd_;
};

namespace {

// Replies are small, the queue is the back-pressure: a buffer of packets is kept for a
// client only while it lags behind.
struct ClientSet {
    platform::RunLoop* loop = nullptr;
    // Owns the live records. Each is keyed by its own address, so a bare pointer is enough to find
    // its owner.
    std::unordered_map<ClientState*, std::unique_ptr<ClientState>> clients;
    // Records removed while one of their own requests was being handled.
    std::vector<std::unique_ptr<ClientState>> retired;
    // Write readiness of clients whose socket was full, one-shot per wait.
    int writeWatchFD = -1;
    // Does not own the records. Write events carry an ID from here instead of a pointer, so an
    // event for a client that is gone finds nothing.
    std::unordered_map<uint64_t, ClientState*> byID;
    // Counts up and is not reset on a failed creation, so a stale event cannot match a newer
    // client.
    uint64_t nextID = 1;
};

std::unique_ptr<ClientSet> gClients;

constexpr std::size_t kBufferAlignment = alignof(std::max_align_t);

void CheckRecord(const ClientState* client)
{
    PELLORA_CHECK(client != nullptr);
    PELLORA_CHECK(client->fMagic == kClientStateMagic);
}

std::string Narrow(const std::wstring& text)
{
    // Text that cannot be converted is logged as "?" so that the log line still appears.
    return WideToUtf8(text).value_or("?");
}

void WriteWatchReady()
{
    if (!gClients)
        return;
    epoll_event events[64];
    int count;
    do {
        // The timeout of 0 keeps this from blocking the run loop when nothing is ready.
        count = epoll_wait(gClients->writeWatchFD, events, 64, 0);
    } while (count < 0 && errno == EINTR);
    for (int i = 0; i < count; ++i) {
        if (!gClients)
            return;
        const auto found = gClients->byID.find(events[i].data.u64);
        if (found == gClients->byID.end())
            continue;
        ClientState* client = found->second;
        // Returns 0 both when the queue is empty and when the socket filled up again and a new
        // wait was set, so only real errors end the client.
        if (ClientSendPending(client) != 0)
            ClientDestroy(client);
    }
}

// Asks for one call when the client's socket takes data again.
int WatchWritable(ClientState* client)
{
    epoll_event event {};
    event.events = EPOLLOUT | EPOLLONESHOT;
    event.data.u64 = client->fClientID;
    // After a one-shot event the descriptor stays registered but disabled. The first wait
    // therefore adds it and later ones modify it; adding it twice would fail with EEXIST.
    const int operation = client->fWriteWatched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(gClients->writeWatchFD, operation, client->fSockFD, &event) != 0)
        return errno;
    client->fWriteWatched = true;
    return 0;
}

void UnwatchWritable(ClientState* client)
{
    if (gClients) {
        // Removing the registration needs the open descriptor, so ClientDestroy calls this before
        // it closes the socket.
        if (client->fWriteWatched && client->fSockFD >= 0)
            epoll_ctl(gClients->writeWatchFD, EPOLL_CTL_DEL, client->fSockFD, nullptr);
        gClients->byID.erase(client->fClientID);
    }
    client->fWriteWatched = false;
}

} // namespace

// ---------------------------------------------------------------------------------

uint8_t* ClientByteBuffer::prepareAppend(std::size_t count)
{
    // Reuses the consumed space at the front before growing. With 100 bytes of storage, begin_ 60
    // and end_ 90, a request for 50 moves 30 bytes down and leaves 70 free. With 80 unread bytes
    // from 0, it grows to max(130, 150) = 150. Either step makes earlier pointers into the buffer
    // invalid.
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
    // A count above size() just empties the buffer.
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
    // The start of the vector's storage is aligned for any standard type, so moving the bytes to
    // offset 0 is enough. With an alignment of 16, a begin_ of 24 causes a move and 32 does not.
    std::memmove(storage_.data(), storage_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
}

void ClientByteBuffer::release()
{
    // Swapping with an empty vector frees the memory, which clear() would keep.
    std::vector<uint8_t>().swap(storage_);
    begin_ = end_ = 0;
}

ClientState::ClientState() = default;
// Defined here because destroying the owned ClientSocket needs its complete type.
ClientState::~ClientState() = default;

// ---------------------------------------------------------------------------------

int ClientManagementInitialise(platform::RunLoop& loop)
{
    // A second call is allowed only after ClientManagementTerminate.
    PELLORA_CHECK(!gClients);
    try {
        auto set = std::make_unique<ClientSet>();
        set->loop = &loop;
        set->writeWatchFD = epoll_create1(EPOLL_CLOEXEC);
        if (set->writeWatchFD < 0)
            return errno;
        loop.addReader(set->writeWatchFD, [] { WriteWatchReady(); });
        // Published last, so a failure above leaves gClients null and the other functions see no
        // registry.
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
        // Works from a copy because ClientDestroy erases from the map. If there is no memory for
        // it, gClients.reset() below still frees the records, and their ClientSocket objects close
        // the descriptors.
        clients = ClientSnapshot();
    } catch (const std::bad_alloc&) {
        clients.clear();
    }
    for (ClientState* client : clients) {
        Log(kLogInfo, "Client %p killed because we're quitting.", static_cast<void*>(client));
        ClientDestroy(client);
    }
    gClients->loop->removeReader(gClients->writeWatchFD);
    close(gClients->writeWatchFD);
    gClients.reset();
}

// Takes over fd even on failure, so the caller must not close it after an error. Returns 0 or an
// errno value, and *outRecord is null unless the client was added.
int ClientCreate(int fd, ClientState** outRecord)
{
    PELLORA_CHECK(fd >= 0);
    if (outRecord)
        *outRecord = nullptr;
    if (!gClients) {
        close(fd);
        Log(kLogError, "Error %d creating client.", EINVAL);
        return EINVAL;
    }

    std::unique_ptr<ClientState> record;
    int err = 0;
    try {
        record = std::make_unique<ClientState>();
        record->fSockFD = fd;
        record->fClientID = gClients->nextID++;
        if (const auto peer = ReadPeerCredentials(fd))
            record->fPeer = *peer;
        err = SetNonBlocking(fd);
        if (err == 0) {
            try {
                // If this constructor throws, its destructor does not run and fSockCF stays null,
                // so fd is still open for the error path below to close.
                record->fSockCF = std::make_unique<ClientSocket>(*gClients->loop, fd, record.get());
                record->fRunLoopSource = gClients->loop;
            } catch (const std::exception&) {
                err = EINVAL;
            }
        }
        if (err == 0) {
            gClients->byID.emplace(record->fClientID, record.get());
            // Taken before the move, which leaves record empty.
            ClientState* raw = record.get();
            gClients->clients.emplace(raw, std::move(record));
            Log(kLogNotice, "Adding client: Session=%i, Socket=%i, Username=%s", static_cast<int>(raw->fSessionID),
                fd, Narrow(raw->fUsername).c_str());
            if (outRecord)
                *outRecord = raw;
            return 0;
        }
    } catch (const std::bad_alloc&) {
        err = ENOMEM;
    }

    Log(kLogError, "Error %d creating client.", err);
    if (record) {
        // The ID may have been filed before the failure; erasing one that is absent does nothing.
        gClients->byID.erase(record->fClientID);
        if (record->fSockCF)
            record->fSockCF.reset();  // closes fd
        else
            close(fd);
    } else {
        close(fd);
    }
    return err;
}

void ClientDestroy(ClientState* client)
{
    CheckRecord(client);
    // A record kept for its running request can be destroyed again; the second call must not
    // repeat the clean-up.
    if (client->fDestroyed)
        return;
    Log(kLogNotice, "Client removed: Session=%i User=%s", static_cast<int>(client->fSessionID),
        Narrow(client->fUsername).c_str());

    std::unique_ptr<ClientState> owner;
    if (gClients) {
        const auto found = gClients->clients.find(client);
        if (found != gClients->clients.end()) {
            // Taken out of the map first, so ClientIsLive is false from here on, while owner keeps
            // the record alive for the steps below.
            owner = std::move(found->second);
            gClients->clients.erase(found);
        }
    }
    UnwatchWritable(client);
    client->fSockCF.reset();  // leaves the run loop and closes the descriptor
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

void ClientBeginHandling(ClientState* client)
{
    CheckRecord(client);
    ++client->fHandlingDepth;
}

void ClientEndHandling(ClientState* client)
{
    CheckRecord(client);
    PELLORA_CHECK(client->fHandlingDepth > 0);
    // Handling can nest. If a client is destroyed at depth 2, the inner end only lowers it to 1
    // and the outer end frees the record, so callers must not touch the client after this call.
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

// False means the client should go, but destroying it is left to the caller. True means sent or
// still queued, not received.
bool ClientSend(ClientState* client, const PacketHeader* packet)
{
    CheckRecord(client);
    PELLORA_CHECK(packet != nullptr && packet->fSize >= sizeof(PacketHeader));
    if (client->fDestroyed)
        return false;
    // Counts whole packets, including one that is partly sent, and refuses before the queue can
    // pass the limit.
    if (client->fPendingSends.size() >= kClientMaxPendingSends) {
        Log(kLogWarning, "Client %p killed because of too many outstanding sends.", static_cast<void*>(client));
        return false;
    }
    try {
        const auto* bytes = reinterpret_cast<const uint8_t*>(packet);
        // Copied because the rest may be sent long after the caller's packet is gone, such as the
        // local reply in ClientSendReply.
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
    // Echoes the request's ID so that the client can match the reply to it.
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
        // The offset counts what the socket took of the first packet. If 60 of 100 bytes went out,
        // the next send starts at 60 with 40 left, and at 100 the packet is dropped and the offset
        // returns to 0.
        const std::size_t rest = first.size() - client->fPendingSendOffset;
        // MSG_NOSIGNAL: a vanished client is an ordinary send error, not SIGPIPE (which
        // the daemon reports as an unreachable printer).
        const ssize_t written =
            send(client->fSockFD, first.data() + client->fPendingSendOffset, rest, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0) {
            // Saved at once, since later calls may change errno.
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
        // rest is above 0, because ClientSend refuses packets shorter than a header and finished
        // ones are popped, so a send that succeeds takes at least one byte.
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
    char type[4];
    // These four bytes have no terminator; the precision in '%.4s' stops the log from reading past
    // them.
    std::memcpy(type, &packet->fType, sizeof type);
    Log(kLogError, "Client %p sent pellorad a '%.4s' of the wrong size (got %d, wanted %zu).",
        static_cast<void*>(client), type, static_cast<int>(packet->fSize), requiredSize);
    return false;
}

// The pointers are not owned and go stale when a client is destroyed, so a caller that may destroy
// clients checks ClientIsLive first. Throws bad_alloc when memory runs out.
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
    // Only looks the address up and never reads through it, so a pointer to a freed record may be
    // passed.
    return gClients && gClients->clients.count(const_cast<ClientState*>(client)) != 0;
}

std::size_t ClientCount()
{
    // Destroyed clients whose request is still running are not counted, as they have left the map.
    return gClients ? gClients->clients.size() : 0;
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
        // Listening clients get pushes and do not count as the session's client.
        if (client->fListening || client->fSessionID != sessionID)
            continue;
        // The first match is kept and further ones are only logged. The map has no fixed order, so
        // which one comes first is not defined.
        if (current == nullptr)
            current = client;
        else
            Log(kLogError, "Multiple client sessions found, printing can be broken");
    }
    return current;
}

// Returns how many clients took the packet, or nullopt when there was no memory to try; 0 means
// that no client matched or every send failed.
std::optional<std::size_t> PushToListeningClients(const PacketHeader* packet, uint32_t session, PushSessionRule rule,
                                                  const ClientState* skip, void (*onFailure)(ClientState*))
{
    std::vector<ClientState*> clients;
    try {
        clients = ClientSnapshot();
    } catch (const std::bad_alloc&) {
        Log(kLogError, "Could not push to clients because pellorad couldn't allocate memory.");
        return std::nullopt;
    }
    std::size_t reached = 0;
    for (ClientState* client : clients) {
        // onFailure may have destroyed clients later in the snapshot, so liveness is tested before
        // the record is read.
        if (client == skip || !ClientIsLive(client))
            continue;
        CheckRecord(client);
        if (!client->fListening)
            continue;
        // With EqualOrAllWhenZero, session 0 reaches listeners of every session and session 2 only
        // those of session 2.
        const bool matches = rule == PushSessionRule::All ||
                             client->fSessionID == session ||
                             (rule == PushSessionRule::EqualOrAllWhenZero && session == 0);
        if (!matches)
            continue;
        if (ClientSend(client, packet)) {
            ++reached;
        } else {
            // Called before the destroy, while the record is still whole.
            if (onFailure)
                onFailure(client);
            ClientDestroy(client);
        }
    }
    return reached;
}
