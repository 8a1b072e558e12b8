/*
 * Maps a few Windows-style calls onto stdio, POSIX and std::thread. Error codes pass through
 * errno, so WSAGetLastError must directly follow the failed call.
 */
#include "common/trans/CTQPCommClass/PlatformShims.h"

#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

FILE* _wfopen(const wchar_t* path, const wchar_t* mode)
{
    return std::fopen(W2A(path).c_str(), W2A(mode).c_str());
}

int _wunlink(const wchar_t* path)
{
    return ::unlink(W2A(path).c_str());
}

void Sleep(unsigned int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int ioctlsocket(int descriptor, unsigned long command, unsigned long* argument)
{
    errno = 0;
    if (command != FIONBIO)
        return 0;
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0)
        return flags;
    // A null argument counts as zero and clears the flag.
    const bool nonBlocking = argument != nullptr && *argument != 0;
    // The flags just fetched are written back, so the descriptor's other flags survive.
    return ::fcntl(descriptor, F_SETFL, nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

int WSAGetLastError()
{
    const int error = errno;
    return error == EAGAIN ? error : 0;
}
