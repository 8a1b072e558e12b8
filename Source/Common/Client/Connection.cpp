/*
 * Carries packets over a local stream socket in one of two modes. A command connection sends a
 * request and blocks for the matching reply; a listener is driven by its run loop, which calls
 * ConnectionGotData to collect bytes and cut them into packets for a callback. Both share the
 * ConnectionState record, where fSockFD tells whether the socket is open and fSockCF whether a
 * loop watches it. An error in an exchange shuts the socket down, because the position in the
 * stream is then unknown; the record stays until ConnectionClose. No lock guards the record, so
 * calls on one connection must not overlap.
 */
#include "Common/Client/Connection.h"

#include "Common/Log.h"
#include "Common/PacketText.h"
#include "Platform/FdIo.h"
#include "Common/DescriptorIO.h"
#include "Platform/RunLoop.h"
#include "Common/LocalPackets.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// How much a listener reads per call-back and how much excess of a reply is dropped at once.
constexpr std::size_t kReadChunk = 64 * 1024;

// Tests the record and not the socket: a connection that was shut down still passes.
// ConnectionClose zeroes the magic before it frees the record.
void CheckConnection(const ConnectionState* connection)
{
    PELLORA_CHECK(connection != nullptr);
    PELLORA_CHECK(connection->fMagic == kConnectionStateMagic);
}

// The daemon's socket lives under world-writable /var/tmp: only a root process may be
// the one answering there.
int CheckPeerIsRoot(int fd)
{
    ucred peer {};
    socklen_t length = sizeof peer;
    // The kernel supplies these credentials, so the peer has no say in the uid reported.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return errno;
    if (peer.uid != 0) {
        Log(kLogError, "The process behind %s runs as uid %u, not as root; refusing to talk to it.",
            kPelloradSocketPath, static_cast<unsigned>(peer.uid));
        return EACCES;
    }
    return 0;
}

// Reads exactly `length` bytes, waiting at most until `deadline` in all: 0, EPIPE at end
// of file, ETIMEDOUT, or read's errno.
int ReadBefore(int fd, void* buffer, std::size_t length, platform::Deadline deadline)
{
    auto* at = static_cast<std::uint8_t*>(buffer);
    // The deadline is a fixed point in time, so a reply that trickles in does not extend the total
    // wait. A length of 0 succeeds at once, which ConnectionRPC uses when the first read already
    // brought everything.
    while (length > 0) {
        const int ready = platform::WaitReadyUntil(fd, POLLIN, deadline);
        if (ready < 0)
            return errno;
        if (ready == 0)
            return ETIMEDOUT;
        // Readiness can be false, so the read must not block; EAGAIN goes back to the wait, which
        // keeps to the deadline.
        const ssize_t n = recv(fd, at, length, MSG_DONTWAIT);
        if (n > 0) {
            at += n;
            length -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            return EPIPE;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno;
        }
    }
    return 0;
}

// The first part of a reply, read by one blocking read bounded by the socket's receive
// time-out (set once per time-out value): the usual reply is whole after this single
// call, without a poll before it. Reads at most `length` bytes; 0 bytes read when the
// time-out cannot be given this way. 0 or an errno value (EPIPE at end of file,
// ETIMEDOUT when nothing came in time).
int ReadFirstPart(ConnectionState* connection, void* buffer, std::size_t length, std::chrono::milliseconds timeout,
                  std::size_t& got)
{
    got = 0;
    // A zero SO_RCVTIMEO would mean waiting without limit, so such a time-out is left to
    // ReadBefore and its deadline.
    if (timeout <= std::chrono::milliseconds::zero())
        return 0;
    // The record remembers the last value set, which saves a system call when the next exchange
    // uses the same time-out.
    if (connection->fReceiveTimeout != timeout) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
        // timeval wants seconds and microseconds: 1500 ms becomes 1 s and 500 * 1000 = 500000 us.
        const timeval limit{static_cast<time_t>(seconds.count()),
                            static_cast<suseconds_t>((timeout - seconds).count() * 1000)};
        // Not an error for the caller: `got` is still 0, so ReadBefore reads the reply from its
        // first byte.
        if (setsockopt(connection->fSockFD, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
            return 0;
        connection->fReceiveTimeout = timeout;
    }
    // May bring fewer bytes than asked for; ConnectionRPC completes the header and then the body.
    const ssize_t n = recv(connection->fSockFD, buffer, length, 0);
    if (n > 0) {
        got = static_cast<std::size_t>(n);
        return 0;
    }
    if (n == 0)
        return EPIPE;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return ETIMEDOUT;
    // Interrupted: the rest is read against the deadline.
    return errno == EINTR ? 0 : errno;
}

// Shuts the connection down and passes the error on.
int Fail(ConnectionState* connection, int err)
{
    // `err` was taken by value before this call, so what the shutdown does to errno cannot change
    // the result.
    ConnectionShutdown(connection);
    return err;
}

} // namespace

