/*
 * Runs a periodic timer that tells the server a ticket is still printing, and gives the print a
 * single call to end it. StartHeartbeat puts the timer in a shared holder, so calling the returned
 * function or dropping its last copy both stop the beats.
 */
#include "pellorad/pellorad/Printing/Heartbeat.h"

#include "Common/Log.h"
#include "Common/LogText.h"
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"

#include <mutex>
#include <string>
#include <utility>

std::unique_ptr<platform::PeriodicTimer> InitializeTimerWithTimeout(int intervalSeconds,
                                                                    const SendPrintingCommencedBlock& block,
                                                                    platform::Clock& clock)
{
    Log(kLogInfo, "Initialising hearbeat timer.");
    // Captures the fields it needs rather than the block, which may be gone by the time a beat
    // fires.
    auto beat = [server = block.serverAddress, port = block.serverPort, ticket = block.ticketId] {
        Log(kLogInfo, "Heartbeat timer fired for ticket %s.", PrintableForLog(ticket).c_str());
        sendHeartBeat2(server, port, ticket, 0, 0);
    };
    auto stopped = [] { Log(kLogInfo, "Stopping heartbeat timer."); };
    // With an interval of 10 the beats come 2, 12 and 22 seconds after the start.
    return std::make_unique<platform::PeriodicTimer>(kHeartbeatFirstBeat, std::chrono::seconds(intervalSeconds),
                                                     std::move(beat), std::move(stopped), clock);
}

namespace {

// Owns the timer for the stop call; std::function needs a copyable holder.
struct HeartbeatHolder {
    std::mutex mutex;
    std::unique_ptr<platform::PeriodicTimer> timer;
};

} // namespace

std::function<void()> StartHeartbeat(const SendPrintingCommencedBlock& block, int intervalSeconds,
                                     platform::Clock& clock)
{
    auto holder = std::make_shared<HeartbeatHolder>();
    holder->timer = InitializeTimerWithTimeout(intervalSeconds, block, clock);
    return [holder] {
        std::unique_ptr<platform::PeriodicTimer> timer;
        {
            // Taking the timer out under the lock lets one caller stop it; a repeated call finds
            // null and returns at once. The wait for a running beat happens after the lock is
            // released.
            std::lock_guard lock(holder->mutex);
            timer = std::move(holder->timer);
        }
        // Destroying it cancels and waits for the cancel line.
        timer.reset();
    };
}
