/*
 * Talks to the daemon's Unix stream socket in raw packet bytes, so that malformed and cut-off
 * packets can be sent as easily as good ones. Requests are built as byte vectors and written
 * whole; replies are read as a 16-byte header followed by the body its fSize announces, under one
 * deadline. The closing and quiet checks look at the same descriptor without parsing packets.
 * ConnectionAs obtains such a descriptor from a forked child that connects under another identity,
 * passes the socket back and stays alive until the parent closes the control channel.
 */
#include "tests/support/daemon/RawClient.h"

#include "Platform/FdIo.h"
#include "tests/support/testutil/SocketPair.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <grp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace testsupport {
namespace {

constexpr char kSocketPath[] = "/var/tmp/vnd.pellora.pellorad/Socket";
constexpr uint32_t kMaxPacket = 0x400000;

sockaddr_un SocketAddress()
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // sizeof counts the terminating NUL, so the path arrives in sun_path as a complete C string.
    std::memcpy(address.sun_path, kSocketPath, sizeof kSocketPath);
    return address;
}

int ConnectSocket()
{
    platform::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = SocketAddress();
    if (!fd || connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return -1;
    // Gives up ownership, so the caller must close the descriptor; TryConnect hands it straight to
    // a RawClient.
    return fd.release();
}

} // namespace

PacketBytes HeaderPacket(uint32_t type, uint32_t size, uint32_t id, std::optional<uint32_t> announcedSize)
{
    // The buffer holds at least a whole header while it is filled, then is cut to `size`. With
    // size 8, 16 bytes are allocated, the header is copied in and the last 8 are dropped, leaving
    // a truncated header.
    PacketBytes bytes(std::max<uint32_t>(size, sizeof(PacketHeader)), 0);
    PacketHeader header {kPacketMagic, type, id, announcedSize.value_or(size)};
    std::memcpy(bytes.data(), &header, sizeof header);
    bytes.resize(size);
    return bytes;
}

std::optional<RawClient> RawClient::TryConnect()
{
    const int fd = ConnectSocket();
    if (fd < 0)
        return std::nullopt;
    return RawClient(fd);
}

RawClient RawClient::Connect()
{
    auto client = TryConnect();
    if (!client)
        throw std::runtime_error(std::string("cannot connect to the daemon: ") + std::strerror(errno));
    return std::move(*client);
}

bool RawClient::send(const void* bytes, std::size_t size)
{
    return platform::WriteAll(fd_.get(), bytes, size) == 0;
}

