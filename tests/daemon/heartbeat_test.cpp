// The heartbeat of a print ordered by the server, in virtual time, against the test
// TQP server: alone, and started and stopped by a raw print.
#include "pellorad/pellorad/Printing/Heartbeat.h"

#include "Common/Log.h"
#include "Platform/Clock.h"
#include "pellorad/pellorad/Printing/PrinterOutput.h"
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"
#include "tests/daemon/PrinterJobs.h"
#include "tests/daemon/ServerArrivals.h"
#include "tests/support/printers/RawReceiver.h"
#include "tests/support/tqpserver/ReleaseHandlers.h"
#include "tests/support/tqpserver/TestServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using facadetest::SettledArrivals;
using facadetest::ValuesOf;
using tqpserver::HeartBeatArrival;
using tqpserver::kCmdHeartBeat;

// Counts matches that do not overlap: the search goes on behind the end of each match, so "aa" is
// found twice in "aaaa". The text looked for must not be empty, since the search would then stay
// at one place.
size_t Count(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

class HeartbeatTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitializeLog("heartbeat_test", LOG_DEBUG); }

    void SetUp() override { server_.start(); }

    // Reads the server's address and port, so it is called after SetUp has started the server. The
    // real report function goes in, so that a print's "commenced" message reaches the test server
    // too.
    SendPrintingCommencedBlock blockFor(const std::string& ticket)
    {
        SendPrintingCommencedBlock block;
        block.serverAddress = server_.address();
        block.serverPort = server_.port();
        block.ticketId = ticket;
        block.report = sendPrintingCommenced2;
        return block;
    }

    // Heartbeats that reached the server so far.
    std::vector<HeartBeatArrival> beats()
    {
        return ValuesOf<HeartBeatArrival>(SettledArrivals(server_), kCmdHeartBeat);
    }

    tqpserver::TestServer server_;
    // Time moves by advance() alone: without it no beat comes, however long a test runs.
    platform::VirtualClock clock_;
};

TEST_F(HeartbeatTest, BeatsAtTwoThenEveryTwentyEightSecondsUntilStopped)
{
    // Capturing starts before the timer is made, because the line logged at its start is counted
    // below.
    testing::internal::CaptureStderr();
    auto timer = InitializeTimerWithTimeout(kPrintHeartbeatInterval, blockFor("T-7"), clock_);

    // Each boundary is met twice, one millisecond before it and on it, which pins the beat to 2 s
    // and 30 s exactly.
    clock_.advance(2s - 1ms);
    EXPECT_EQ(beats().size(), 0u);
    clock_.advance(1ms);  // 2 s
    EXPECT_EQ(beats().size(), 1u);
    clock_.advance(28s - 1ms);
    EXPECT_EQ(beats().size(), 1u);
    clock_.advance(1ms);  // 30 s
    EXPECT_EQ(beats().size(), 2u);
    clock_.advance(28s);  // 58 s
    EXPECT_EQ(beats().size(), 3u);

    // The timer is cancelled and then destroyed while stderr is still captured: the two together
    // must log one stop line, not two.
    timer->cancel();
    timer.reset();
    const std::string log = testing::internal::GetCapturedStderr();
    // Ends at 158 s. A timer still alive would have beaten at 86, 114 and 142 s, so a count of 3
    // below shows that it stopped.
    clock_.advance(100s);

    const auto sent = beats();
    ASSERT_EQ(sent.size(), 3u);
    for (const HeartBeatArrival& beat : sent) {
        EXPECT_EQ(beat.ticketId, "T-7");
        EXPECT_EQ(beat.value, 0u);
        EXPECT_EQ(beat.value2, 0);
    }
    EXPECT_EQ(Count(log, "Initialising hearbeat timer."), 1u) << log;
    EXPECT_EQ(Count(log, "Heartbeat timer fired for ticket T-7."), 3u) << log;
    EXPECT_EQ(Count(log, "Stopping heartbeat timer."), 1u) << log;
    // find gives the first place of each line, so this compares the first beat with the single
    // stop line.
    EXPECT_LT(log.find("Heartbeat timer fired for ticket T-7."), log.find("Stopping heartbeat timer.")) << log;
}

