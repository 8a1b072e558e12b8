// The contract every RunLoop keeps, as a parameterised suite: a test file instantiates
// it with a factory of its implementation,
//   INSTANTIATE_TEST_SUITE_P(Asio, RunLoopContract, testing::Values(&CreateAsioRunLoop),
//                            [](const auto&) { return std::string("Asio"); });
// Include it in one test file per implementation.
#pragma once

#include "Platform/RunLoop.h"
#include "Platform/UniqueFd.h"

#include "tests/platform/Rendezvous.h"
#include "tests/support/testutil/BlockedThread.h"
#include "tests/support/testutil/SocketPair.h"

#include <gtest/gtest.h>

#include <memory>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {

using RunLoopFactory = std::unique_ptr<RunLoop> (*)();

namespace {

using namespace std::chrono_literals;

struct SocketPair : testutil::SocketPair {
    void send(const char* bytes) const
    {
        const ssize_t length = static_cast<ssize_t>(strlen(bytes));
        EXPECT_EQ(::send(peer.get(), bytes, length, MSG_NOSIGNAL), length);
    }
};

bool IsOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

bool IsNonBlocking(int fd)
{
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// Sends until the socket takes nothing more (its buffer and the peer's are full).
void Fill(int fd)
{
    const std::vector<char> chunk(65536, 'x');
    while (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
}

// Reads everything that has arrived.
void Drain(int fd)
{
    char buffer[65536];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

class RunLoopContract : public testing::TestWithParam<RunLoopFactory> {};

// Stops the loop after everything posted so far and one more round of posted work, so
// a watcher that is called again right after its callback (a level one) gets the chance.
void StopAfterTwoRounds(RunLoop& loop)
{
    loop.post([&loop] { loop.post([&loop] { loop.stop(); }); });
}

// Runs the loop on this thread; a loop that is never stopped fails instead of hanging.
void RunBounded(RunLoop& loop)
{
    bool hung = false;
    loop.addTimer(std::chrono::duration_cast<std::chrono::milliseconds>(test::kHangLimit), 0ms,
                  [&] {
                      hung = true;
                      loop.stop();
                  });
    loop.run();
    EXPECT_FALSE(hung) << "the loop was not stopped";
}

TEST_P(RunLoopContract, ReaderSeesDataFromAnotherThreadAndLeavesTheDescriptorAlone)
{
    auto loop = GetParam()();
    SocketPair pair;
    std::string received;
    loop->addReader(pair.ours.get(), [&] {
        EXPECT_TRUE(loop->isLoopThread());
        char buffer[64];
        const ssize_t n = ::read(pair.ours.get(), buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<std::size_t>(n));
        if (received.size() == 5) {
            loop->removeReader(pair.ours.get());
            loop->stop();
        }
    });
    std::thread writer([&] {
        for (const char* piece : {"a", "b", "c", "d", "e"})
            pair.send(piece);
    });
    RunBounded(*loop);
    writer.join();
    EXPECT_EQ(received, "abcde");
    EXPECT_TRUE(IsOpen(pair.ours.get()));
    EXPECT_FALSE(IsNonBlocking(pair.ours.get()));
}

// Data left unread calls the reader again, without new data arriving.
TEST_P(RunLoopContract, ReaderIsCalledWhileDataRemains)
{
    auto loop = GetParam()();
    SocketPair pair;
    pair.send("xyz");
    int calls = 0;
    loop->addReader(pair.ours.get(), [&] {
        char byte;
        ASSERT_EQ(::read(pair.ours.get(), &byte, 1), 1);
        if (++calls == 3) {
            loop->removeReader(pair.ours.get());
            loop->stop();
        }
    });
    RunBounded(*loop);
    EXPECT_EQ(calls, 3);
}

TEST_P(RunLoopContract, ReaderIsCalledOnHangUp)
{
    auto loop = GetParam()();
    SocketPair pair;
    bool sawEnd = false;
    loop->addReader(pair.ours.get(), [&] {
        char byte;
        if (::read(pair.ours.get(), &byte, 1) == 0) {
            sawEnd = true;
            loop->removeReader(pair.ours.get());
            loop->stop();
        }
    });
    loop->post([&] { pair.peer.reset(); });
    RunBounded(*loop);
    EXPECT_TRUE(sawEnd);
}

// A draining reader that found the descriptor empty is called again for new data only,
// without the loop looking at the descriptor in between: every request of an exchange
// (each sent after the answer to the one before) still reaches it, and so does the end.
TEST_P(RunLoopContract, DrainingReaderGetsEveryRequestOfAnExchangeAndTheEnd)
{
    auto loop = GetParam()();
    SocketPair pair;
    constexpr int kRequests = 200;
    int answered = 0;
    loop->addDrainingReader(pair.ours.get(), [&] {
        char buffer[64];
        const ssize_t n = ::recv(pair.ours.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) {
            loop->removeReader(pair.ours.get());
            loop->stop();
        }
        if (n <= 0)
            return false;
        for (ssize_t i = 0; i < n; ++i, ++answered)
            EXPECT_EQ(::send(pair.ours.get(), "k", 1, MSG_NOSIGNAL), 1);
        return static_cast<std::size_t>(n) == sizeof buffer;
    });
    std::thread peer([&] {
        for (int i = 0; i < kRequests; ++i) {
            pair.send("r");
            char answer = 0;
            if (::recv(pair.peer.get(), &answer, 1, MSG_WAITALL) != 1)
                break;
        }
        pair.peer.reset();
    });
    RunBounded(*loop);
    peer.join();
    EXPECT_EQ(answered, kRequests);
}

// One that stopped while more may be there is called again for what remains.
TEST_P(RunLoopContract, DrainingReaderThatStopsEarlyIsCalledAgain)
{
    auto loop = GetParam()();
    SocketPair pair;
    pair.send("xyz");
    std::string received;
    loop->addDrainingReader(pair.ours.get(), [&] {
        char byte;
        if (::recv(pair.ours.get(), &byte, 1, MSG_DONTWAIT) != 1)
            return false;
        received += byte;
        if (received.size() == 3) {
            loop->removeReader(pair.ours.get());
            loop->stop();
        }
        return true;
    });
    RunBounded(*loop);
    EXPECT_EQ(received, "xyz");
}

// A callback removes itself and re-adds itself, removes another reader and adds a new
// one; the removed reader is never called, the others are.
TEST_P(RunLoopContract, CallbacksMayRemoveAndAddReaders)
{
    auto loop = GetParam()();
    SocketPair a, b, c;
    int aCalls = 0, bCalls = 0, cCalls = 0;
    auto stopWhenDone = [&] {
        if (aCalls == 2 && cCalls == 1)
            loop->stop();
    };
    RunLoop::Callback onC = [&] {
        char byte;
        ASSERT_EQ(::read(c.ours.get(), &byte, 1), 1);
        ++cCalls;
        loop->removeReader(c.ours.get());
        stopWhenDone();
    };
    RunLoop::Callback onA;
    onA = [&] {
        char byte;
        ASSERT_EQ(::read(a.ours.get(), &byte, 1), 1);
        if (++aCalls == 1) {
            loop->removeReader(a.ours.get());
            loop->addReader(a.ours.get(), onA);
            loop->removeReader(b.ours.get());
            loop->addReader(c.ours.get(), onC);
            b.send("b");
            c.send("c");
            a.send("a");
        } else {
            loop->removeReader(a.ours.get());
            stopWhenDone();
        }
    };
    loop->addReader(a.ours.get(), onA);
    loop->addReader(b.ours.get(), [&] { ++bCalls; });
    a.send("a");
    RunBounded(*loop);
    EXPECT_EQ(aCalls, 2);
    EXPECT_EQ(bCalls, 0);
    EXPECT_EQ(cCalls, 1);
    for (const SocketPair* pair : {&a, &b, &c}) {
        EXPECT_TRUE(IsOpen(pair->ours.get()));
        EXPECT_FALSE(IsNonBlocking(pair->ours.get()));
    }
}

// A full socket: the one-shot writer waits for room, is called once, and is gone.
TEST_P(RunLoopContract, OneShotWriterIsCalledOnceWhenRoomAppears)
{
    auto loop = GetParam()();
    SocketPair pair;
    Fill(pair.ours.get());
    bool drained = false;
    int calls = 0;
    loop->addWriter(
        pair.ours.get(),
        [&] {
            EXPECT_TRUE(loop->isLoopThread());
            EXPECT_TRUE(drained) << "called while the socket was full";
            ++calls;
            StopAfterTwoRounds(*loop);
        },
        RunLoop::WriteWatch::OneShot);
    // Runs after the writer's first look, which finds no room.
    loop->post([&] {
        drained = true;
        Drain(pair.peer.get());
    });
    RunBounded(*loop);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(IsOpen(pair.ours.get()));
    EXPECT_FALSE(IsNonBlocking(pair.ours.get()));
}

// A level writer beside a reader of the same descriptor: each serves its own direction,
// and removing one leaves the other working.
TEST_P(RunLoopContract, LevelWriterAndReaderShareADescriptor)
{
    auto loop = GetParam()();
    SocketPair pair;
    const int fd = pair.ours.get();
    int writes = 0;
    std::string received;
    loop->addReader(fd, [&] {
        char buffer[16];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<std::size_t>(n));
        if (received.size() == 2) {
            loop->removeReader(fd);
            StopAfterTwoRounds(*loop);
        }
    });
    loop->addWriter(
        fd,
        [&] {
            ASSERT_EQ(::send(fd, "w", 1, MSG_NOSIGNAL), 1);
            if (++writes == 3) {
                loop->removeWriter(fd);
                pair.send("a");
            }
        },
        RunLoop::WriteWatch::Level);
    pair.send("b"); // read while the writer is still there
    RunBounded(*loop);
    EXPECT_EQ(writes, 3);
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, "ab");
    char buffer[8];
    EXPECT_EQ(::recv(pair.peer.get(), buffer, sizeof buffer, MSG_DONTWAIT), 3);
    EXPECT_TRUE(IsOpen(fd));
    EXPECT_FALSE(IsNonBlocking(fd));
}

// A peer that goes away wakes a writer waiting for room; its send then says why.
TEST_P(RunLoopContract, WriterIsCalledOnHangUp)
{
    auto loop = GetParam()();
    SocketPair pair;
    Fill(pair.ours.get());
    int sendError = 0;
    loop->addWriter(
        pair.ours.get(),
        [&] {
            if (::send(pair.ours.get(), "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
                sendError = errno;
            loop->stop();
        },
        RunLoop::WriteWatch::OneShot);
    loop->post([&] { pair.peer.reset(); });
    RunBounded(*loop);
    EXPECT_EQ(sendError, EPIPE);
}

TEST_P(RunLoopContract, DestroyedLoopLeavesReaderDescriptorsOpen)
{
    SocketPair pair;
    {
        auto loop = GetParam()();
        loop->addReader(pair.ours.get(), [] {});
        loop->post([&] { loop->stop(); });
        loop->run();
    }
    EXPECT_TRUE(IsOpen(pair.ours.get()));
    EXPECT_FALSE(IsNonBlocking(pair.ours.get()));
}

// Posts from several threads all run on the loop thread, each thread's in its order.
TEST_P(RunLoopContract, PostFromOtherThreads)
{
    auto loop = GetParam()();
    constexpr int kThreads = 4, kPosts = 500;
    std::vector<std::vector<int>> seen(kThreads);
    int total = 0;
    int offLoop = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) {
                loop->post([&, t, i] {
                    offLoop += !loop->isLoopThread();
                    seen[t].push_back(i);
                    if (++total == kThreads * kPosts)
                        loop->stop();
                });
            }
        });
    }
    RunBounded(*loop);
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(total, kThreads * kPosts);
    EXPECT_EQ(offLoop, 0);
    for (const auto& list : seen)
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
}

