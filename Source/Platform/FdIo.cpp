/*
 * Loops around poll, send, write and read that carry on after EINTR. WaitReady turns its time-out
 * into a fixed deadline for WaitReadyUntil, so interruptions do not stretch the wait. WriteAll
 * calls WaitReady when a full socket is to be given time.
 */
#include "Platform/FdIo.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

int WaitReadyUntil(int fd, short events, Deadline deadline, short* revents)
{
    using std::chrono::milliseconds;
    const bool unlimited = deadline == Deadline::max();
    for (;;) {
        int wait = -1;
        if (!unlimited) {
            // Rounded up: poll counts whole milliseconds and must not wake just before.
            const auto left = std::chrono::ceil<milliseconds>(deadline - Deadline::clock::now());
            // 2.3 ms left become 3. A passed deadline becomes 0, so poll still looks once, and a
            // distant one is cut to INT_MAX and waited for in several rounds.
            wait = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
        }
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, wait);
        if (ready > 0) {
            if (revents)
                *revents = entry.revents;
            return 1;
        }
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // A clamped wait can end before the deadline: only a passed one is a time-out.
        if (!unlimited && Deadline::clock::now() >= deadline) {
            errno = ETIMEDOUT;
            return 0;
        }
    }
}

int WaitReady(int fd, short events, std::chrono::milliseconds timeout, short* revents)
{
    if (timeout < std::chrono::milliseconds::zero())
        return WaitReadyUntil(fd, events, Deadline::max(), revents);
    return WaitReadyUntil(fd, events, Deadline::clock::now() + timeout, revents);
}

int WriteAll(int fd, const void* bytes, std::size_t length, std::size_t* written,
             std::optional<std::chrono::milliseconds> stall)
{
    // MSG_DONTWAIT applies to the single call, so the descriptor's own flags stay as the caller
    // set them.
    const int flags = MSG_NOSIGNAL | (stall ? MSG_DONTWAIT : 0);
    std::size_t done = 0;
    int err = 0;
    bool socket = true; // until send says otherwise
    while (done < length) {
        const char* from = static_cast<const char*>(bytes) + done;
        const std::size_t rest = length - done;
        const ssize_t n = socket ? ::send(fd, from, rest, flags) : ::write(fd, from, rest);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            // Nothing taken for a non-empty request: report it instead of spinning.
            err = EIO;
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno == ENOTSOCK && socket) {
            // The failed send took nothing, so write starts at the same offset and serves the rest
            // of the loop.
            socket = false; // a pipe or a file
            continue;
        }
        // The limit starts afresh at each wait: with a stall of 500 ms, a peer that makes room
        // every 400 ms never times out, however long the whole write takes.
        if (stall && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(fd, POLLOUT, *stall) > 0)
            continue;
        err = errno; // the send's, or the wait's (ETIMEDOUT)
        break;
    }
    if (written)
        *written = done;
    return err;
}

std::optional<std::string> ReadAll(int fd, std::size_t limit)
{
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // What was read so far is dropped. An empty non-blocking descriptor (EAGAIN) ends here
        // too.
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Checked after appending, so the string can exceed the limit by up to one buffer before
        // it is refused. With a limit of 10, 10 bytes pass and 11 do not.
        if (bytes.size() > limit)
            return std::nullopt;
    }
}

} // namespace platform
