/*
 * Checks the Windows-style calls for socket mode, last error, wide-path files and sleeping against
 * what the POSIX system reports. Each result is confirmed through fcntl, errno or stat instead of
 * through another shim.
 */
#include "common/trans/CTQPCommClass/PlatformShims.h"

#include "tests/support/testutil/SocketPair.h"
#include "tests/trans/TransportPeers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

TEST(PlatformShims, IoctlsocketTogglesNonBlocking)
{
    testutil::SocketPair pair;
    unsigned long on = 1;
    EXPECT_EQ(ioctlsocket(pair.ours.get(), FIONBIO, &on), 0);
    EXPECT_NE(::fcntl(pair.ours.get(), F_GETFL) & O_NONBLOCK, 0);
    unsigned long off = 0;
    EXPECT_EQ(ioctlsocket(pair.ours.get(), FIONBIO, &off), 0);
    EXPECT_EQ(::fcntl(pair.ours.get(), F_GETFL) & O_NONBLOCK, 0);

    // Other commands do nothing.
    EXPECT_EQ(ioctlsocket(pair.ours.get(), FIONREAD, &on), 0);
    // The value passed is still 1, so a shim that ignored the command would have made the socket
    // non-blocking here.
    EXPECT_EQ(::fcntl(pair.ours.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_LT(ioctlsocket(-1, FIONBIO, &on), 0);
}

TEST(PlatformShims, WSAGetLastErrorOnlyPassesEagain)
{
    errno = EAGAIN;
    EXPECT_EQ(WSAGetLastError(), EAGAIN);
    // A real error other than EAGAIN comes back as 0, so callers can only use the result to
    // recognise "would block".
    errno = ECONNRESET;
    EXPECT_EQ(WSAGetLastError(), 0);
    errno = 0;
    EXPECT_EQ(WSAGetLastError(), 0);
}

TEST(PlatformShims, WideFileCallsNarrowTheirPaths)
{
    transtest::TempDir dir;
    // U+0179 narrows to its low byte 'y'.
    const std::wstring wide = dir.wpath() + L"/x\u0179";
    FILE* file = _wfopen(wide.c_str(), L"wb");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    struct stat status {};
    EXPECT_EQ(::stat((dir.path() + "/xy").c_str(), &status), 0);
    // The file must be gone under its narrow name as well, which shows that both wide calls map
    // the path alike.
    EXPECT_EQ(_wunlink(wide.c_str()), 0);
    EXPECT_NE(::stat((dir.path() + "/xy").c_str(), &status), 0);
    EXPECT_EQ(_wfopen((dir.wpath() + L"/missing").c_str(), L"rb"), nullptr);
}

TEST(PlatformShims, SleepReturns)
{
    Sleep(1);
    Sleep(0);
}
