/*
 * Checks descriptor helpers that transfer a whole buffer or report why they could not. Read and
 * Write return 0 or an errno value and store the bytes moved so far through an optional count
 * pointer, on failure too. Most tests use a connected socket pair and act on the peer end by
 * writing, closing or staying idle to force each outcome. Where one side would block, a second
 * thread runs it and is joined before its results are examined. Broken preconditions abort the
 * process instead of returning an error.
 */
#include "Common/DescriptorIO.h"

#include "tests/support/testutil/BlockedThread.h"
#include "tests/support/testutil/SocketPair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Gives 7, 38, 69 and so on, modulo 256. As 31 is odd, the values repeat only after 256 bytes, so
// a lost, repeated or shifted piece of 7000 bytes shows up in a comparison.
std::vector<unsigned char> Pattern(std::size_t size)
{
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(i * 31 + 7);
    return bytes;
}

} // namespace

TEST(Errno, NegativeResultGivesErrno)
{
    errno = EBADF;
    EXPECT_EQ(Errno(-1), EBADF);
    // errno still holds EBADF here, so a result that is not negative must give 0 without looking
    // at it.
    EXPECT_EQ(Errno(0), 0);
    EXPECT_EQ(Errno(12), 0);
    EXPECT_EQ(Errno(static_cast<long>(write(-1, "x", 1))), EBADF);
}

TEST(SetNonBlocking, AddsNonBlockKeepingOtherFlags)
{
    // mkstemp writes the final name into this array, so it cannot be a string literal. The file is
    // unlinked at once and lives on until the descriptor is closed.
    char path[] = "/tmp/nonblock-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    // Sets another status flag first. F_SETFL replaces the whole set, so SetNonBlocking has to
    // read the flags and add to them.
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
    testutil::SocketPair pair;
    const auto data = Pattern(100);
    ASSERT_EQ(write(pair.peer.get(), data.data(), 50), 50);
    // The 50 bytes already sent stay readable after the close. Read then meets the end of file
    // short of 100 and reports it as EPIPE.
    pair.peer.reset();
    std::vector<unsigned char> buffer(100, 0);
    // The odd starting value shows that Read sets the count itself and does not add to what was
    // there.
    std::size_t count = 999;
    EXPECT_EQ(Read(pair.ours.get(), buffer.data(), buffer.size(), &count), EPIPE);
    EXPECT_EQ(count, 50u);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 50, buffer.begin()));
    // Nothing at all before the end of file.
    EXPECT_EQ(Read(pair.ours.get(), buffer.data(), buffer.size(), &count), EPIPE);
    EXPECT_EQ(count, 0u);
}

TEST(Read, CollectsPiecesUntilTheLength)
{
    testutil::SocketPair pair;
    const auto data = Pattern(300000); // more than the socket buffer holds at once
    std::thread writer([&] {
        // 300000 bytes make 42 pieces of 7000 and a last one of 6000, which is why the size is
        // limited here.
        for (std::size_t off = 0; off < data.size(); off += 7000)
            ASSERT_GT(write(pair.peer.get(), data.data() + off, std::min<std::size_t>(7000, data.size() - off)), 0);
    });
    std::vector<unsigned char> buffer(data.size());
    std::size_t count = 0;
    EXPECT_EQ(Read(pair.ours.get(), buffer.data(), buffer.size(), &count), 0);
    writer.join();
    EXPECT_EQ(count, data.size());
    EXPECT_EQ(buffer, data);
}

