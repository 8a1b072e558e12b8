// What the fuzz targets share: silent logging and a byte stream that a decoder
// reads from a socket, as it would from its peer.
#pragma once

#include "Platform/UniqueFd.h"

#include <cstddef>
#include <cstdint>

struct sockaddr;

namespace fuzz {

// Nothing reaches the system log (inputs would flood it); call once at start-up.
void QuietLogging();

// A connected unix stream pair: `reader` holds the bytes that were fed, then end of
// stream (the writer's sending side is shut down), so every read ends at once
// instead of waiting for its time-out. Whatever the decoder sends back lands on
// `writer`, which stays open until the stream goes.
struct Stream {
    platform::UniqueFd reader;
    platform::UniqueFd writer;
    std::size_t fed = 0;  // bytes that fitted into the socket (all of any sane input)
};

// Aborts when no socket pair can be made: the run could show nothing.
Stream FeedStream(const uint8_t* data, std::size_t size);

// A connected unix stream pair whose second end can hold a large input unread.
void SocketPair(platform::UniqueFd& first, platform::UniqueFd& second);

// Reads and drops whatever is waiting on `fd` without blocking.
void Drain(int fd);

// For targets that run the daemon's handlers: no program can be started from now on
// (execve fails with EPERM; the sanitizers' symbolizer is started first so reports
// keep their file names and lines), libcups talks to no scheduler, and the process
// must run inside tests/support/sandbox (private /var/pellora, /var/spool/pellora,
// /var/tmp, /run/pellora and network). Aborts when any of that cannot be had.
void ConfineToSandbox();

// connect() for a blocking socket that waits out a signal interrupting it (the
// connection goes on after EINTR: wait until it is made, then take its result).
// 0, or -1 with errno set.
int Connect(int fd, const struct sockaddr* address, unsigned int length);

// Empties a folder (inside the sandbox: what the handlers wrote for the last input).
void ClearFolder(const char* path);

} // namespace fuzz
