#include "pellorad/pellorad/Runtime/SocketDiagnostics.h"

#include "Platform/UniqueFd.h"

#include <cerrno>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>

std::optional<uid_t> TcpSocketOwner(const inet_diag_req_v2& request, bool dump,
                                    const std::function<bool(const inet_diag_msg&)>& matches)
{
    const platform::UniqueFd diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag)
        return std::nullopt;
    // The kernel answers at once; the time-out only bounds a kernel that does not.
    const timeval limit{1, 0};
    setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    message.request = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return std::nullopt;

    // A dump comes in as many answers as it takes, up to NLMSG_DONE; one socket in one.
    alignas(nlmsghdr) char answer[16384];
    do {
        ssize_t got;
        do {
            got = recv(diag.get(), answer, sizeof answer, 0);
        } while (got < 0 && errno == EINTR);
        if (got <= 0)
            return std::nullopt;
        for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, static_cast<unsigned>(got));
             header = NLMSG_NEXT(header, got)) {
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR)
                return std::nullopt;
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* socketInfo = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            // A socket no process holds any more (closed, in its time-wait remnant) is
            // reported as uid 0: it names nobody, least of all root.
            if (socketInfo->idiag_inode == 0)
                continue;
            if (!matches || matches(*socketInfo))
                return socketInfo->idiag_uid;
        }
    } while (dump);
    return std::nullopt;
}