// Small real delays; only counts are checked.
TEST_P(RunLoopContract, OneShotAndRepeatingTimersAndCancel)
{
    auto loop = GetParam()();
    int once = 0, repeats = 0, cancelled = 0, late = 0;
    RunLoop::TimerId repeating = 0;
    auto stopWhenDone = [&] {
        if (once == 1 && repeats == 5 && late == 1)
            loop->stop();
    };
    loop->addTimer(2ms, 0ms, [&] {
        ++once;
        stopWhenDone();
    });
    repeating = loop->addTimer(1ms, 1ms, [&] {
        if (++repeats == 5)
            loop->cancelTimer(repeating);
        stopWhenDone();
    });
    const RunLoop::TimerId never = loop->addTimer(5ms, 0ms, [&] { ++cancelled; });
    loop->cancelTimer(never);
    loop->cancelTimer(never);  // twice: nothing
    loop->cancelTimer(987654); // unknown: nothing
    loop->addTimer(20ms, 0ms, [&] {
        ++late;
        stopWhenDone();
    });
    RunBounded(*loop);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(repeats, 5);
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(late, 1);
}

TEST_P(RunLoopContract, ZeroDelayTimerCancelledInItsOwnCallbackFiresOnce)
{
    auto loop = GetParam()();
    int fires = 0;
    RunLoop::TimerId id = 0;
    id = loop->addTimer(0ms, 0ms, [&] {
        ++fires;
        loop->cancelTimer(id); // already gone: nothing
        loop->addTimer(1ms, 0ms, [&] { loop->stop(); });
    });
    RunBounded(*loop);
    EXPECT_EQ(fires, 1);
}

