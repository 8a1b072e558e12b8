/*
 * Exercises the waiting, writing and reading helpers on real connected sockets: `ours` is the end
 * most tests hand to the helper, and `peer` plays the other side by writing, reading slowly or
 * closing. Transfers that can outgrow the socket buffers run one side on a second thread, since a
 * single thread would block with nobody emptying the socket. Those threads share plain variables
 * with the test, so results are compared only after the join.
 */
#include "Platform/FdIo.h"

#include "tests/support/testutil/BlockedThread.h"
#include "tests/support/testutil/SocketPair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

using testutil::SocketPair;

// The factor 31 is odd, so the low byte runs through all 256 values before repeating (7, 38, 69,
// ...). A lost, doubled or shifted piece therefore shows up in a comparison, unless the shift is a
// multiple of 256.
std::vector<char> Pattern(std::size_t size)
{
    std::vector<char> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 31 + 7);
    return bytes;
}

struct WaitCase {
    const char* name;
    std::function<void(SocketPair&)> prepare;
    short events;
    std::chrono::milliseconds timeout;
    int result;
    short revents; // all of these reported (when ready)
};

TEST(WaitReady, ReportsReadinessOrTheTimeOut)
{
    const std::vector<WaitCase> cases = {
        {"data to read", [](SocketPair& p) { ASSERT_EQ(::write(p.peer.get(), "x", 1), 1); }, POLLIN, 0ms, 1,
         POLLIN},
        {"room to write", [](SocketPair&) {}, POLLOUT, 0ms, 1, POLLOUT},
        {"nothing, only a look", [](SocketPair&) {}, POLLIN, 0ms, 0, 0},
        {"nothing within the time-out", [](SocketPair&) {}, POLLIN, 20ms, 0, 0},
        {"peer gone", [](SocketPair& p) { p.peer.reset(); }, POLLIN, 0ms, 1, POLLHUP},
        {"closed descriptor", [](SocketPair& p) { p.ours.reset(); }, POLLIN, 0ms, 1, POLLNVAL},
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        // Taken before prepare runs: the closed-descriptor case resets `ours` but still has to
        // poll the old number to get POLLNVAL.
        const int fd = pair.ours.get();
        c.prepare(pair);
        short revents = 0;
        // Cleared so that an ETIMEDOUT seen below comes from this call.
        errno = 0;
        EXPECT_EQ(WaitReady(fd, c.events, c.timeout, &revents), c.result);
        if (c.result == 0) {
            EXPECT_EQ(errno, ETIMEDOUT);
        }
        // Only the expected bits are compared, because others may accompany them: a vanished peer
        // can report POLLIN beside POLLHUP.
        EXPECT_EQ(revents & c.revents, c.revents);
    }
}

// A signal whose handler does not restart calls interrupts poll; the wait goes on.
TEST(WaitReady, WaitsOnAfterEintr)
{
    testutil::InterruptingSignal signal;
    SocketPair pair;
    std::atomic<pid_t> waiterTid{0};
    int result = -1;
    std::thread waiter([&] {
        waiterTid = testutil::CurrentThreadId();
        result = WaitReadyUntil(pair.ours.get(), POLLIN, Deadline::max());
    });
    // The order matters: the byte is written only once the waiter is seen blocked again, otherwise
    // the wait could end on data without having resumed after the signal.
    EXPECT_TRUE(signal.interrupt(waiter, waiterTid, testutil::PollSyscalls()));
    EXPECT_TRUE(testutil::WaitUntilBlockedIn(waiterTid, testutil::PollSyscalls())) << "not waiting again";
    ASSERT_EQ(::write(pair.peer.get(), "x", 1), 1);
    waiter.join();

    EXPECT_EQ(signal.count(), 1);
    EXPECT_EQ(result, 1);
}

TEST(WriteAll, ZeroBytesWritesNothing)
{
    // Starts at 9 so that the zero checked below proves the count was set.
    std::size_t written = 9;
    EXPECT_EQ(WriteAll(-1, nullptr, 0, &written), 0);
    EXPECT_EQ(written, 0u);
}

// With a stall limit a full socket is waited on, not failed at once.
TEST(WriteAll, StallLimitWaitsForASlowReader)
{
    SocketPair pair;
    const auto data = Pattern(4 << 20); // far more than the socket buffers hold
    std::vector<char> received(data.size());
    std::thread reader([&] {
        std::size_t done = 0;
        while (done < received.size()) {
            const ssize_t n = ::read(pair.peer.get(), received.data() + done, received.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    });
    std::size_t written = 0;
    EXPECT_EQ(WriteAll(pair.ours.get(), data.data(), data.size(), &written, 60s), 0);
    reader.join();
    EXPECT_EQ(written, data.size());
    EXPECT_EQ(received, data);
}

TEST(WriteAll, StallLimitRunsOutWhenNobodyReads)
{
    SocketPair pair;
    const auto data = Pattern(4 << 20);
    std::size_t written = 0;
    // With no time to wait, the first bytes fill the buffers and the next full socket ends the
    // call, leaving a partial count.
    EXPECT_EQ(WriteAll(pair.ours.get(), data.data(), data.size(), &written, 0ms), ETIMEDOUT);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, data.size());
}

// Up to the limit the whole stream comes back, across many reads; one byte more is a
// refusal, never a cut text that a reader would take for the file.
TEST(ReadAll, ReadsToTheEndWithinTheLimitAndRefusesMore)
{
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t limit;
        bool read;
    };
    const Case cases[] = {
        {"empty", 0, 0, true},
        {"at the limit, many reads", 100000, 100000, true},
        {"one byte over", 100001, 100000, false},
        {"far over", 200000, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        const std::vector<char> bytes = Pattern(c.size);
        std::thread writer([&] {
            const int err = WriteAll(pair.peer.get(), bytes.data(), bytes.size());
            // A refused writer may fail or may have fitted everything into the buffers, so its
            // result is checked only when the whole stream is read.
            if (c.read) {
                EXPECT_EQ(err, 0);
            }
            // Closing this end is what gives ReadAll its end of stream.
            pair.peer.reset();
        });
        const std::optional<std::string> got = ReadAll(pair.ours.get(), c.limit);
        pair.ours.reset();  // a refusal stops reading: the writer's next write fails
        writer.join();
        // Stays after the join: a fatal assertion returns at once, and destroying a joinable
        // thread terminates the program.
        ASSERT_EQ(got.has_value(), c.read);
        if (c.read) {
            EXPECT_EQ(*got, std::string(bytes.begin(), bytes.end()));
        }
    }
}

TEST(ReadAll, AFailedReadIsNone)
{
    SocketPair pair;
    // Keeps the number of a descriptor that is closed on the next line, so the read fails with
    // EBADF.
    const int fd = pair.ours.get();
    pair.ours.reset();
    errno = 0;
    EXPECT_FALSE(ReadAll(fd, 10).has_value());
    EXPECT_EQ(errno, EBADF);
}

} // namespace
} // namespace platform
