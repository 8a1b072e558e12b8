// The owners of this machine's TCP sockets, as the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG) tell them: the peer of a loopback connection, the holder of a port.
#pragma once

#include <functional>
#include <linux/inet_diag.h>
#include <optional>
#include <sys/types.h>

// The owner of the first TCP socket the request names for which `matches` holds (every
// one when none is given); `dump` asks for every socket the request's states allow, else
// the request names one socket by its endpoints. None when there is none, when no process
// holds it any more (a closed socket's remnant names no user) or the kernel cannot be asked.
std::optional<uid_t> TcpSocketOwner(const inet_diag_req_v2& request, bool dump,
                                    const std::function<bool(const inet_diag_msg&)>& matches = nullptr);
