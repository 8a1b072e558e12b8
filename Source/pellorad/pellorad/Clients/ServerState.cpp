/*
 * Builds a plain-text picture of the running process for diagnosis. The full dump takes a snapshot
 * of the registered clients, prints a block for each, then sorts every open descriptor into file,
 * socket or unknown, asking the kernel anew each time. A shorter trace sends one line per client
 * to the debug log instead. Nothing is cached here; the snapshot holds plain pointers that are
 * read without a lock, so both must run on the main run loop thread, and no client may be
 * destroyed while they print.
 */
#include "pellorad/pellorad/Clients/ServerState.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <new>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "Common/Log.h"
#include "Common/Utf8.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"

namespace {

std::string Narrow(const std::wstring& text)
{
    // Text that cannot be converted prints as "?", so one bad name does not end the dump.
    return WideToUtf8(text).value_or("?");
}

// The open descriptors in ascending order: the entries of /proc/self/fd, or a probe of
// the whole table when /proc is not there.
std::vector<int> OpenDescriptors()
{
    std::vector<int> fds;
    if (DIR* dir = opendir("/proc/self/fd")) {
        // Reading the directory takes a descriptor that is listed there too; it is left out
        // because it is closed before the caller sees the list.
        const int own = dirfd(dir);
        while (const dirent* entry = readdir(dir)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            // "." and ".." hold no digits, so strtol stops at their first character and they are
            // skipped.
            if (end != entry->d_name && *end == '\0' && fd != own)
                fds.push_back(static_cast<int>(fd));
        }
        closedir(dir);
        // readdir promises no order, so the ascending order is made here.
        std::sort(fds.begin(), fds.end());
        return fds;
    }
    // When the limit is indeterminate sysconf gives -1, the loop does not run and the list stays
    // empty.
    const long table = sysconf(_SC_OPEN_MAX);
    for (int fd = 0; fd < table; ++fd) {
        // F_GETFD changes nothing and fails on a number that is not open.
        if (fcntl(fd, F_GETFD) >= 0)
            fds.push_back(fd);
    }
    return fds;
}

// The path of a descriptor that is a file; none for sockets, pipes and the like.
std::string FilePath(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    // readlink adds no terminator, so the length it returns marks the end; a path over 4095 bytes
    // is cut there.
    const ssize_t length = readlink(link, target, sizeof target - 1);
    // Sockets and pipes read as "socket:[123]" or "pipe:[123]", without a leading slash.
    if (length <= 0 || target[0] != '/')
        return {};
    return std::string(target, static_cast<std::size_t>(length));
}

const char* SocketTypeName(int type)
{
    switch (type) {
    case SOCK_STREAM: return "SOCK_STREAM";
    // Padded to the eleven characters of SOCK_STREAM so that the addresses line up.
    case SOCK_DGRAM: return "SOCK_DGRAM ";
    case SOCK_RAW: return "SOCK_RAW   ";
    case SOCK_RDM: return "SOCK_RDM   ";
    case SOCK_SEQPACKET: return "SOCK_SEQPACKET";
    default: return nullptr;
    }
}

} // namespace

std::string SockAddrToString(int fd, bool peer)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    const int result = peer ? getpeername(fd, generic, &length) : getsockname(fd, generic, &length);
    // An address that carries no more than its family names nothing.
    if (result != 0 || length <= sizeof(sa_family_t))
        return "?";
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    // The numeric flags avoid name lookups, which could hold up the run loop.
    if (getnameinfo(generic, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) ==
        0)
        return std::string(host) + " " + service;
    if (address.ss_family == AF_UNIX) {
        const auto* local = reinterpret_cast<const sockaddr_un*>(&address);
        // The path need not be terminated, so the returned length bounds it: with a two-byte
        // family, length 9 leaves 7 bytes, enough for "/run/a" and its zero. An abstract name
        // starts with a zero byte and gives an empty string.
        const std::size_t pathLength = length - offsetof(sockaddr_un, sun_path);
        return std::string(local->sun_path, strnlen(local->sun_path, pathLength));
    }
    return "unrecognised address";
}