// A silent server does not stop the heartbeat: every beat is tried.
TEST_F(HeartbeatTest, BeatsGoOnWhenTheServerCannotBeReached)
{
    facadetest::RefusedPort refused;
    SendPrintingCommencedBlock block = blockFor("T-8");
    // The block keeps the test server's address; its port alone is swapped for one that refuses
    // connections.
    block.serverPort = refused.port();

    testing::internal::CaptureStderr();
    std::function<void()> stop = StartHeartbeat(block, kPrintHeartbeatInterval, clock_);
    for (auto step : {2s, 28s, 28s})
        clock_.advance(step);
    stop();
    stop();  // a second stop does nothing
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(Count(log, "Heartbeat timer fired for ticket T-8."), 3u) << log;
    EXPECT_EQ(Count(log, "Stopping heartbeat timer."), 1u) << log;
}

// Dropping the stop call unused still ends the heartbeat.
TEST_F(HeartbeatTest, DroppingTheStopCallStopsTheHeartbeat)
{
    testing::internal::CaptureStderr();
    {
        // The callable goes out of scope at the closing brace without having been called, still
        // under capture, so the stop line is seen.
        std::function<void()> stop = StartHeartbeat(blockFor("T-9"), kPrintHeartbeatInterval, clock_);
        clock_.advance(2s);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // Runs to 62 s, past the beats that would have been due at 30 s and 58 s.
    clock_.advance(60s);

    EXPECT_EQ(beats().size(), 1u);
    EXPECT_EQ(Count(log, "Stopping heartbeat timer."), 1u) << log;
}

// A raw print ordered by the server: "commenced" once the printer is connected, then
// heartbeats while the data goes out, and none once the print has ended.
TEST_F(HeartbeatTest, RawPrintBeatsWhileSendingAndStopsAtTheEnd)
{
    // mkdtemp writes the folder's final name over the six X, so this has to be a writable array.
    char folder[] = "/var/tmp/heartbeat-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/job";
    std::string data(8 << 20, '\0');
    // A fixed seed gives the same 8 MiB of data in each run.
    std::mt19937 random(11);
    for (char& c : data)
        c = static_cast<char>(random() & 0xFF);
    // The temporary stream is closed at the end of the statement, so the file is whole before the
    // print opens it.
    std::ofstream(path, std::ios::binary) << data;

    testsupport::RawReceiver printer;
    printer.hold();  // the print stays in its copy loop until released

    // Set on the print thread once the heartbeat exists. The test waits for it before moving the
    // clock, as time that passes earlier would not count for the timer.
    std::promise<void> started;
    PrinterOutputTimings timings;
    timings.stallTimeout = 60s;
    // Starts the real heartbeat, but on the virtual clock. The captured locals are still there
    // when it runs, since the thread is joined in this test.
    timings.startHeartbeat = [&](const SendPrintingCommencedBlock& block, int interval) {
        std::function<void()> stop = StartHeartbeat(block, interval, clock_);
        started.set_value();
        return stop;
    };

    testing::internal::CaptureStderr();
    int result = -1;
    std::thread print([&] {
        result = raw_print(printerjobs::RawJob(path, "127.0.0.1", printer.portText()), blockFor("T-10"), timings);
    });
    ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
    clock_.advance(2s);
    clock_.advance(28s);
    EXPECT_EQ(beats().size(), 2u);
    printer.release();
    // After the join the result can be read without a lock, and the print's last log lines are in
    // the captured text.
    print.join();
    const std::string log = testing::internal::GetCapturedStderr();
    clock_.advance(100s);

    EXPECT_EQ(result, kPrintDelivered);
    const auto arrivals = SettledArrivals(server_);
    const auto commenced = ValuesOf<tqpserver::PrintingCommencedArrival>(arrivals, tqpserver::kCmdPrintingCommenced);
    ASSERT_EQ(commenced.size(), 1u);
    EXPECT_EQ(commenced[0].ticketId, "T-10");
    EXPECT_EQ(commenced[0].result, 0);
    const auto sent = ValuesOf<HeartBeatArrival>(arrivals, kCmdHeartBeat);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].ticketId, "T-10");
    EXPECT_EQ(Count(log, "Stopping heartbeat timer."), 1u) << log;
    // The heartbeat has to end before the print reports its own end, not merely around that time.
    EXPECT_LT(log.find("Stopping heartbeat timer."), log.find("Raw print finished.")) << log;
    ASSERT_TRUE(printer.waitForClosed(1, 30s));
    // Compared inside EXPECT_TRUE so that a failure does not dump megabytes of binary data.
    EXPECT_TRUE(printer.received().at(0) == data);
    std::filesystem::remove_all(folder);
}

} // namespace
