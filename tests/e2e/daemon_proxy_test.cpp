// The client library's proxy against the real pellorad: both connections open, a NOP
// is answered, the daemon's test notification (SIGUSR2) arrives as a notification, and
// goodbye closes the command connection.
#include "Common/Client/PelloraDaemonProxy.h"
#include "Common/PlistValue.h"

#include "tests/client/PacketFields.h"
#include "tests/support/testutil/StderrCapture.h"
#include "Platform/RunLoop.h"
#include "tests/support/daemon/DaemonProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testutil::StderrCapture;

TEST(DaemonProxy, TalksToTheRealDaemon)
{
    testsupport::DaemonOptions options;
    options.arguments = {"7"};
    testsupport::DaemonProcess daemon(options);
    // The proxy below connects once, with no retry, so the daemon's socket has to exist first.
    ASSERT_TRUE(daemon.waitForSocket());

    std::unique_ptr<platform::RunLoop> loop = platform::CreateAsioRunLoop();
    NotificationCenter center;
    // Filled by the observer through a reference, so it is declared ahead of the proxy and
    // outlives it.
    std::vector<Notification> seen;
    center.addObserver(DisplayPelloraNotification, [&](const Notification& n) { seen.push_back(n); });
    {
        // The inner block destroys the proxy while the daemon still runs, before its exit status
        // is checked.
        PelloraDaemonProxy proxy(*loop, center);
        ASSERT_EQ(proxy.connectToDaemon(), 0);
        EXPECT_EQ(proxy.state(), PelloraDaemonProxy::kConnectedToDaemon);
        // Both connections are the daemon's clients now.
        EXPECT_TRUE(daemon.waitForLog("Adding client:", 10s, 2));

        // Capturing starts before the NOP because its result is read from stderr, with no run of
        // the loop in between.
        StderrCapture capture;
        proxy.sendNOP();
        EXPECT_NE(capture.finish().find("nop err = 0"), std::string::npos);

        daemon.signal(SIGUSR2);
        // An assertion, since seen[0] is read next and must exist.
        ASSERT_TRUE(clienttest::RunLoopUntil(*loop, [&] { return !seen.empty(); }));
        ASSERT_TRUE(seen[0].userInfo);
        const ValueDictionary& info = *seen[0].userInfo;
        // at() throws for a missing key, hence count() first.
        ASSERT_TRUE(info.count("caption") && info.at("caption").text());
        EXPECT_EQ(*info.at("caption").text(), "test");
        ASSERT_TRUE(info.count("body") && info.at("body").text());
        EXPECT_EQ(*info.at("body").text(), "test");

        // Taken before the goodbye, so that only later log lines count and a quick answer is not
        // missed.
        const std::size_t logFrom = daemon.logSize();
        proxy.goodbye();
        EXPECT_TRUE(daemon.waitForLog("Recieved Client Goodbye.", 10s, 1, logFrom));
        EXPECT_TRUE(daemon.waitForLog("Client removed:", 10s, 1, logFrom));
    }
    // An empty optional differs from 0 too, so a missing exit status also fails.
    EXPECT_EQ(daemon.stop(), std::optional<int>(0));
    EXPECT_TRUE(daemon.sanitizerClean());
}

} // namespace
