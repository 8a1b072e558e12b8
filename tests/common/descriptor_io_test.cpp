#include "Common/DescriptorIO.h"
#include "Platform/UniqueFd.h"

#include "support/testutil/BlockedThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A connected pair of unix stream sockets, closed with the object.
struct SocketPair {
    platform::UniqueFd end[2];
    SocketPair()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        end[0].reset(fds[0]);
        end[1].reset(fds[1]);
    }
    int fd(int i) const { return end[i].get(); }
    void closeEnd(int i) { end[i].reset(); }
};

std::vector<unsigned char> Pattern(std::size_t size)
{
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(i * 31 + 7);
    return bytes;
}

std::atomic<int> gInterrupts{0};
void CountInterrupt(int)
{
    ++gInterrupts;
}

} // namespace

TEST(Errno, NegativeResultGivesErrno)
{
    errno = EBADF;
    EXPECT_EQ(Errno(-1), EBADF);
    EXPECT_EQ(Errno(0), 0);
    EXPECT_EQ(Errno(12), 0);
    EXPECT_EQ(Errno(static_cast<long>(write(-1, "x", 1))), EBADF);
}

TEST(SetNonBlocking, AddsNonBlockKeepingOtherFlags)
{
    char path[] = "/tmp/nonblock-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    ASSERT_EQ(fcntl(fd, F_SETFL, O_APPEND), 0);
    EXPECT_EQ(SetNonBlocking(fd), 0);
    const int flags = fcntl(fd, F_GETFL);
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_TRUE(flags & O_APPEND);
    close(fd);
    EXPECT_EQ(SetNonBlocking(fd), EBADF);
}

TEST(Read, PeerClosingHalfwayGivesEpipeAndThePartialCount)
{
    SocketPair pair;
    const auto data = Pattern(100);
    ASSERT_EQ(write(pair.fd(1), data.data(), 50), 50);
    pair.closeEnd(1);
    std::vector<unsigned char> buffer(100, 0);
    std::size_t count = 999;
    EXPECT_EQ(Read(pair.fd(0), buffer.data(), buffer.size(), &count), EPIPE);
    EXPECT_EQ(count, 50u);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 50, buffer.begin()));
    // Nothing at all before the end of file.
    EXPECT_EQ(Read(pair.fd(0), buffer.data(), buffer.size(), &count), EPIPE);
    EXPECT_EQ(count, 0u);
}

TEST(Read, CollectsPiecesUntilTheLength)
{
    SocketPair pair;
    const auto data = Pattern(300000); // more than the socket buffer holds at once
    std::thread writer([&] {
        for (std::size_t off = 0; off < data.size(); off += 7000)
            ASSERT_GT(write(pair.fd(1), data.data() + off, std::min<std::size_t>(7000, data.size() - off)), 0);
    });
    std::vector<unsigned char> buffer(data.size());
    std::size_t count = 0;
    EXPECT_EQ(Read(pair.fd(0), buffer.data(), buffer.size(), &count), 0);
    writer.join();
    EXPECT_EQ(count, data.size());
    EXPECT_EQ(buffer, data);
}

TEST(Read, ZeroLengthReturnsAtOnce)
{
    SocketPair pair; // nothing to read: a read call would block
    std::size_t count = 5;
    EXPECT_EQ(Read(pair.fd(0), nullptr, 0, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Read(pair.fd(0), nullptr, 0, nullptr), 0);
}

TEST(Read, ErrorsOtherThanEintrEndTheRead)
{
    SocketPair pair;
    ASSERT_EQ(SetNonBlocking(pair.fd(0)), 0);
    ASSERT_EQ(write(pair.fd(1), "abc", 3), 3);
    char buffer[8];
    std::size_t count = 0;
    EXPECT_EQ(Read(pair.fd(0), buffer, sizeof buffer, &count), EAGAIN);
    EXPECT_EQ(count, 3u);

    const int closed = dup(pair.fd(0));
    close(closed);
    EXPECT_EQ(Read(closed, buffer, sizeof buffer, &count), EBADF);
    EXPECT_EQ(count, 0u);
}

// A signal whose handler does not restart calls interrupts the read; Read carries on.
TEST(Read, RetriesAfterEintr)
{
    struct sigaction action {};
    struct sigaction saved {};
    action.sa_handler = CountInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART
    ASSERT_EQ(sigaction(SIGUSR2, &action, &saved), 0);
    gInterrupts = 0;

    SocketPair pair;
    std::atomic<pid_t> readerTid{0};
    std::vector<unsigned char> buffer(64);
    std::size_t count = 0;
    int result = -1;
    std::thread reader([&] {
        readerTid = testutil::CurrentThreadId();
        result = Read(pair.fd(0), buffer.data(), buffer.size(), &count);
    });
    while (readerTid == 0)
        std::this_thread::yield();
    EXPECT_TRUE(testutil::WaitUntilBlockedIn(readerTid, {SYS_read}));
    pthread_kill(reader.native_handle(), SIGUSR2);
    while (gInterrupts == 0)
        std::this_thread::yield();
    const auto data = Pattern(64);
    ASSERT_EQ(write(pair.fd(1), data.data(), data.size()), 64);
    reader.join();
    sigaction(SIGUSR2, &saved, nullptr);

    EXPECT_EQ(gInterrupts, 1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(count, 64u);
    EXPECT_EQ(buffer, data);
}

TEST(Write, SendsEverythingToASlowReader)
{
    SocketPair pair;
    const auto data = Pattern(1 << 20);
    std::vector<unsigned char> received(data.size());
    std::thread reader([&] { EXPECT_EQ(Read(pair.fd(1), received.data(), received.size(), nullptr), 0); });
    std::size_t count = 0;
    EXPECT_EQ(Write(pair.fd(0), data.data(), data.size(), &count), 0);
    reader.join();
    EXPECT_EQ(count, data.size());
    EXPECT_EQ(received, data);
}

TEST(Write, WritesToPipesAndFiles)
{
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    std::size_t count = 0;
    EXPECT_EQ(Write(pipeFds[1], "hello", 5, &count), 0);
    EXPECT_EQ(count, 5u);
    char buffer[5];
    EXPECT_EQ(Read(pipeFds[0], buffer, 5, nullptr), 0);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(Write, ReportsThePartialCountOnFailure)
{
    SocketPair pair;
    ASSERT_EQ(SetNonBlocking(pair.fd(0)), 0);
    const auto data = Pattern(4 << 20); // far more than the socket buffers hold; nobody reads
    std::size_t count = 0;
    EXPECT_EQ(Write(pair.fd(0), data.data(), data.size(), &count), EAGAIN);
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, data.size());
}

// With SIGPIPE at its default (fatal) disposition, a closed peer is an error return.
TEST(WriteDeathTest, ClosedPeerGivesEpipeWithoutSigpipe)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_DFL);
            SocketPair pair;
            pair.closeEnd(1);
            std::size_t count = 9;
            const int result = Write(pair.fd(0), "abc", 3, &count);
            std::exit(result == EPIPE && count == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(DescriptorIODeathTest, BrokenPreconditionsAbort)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char buffer[4];
    EXPECT_DEATH(Read(-1, buffer, 4, nullptr), "Check failed: fd >= 0");
    EXPECT_DEATH(Read(0, nullptr, 4, nullptr), "Check failed: buffer != nullptr");
    EXPECT_DEATH(Write(-3, buffer, 4, nullptr), "Check failed: fd >= 0");
    EXPECT_DEATH(SetNonBlocking(-1), "Check failed: fd >= 0");
}
