// Rendezvous with a thread that is about to block: instead of sleeping "long enough", a
// test waits until the thread sleeps in the system call it is expected to block in, as
// /proc shows it. Header-only, no project libraries: every test folder may use it.
#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <iterator>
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
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

} // namespace testutil
