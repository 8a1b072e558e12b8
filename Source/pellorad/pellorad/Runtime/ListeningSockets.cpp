#include "pellorad/pellorad/Runtime/ListeningSockets.h"

#include "Common/Log.h"
#include "pellorad/pellorad/Runtime/SocketDiagnostics.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <vector>

namespace {

// The sockets systemd passed, until each is taken.
struct PassedSockets {
    std::mutex mutex;
    std::vector<platform::UniqueFd> sockets;
};

PassedSockets& Passed()
{
    static PassedSockets passed;
    static std::once_flag once;
    std::call_once(once, [] {
        // Unset: programs the daemon starts are not meant to take them.
        const int count = sd_listen_fds(1);
        for (int i = 0; i < count; ++i) {
            const int fd = SD_LISTEN_FDS_START + i;
            if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) > 0)
                passed.sockets.emplace_back(fd);
        }
        if (count > 0)
            Log(kLogInfo, "systemd passed %d listening sockets.", count);
    });
    return passed;
}

// `where` as a socket address; false for a text that is no numeric address.
bool SocketAddressOf(const ListenAddress& where, sockaddr_storage& address, socklen_t& size)
{
    address = {};
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    if (inet_pton(AF_INET, where.address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(where.port);
        size = sizeof v4;
        return true;
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    if (inet_pton(AF_INET6, where.address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(where.port);
        size = sizeof v6;
        return true;
    }
    return false;
}

bool SameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

// The passed socket whose bound address `matches`.
template <typename Matches>
platform::UniqueFd TakePassed(Matches matches)
{
    PassedSockets& passed = Passed();
    const std::lock_guard lock(passed.mutex);
    for (auto it = passed.sockets.begin(); it != passed.sockets.end(); ++it) {
        sockaddr_storage bound {};
        socklen_t size = sizeof bound;
        if (getsockname(it->get(), reinterpret_cast<sockaddr*>(&bound), &size) == 0 && matches(bound, size)) {
            platform::UniqueFd fd = std::move(*it);
            passed.sockets.erase(it);
            return fd;
        }
    }
    return {};
}

platform::UniqueFd Bind(const sockaddr_storage& address, socklen_t size, int backlog, int& error)
{
    platform::UniqueFd fd(socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (address.ss_family == AF_INET6 && setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
        bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0 || listen(fd.get(), backlog) != 0) {
        error = errno;
        return {};
    }
    return fd;
}

// The first listening socket of `family` on `port` in a dump of the kernel's TCP sockets.
std::optional<uid_t> PortHolderOfFamily(int family, std::uint16_t port)
{
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<__u8>(family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = 1u << TCP_LISTEN;
    return TcpSocketOwner(request, true,
                          [port](const inet_diag_msg& socket) { return ntohs(socket.id.idiag_sport) == port; });
}

} // namespace

std::optional<uid_t> TcpPortHolder(int family, std::uint16_t port)
{
    // An IPv6 socket may hold the IPv4 port too, and the other way round.
    if (const auto holder = PortHolderOfFamily(family, port))
        return holder;
    return PortHolderOfFamily(family == AF_INET ? AF_INET6 : AF_INET, port);
}

platform::UniqueFd ListeningSocket(const ListenAddress& where, int& error)
{
    sockaddr_storage address {};
    socklen_t size = 0;
    if (!SocketAddressOf(where, address, size)) {
        error = EINVAL;
        return {};
    }
    if (platform::UniqueFd passed =
            TakePassed([&](const sockaddr_storage& bound, socklen_t) { return SameEndpoint(bound, address); }))
        return passed;
    platform::UniqueFd fd = Bind(address, size, where.backlog, error);
    if (!fd && error == EADDRINUSE) {
        const std::optional<uid_t> holder = TcpPortHolder(address.ss_family, where.port);
        Log(kLogWarning, "Could not bind %s port %u: it is held by uid %s.", where.address.c_str(),
            static_cast<unsigned>(where.port), holder ? std::to_string(*holder).c_str() : "unknown");
    }
    return fd;
}

platform::UniqueFd PassedLocalSocket(const char* path)
{
    return TakePassed([path](const sockaddr_storage& bound, socklen_t size) {
        const auto& local = reinterpret_cast<const sockaddr_un&>(bound);
        const std::size_t length = std::strlen(path);
        return bound.ss_family == AF_UNIX && size >= offsetof(sockaddr_un, sun_path) + length &&
               std::strncmp(local.sun_path, path, sizeof local.sun_path) == 0;
    });
}
