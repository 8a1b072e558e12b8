/*
 * Finds the user at the other end of a local TCP connection: it reads both addresses of the
 * accepted socket, swaps them so that they describe the peer's socket, and asks TcpSocketOwner
 * about that one.
 */
#include "pellorad/pellorad/HttpServer/LoopbackPeer.h"

#include <cstring>
#include <linux/inet_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "pellorad/pellorad/Runtime/SocketDiagnostics.h"

namespace {

// Address and port of an endpoint in the form the diagnostics ask for.
bool Fill(const sockaddr_storage& address, __be32 (&words)[4], __be16& port)
{
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        // An IPv4 address fills the first word only; the caller's zeroed request leaves the other
        // three at 0. Address and port stay in network byte order.
        std::memcpy(&words[0], &v4.sin_addr, sizeof v4.sin_addr);
        port = v4.sin_port;
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(words, &v6.sin6_addr, sizeof v6.sin6_addr);
        port = v6.sin6_port;
        return true;
    }
    return false;
}

} // namespace

std::optional<std::uint32_t> LoopbackPeerUid(int fd)
{
    sockaddr_storage local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 || local.ss_family != peer.ss_family)
        return std::nullopt;

    inet_diag_req_v2 request{};
    // One family serves both ends, hence the check above that they agree.
    request.sdiag_family = static_cast<__u8>(local.ss_family);
    request.sdiag_protocol = IPPROTO_TCP;
    // Every state bit is set, so no TCP state is filtered out.
    request.idiag_states = ~0u;
    // The peer's socket: its source is our peer, its destination us.
    if (!Fill(peer, request.id.idiag_src, request.id.idiag_sport) ||
        !Fill(local, request.id.idiag_dst, request.id.idiag_dport))
        return std::nullopt;
    // No cookie is known, so addresses and ports alone identify the socket.
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return TcpSocketOwner(request, false);
}
