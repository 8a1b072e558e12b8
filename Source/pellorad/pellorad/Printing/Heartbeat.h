// The heartbeat of a print ordered by the server: while the job goes to the printer,
// the server hears every few seconds that its ticket is still printing.
#pragma once

#include "Platform/Clock.h"
#include "Platform/PeriodicTimer.h"
#include "pellorad/pellorad/Printing/PrinterOutput.h"

#include <chrono>
#include <functional>
#include <memory>

// Delay from the start of a heartbeat to its first beat.
inline constexpr std::chrono::seconds kHeartbeatFirstBeat{2};

// Sets up and starts the heartbeat for the block's ticket: a beat (sendHeartBeat2 to
// the block's server with values 0, 0) 2 seconds from now, then every
// `intervalSeconds`. Cancelling the timer ends it with one "Stopping heartbeat
// timer." line after the last beat; destroying it cancels and waits for a beat under
// way (at most the request's connect time-out).
std::unique_ptr<platform::PeriodicTimer> InitializeTimerWithTimeout(int intervalSeconds,
                                                                    const SendPrintingCommencedBlock& block,
                                                                    platform::Clock& clock = platform::Clock::steady());

// The heartbeat as a print starts it (PrinterOutputTimings::startHeartbeat): starts
// the timer and returns the call that stops it and waits for its end. Dropping the
// call unused stops the heartbeat too.
std::function<void()> StartHeartbeat(const SendPrintingCommencedBlock& block, int intervalSeconds,
                                     platform::Clock& clock = platform::Clock::steady());