TEST(Read, ZeroLengthReturnsAtOnce)
{
    testutil::SocketPair pair; // nothing to read: a read call would block
    std::size_t count = 5;
    // A null buffer is allowed only because the length is zero. With a length of 4 it aborts, as
    // the death test below shows.
    EXPECT_EQ(Read(pair.ours.get(), nullptr, 0, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Read(pair.ours.get(), nullptr, 0, nullptr), 0);
}

TEST(Read, ErrorsOtherThanEintrEndTheRead)
{
    testutil::SocketPair pair;
    // With nothing left to read, a blocking socket would wait forever. Here it gives EAGAIN, and
    // the three bytes already taken must still be counted.
    ASSERT_EQ(SetNonBlocking(pair.ours.get()), 0);
    ASSERT_EQ(write(pair.peer.get(), "abc", 3), 3);
    char buffer[8];
    std::size_t count = 0;
    EXPECT_EQ(Read(pair.ours.get(), buffer, sizeof buffer, &count), EAGAIN);
    EXPECT_EQ(count, 3u);

    // Yields a number that passes the check for negative descriptors but is no longer open, so the
    // error comes from the system call.
    const int closed = dup(pair.ours.get());
    close(closed);
    EXPECT_EQ(Read(closed, buffer, sizeof buffer, &count), EBADF);
    EXPECT_EQ(count, 0u);
}

// A signal whose handler does not restart calls interrupts the read; Read carries on.
TEST(Read, RetriesAfterEintr)
{
    testutil::InterruptingSignal signal;
    testutil::SocketPair pair;
    // Atomic because the main thread reads it while the reader runs. The other results are plain
    // variables and are read only after the join.
    std::atomic<pid_t> readerTid{0};
    std::vector<unsigned char> buffer(64);
    std::size_t count = 0;
    int result = -1;
    std::thread reader([&] {
        readerTid = testutil::CurrentThreadId();
        result = Read(pair.ours.get(), buffer.data(), buffer.size(), &count);
    });
    EXPECT_TRUE(signal.interrupt(reader, readerTid, {SYS_read}));
    const auto data = Pattern(64);
    // The data is sent only after the interruption, so the first read call cannot finish normally.
    ASSERT_EQ(write(pair.peer.get(), data.data(), data.size()), 64);
    reader.join();

    EXPECT_EQ(signal.count(), 1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(count, 64u);
    EXPECT_EQ(buffer, data);
}

TEST(Write, SendsEverythingToASlowReader)
{
    testutil::SocketPair pair;
    const auto data = Pattern(1 << 20);
    std::vector<unsigned char> received(data.size());
    std::thread reader([&] { EXPECT_EQ(Read(pair.peer.get(), received.data(), received.size(), nullptr), 0); });
    std::size_t count = 0;
    EXPECT_EQ(Write(pair.ours.get(), data.data(), data.size(), &count), 0);
    reader.join();
    EXPECT_EQ(count, data.size());
    EXPECT_EQ(received, data);
}

TEST(Write, WritesToPipesAndFiles)
{
    // A pipe refuses socket calls such as send with ENOTSOCK, so Write has to work on descriptors
    // that are not sockets.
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
    testutil::SocketPair pair;
    ASSERT_EQ(SetNonBlocking(pair.ours.get()), 0);
    const auto data = Pattern(4 << 20); // far more than the socket buffers hold; nobody reads
    std::size_t count = 0;
    EXPECT_EQ(Write(pair.ours.get(), data.data(), data.size(), &count), EAGAIN);
    // Some bytes fit into the buffers before EAGAIN, so the count must lie strictly between zero
    // and the full size.
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, data.size());
}

// With SIGPIPE at its default (fatal) disposition, a closed peer is an error return.
TEST(WriteDeathTest, ClosedPeerGivesEpipeWithoutSigpipe)
{
    // This style runs the test program anew for the child, which avoids forking a process that may
    // have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Death by SIGPIPE would not count as an exit with code 0. The count must also drop from 9 to
    // 0, since nothing was sent.
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_DFL);
            testutil::SocketPair pair;
            pair.peer.reset();
            std::size_t count = 9;
            const int result = Write(pair.ours.get(), "abc", 3, &count);
            std::exit(result == EPIPE && count == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(DescriptorIODeathTest, BrokenPreconditionsAbort)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char buffer[4];
    EXPECT_DEATH(Read(-1, buffer, 4, nullptr), "Check failed: fd >= 0");
    // Descriptor 0 passes the first check, so the buffer check is the one that fires.
    EXPECT_DEATH(Read(0, nullptr, 4, nullptr), "Check failed: buffer != nullptr");
    EXPECT_DEATH(Write(-3, buffer, 4, nullptr), "Check failed: fd >= 0");
    EXPECT_DEATH(SetNonBlocking(-1), "Check failed: fd >= 0");
}
