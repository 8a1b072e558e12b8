// Helpers for the transport tests: raw socket peers, status recording, temp folders.
#pragma once

#include "common/trans/CTQPCommClass/ITransport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace transtest {

// Gives socket tests blocking peers on plain descriptors, a recorder for status reports and a
// scratch folder. connectTo hands back an Fd that closes its socket when it goes out of scope,
// while the read and write helpers take the bare number from get() and leave ownership alone.
// Failures come back as values, not exceptions: false from writeAll, short or empty vectors from
// the readers, -1 inside the Fd.
struct Status {
    std::string text;
    unsigned int code;
    int level;
};

// Records every status report.
struct StatusLog {
    std::vector<Status> entries;

    // The returned function holds a pointer to this log, so the log must stay alive and in place
    // for as long as the callback can be called. Entries are appended without a lock.
    trans::StatusCallback callback()
    {
        return [this](const std::string& text, unsigned int code, int level) {
            entries.push_back({text, code, level});
        };
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const auto& entry : entries)
            out.push_back(entry.text);
        return out;
    }
};

// Owns a descriptor until released.
class Fd {
public:
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {
    }
    Fd(Fd&& other) noexcept
        : m_fd(other.release())
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        // release() empties the source before reset() closes the old descriptor. Self-move
        // therefore keeps the descriptor: with 7 held, release() returns 7 and leaves -1, nothing
        // is closed, and 7 is stored again.
        reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

inline bool writeAll(int fd, const void* data, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the test process.
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

inline bool writeAll(int fd, const std::vector<uint8_t>& bytes)
{
    return writeAll(fd, bytes.data(), bytes.size());
}

// Reads up to `size` bytes; fewer on end of stream or when nothing comes for `timeoutMs`.
inline std::vector<uint8_t> readExact(int fd, size_t size, int timeoutMs = 10000)
{
    std::vector<uint8_t> out(size);
    size_t got = 0;
    while (got < size) {
        pollfd entry{fd, POLLIN, 0};
        // The timeout restarts with each wait, so a slowly dripping peer can hold the call far
        // longer than timeoutMs.
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const ssize_t n = ::recv(fd, out.data() + got, size - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

// One recv: a whole message on a SOCK_SEQPACKET socket.
inline std::vector<uint8_t> readMessage(int fd, int timeoutMs = 10000)
{
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, timeoutMs) <= 0)
        return {};
    std::vector<uint8_t> out(200000);
    const ssize_t n = ::recv(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Everything until the peer closes.
inline std::vector<uint8_t> readToEnd(int fd, int timeoutMs = 10000)
{
    std::vector<uint8_t> out;
    for (;;) {
        // A short piece doesn't end the loop, only an empty one does: 70000 bytes arrive as 65536,
        // 4464, then nothing. Silence for timeoutMs also yields an empty piece, so it looks the
        // same as a close.
        std::vector<uint8_t> piece = readExact(fd, 65536, timeoutMs);
        if (piece.empty())
            return out;
        out.insert(out.end(), piece.begin(), piece.end());
    }
}

// A blocking TCP client connected to 127.0.0.1:port.
inline Fd connectTo(uint16_t port)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        fd.reset();
    return fd;
}

// A fresh private folder, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp overwrites the X characters in place, so this must be a writable array.
        char pattern[] = "/tmp/pellora-trans-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        m_path = made != nullptr ? made : "";
    }
    ~TempDir()
    {
        std::error_code ignored;
        // The error_code overload reports failure without throwing, which matters inside a
        // destructor.
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& path() const { return m_path; }
    std::wstring wpath() const { return std::wstring(m_path.begin(), m_path.end()); }

private:
    std::string m_path;
};

} // namespace transtest
