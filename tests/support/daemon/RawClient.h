// A client of the daemon's local socket that writes and reads raw packet bytes, so a
// test controls exactly what crosses the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Common/pqcl.h"
#include "Platform/UniqueFd.h"
#include "tests/support/daemon/DaemonProcess.h"

namespace testsupport {

using PacketBytes = std::vector<uint8_t>;

// A packet of `size` bytes: header with `type`, `id` and fSize = `size` (override with
// `announcedSize`), zero body.
PacketBytes HeaderPacket(uint32_t type, uint32_t size, uint32_t id, std::optional<uint32_t> announcedSize = {});

// A record value-initialised with its header filled (fSize = sizeof(Record)).
template <typename Record>
Record MakeRequest(uint32_t type, uint32_t id)
{
    Record record {};
    record.fHeader.fMagic = kPacketMagic;
    record.fHeader.fType = type;
    record.fHeader.fID = id;
    record.fHeader.fSize = sizeof(Record);
    return record;
}

template <typename Record>
PacketBytes BytesOf(const Record& record)
{
    PacketBytes bytes(sizeof(Record));
    std::memcpy(bytes.data(), &record, sizeof(Record));
    return bytes;
}

class RawClient {
public:
    // Connects to the daemon's socket; none when it does not accept.
    static std::optional<RawClient> TryConnect();
    // Connects or throws std::runtime_error.
    static RawClient Connect();

    explicit RawClient(int fd) : fd_(fd) {}

    int fd() const { return fd_.get(); }

    // Writes all bytes, in one write call where the socket takes them.
    bool send(const void* bytes, std::size_t size);
    bool send(const PacketBytes& bytes) { return send(bytes.data(), bytes.size()); }

    // One whole packet (header and fSize - 16 more bytes), or none on time-out, end of
    // stream or a header announcing more than 4 MiB.
    std::optional<PacketBytes> readPacket(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads one packet and returns its result when it is a 20-byte reply to `id`.
    std::optional<int32_t> readReply(uint32_t id, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends a request and reads its reply.
    std::optional<int32_t> call(const PacketBytes& request,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // A listen request for `session` (id `id`) and its result.
    std::optional<int32_t> listen(uint32_t session, uint32_t id = 1);

    // True when the daemon ends the connection within the time-out (bytes that arrive
    // first are dropped).
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when nothing arrives (and the connection stays open) for `period`.
    bool staysQuiet(std::chrono::milliseconds period);
    // Bytes received and not read yet.
    std::size_t queuedBytes() const;
    // True when the daemon has closed its end (queued bytes may still wait).
    bool peerClosed() const;

private:
    // Reads exactly `size` bytes by the deadline.
    bool readExactly(uint8_t* into, std::size_t size, std::chrono::steady_clock::time_point deadline);

    platform::UniqueFd fd_;
};

// A connection made by a child process running as another user: the daemon sees that
// user (and the child's process id and terminal session) as its peer. The child stays
// alive until this object goes.
class ConnectionAs {
public:
    // Throws std::runtime_error when the child cannot connect.
    explicit ConnectionAs(const Identity& identity);
    ~ConnectionAs();
    ConnectionAs(const ConnectionAs&) = delete;
    ConnectionAs& operator=(const ConnectionAs&) = delete;

    RawClient& client() { return *client_; }

private:
    pid_t child_ = -1;
    platform::UniqueFd control_;
    std::unique_ptr<RawClient> client_;
};

} // namespace testsupport
