// Rendezvous with a thread that is about to block: instead of sleeping "long enough", a
// test waits until the thread sleeps in the system call it is expected to block in, as
// /proc shows it. Header-only, no project libraries: every test folder may use it.
#pragma once

#include "tests/support/testutil/Files.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <initializer_list>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testutil {

// The kernel's id of the calling thread.
inline pid_t CurrentThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The system call thread `tid` of this process is in while it does not run; -1 while it
// runs, is in user space, or is gone.
inline long BlockedSyscall(pid_t tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    file >> first;
    if (first.empty() || first == "running" || first.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stol(first);
}

// Whether thread `tid` of this process sleeps in an interruptible wait (state S).
inline bool IsSleeping(pid_t tid)
{
    const std::string stat = ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

// The numbers poll(2) reaches the kernel as.
inline std::vector<long> PollSyscalls()
{
#ifdef SYS_poll
    return {SYS_poll, SYS_ppoll};
#else
    return {SYS_ppoll};
#endif
}

// Waits until thread `tid` sleeps in one of `syscalls`. False when it did not within
// `limit`, which only bounds a hang.
inline bool WaitUntilBlockedIn(pid_t tid, const std::vector<long>& syscalls,
                               std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const long number = BlockedSyscall(tid);
        if (std::find(syscalls.begin(), syscalls.end(), number) != syscalls.end() && IsSleeping(tid))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
}

inline bool WaitUntilBlockedIn(pid_t tid, std::initializer_list<long> syscalls,
                               std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    return WaitUntilBlockedIn(tid, std::vector<long>(syscalls), limit);
}

// While it lives, SIGUSR2 interrupts blocking calls (its handler has no SA_RESTART), so
// a test can show that a loop carries on after EINTR.
class InterruptingSignal {
public:
    InterruptingSignal()
    {
        Count() = 0;
        struct sigaction action {};
        action.sa_handler = [](int) { ++Count(); };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        installed_ = ::sigaction(SIGUSR2, &action, &saved_) == 0;
    }
    ~InterruptingSignal()
    {
        if (installed_)
            ::sigaction(SIGUSR2, &saved_, nullptr);
    }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;

    // Waits until `thread` has published its kernel id in `tid` and sleeps in one of
    // `syscalls`, signals it once and waits until the handler has run. False when the
    // handler is missing or the thread never blocked.
    bool interrupt(std::thread& thread, const std::atomic<pid_t>& tid, const std::vector<long>& syscalls)
    {
        while (tid == 0)
            std::this_thread::yield();
        if (!installed_ || !WaitUntilBlockedIn(tid, syscalls))
            return false;
        const int before = Count();
        ::pthread_kill(thread.native_handle(), SIGUSR2);
        while (Count() == before)
            std::this_thread::yield();
        return true;
    }
    // Handler calls since construction.
    int count() const { return Count(); }

private:
    static std::atomic<int>& Count()
    {
        static std::atomic<int> count{0};
        return count;
    }

    struct sigaction saved_ {};
    bool installed_ = false;
};

} // namespace testutil
