// The push listener and the accepted operation object: one slow peer never
// blocks the next push, shutdown ends a waiting getConnection, the batch of an
// accepted connection is read once.
#include "tests/trans/OnePeer.h"

#include "common/trans/CTQPCommClass/CTQPCommClass.h"
#include "common/trans/CTQPCommClass/CTQPListener.h"

#include "tests/support/testutil/BlockedThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sys/syscall.h>
#include <stdexcept>

namespace {

// Runs `call` on a thread of its own; `tid` is that thread's id before the call starts, so
// the test can wait until the call blocks where it should.
template <typename Call>
auto StartOnThread(Call call, pid_t& tid)
{
    std::promise<pid_t> started;
    std::future<pid_t> id = started.get_future();
    auto result = std::async(std::launch::async, [&started, call] {
        started.set_value(testutil::CurrentThreadId());
        return call();
    });
    tid = id.get();
    return result;
}

using commtest::Bytes;
using trans::CTQPCommClass;
using trans::CTQPListener;

// Upper bound for a wait that must end; only a hang reaches it.
constexpr auto kHang = std::chrono::seconds(30);

TEST(CTQPListener, EmptyBindAddressIsRefused)
{
    try {
        CTQPListener listener("", 5001, "");
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "CTQPListener server name cannot be empty!");
    }
}

TEST(CTQPListener, DefaultListenerGivesNone)
{
    CTQPListener listener;
    EXPECT_EQ(listener.getConnection(), nullptr);
    EXPECT_FALSE(listener.listen());
}

TEST(CTQPListener, TakenPortWithFlagGivesNoneAtOnce)
{
    CTQPListener first("127.0.0.1", 0, "");
    ASSERT_TRUE(first.listen());
    CTQPListener second("127.0.0.1", first.getBoundPort(), "");
    bool flag = true;
    EXPECT_EQ(second.getConnection(false, "", &flag), nullptr);
    EXPECT_FALSE(flag);
}

TEST(CTQPListener, TakenPortIsRetriedUntilFree)
{
    auto first = std::make_unique<CTQPListener>("127.0.0.1", 0, "");
    ASSERT_TRUE(first->listen());
    const uint16_t port = first->getBoundPort();
    CTQPListener second("127.0.0.1", port, "");
    pid_t tid = 0;
    auto waiting = StartOnThread([&] { return second.getConnection(); }, tid);
    // A first attempt has failed once the waiter sleeps until its next try.
    ASSERT_TRUE(testutil::WaitUntilBlockedIn(tid, {SYS_futex}));
    EXPECT_EQ(second.getBoundPort(), 0);
    first.reset();
    // Once the second listener holds the port, the push reaches it.
    std::unique_ptr<CTQPCommClass> connection;
    while (waiting.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (second.getBoundPort() != 0) {
            CTQPCommClass pusher("127.0.0.1", port);
            pusher.performClientMenuItem(2, "x");
            break;
        }
    }
    ASSERT_EQ(waiting.wait_for(kHang), std::future_status::ready);
    connection = waiting.get();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->getseqNumber(), 29);
}

TEST(CTQPListener, AcceptedConnectionCarriesItsHeader)
{
    commtest::Pushed pushed;
    auto connection =
        pushed.accept(commtest::rawBatch({commtest::headRecord(45, 1), Bytes().str("t").record(1)}));
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->getseqNumber(), 45);
    EXPECT_EQ(connection->getAcceptedVersion(), 1);
    EXPECT_EQ(connection->getClientIp(), "127.0.0.1");
}