TEST_P(RunLoopContract, InvokeAndWaitRunsOnTheLoopThread)
{
    auto loop = GetParam()();
    bool result = false;
    bool onLoop = false;
    bool inlineResult = false;
    bool ranInline = false;
    test::Gate inlineDone;
    loop->post([&] {
        inlineResult = loop->invokeAndWait([&] { ranInline = true; });
        inlineDone.open();
    });
    std::thread caller([&] {
        inlineDone.wait();
        result = loop->invokeAndWait([&] { onLoop = loop->isLoopThread(); });
        loop->stop();
    });
    RunBounded(*loop);
    caller.join();
    EXPECT_TRUE(result);
    EXPECT_TRUE(onLoop);
    EXPECT_TRUE(inlineResult);
    EXPECT_TRUE(ranInline);
}

TEST_P(RunLoopContract, InvokeAndWaitAfterStopReturnsFalseWithoutRunning)
{
    auto loop = GetParam()();
    loop->stop();
    EXPECT_TRUE(loop->stopped());
    loop->run(); // stopped before run: returns at once
    bool ran = false;
    EXPECT_FALSE(loop->invokeAndWait([&] { ran = true; })); // the loop's own thread
    bool otherResult = true;
    std::thread other([&] { otherResult = loop->invokeAndWait([&] { ran = true; }); });
    other.join();
    EXPECT_FALSE(otherResult);
    EXPECT_FALSE(ran);
}

