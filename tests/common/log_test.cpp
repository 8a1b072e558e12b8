/*
 * Checks which messages reach standard error, and in what form, for a given sender and maximum
 * level. A typical test calls InitializeLog, opens a StderrCapture, logs, and compares the
 * captured text with lines built by Line. The whole text is compared, so an extra message fails a
 * test just as a missing one does. The log settings outlive the call that made them, so each test
 * sets its own before it logs. Failed checks end the process and are therefore tested in a child.
 */
#include "Common/Log.h"

#include "tests/support/testutil/StderrCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using testutil::StderrCapture;

namespace {

// The line the log copies to standard error for one message.
std::string Line(const std::string& sender, const std::string& text)
{
    // For example "logtest[1234]: level 4" and a newline. The process id is that of the caller, so
    // such a line cannot be expected from a child process.
    return sender + "[" + std::to_string(getpid()) + "]: " + text + "\n";
}

// Logs one message per level 0..4 plus the unknown levels 5 and -1.
std::string LogEveryLevel(int maxLevel)
{
    InitializeLog("logtest", maxLevel);
    StderrCapture capture;
    // Runs one step past the known levels on both sides; -1 and 5 must leave no line whatever the
    // maximum is.
    for (int level = -1; level <= 5; ++level)
        Log(level, "level %d", level);
    return capture.finish();
}

struct MaskCase {
    int maxLevel;
    std::vector<int> shown; // our levels that reach the log, in call order
};

void PrintTo(const MaskCase& c, std::ostream* out)
{
    *out << "maximum " << c.maxLevel;
}

class LogMask : public testing::TestWithParam<MaskCase> {};

} // namespace

// System-log levels run the other way from ours: 4 error is 3, 3 warning 4, 1 notice 5,
// 2 info 6, 0 debug 7. The maximum lets system-log levels 0..max through.
TEST_P(LogMask, PassesSystemLevelsUpToTheMaximum)
{
    const MaskCase& c = GetParam();
    std::string expected;
    // With a maximum of 5, our levels 4, 3 and 1 map to 3, 4 and 5 and pass, while 2 and 0 map to
    // 6 and 7 and do not. That gives the list 1, 3, 4.
    for (int level : c.shown)
        expected += Line("logtest", "level " + std::to_string(level));
    EXPECT_EQ(LogEveryLevel(c.maxLevel), expected);
}

INSTANTIATE_TEST_SUITE_P(Levels, LogMask,
                         testing::Values(MaskCase{5, {1, 3, 4}},       // the programs' maximum
                                         MaskCase{7, {0, 1, 2, 3, 4}}, // everything
                                         MaskCase{6, {1, 2, 3, 4}},
                                         MaskCase{4, {3, 4}},
                                         MaskCase{3, {4}},
                                         MaskCase{99, {0, 1, 2, 3, 4}},
                                         MaskCase{-1, {}}), // nothing, although setlogmask(0) changes nothing
                         [](const auto& info) {
                             // Test names may not contain a minus sign, so -1 becomes "MaxMinus1".
                             return "Max" + std::string(info.param.maxLevel < 0 ? "Minus" : "") +
                                    std::to_string(std::abs(info.param.maxLevel));
                         });

// The three maxima run in one process: a filter left over from the 7 would let lines through in
// the later two steps.
TEST(Log, LowerMaximumAfterEverythingPassedTakesEffect)
{
    LogEveryLevel(7);
    EXPECT_EQ(LogEveryLevel(-1), "");
    EXPECT_EQ(LogEveryLevel(3), Line("logtest", "level 4"));
}

TEST(Log, DebugLogWritesNothing)
{
    // The maximum lets every level through, so it cannot be the filter that keeps the debug lines
    // away.
    InitializeLog("logtest", 7);
    StderrCapture capture;
    for (int level = 0; level <= 4; ++level)
        DebugLog(level, "debug %d", level);
    // Shows that the capture was working, so the missing lines above mean something.
    Log(kLogError, "after");
    EXPECT_EQ(capture.finish(), Line("logtest", "after"));
}

TEST(Log, MessagesWhileDemotedGoAtTheDebugLevelOnThisThreadOnly)
{
    InitializeLog("logtest", 5);
    StderrCapture capture;
    {
        const LogAtDebugLevel quiet;
        Log(kLogError, "demoted");
        std::thread other([] { Log(kLogNotice, "other thread"); });
        // Joined before the next message, which fixes the order of the captured lines.
        other.join();
        {
            const LogAtDebugLevel nested;
            Log(kLogWarning, "nested");
        }
        // The end of the nested object must not lift the demotion that the outer one still holds.
        Log(kLogNotice, "still demoted");
    }
    Log(kLogNotice, "after");
    EXPECT_EQ(capture.finish(), Line("logtest", "other thread") + Line("logtest", "after"));
}

TEST(Log, KeepsItsOwnCopyOfTheSender)
{
    {
        std::string sender = "transient-sender";
        InitializeLog(sender.c_str(), 5);
        // Overwrites the text before it is freed, so a log that kept only the pointer would not
        // print the original sender.
        sender.assign(sender.size(), 'x');
    }
    StderrCapture capture;
    Log(kLogNotice, "%s and %d", "text", 42);
    EXPECT_EQ(capture.finish(), Line("transient-sender", "text and 42"));
}

TEST(Log, ArgumentTextIsNotAFormat)
{
    InitializeLog("logtest", 5);
    StderrCapture capture;
    // If the finished text were used as a format again, its "%s" and "%n" would look for arguments
    // that do not exist.
    Log(kLogError, "%s", "100%s %n");
    EXPECT_EQ(capture.finish(), Line("logtest", "100%s %n"));
}

TEST(LogDeathTest, FailedCheckLogsAndAborts)
{
    // This style runs the test program anew for the child instead of continuing in a bare fork,
    // which matters because other tests here start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            InitializeLog("logtest", 5);
            PELLORA_CHECK(1 + 1 == 3);
        },
        "logtest\\[[0-9]+\\]: Check failed: 1 \\+ 1 == 3 \\(.*log_test.cpp:[0-9]+\\)");
    // Also visible when the log never was opened or filters errors out.
    EXPECT_DEATH(
        {
            InitializeLog("logtest", 2);
            PELLORA_CHECK(false);
        },
        "Check failed: false");
}
