// Who may order held jobs about, and the test hooks of the print road's timings.
#include "pellorad/pellorad/DaemonTestHooks.h"
#include "pellorad/pellorad/ServerPushes/PushWorkers.h"
#include "pellorad/pellorad/ServerPushes/ServerListener.h"
#include "tests/support/testutil/SocketPair.h"

#include "Platform/UniqueFd.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"
#include "common/trans/CTQPCommClass/CTQPListener.h"
#include "common/trans/CTQPCommClass/CTrans.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A peer that sends one byte at a time keeps every per-read limit happy; the
// exchange's deadline still ends the read, in the direction of either wait.
TEST(PushDeadline, ATricklingPeerCannotStretchAReadPastTheDeadline)
{
    testutil::SocketPair pair;
    // The sending thread holds this descriptor by reference, so it must outlive the thread; the
    // join at the end comes before its destructor runs.
    platform::UniqueFd peer = std::move(pair.peer);
    trans::CTrans transport(pair.ours.release());  // owns it
    std::atomic<bool> stop{false};
    // Between the start of this thread and its join stand only EXPECT checks, because an ASSERT
    // that returned early would destroy a joinable std::thread and so terminate the process.
    std::thread trickle([&] {
        while (!stop) {
            const char byte = 'x';
            // MSG_NOSIGNAL turns a closed connection into a failed send, which ends the thread,
            // where SIGPIPE would end the whole test program.
            if (send(peer.get(), &byte, 1, MSG_NOSIGNAL) != 1)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    // The deadline is a point in time, not a wait that starts again with each byte. At one byte
    // every 5 ms, 300 ms lets through about 60 bytes of the 1,048,576 asked for.
    transport.setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    // Without the deadline this read would take about an hour and a half.
    auto buffer = std::make_unique<char[]>(1u << 20);
    uint32_t received = 0;
    EXPECT_EQ(transport.iGetSomeData(buffer.get(), 1u << 20, trans::CTrans::kDefaultHeaderTimeoutMs, &received),
              -1);
    // A failed read still reports what it took: more than nothing shows that bytes were arriving,
    // less than the full size that the read was cut off.
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, 1u << 20);
    // This has to come before the join: the transport still holds its end open, so the thread
    // would go on sending and the join would not return.
    stop = true;
    trickle.join();
}

TEST(ServerAddress, OnlyTheConfiguredServersAddressesMatch)
{
    struct Case {
        const char* peer;
        // No server at all and an empty name are separate cases, so the field is optional; neither
        // may match a peer.
        std::optional<std::string> server;
        bool match;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.2", "127.0.0.1", false},
        {"127.0.0.1", "127.0.0.2", false},
        // Names are resolved to their addresses.
        {"127.0.0.1", "localhost", true},
        {"127.0.0.1", "::ffff:127.0.0.1", true},
        {"10.0.0.1", "::1", false},
        // No server configured, or a name that resolves to nothing: nobody matches.
        {"127.0.0.1", std::nullopt, false},
        {"127.0.0.1", "", false},
        {"127.0.0.1", "no-such-host.invalid", false},
        // The listener could not tell the peer.
        {"error", "127.0.0.1", false},
        {"", "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        // The substitute text keeps a failing row without a server distinct from the row with an
        // empty name.
        SCOPED_TRACE(std::string(c.peer) + " / " + c.server.value_or("<none>"));
        EXPECT_EQ(IsServerAddress(c.peer, c.server), c.match);
    }
}

TEST(PeerPlaces, EachPeerHoldsAFewConnectionsAtATime)
{
    PeerPlaces places(2);
    std::optional<PeerPlace> first = places.take("127.0.0.2");
    std::optional<PeerPlace> second = places.take("127.0.0.2");
    ASSERT_TRUE(first && second);
    // Both places of this address are taken, so the third request gets an empty optional.
    EXPECT_FALSE(places.take("127.0.0.2"));
    // Another peer is not touched by it.
    EXPECT_TRUE(places.take("127.0.0.3"));
    // A place comes back when its connection is done, also after a move.
    PeerPlace moved = std::move(*first);
    // This destroys a place that was already moved from. It must give nothing back, or the count
    // would drop to one and the next take would succeed while two places are still held.
    first.reset();
    EXPECT_FALSE(places.take("127.0.0.2"));
    // Assigning an empty place over a held one releases the held one: the count goes from two to
    // one, and the third take fits.
    moved = PeerPlace();
    std::optional<PeerPlace> third = places.take("127.0.0.2");
    EXPECT_TRUE(third);
    EXPECT_FALSE(places.take("127.0.0.2"));
}

TEST(SlowPlaces, FewerThanAskFreedWhenTheirHoldersEnd)
{
    SlowPlaces places(2);
    // The optional is there so that the place can be ended early with reset. Unlike PeerPlaces,
    // take() returns the place itself, which reads as false when it was refused; hence the check
    // of *first, not of first.
    std::optional<SlowPlaces::Held> first(places.take());
    SlowPlaces::Held second = places.take();
    EXPECT_TRUE(*first);
    EXPECT_TRUE(second);
    EXPECT_FALSE(places.take());
    first.reset();
    SlowPlaces::Held third = places.take();
    EXPECT_TRUE(third);
    // Moved, a place is still held once.
    SlowPlaces::Held moved = std::move(third);
    // The source of a move reads as not held, while second and moved still fill both places, so
    // the next take is refused.
    EXPECT_FALSE(third);
    EXPECT_FALSE(places.take());
}

// A TCP connection from `source` to 127.0.0.1:`port`.
platform::UniqueFd ConnectFrom(const char* source, uint16_t port)
{
    platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // On any failure the caller gets an empty descriptor, and the socket, if there was one, is
    // closed when fd goes out of scope.
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return {};
    return fd;
}

// One worker, busy with the first of five connections while the others wait; the
// third's peer closes meanwhile without sending anything, the fourth's after sending.
// Says which were served on standard error and ends the process: the workers' threads
// run until it ends, as the daemon's do.
[[noreturn]] void ServeFiveWithOneWorker()
{
    // The mutex guards peers and release. The one condition variable works both ways: the worker
    // announces a served connection, and the main thread announces the release.
    struct Served {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> peers;
        bool release = false;
    };
    // Both objects are static so that they last as long as the worker threads, and so that the
    // lambdas can use them without capturing.
    static Served served;
    static PushWorkers workers("test", 1, 8, [](trans::CTQPCommClass& connection) {
        std::unique_lock lock(served.mutex);
        served.peers.push_back(connection.getClientIp());
        served.changed.notify_all();
        // Before the release this holds the only worker on its first connection. Afterwards the
        // condition is already true, so later connections pass straight through.
        served.changed.wait(lock, [] { return served.release; });
    });
    // Port 0 asks the system for a free port, which can be read back only once listening has
    // begun.
    trans::CTQPListener listener("127.0.0.1", 0, "");
    // The exit codes tell the failed step: 2 for listening, 3 for connecting, 4 for waiting, 5 for
    // sending.
    if (!listener.listen())
        std::_Exit(2);
    const uint16_t port = listener.getBoundPort();
    const auto submit = [&](const char* source) {
        platform::UniqueFd client = ConnectFrom(source, port);
        if (!client)
            std::_Exit(3);
        // Each client connects and is accepted before the next one starts, so the order of
        // submission is fixed. The client's end goes back to the caller, since dropping it here
        // would close the connection.
        workers.submit(listener.getConnection2(false, "", nullptr));
        return client;
    };
    const auto waitForServed = [](std::size_t count) {
        std::unique_lock lock(served.mutex);
        if (!served.changed.wait_for(lock, std::chrono::seconds(30), [&] { return served.peers.size() == count; }))
            std::_Exit(4);
    };
    platform::UniqueFd busy = submit("127.0.0.2");
    // The worker must be busy before the others are submitted, or it could pick one of them up
    // before its peer has closed.
    waitForServed(1);
    platform::UniqueFd gone = submit("127.0.0.3");
    platform::UniqueFd sentAndClosed = submit("127.0.0.4");
    platform::UniqueFd waiting = submit("127.0.0.5");
    // Shutting down the writing side signals the end of the data after one byte. This peer has
    // finished too, but it left something to read, so it must still be served.
    if (send(sentAndClosed.get(), "x", 1, MSG_NOSIGNAL) != 1 || shutdown(sentAndClosed.get(), SHUT_WR) != 0)
        std::_Exit(5);
    // The close happens before the release, while the connection is still waiting for the worker.
    gone.reset();
    {
        std::lock_guard lock(served.mutex);
        served.release = true;
        served.changed.notify_all();
    }
    waitForServed(3);
    // The next one comes only after the dropped one was passed over.
    platform::UniqueFd last = submit("127.0.0.6");
    waitForServed(4);
    std::string text = "served";
    for (const std::string& peer : served.peers)
        text += " " + peer;
    std::fprintf(stderr, "%s.\n", text.c_str());
    std::_Exit(0);
}

TEST(PushWorkers, AConnectionWhosePeerHasGoneTakesNoWorker)
{
    // In this style the child runs the test program anew instead of continuing from a bare fork,
    // which matters because it starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ServeFiveWithOneWorker(), ::testing::ExitedWithCode(0),
                "served 127\\.0\\.0\\.2 127\\.0\\.0\\.4 127\\.0\\.0\\.5 127\\.0\\.0\\.6\\.");
}

TEST(TestHooks, HandOverGraceIsAPositiveNumberOfSeconds)
{
    setenv(kTestHandOverGraceSecondsVariable, "1.5", 1);
    EXPECT_EQ(DaemonPushListenerSettings().handOverRate.grace, std::chrono::milliseconds(1500));
    // Text that is not a number falls back to the default of 10 seconds. The settings are built
    // anew on each call, so a changed variable takes effect at once.
    setenv(kTestHandOverGraceSecondsVariable, "soon", 1);
    EXPECT_EQ(DaemonPushListenerSettings().handOverRate.grace, std::chrono::seconds(10));
    // The environment is shared by the whole process, so a value left here would reach later
    // tests.
    unsetenv(kTestHandOverGraceSecondsVariable);
    const trans::MinimumRate rate = DaemonPushListenerSettings().handOverRate;
    EXPECT_EQ(rate.bytesPerSecond, 64u * 1024);
    EXPECT_EQ(rate.window, std::chrono::seconds(30));
    EXPECT_EQ(rate.grace, std::chrono::seconds(10));
}

TEST(TestHooks, PushInactivityIsAPositiveNumberOfSeconds)
{
    const auto inactivity = [](const char* text) {
        setenv(kTestPushInactivitySecondsVariable, text, 1);
        return DaemonPushListenerSettings().inactivity;
    };
    EXPECT_EQ(inactivity("1.5"), std::chrono::milliseconds(1500));
    // Zero and unreadable text both give the default, not an immediate or endless wait.
    EXPECT_EQ(inactivity("0"), std::chrono::milliseconds(trans::CTrans::kDefaultDataTimeoutMs));
    EXPECT_EQ(inactivity("soon"), std::chrono::milliseconds(trans::CTrans::kDefaultDataTimeoutMs));
    unsetenv(kTestPushInactivitySecondsVariable);
    const PushListenerSettings settings = DaemonPushListenerSettings();
    // The default is written out as a number here, so a change of the constant itself is noticed.
    EXPECT_EQ(settings.inactivity, std::chrono::milliseconds(60000));
    EXPECT_EQ(settings.peerBatchTime, std::chrono::seconds(5));
    EXPECT_EQ(settings.connectionsPerPeer, 2u);
}

TEST(TestHooks, HoldSecondsArePositiveFiniteNumbers)
{
    EXPECT_EQ(ParseTestHoldSeconds("30"), 30.0);
    EXPECT_EQ(ParseTestHoldSeconds("0.5"), 0.5);
    // Common number parsers accept "nan" and "inf", and "1e999" is beyond the range of a double,
    // so being finite is a check of its own. "3s" fails for its trailing letter.
    for (const char* bad : {"", "0", "-1", "abc", "3s", "nan", "inf", "1e999"})
        EXPECT_FALSE(ParseTestHoldSeconds(bad)) << bad;
    // A null pointer is what getenv returns for a variable that is not set.
    EXPECT_FALSE(ParseTestHoldSeconds(nullptr));
}

TEST(TestHooks, HeartbeatSecondsAreWholeSecondsUpToAnHour)
{
    EXPECT_EQ(ParseTestHeartbeatSeconds("1"), 1);
    EXPECT_EQ(ParseTestHeartbeatSeconds("3600"), 3600);
    // The values 0 and 3601 lie just outside the two accepted limits above. The twenty nines do
    // not fit a 64-bit integer and must be refused, not wrapped into range.
    for (const char* bad : {"", "0", "3601", "-1", " 5", "1.5", "x", "99999999999999999999"})
        EXPECT_FALSE(ParseTestHeartbeatSeconds(bad)) << bad;
}

TEST(TestHooks, WithoutTheVariablesTheDaemonKeepsItsTimings)
{
    // The variables may come from the environment the tests were started in, so they are removed
    // before the defaults are read.
    unsetenv(kTestHoldSecondsVariable);
    unsetenv(kTestHeartbeatSecondsVariable);
    const HeldJobSettings settings = DaemonHeldJobSettings();
    EXPECT_EQ(settings.holdSeconds, 30.0);
    EXPECT_EQ(settings.holdSeconds, kHeldJobHoldSeconds);

    setenv(kTestHoldSecondsVariable, "2.5", 1);
    EXPECT_EQ(DaemonHeldJobSettings().holdSeconds, 2.5);
    setenv(kTestHoldSecondsVariable, "soon", 1);
    EXPECT_EQ(DaemonHeldJobSettings().holdSeconds, 30.0);
    unsetenv(kTestHoldSecondsVariable);
}

} // namespace