// The loop thread is busy when another thread calls invokeAndWait; stop() comes while
// that call waits: it returns false at once, and fn never runs.
TEST_P(RunLoopContract, InvokeAndWaitReturnsFalseWhenTheLoopStopsWhileWaiting)
{
    auto loop = GetParam()();
    test::Gate busy, release;
    std::thread loopThread([&] { loop->run(); });
    loop->post([&] {
        busy.open();
        release.wait();
    });
    ASSERT_TRUE(busy.wait());
    std::atomic<bool> ran{false};
    std::atomic<int> result{-1};
    test::Counter returned;
    std::atomic<pid_t> callerTid{0};
    std::thread caller([&] {
        callerTid = testutil::CurrentThreadId();
        result = loop->invokeAndWait([&] { ran = true; }) ? 1 : 0;
        returned.add();
    });
    while (callerTid == 0)
        std::this_thread::yield();
    // The caller waits for its call before the stop.
    EXPECT_TRUE(testutil::WaitUntilBlockedIn(callerTid, {SYS_futex}));
    loop->stop();
    EXPECT_TRUE(returned.waitFor(1)); // while the loop thread is still busy
    release.open();
    caller.join();
    loopThread.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(ran.load());
}

// A program that waits elsewhere (a shell at its prompt) runs what is ready between its
// own waits: posted work, a readable descriptor and a due timer, without blocking.
TEST_P(RunLoopContract, RunReadyRunsWhatIsReadyAndReturnsWhenNothingIs)
{
    SocketPair pair;
    auto loop = GetParam()();
    EXPECT_EQ(loop->runReady(), 0u); // nothing ready: back at once

    int posted = 0, reads = 0, timers = 0, offLoop = 0;
    std::thread([&] {
        loop->post([&] {
            ++posted;
            offLoop += !loop->isLoopThread();
        });
    }).join();
    loop->addReader(pair.ours.get(), [&] {
        char byte;
        if (::recv(pair.ours.get(), &byte, 1, MSG_DONTWAIT) == 1)
            ++reads;
    });
    loop->addTimer(0ms, 0ms, [&] { ++timers; });
    pair.send("ab");

    std::size_t ran = 0;
    // Readiness reaches asio through its reactor; a bounded number of passes suffices.
    for (int pass = 0; pass < 100 && (posted == 0 || reads < 2 || timers == 0); ++pass)
        ran += loop->runReady();
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(timers, 1);
    EXPECT_EQ(offLoop, 0);
    EXPECT_GE(ran, 4u);
    while (loop->runReady() > 0) {
    }
    EXPECT_EQ(loop->runReady(), 0u); // drained, and the reader waits again
    EXPECT_TRUE(IsOpen(pair.ours.get()));
    EXPECT_FALSE(IsNonBlocking(pair.ours.get()));
    loop->removeReader(pair.ours.get());
}

TEST_P(RunLoopContract, RunOneForWaitsForWorkFromAnotherThread)
{
    auto loop = GetParam()();
    // Nothing comes: false once the limit has passed.
    EXPECT_FALSE(loop->runOneFor(1ms));

    std::atomic<bool> ran{false};
    std::thread poster([&] { loop->post([&] { ran = true; }); });
    bool handled = false;
    // A generous limit: one handler ends the wait long before it.
    for (int pass = 0; pass < 10 && !ran; ++pass)
        handled = loop->runOneFor(std::chrono::duration_cast<std::chrono::milliseconds>(test::kHangLimit)) || handled;
    poster.join();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(handled);
    EXPECT_TRUE(loop->isLoopThread());
}

TEST_P(RunLoopContract, StoppedLoopRunsNothingReadyOrWaited)
{
    auto loop = GetParam()();
    bool ran = false;
    loop->post([&] { ran = true; });
    loop->stop();
    EXPECT_EQ(loop->runReady(), 0u);
    EXPECT_FALSE(loop->runOneFor(std::chrono::duration_cast<std::chrono::milliseconds>(test::kHangLimit)));
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace platform
