// Worker threads that never receive the signals the main run loop routes.
#pragma once

#include <csignal>
#include <functional>
#include <thread>

namespace platform {

// Records the signals that are delivered to the main run loop (called by the signal
// routing when it is installed). Worker threads started afterwards block them, so a
// routed signal never interrupts a worker's blocking call.
void SetRoutedSignals(const sigset_t& set);
sigset_t RoutedSignals();

// Starts a thread running fn with the routed signals blocked.
std::thread StartWorkerThread(std::function<void()> fn);

} // namespace platform
