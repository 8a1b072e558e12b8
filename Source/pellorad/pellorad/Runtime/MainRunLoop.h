// The daemon's main run loop: the one thread that owns the client registry. Other
// threads reach the registry only by running work there and waiting for it.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "Platform/RunLoop.h"

// The loop that serves the local socket; set once at start-up, before any other
// thread exists, and kept for the life of the process (threads still running at exit
// may call in and must find it).
void SetMainRunLoop(platform::RunLoop* loop);
platform::RunLoop* MainRunLoop();

// Runs fn on the main loop's thread and waits for it: at once on that thread (or when
// no loop is set), else through RunLoop::invokeAndWait. Returns false, without running
// fn, once the loop has stopped, so no thread hangs at shutdown. Never call it while
// holding a lock that the main thread may take (such as the held-job lock).
template <typename Fn>
bool RunOnMainLoop(Fn&& fn)
{
    platform::RunLoop* loop = MainRunLoop();
    if (loop == nullptr || loop->isLoopThread()) {
        fn();
        return true;
    }
    return loop->invokeAndWait([&fn] { fn(); });
}

// The same for work with a result: none when the loop has stopped.
template <typename Fn>
auto RunOnMainLoopFor(Fn&& fn) -> std::optional<std::invoke_result_t<Fn&>>
{
    std::optional<std::invoke_result_t<Fn&>> result;
    RunOnMainLoop([&] { result.emplace(fn()); });
    return result;
}
