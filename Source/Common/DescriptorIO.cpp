/*
 * Fills whole buffers by repeating partial reads, hands writing to platform::WriteAll, and returns
 * failures as errno values.
 */
#include "Common/DescriptorIO.h"

#include "Common/Log.h"
#include "Platform/FdIo.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

int Errno(long result)
{
    return result < 0 ? errno : 0;
}

int SetNonBlocking(int fd)
{
    PELLORA_CHECK(fd >= 0);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return errno;
    return Errno(fcntl(fd, F_SETFL, flags | O_NONBLOCK));
}

int Read(int fd, void* buffer, std::size_t length, std::size_t* bytesRead)
{
    PELLORA_CHECK(fd >= 0);
    PELLORA_CHECK(buffer != nullptr || length == 0);
    std::size_t done = 0;
    int err = 0;
    // If the peer closes after 4 of 10 bytes, the result is EPIPE with a count of 4. A
    // non-blocking descriptor that runs dry midway returns EAGAIN, so the caller needs the count
    // to resume. Zero length returns 0 without reading.
    while (done < length) {
        const ssize_t n = read(fd, static_cast<char*>(buffer) + done, length - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            err = EPIPE;
            break;
        } else if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    if (bytesRead)
        *bytesRead = done;
    return err;
}

int Write(int fd, const void* buffer, std::size_t length, std::size_t* bytesWritten)
{
    PELLORA_CHECK(fd >= 0);
    PELLORA_CHECK(buffer != nullptr || length == 0);
    return platform::WriteAll(fd, buffer, length, bytesWritten);
}