// Pushes on one listener thread: an idle peer and one that stops half-way
// through its batch are dropped at the read bound, and the next push is served
// while both are still connected.
TEST(CTQPListener, IdleOrHalfSentPeerDoesNotBlockTheNextPush)
{
    CTQPListener listener("127.0.0.1", 0, "");
    listener.setReadTimeouts(100, 100);
    ASSERT_TRUE(listener.listen());
    const uint16_t port = listener.getBoundPort();

    std::promise<int> served;
    std::thread worker([&] {
        for (;;) {
            std::unique_ptr<CTQPCommClass> connection = listener.getConnection();
            if (!connection)
                continue;
            const int command = connection->getseqNumber();
            if (command == 29 || command == -1) {
                served.set_value(command);
                return;
            }
        }
    });

    transtest::Fd idle = transtest::connectTo(port);
    transtest::Fd halfSent = transtest::connectTo(port);
    const std::vector<uint8_t> batch = commtest::rawBatch({commtest::headRecord(29, 1)});
    ASSERT_TRUE(transtest::writeAll(halfSent.get(), batch.data(), 3));

    CTQPCommClass pusher("127.0.0.1", port);
    EXPECT_EQ(pusher.performClientMenuItem(1, "next"), 0);
    auto result = served.get_future();
    ASSERT_EQ(result.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(result.get(), 29);
    worker.join();
}

TEST(CTQPListener, ShutdownEndsAWaitingGetConnectionAndFreesThePort)
{
    auto listener = std::make_unique<CTQPListener>("127.0.0.1", 0, "");
    ASSERT_TRUE(listener->listen());
    const uint16_t port = listener->getBoundPort();
    pid_t tid = 0;
    auto waiting = StartOnThread([&] { return listener->getConnection(); }, tid);
    ASSERT_TRUE(testutil::WaitUntilBlockedIn(tid, {SYS_accept, SYS_accept4}));
    listener->shutdownListener();
    ASSERT_EQ(waiting.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(waiting.get(), nullptr);
    EXPECT_EQ(listener->getConnection(), nullptr);

    CTQPListener again("127.0.0.1", port, "");
    EXPECT_TRUE(again.listen());
}

TEST(CTQPListener, ShutdownEndsTheReadOfAnIdlePeer)
{
    CTQPListener listener("127.0.0.1", 0, "");
    ASSERT_TRUE(listener.listen());
    transtest::Fd idle = transtest::connectTo(listener.getBoundPort());
    pid_t tid = 0;
    auto waiting = StartOnThread([&] { return listener.getConnection(); }, tid);
    // Accepted at once; the read of the idle peer then waits in poll.
    ASSERT_TRUE(testutil::WaitUntilBlockedIn(tid, testutil::PollSyscalls()));
    listener.shutdownListener();
    ASSERT_EQ(waiting.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(waiting.get(), nullptr);
}

// ---- the accepted batch is read once ----

TEST(CTQPCommClass, EmptyBatchGivesMinusOneEveryTime)
{
    commtest::Pushed pushed;
    auto connection = pushed.accept(commtest::rawBatch({}), /*readBatch=*/false);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->getseqNumber(), -1);
    EXPECT_FALSE(connection->performCommSet());
    EXPECT_EQ(connection->getseqNumber(), -1);
}

TEST(CTQPCommClass, FailedReadGivesMinusOneEveryTime)
{
    commtest::Pushed pushed;
    auto connection = pushed.accept({0x01, 0x09}, /*readBatch=*/false); // a head cut short
    ASSERT_TRUE(connection);
    ::shutdown(pushed.client(), SHUT_WR);
    EXPECT_EQ(connection->getseqNumber(), -1);
    EXPECT_EQ(connection->getseqNumber(), -1);
    EXPECT_EQ(connection->getClientIp(), "error"); // the failed read released the connection
}

TEST(CTQPCommClass, UnreadBatchIsReadOnFirstAsk)
{
    commtest::Pushed pushed;
    auto connection = pushed.accept(commtest::rawBatch({commtest::headRecord(3, 2)}), /*readBatch=*/false);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->getseqNumber(), 3);
    EXPECT_EQ(connection->getAcceptedVersion(), 2);
    EXPECT_EQ(connection->getseqNumber(), 3);
}

TEST(CTQPCommClass, ObjectWithoutConnection)
{
    CTQPCommClass object;
    EXPECT_EQ(object.getClientIp(), "error");
    EXPECT_EQ(object.getseqNumber(), -1);
    std::string peer = "x";
    EXPECT_EQ(object.getRemotePeerIp(peer), 0);
    EXPECT_EQ(peer, "");
    object.disconnectAbruptlyToTriggerRedundancyPrintOnClient(); // nothing to close
}

TEST(CTQPCommClass, AbruptDisconnectSendsNothing)
{
    commtest::Pushed pushed;
    auto connection = pushed.accept(commtest::rawBatch({commtest::headRecord(1, 11)}));
    ASSERT_TRUE(connection);
    connection->disconnectAbruptlyToTriggerRedundancyPrintOnClient();
    EXPECT_EQ(connection->getClientIp(), "error");
    EXPECT_TRUE(transtest::readToEnd(pushed.client()).empty());
}

} // namespace