// The deadline is a fixed point in time, so a peer that trickles single bytes cannot extend the
// wait. On failure, bytes already taken from the socket are lost, and the stream may be in the
// middle of a packet.
bool RawClient::readExactly(uint8_t* into, std::size_t size, std::chrono::steady_clock::time_point deadline)
{
    while (size > 0) {
        if (platform::WaitReadyUntil(fd_.get(), POLLIN, deadline) <= 0)
            return false;
        const ssize_t n = recv(fd_.get(), into, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        into += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<PacketBytes> RawClient::readPacket(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    PacketBytes packet(sizeof(PacketHeader));
    if (!readExactly(packet.data(), packet.size(), deadline))
        return std::nullopt;
    PacketHeader header;
    std::memcpy(&header, packet.data(), sizeof header);
    // Checked before the resize: a size below 16 would make the body length below wrap around, and
    // a huge one would allocate that much memory. An fSize of exactly 16 is valid and reads no
    // body.
    if (header.fSize < sizeof(PacketHeader) || header.fSize > kMaxPacket)
        return std::nullopt;
    packet.resize(header.fSize);
    if (!readExactly(packet.data() + sizeof header, packet.size() - sizeof header, deadline))
        return std::nullopt;
    return packet;
}

std::optional<int32_t> RawClient::readReply(uint32_t id, std::chrono::milliseconds timeout)
{
    const auto packet = readPacket(timeout);
    // A reply is the 16-byte header plus a 4-byte result. A packet that does not match has still
    // been consumed, so a later call sees the one after it.
    if (!packet || packet->size() != 20)
        return std::nullopt;
    PacketHeader header;
    std::memcpy(&header, packet->data(), sizeof header);
    if (header.fMagic != kPacketMagic || header.fType != 1 || header.fID != id)
        return std::nullopt;
    int32_t result;
    std::memcpy(&result, packet->data() + 16, sizeof result);
    return result;
}

std::optional<int32_t> RawClient::call(const PacketBytes& request, std::chrono::milliseconds timeout)
{
    // A request shorter than a header has no complete id to match a reply against, so it is
    // refused before anything is sent.
    if (request.size() < sizeof(PacketHeader) || !send(request))
        return std::nullopt;
    PacketHeader header;
    std::memcpy(&header, request.data(), sizeof header);
    return readReply(header.fID, timeout);
}

std::optional<int32_t> RawClient::listen(uint32_t session, uint32_t id)
{
    PacketBytes packet = HeaderPacket(0, 20, id);
    std::memcpy(packet.data() + 16, &session, sizeof session);
    return call(packet);
}

bool RawClient::waitClosed(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (platform::WaitReadyUntil(fd_.get(), POLLIN, deadline) <= 0)
            return false;
        uint8_t buffer[65536];
        const ssize_t n = recv(fd_.get(), buffer, sizeof buffer, 0);
        // A peer that closes with unread data in its receive queue shows up here as ECONNRESET
        // rather than end of stream; both mean closed. EINTR goes round the loop again under the
        // same deadline.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

bool RawClient::staysQuiet(std::chrono::milliseconds period)
{
    // End of stream also makes the socket readable, so a closed connection does not count as
    // quiet.
    return platform::WaitReady(fd_.get(), POLLIN, period) == 0;
}

std::size_t RawClient::queuedBytes() const
{
    int count = 0;
    return ioctl(fd_.get(), FIONREAD, &count) == 0 ? static_cast<std::size_t>(count) : 0;
}

bool RawClient::peerClosed() const
{
    short revents = 0;
    // Polls for the hang-up instead of reading, with no waiting, so bytes still queued stay there
    // for a later readPacket.
    return platform::WaitReady(fd_.get(), POLLRDHUP, std::chrono::milliseconds::zero(), &revents) == 1 &&
           (revents & (POLLRDHUP | POLLHUP)) != 0;
}

ConnectionAs::ConnectionAs(const Identity& identity)
{
    testutil::SocketPair pair;
    const sockaddr_un address = SocketAddress();
    child_ = fork();
    if (child_ < 0)
        throw std::runtime_error("fork failed");
    if (child_ == 0) {
        // Only system calls from here on.
        close(pair.ours.get());
        // The groups go first and the user last: once setuid has dropped root, the other two would
        // be refused. The connect comes after all three because the peer's credentials are
        // recorded at that moment.
        if (setgroups(identity.groups.size(), identity.groups.data()) != 0 || setgid(identity.gid) != 0 ||
            setuid(identity.uid) != 0)
            _exit(1);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            _exit(2);
        char byte = 'c';
        // The descriptor travels as ancillary data, which needs at least one byte of ordinary data
        // to carry it.
        iovec data{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message {};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
        if (sendmsg(pair.peer.get(), &message, MSG_NOSIGNAL) != 1)
            _exit(3);
        // Stay until the test lets go, so that the daemon finds this process.
        char ignored;
        // Returns 0 once the parent closes its end. The child closed its own copy of that end
        // first; otherwise this read would never finish.
        while (read(pair.peer.get(), &ignored, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    // Without this close, a child that exits early would leave recvmsg waiting, as the parent
    // itself would still hold the sending end open.
    pair.peer.reset();
    control_ = std::move(pair.ours);

    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(control_.get(), &message, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    const cmsghdr* header = n == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) {
        // Closing first releases a child that is still waiting in read, so that waitpid returns.
        // The status in the message tells the failed step: 1 for changing identity, 2 for
        // connecting, 3 for sending the descriptor, -1 when a signal ended the child.
        control_.reset();
        int status = 0;
        waitpid(child_, &status, 0);
        throw std::runtime_error("the child could not connect as the other user (status " +
                                 std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
    }
    int fd;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    client_ = std::make_unique<RawClient>(fd);
}

ConnectionAs::~ConnectionAs()
{
    client_.reset();
    // Must come before waitpid, because the child exits only when this channel closes.
    control_.reset();
    if (child_ > 0) {
        int status = 0;
        while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

} // namespace testsupport
