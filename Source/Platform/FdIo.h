// The loops every descriptor user needs: waiting for readiness with a time-out, writing
// a buffer whole and reading to the end. They retry EINTR and report errno values.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <poll.h>

namespace platform {

using Deadline = std::chrono::steady_clock::time_point;

// Waits until `fd` reports one of `events` (poll's POLLIN, POLLOUT, ...) or a hang-up,
// error or invalid descriptor, until `deadline`; Deadline::max() waits without limit.
// An interrupted wait goes on with the time left. Returns 1 when ready (`revents`, when
// given, receives what poll reported), 0 once the deadline has passed (errno ETIMEDOUT),
// -1 when poll fails (errno set).
int WaitReadyUntil(int fd, short events, Deadline deadline, short* revents = nullptr);

// The same with a time-out from now; a negative one waits without limit, zero only looks.
int WaitReady(int fd, short events, std::chrono::milliseconds timeout, short* revents = nullptr);

// Writes all `length` bytes: short writes are continued and EINTR retried. Sockets are
// written with MSG_NOSIGNAL, so a closed peer gives EPIPE instead of SIGPIPE; other
// descriptors (pipes, files) with write(2). Without `stall` the descriptor's own mode
// decides: a non-blocking one that is full ends the write with EAGAIN. With `stall`
// sockets are written without blocking and each wait for room lasts at most `stall`
// (ETIMEDOUT when it runs out). Returns 0 or the errno value (EIO when the kernel takes
// nothing); `written`, when given, receives the count written, also on failure.
int WriteAll(int fd, const void* bytes, std::size_t length, std::size_t* written = nullptr,
             std::optional<std::chrono::milliseconds> stall = std::nullopt);

// Reads `fd` to its end. None when a read fails or when it holds more than `limit`
// bytes (a file that grew past what its reader expects is refused, not cut). Throws
// std::bad_alloc.
std::optional<std::string> ReadAll(int fd, std::size_t limit);

} // namespace platform