void ClientPrintInfo(const ClientState* client)
{
    std::fprintf(stderr, "  Client %p:\n", static_cast<const void*>(client));
    std::fprintf(stderr, "    %-18s = %d\n", "fSockFD", client->fSockFD);
    std::fprintf(stderr, "    %-18s = %p\n", "fSockCF", static_cast<const void*>(client->fSockCF.get()));
    std::fprintf(stderr, "    %-18s = %p\n", "fRunLoopSource", static_cast<const void*>(client->fRunLoopSource));
    std::fprintf(stderr, "    %-18s = %p (count: %ld)\n", "fBufferedData",
                 static_cast<const void*>(&client->fBufferedData), static_cast<long>(client->fBufferedData.size()));
    std::fprintf(stderr, "    %-18s = %p (count: %ld)\n", "fPendingSends",
                 static_cast<const void*>(&client->fPendingSends), static_cast<long>(client->fPendingSends.size()));
    std::fprintf(stderr, "    %-18s = %zd\n", "fPendingSendOffset", static_cast<ssize_t>(client->fPendingSendOffset));
    std::fprintf(stderr, "    %-18s = %s\n", "fListening", client->fListening ? "true" : "false");
    std::fprintf(stderr, "    %-18s = %s\n", "fToken", client->fToken ? "present" : "none");
    std::fprintf(stderr, "    %-18s = %s\n", "fUsername", Narrow(client->fUsername).c_str());
    std::fprintf(stderr, "    %-18s = %s\n", "fDomain", Narrow(client->fDomain).c_str());
    // Cast to signed, so the "no session" value 0xFFFFFFFF shows as -1.
    std::fprintf(stderr, "    %-18s = %d\n", "fSessionID", static_cast<int>(client->fSessionID));
}

void PrintClientStates()
{
    std::vector<ClientState*> clients;
    try {
        clients = ClientSnapshot();
    } catch (const std::bad_alloc&) {
        return;
    }
    for (const ClientState* client : clients)
        DebugLog(kLogDebug, "Client %p: socket %d, listening %d, session %d", static_cast<const void*>(client),
                 client->fSockFD, client->fListening ? 1 : 0, static_cast<int>(client->fSessionID));
}

void PrintServerState()
{
    std::fprintf(stderr, "pellorad state\n");
    std::fprintf(stderr, "-------------------\n");

    std::vector<ClientState*> clients;
    try {
        clients = ClientSnapshot();
    } catch (const std::bad_alloc&) {
        // Without memory for the snapshot the list counts as empty, and the dump still goes on to
        // the descriptors.
        clients.clear();
    }
    if (clients.empty()) {
        std::fprintf(stderr, "Clients: none\n");
    } else {
        std::fprintf(stderr, "Clients:\n");
        for (const ClientState* client : clients)
            ClientPrintInfo(client);
    }
    std::fprintf(stderr, "\n");

    std::fprintf(stderr, "Descriptors:\n");
    for (const int fd : OpenDescriptors()) {
        const std::string path = FilePath(fd);
        if (!path.empty()) {
            std::fprintf(stderr, "  %2d file    '%s'\n", fd, path.c_str());
            continue;
        }
        int type = 0;
        socklen_t length = sizeof type;
        // Fails for pipes, event descriptors and anything closed since the list was made; these
        // print as unknown.
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
            std::fprintf(stderr, "  %2d unknown\n", fd);
            continue;
        }
        const std::string self = SockAddrToString(fd, false);
        // A listening or unconnected socket has no peer, so its line ends in "-> ?".
        const std::string other = SockAddrToString(fd, true);
        if (const char* name = SocketTypeName(type))
            std::fprintf(stderr, "  %2d socket  %s %s -> %s\n", fd, name, self.c_str(), other.c_str());
        else
            std::fprintf(stderr, "  %2d socket  %s (%d) %s -> %s\n", fd, "unknown    ", type, self.c_str(),
                         other.c_str());
    }
    std::fflush(stderr);
}
