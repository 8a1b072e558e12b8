#include "Platform/Threads.h"

#include <mutex>
#include <pthread.h>
#include <system_error>

namespace platform {
namespace {

std::mutex gRoutedMutex;
sigset_t gRouted = [] {
    sigset_t set;
    sigemptyset(&set);
    return set;
}();

// Restores the creating thread's mask on every way out, also when std::thread throws.
class ScopedSignalMask {
public:
    explicit ScopedSignalMask(const sigset_t& block)
    {
        ok_ = pthread_sigmask(SIG_BLOCK, &block, &previous_) == 0;
    }
    ~ScopedSignalMask()
    {
        if (ok_)
            pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    ScopedSignalMask(const ScopedSignalMask&) = delete;
    ScopedSignalMask& operator=(const ScopedSignalMask&) = delete;

private:
    sigset_t previous_{};
    bool ok_ = false;
};

} // namespace

void SetRoutedSignals(const sigset_t& set)
{
    std::lock_guard lock(gRoutedMutex);
    gRouted = set;
}

sigset_t RoutedSignals()
{
    std::lock_guard lock(gRoutedMutex);
    return gRouted;
}

std::thread StartWorkerThread(std::function<void()> fn)
{
    const sigset_t routed = RoutedSignals();
    // A new thread inherits the creator's mask, so blocking here leaves no moment in
    // which the worker could take a routed signal.
    ScopedSignalMask mask(routed);
    return std::thread(std::move(fn));
}

} // namespace platform
