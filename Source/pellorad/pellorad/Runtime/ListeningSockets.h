// The daemon's listening sockets. systemd holds them for it (pellorad.socket) from
// boot and across restarts and passes them at start (LISTEN_FDS); a daemon started by
// hand binds them itself.
#pragma once

#include "Platform/UniqueFd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>

// Where a socket listens: a numeric IPv4 or IPv6 address and a port; and the backlog
// of a socket bound here.
struct ListenAddress {
    std::string address;
    std::uint16_t port = 0;
    int backlog = SOMAXCONN;
};

// A listening socket at `where`: the passed one bound there, else one bound here
// (SO_REUSEADDR, IPv6 only for an IPv6 address). Empty when it cannot be had, with
// the errno value in `error`; a port that another socket holds is logged at level 3
// with the holder's uid.
platform::UniqueFd ListeningSocket(const ListenAddress& where, int& error);

// The uid owning a TCP socket that listens on `port` on this machine (of `family`
// first, then of the other one), as the kernel's socket diagnostics tell it; none when
// there is none or it cannot be asked.
std::optional<uid_t> TcpPortHolder(int family, std::uint16_t port);

// The passed unix stream socket bound to `path`; empty when none was passed.
platform::UniqueFd PassedLocalSocket(const char* path);