void ConnectionCloser::operator()(ConnectionState* connection) const
{
    ConnectionClose(connection);
}

int ConnectionOpen(ConnectionPtr& connection)
{
    PELLORA_CHECK(!connection);
    Log(kLogDebug, "Start connecting to pellorad");

    // From here on, each return frees the record through the closer of ConnectionPtr, unless
    // ownership moved to the caller.
    ConnectionPtr opened(new (std::nothrow) ConnectionState);
    if (!opened) {
        Log(kLogError, "Connecting to pellorad failed");
        return ENOMEM;
    }
    int err = 0;
    opened->fSockFD = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (opened->fSockFD < 0)
        err = errno;
    if (err == 0) {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        static_assert(sizeof kPelloradSocketPath <= sizeof address.sun_path);
        std::memcpy(address.sun_path, kPelloradSocketPath, sizeof kPelloradSocketPath);
        // The address length covers the path with its closing NUL, which sizeof counts, but not
        // the unused rest of sun_path.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof kPelloradSocketPath);
        int result;
        do {
            result = connect(opened->fSockFD, reinterpret_cast<const sockaddr*>(&address), length);
        } while (result != 0 && errno == EINTR);
        err = Errno(result);
    }
    if (err == 0)
        err = CheckPeerIsRoot(opened->fSockFD);
    if (err != 0) {
        Log(kLogError, "Connecting to pellorad failed");
        // No goodbye: nothing was ever said on this socket.
        ConnectionShutdown(opened.get());
        // The closer still runs on this return, but it finds fSockFD at -1 and so skips the
        // goodbye packet.
        return err;
    }
    Log(kLogDebug, "Connected successfully to the Pellora daemon");
    connection = std::move(opened);
    return 0;
}

void ConnectionClose(ConnectionState* connection)
{
    if (connection == nullptr)
        return;
    CheckConnection(connection);
    // After a shutdown there is no socket left to send on. A failed goodbye is ignored, since the
    // connection ends either way.
    if (connection->fSockFD != -1) {
        PacketGoodbye goodbye {};
        InitPacketHeader(&goodbye.fHeader, kPacketTypeGoodbye, kPacketGoodbyeSize, false);
        char text[64];
        std::snprintf(text, sizeof text, "Process %ld signing off", static_cast<long>(getpid()));
        CopyPacketText(goodbye.fText, text);
        (void)ConnectionSend(connection, &goodbye.fHeader);
    }
    ConnectionShutdown(connection);
    // Must come after the shutdown, which checks the magic itself.
    connection->fMagic = 0;
    // The record came from plain new, so the default deleter matches; ConnectionCloser would call
    // this function again.
    std::default_delete<ConnectionState>()(connection);
}

// Leaves the connection open on failure; ConnectionRPC shuts it down itself, while other callers
// must decide.
int ConnectionSend(ConnectionState* connection, const PacketHeader* packet)
{
    CheckConnection(connection);
    PELLORA_CHECK(connection->fSockFD != -1);
    PELLORA_CHECK(packet != nullptr && packet->fSize >= sizeof(PacketHeader));
    // fSize sets how many bytes are read from `packet`, so the memory behind the header must be at
    // least that long.
    return Write(connection->fSockFD, packet, packet->fSize, nullptr);
}

int ConnectionRPC(ConnectionState* connection, const PacketHeader* request, PacketHeader* reply,
                  std::size_t replySize)
{
    return ConnectionRPC(connection, request, reply, replySize, kConnectionReplyTimeout);
}

