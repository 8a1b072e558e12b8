/*
 * Builds the daemon's held-job, packet-deadline and push-listener settings by starting from the
 * defaults and overriding single values from environment variables. Each function reads the
 * environment when it is called and hands its result back by value, so nothing is cached or shared
 * here. A variable that is unset or does not parse leaves the default in place, and a bad value
 * costs a warning rather than the start.
 */
#include "pellorad/pellorad/DaemonTestHooks.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"

#include "Common/Log.h"
#include "Platform/GlobalQueue.h"
#include "pellorad/pellorad/Printing/Heartbeat.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <utility>

HeldJobSettings DaemonHeldJobSettings()
{
    HeldJobSettings settings;
    // A due offline print may take as long as the printer lets it (a stalled printer:
    // the stall limit): it runs on a thread of its own, never on the main run loop.
    settings.runOfflinePrint = [](std::function<void()> print) {
        // The print is copied before the move, so that the original can still be called when the
        // queue refuses the task. In that case it runs on the calling thread, because a due job
        // must not be lost.
        std::function<void()> task = print;
        if (!platform::GlobalQueue::shared().async(std::move(task)))
            print();
    };
    if (const char* text = std::getenv(kTestHoldSecondsVariable)) {
        if (const std::optional<double> hold = ParseTestHoldSeconds(text)) {
            settings.holdSeconds = *hold;
            Log(kLogNotice, "Test hook: held jobs wait %g seconds.", *hold);
        } else {
            Log(kLogWarning, "Test hook %s ignored: not a number of seconds.", kTestHoldSecondsVariable);
        }
    }
    if (const char* text = std::getenv(kTestHeartbeatSecondsVariable)) {
        if (const std::optional<int> interval = ParseTestHeartbeatSeconds(text)) {
            // The replacement ignores the interval its caller passes and uses the hook's value
            // instead. That value is captured by copy, since the lambda outlives this scope.
            settings.printTimings.startHeartbeat = [seconds = *interval](const SendPrintingCommencedBlock& block,
                                                                         int) {
                return StartHeartbeat(block, seconds);
            };
            Log(kLogNotice, "Test hook: heartbeats every %d seconds.", *interval);
        } else {
            Log(kLogWarning, "Test hook %s ignored: not a number of seconds.", kTestHeartbeatSecondsVariable);
        }
    }
    return settings;
}

namespace {

// The seconds a hook of seconds (fractions allowed) gives; none when it is not set or
// does not parse (with a log line).
std::optional<double> TestHookSeconds(const char* variable)
{
    const char* text = std::getenv(variable);
    if (text == nullptr)
        return std::nullopt;
    const std::optional<double> seconds = ParseTestHoldSeconds(text);
    if (!seconds)
        Log(kLogWarning, "Test hook %s ignored: not a number of seconds.", variable);
    return seconds;
}

} // namespace

std::chrono::steady_clock::duration DaemonPacketDeadline()
{
    const std::optional<double> seconds = TestHookSeconds(kTestPacketDeadlineSecondsVariable);
    if (!seconds)
        return kClientPacketDeadline;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(*seconds));
}

PushListenerSettings DaemonPushListenerSettings()
{
    PushListenerSettings settings;
    if (const std::optional<double> seconds = TestHookSeconds(kTestPushInactivitySecondsVariable)) {
        // The cap is applied before the conversion to whole milliseconds, which keeps the cast in
        // range: 0.25 becomes 250 ms, and 7200 becomes 3600000 ms, one hour.
        settings.inactivity =
            std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*seconds, 3600.0) * 1000));
        Log(kLogNotice, "Test hook: push connections wait %g seconds for more bytes.", *seconds);
    }
    if (const std::optional<double> seconds = TestHookSeconds(kTestHandOverGraceSecondsVariable)) {
        // Converted like the inactivity above, with the same one-hour cap.
        settings.handOverRate.grace =
            std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*seconds, 3600.0) * 1000));
        Log(kLogNotice, "Test hook: a hand-over may come slowly for %g seconds.", *seconds);
    }
    return settings;
}
