// A connected pair of unix sockets (stream unless another type is asked) for tests of
// descriptor code.
#pragma once

#include "Platform/UniqueFd.h"

#include <stdexcept>
#include <sys/socket.h>

namespace testutil {

// Both ends close with the object. Throws std::runtime_error when no pair can be made.
struct SocketPair {
    explicit SocketPair(int type = SOCK_STREAM)
    {
        int fds[2];
        if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        ours.reset(fds[0]);
        peer.reset(fds[1]);
    }
    platform::UniqueFd ours;
    platform::UniqueFd peer;
};

} // namespace testutil