int ConnectionRPC(ConnectionState* connection, const PacketHeader* request, PacketHeader* reply,
                  std::size_t replySize, std::chrono::milliseconds timeout)
{
    if (connection == nullptr)
        throw std::runtime_error("Broken socket!");
    CheckConnection(connection);
    // A connection that an earlier error shut down ends up here, and the caller has to open a new
    // one. A listener is refused because its run loop would compete for the reply's bytes.
    if (connection->fSockFD == -1 || connection->fSockCF != nullptr)
        throw std::runtime_error("Broken socket!");
    PELLORA_CHECK(request != nullptr && request->fMagic == kPacketMagic);
    PELLORA_CHECK(request->fSize >= sizeof(PacketHeader));
    PELLORA_CHECK(reply != nullptr && replySize >= sizeof(PacketHeader));

    // A short reply must never leave an earlier exchange's bytes behind for the caller.
    std::memset(static_cast<void*>(reply), 0, replySize);

    if (const int err = ConnectionSend(connection, request))
        return Fail(connection, err);

    // The clock starts after the send, so time spent writing the request does not count against
    // `timeout`.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const int fd = connection->fSockFD;
    // Every reply is at least a plain reply long: reading that much never takes bytes
    // beyond it.
    std::size_t got = 0;
    if (const int err = ReadFirstPart(connection, reply, std::min(replySize, sizeof(PacketReply)), timeout, got))
        return Fail(connection, err);
    // A stream may split even the header, and `got` is 0 after a skipped or interrupted first
    // read. No header field is looked at before all of the header is in.
    if (got < sizeof(PacketHeader)) {
        if (const int err = ReadBefore(fd, reinterpret_cast<std::uint8_t*>(reply) + got,
                                       sizeof(PacketHeader) - got, deadline))
            return Fail(connection, err);
        got = sizeof(PacketHeader);
    }

    if (reply->fMagic != kPacketMagic) {
        // The precision limits the output to the four bytes of the field, which has no closing
        // NUL.
        std::fprintf(stderr, "ConnectionRPC: Bad magic (%.4s).\n", reinterpret_cast<const char*>(&reply->fMagic));
        return Fail(connection, EINVAL);
    }
    if (reply->fType != kPacketTypeReply && reply->fType != kPacketTypeDataReply) {
        std::fprintf(stderr, "ConnectionRPC: Type wrong (%.4s).\n", reinterpret_cast<const char*>(&reply->fType));
        return Fail(connection, EINVAL);
    }
    // The id ties a reply to its request; a different one means the stream is out of step with
    // this exchange.
    if (reply->fID != request->fID) {
        std::fprintf(stderr, "ConnectionRPC: ID mismatch (%d).\n", static_cast<int>(reply->fID));
        return Fail(connection, EINVAL);
    }
    // Checked before fSize steers further reading: the lower bound keeps `kept` from falling below
    // the header, and the upper one limits how much is drained.
    if (reply->fSize < sizeof(PacketHeader) || reply->fSize > kPacketMaxSize) {
        std::fprintf(stderr, "ConnectionRPC: Bogus packet size (%d).\n", static_cast<int>(reply->fSize));
        return Fail(connection, EINVAL);
    }

    // With replySize 64, a reply of 100 bytes keeps 64 and drains 36, while one of 40 leaves the
    // last 24 bytes zero. fSize keeps the length that was sent, so a caller can tell that a reply
    // was cut.
    const std::size_t kept = std::min<std::size_t>(replySize, reply->fSize);
    if (got > kept) {
        // Bytes after a header-only reply: the daemon never sends anything unasked here.
        std::fprintf(stderr, "ConnectionRPC: Unexpected bytes after the reply.\n");
        return Fail(connection, EINVAL);
    }
    if (const int err = ReadBefore(fd, reinterpret_cast<std::uint8_t*>(reply) + got, kept - got, deadline))
        return Fail(connection, err);

    std::size_t excess = reply->fSize - kept;
    // What does not fit must still leave the stream, or the next exchange would read it as its
    // reply header.
    if (excess > 0) {
        std::unique_ptr<std::uint8_t[]> scratch(new (std::nothrow) std::uint8_t[kReadChunk]);
        if (!scratch)
            return Fail(connection, ENOMEM);
        while (excess > 0) {
            const std::size_t part = std::min(excess, kReadChunk);
            if (const int err = ReadBefore(fd, scratch.get(), part, deadline))
                return Fail(connection, err);
            excess -= part;
        }
    }
    return 0;
}

int ConnectionRegisterListener(ConnectionState* connection, platform::RunLoop& runLoop,
                               ConnectionPacketCallback callback, void* context)
{
    CheckConnection(connection);
    PELLORA_CHECK(connection->fSockFD != -1 && connection->fSockCF == nullptr);
    PELLORA_CHECK(callback != nullptr);

    try {
        connection->fBufferedData.reserve(kReadChunk);
    } catch (const std::bad_alloc&) {
        return Fail(connection, ENOMEM);
    }
    // Set before the reader is added, so that the first call from the loop finds them.
    connection->fCallback = callback;
    connection->fCallbackContext = context;
    try {
        // The loop holds a bare pointer to the record, which must therefore live until
        // ConnectionShutdown removes the reader.
        runLoop.addReader(connection->fSockFD, [connection] { ConnectionGotData(connection); });
    } catch (const std::exception&) {
        // fSockCF is still null here, so the shutdown does not try to remove a reader that was
        // never added.
        return Fail(connection, EINVAL);
    }
    connection->fSockCF = &runLoop;
    return 0;
}

