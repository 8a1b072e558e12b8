// Starting a program with chosen descriptors and environment, and waiting for it: for
// fixtures that wire programs together the way a scheduler does (descriptors 3 and 4
// of CUPS filters and backends) or run daemons in the foreground.
#pragma once

#include "tests/support/testutil/Polling.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace testutil {

// What a child's descriptor `target` is: a copy of the caller's descriptor `source`, or
// the file `path` opened with `flags` (created 0644).
struct ChildFd {
    int target;
    int source = -1;
    std::string path = {};
    int flags = O_RDONLY;
};

// The caller's environment without the variables whose names start with one of `dropped`
// (an empty prefix drops them all),
// with `extra` ("NAME=value") added or replacing.
inline std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra,
                                                const std::vector<std::string>& dropped = {})
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& x : extra)
            replaced = replaced || x.compare(0, name.size(), name) == 0;
        for (const auto& prefix : dropped)
            replaced = replaced || entry.compare(0, prefix.size(), prefix) == 0;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Pointers into `texts` ended by a null entry, for execve.
inline std::vector<char*> ExecVector(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// A user and groups to run a process as.
struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // supplementary groups
};

// How a child starts beyond its descriptors and added variables.
struct SpawnOptions {
    std::vector<std::string> droppedEnv = {}; // name prefixes left out of its environment ("": all)
    // Descriptors above 2 and above every one `fds` names are closed even without
    // close-on-exec: the test's own descriptors are none of the child's business.
    bool closeOthers = false;
    // An empty signal mask and default dispositions, whatever the test's threads set.
    bool cleanSignals = false;
    // Taken before exec; the child ends with 126 when it cannot.
    std::optional<Identity> runAs = {};
};

// Starts `path` (argv[0] when empty; looked up in PATH when it has no slash) with argv;
// descriptors other than those in `fds` (and 0-2 unless listed) follow their close-on-exec
// flags unless options.closeOthers, so callers open theirs with O_CLOEXEC. Throws
// std::runtime_error when it cannot start (with options.runAs: when it cannot fork; a
// failed exec ends the child with 127).
inline pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                   const std::vector<ChildFd>& fds, const std::string& path = {},
                   const SpawnOptions& options = {})
{
    // Sources are first moved above every target, so no dup2 overwrites a later source.
    std::vector<int> moved;
    for (const ChildFd& fd : fds) {
        if (fd.source < 0)
            continue;
        const int high = fcntl(fd.source, F_DUPFD_CLOEXEC, 64);
        if (high < 0) {
            for (const int m : moved)
                close(m);
            throw std::runtime_error(std::string("dup: ") + std::strerror(errno));
        }
        moved.push_back(high);
    }
    std::vector<std::string> args = argv;
    std::vector<std::string> env = EnvironmentWith(extraEnv, options.droppedEnv);
    std::vector<char*> argp = ExecVector(args);
    std::vector<char*> envp = ExecVector(env);
    const std::string program = path.empty() ? argv.at(0) : path;
    // A name without a slash is looked up in PATH, as a shell would.
    const bool search = program.find('/') == std::string::npos;
    pid_t pid = -1;
    // closeOthers closes what lies above the named descriptors (those from 3 up stay).
    unsigned firstClosed = 3;
    for (const ChildFd& fd : fds)
        firstClosed = std::max(firstClosed, static_cast<unsigned>(fd.target) + 1);
    int rc = 0;
    if (options.runAs) {
        // A change of user needs a fork: everything is prepared above, only system calls follow.
        pid = fork();
        if (pid == 0) {
            if (options.cleanSignals) {
                sigset_t none;
                sigemptyset(&none);
                sigprocmask(SIG_SETMASK, &none, nullptr);
                for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber)
                    signal(signalNumber, SIG_DFL);
            }
            std::size_t next = 0;
            for (const ChildFd& fd : fds) {
                const int from = fd.source >= 0 ? moved[next++] : open(fd.path.c_str(), fd.flags, 0644);
                if (from < 0 || dup2(from, fd.target) < 0)
                    _exit(127);
            }
            if (options.closeOthers)
                syscall(SYS_close_range, firstClosed, ~0u, 0u);
            const Identity& who = *options.runAs;
            if (setgroups(who.groups.size(), who.groups.data()) != 0 || setgid(who.gid) != 0 ||
                setuid(who.uid) != 0)
                _exit(126);
            if (search)
                execvpe(program.c_str(), argp.data(), envp.data());
            else
                execve(program.c_str(), argp.data(), envp.data());
            _exit(127);
        }
        rc = pid < 0 ? errno : 0;
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::size_t next = 0;
        for (const ChildFd& fd : fds) {
            if (fd.source >= 0)
                posix_spawn_file_actions_adddup2(&actions, moved[next++], fd.target);
            else
                posix_spawn_file_actions_addopen(&actions, fd.target, fd.path.c_str(), fd.flags, 0644);
        }
        if (options.closeOthers)
            posix_spawn_file_actions_addclosefrom_np(&actions, static_cast<int>(firstClosed));
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (options.cleanSignals) {
            sigset_t none;
            sigset_t all;
            sigemptyset(&none);
            sigfillset(&all);
            posix_spawnattr_setsigmask(&attributes, &none);
            posix_spawnattr_setsigdefault(&attributes, &all);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        }
        rc = search ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argp.data(), envp.data())
                    : posix_spawn(&pid, program.c_str(), &actions, &attributes, argp.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    for (const int fd : moved)
        close(fd);
    if (rc != 0)
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    return pid;
}

// The exit code in a wait status, 128 + signal when a signal ended the process.
inline int ExitStatusOf(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return -1;
}

// Runs a program to its end, as Spawn starts it: its exit code, or -1 when it could not
// start or did not exit by itself.
inline int RunToExit(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
                     const std::vector<ChildFd>& fds = {}, const std::string& path = {},
                     const SpawnOptions& options = {})
{
    pid_t pid = -1;
    try {
        pid = Spawn(argv, extraEnv, fds, path, options);
    } catch (const std::runtime_error&) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The exit status of `pid` (128 + signal when killed); after `limit` it is killed with
// SIGKILL (a hang bound, not a timing).
inline int WaitExit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    int status = 0;
    bool failed = false;
    const bool ended = WaitUntil([&] {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        failed = done < 0 && errno != EINTR;
        return done == pid || failed;
    }, limit);
    if (failed)
        return -1;
    if (!ended) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return ExitStatusOf(status);
}

// How a started server's wait for readiness ended.
enum class Started { Ready, Exited, TimedOut };

// Waits until `ready` holds for the started `pid`, or it exits first (then it is reaped and
// its exit status goes to `exitStatus` when given), or `limit` passed.
inline Started WaitStarted(pid_t pid, const std::function<bool()>& ready, int* exitStatus = nullptr,
                           std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    bool exited = false;
    const bool done = WaitUntil([&] {
        if (ready())
            return true;
        int status = 0;
        exited = waitpid(pid, &status, WNOHANG) == pid;
        if (exited && exitStatus)
            *exitStatus = ExitStatusOf(status);
        return exited;
    }, limit);
    return exited ? Started::Exited : done ? Started::Ready : Started::TimedOut;
}

} // namespace testutil
