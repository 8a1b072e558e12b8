/*
 * Keeps two replaceable callbacks behind one mutex and supplies the default URL opener, which
 * spawns a child process. Callbacks are copied under the lock and called after its release, so one
 * may set a hook itself or run long without blocking other threads. Console output uses none of
 * this state.
 */
#include "Common/Client/ClientHooks.h"

#include "Common/Log.h"
#include "Platform/Threads.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

std::mutex gHooksMutex;
std::function<void()> gTestMessagesHook;
URLOpener gURLOpener;

} // namespace

void SetTestMessagesHook(std::function<void()> hook)
{
    std::lock_guard lock(gHooksMutex);
    gTestMessagesHook = std::move(hook);
}

void RunTestMessagesHook()
{
    std::function<void()> hook;
    {
        std::lock_guard lock(gHooksMutex);
        hook = gTestMessagesHook;
    }
    if (hook)
        hook();
}

void SetURLOpener(URLOpener opener)
{
    std::lock_guard lock(gHooksMutex);
    gURLOpener = std::move(opener);
}

int OpenURL(const std::string& url)
{
    URLOpener opener;
    {
        std::lock_guard lock(gHooksMutex);
        opener = gURLOpener;
    }
    return opener ? opener(url) : OpenURLWithXdgOpen(url);
}

// Zero means that the program was started; its exit status is not reported.
int OpenURLWithXdgOpen(const std::string& url)
{
    // Never let a URL pass for an option of the opener.
    if (url.empty() || url.front() == '-')
        return EINVAL;
    // argv takes pointers to writable characters, so both strings are local copies that live
    // through the spawn call.
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t child = -1;
    // posix_spawnp searches PATH and returns its error directly instead of through errno.
    const int err = posix_spawnp(&child, argv[0], nullptr, nullptr, argv, environ);
    if (err != 0) {
        Log(kLogWarning, "Could not start xdg-open (%d).", err);
        return err;
    }
    // xdg-open hands the URL to the browser and ends; reap it without holding anyone up.
    platform::StartWorkerThread([child] {
        int status = 0;
        // Only an interruption by a signal repeats the wait; another failure ends it.
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return 0;
}

void ConsoleLog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}