void ConnectionShutdown(ConnectionState* connection)
{
    CheckConnection(connection);
    connection->fCallback = nullptr;
    connection->fCallbackContext = nullptr;
    // The reader goes while the descriptor is still open; after close, the same number could
    // belong to another file.
    if (connection->fSockCF != nullptr && connection->fSockFD != -1)
        connection->fSockCF->removeReader(connection->fSockFD);
    connection->fSockCF = nullptr;
    // Swapping with an empty vector gives the memory back, which clear() would not promise.
    std::vector<std::uint8_t>().swap(connection->fBufferedData);
    if (connection->fSockFD != -1) {
        close(connection->fSockFD);
        connection->fSockFD = -1;
    }
}

// Reads at most one chunk per call, then delivers packets until only a partial one is left or the
// connection ends. A callback may shut the connection down but must not free it, because the
// record is used again after the callback returns.
void ConnectionGotData(ConnectionState* connection)
{
    CheckConnection(connection);
    if (connection->fSockFD == -1)
        return;

    std::uint8_t chunk[kReadChunk];
    ssize_t n;
    do {
        n = recv(connection->fSockFD, chunk, sizeof chunk, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // Nothing had arrived after all; this must not be taken for the end of the connection below.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n <= 0) {
        // End of file, or the connection broke: either way the daemon is gone.
        std::fprintf(stderr, "ConnectionGotData: Server died unexpectedly.\n");
        // The callback's answer is not used here, as the shutdown follows in either case. Bytes of
        // an unfinished packet are dropped with the buffer.
        if (const ConnectionPacketCallback callback = connection->fCallback)
            callback(connection, nullptr, connection->fCallbackContext);
        ConnectionShutdown(connection);
        return;
    }

    try {
        connection->fBufferedData.insert(connection->fBufferedData.end(), chunk, chunk + n);
    } catch (const std::bad_alloc&) {
        ConnectionShutdown(connection);
        return;
    }

    // Each packet is taken off the front before its call-back, so the record it points at
    // starts at an aligned buffer and stays valid even when the call-back shuts us down.
    while (connection->fSockFD != -1 && connection->fBufferedData.size() >= sizeof(PacketHeader)) {
        PacketHeader header;
        std::memcpy(&header, connection->fBufferedData.data(), sizeof header);
        if (header.fMagic != kPacketMagic) {
            std::fprintf(stderr, "ConnectionGotData: Server sent us a packet with bad magic (%.4s).\n",
                         reinterpret_cast<const char*>(&header.fMagic));
            ConnectionShutdown(connection);
            return;
        }
        // Tested before waiting for the body, so a bogus length cannot make the buffer collect
        // bytes without limit.
        if (header.fSize > kPacketMaxSize) {
            std::fprintf(stderr, "ConnectionGotData: Server sent us a packet that's just too big (%d).\n",
                         static_cast<int>(header.fSize));
            ConnectionShutdown(connection);
            return;
        }
        // A size of 0 would take nothing off the buffer, and the loop would meet the same header
        // again without end.
        if (header.fSize < sizeof(PacketHeader)) {
            std::fprintf(stderr, "ConnectionGotData: Server sent us a packet that's too small (%d).\n",
                         static_cast<int>(header.fSize));
            ConnectionShutdown(connection);
            return;
        }
        // The partial packet stays in the buffer, and its header is read again when more bytes
        // arrive.
        if (connection->fBufferedData.size() < header.fSize)
            return;

        // Rounds up to whole 64-bit words, which gives the records their alignment: 20 bytes need
        // (20 + 7) / 8 = 3 words.
        std::vector<std::uint64_t> packet((header.fSize + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
        std::memcpy(packet.data(), connection->fBufferedData.data(), header.fSize);
        connection->fBufferedData.erase(connection->fBufferedData.begin(),
                                        connection->fBufferedData.begin() + header.fSize);

        const ConnectionPacketCallback callback = connection->fCallback;
        if (callback == nullptr)
            return;
        if (!callback(connection, reinterpret_cast<const PacketHeader*>(packet.data()),
                      connection->fCallbackContext)) {
            ConnectionShutdown(connection);
            return;
        }
    }
}
