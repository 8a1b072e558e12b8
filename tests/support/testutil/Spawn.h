// Starting a program with chosen descriptors and environment, and waiting for it: for
// fixtures that wire programs together the way a scheduler does (descriptors 3 and 4
// of CUPS filters and backends) or run daemons in the foreground.
#pragma once

#include "tests/support/testutil/Polling.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <stdexcept>
#include <string>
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

// The caller's environment with `extra` ("NAME=value") added or replacing.
inline std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& x : extra)
            replaced = replaced || x.compare(0, name.size(), name) == 0;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Starts `path` (argv[0] when empty; looked up in PATH when it has no slash) with argv; descriptors other than those in `fds` (and 0-2
// unless listed) follow their close-on-exec flags, so callers open theirs with
// O_CLOEXEC. Throws std::runtime_error when it cannot start.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                   const std::vector<ChildFd>& fds, const std::string& path = {})
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sources are first moved above every target, so no dup2 overwrites a later source.
    std::vector<int> moved;
    for (const ChildFd& fd : fds) {
        if (fd.source < 0)
            continue;
        const int high = fcntl(fd.source, F_DUPFD_CLOEXEC, 64);
        if (high < 0)
            throw std::runtime_error(std::string("dup: ") + std::strerror(errno));
        moved.push_back(high);
    }
    std::size_t next = 0;
    for (const ChildFd& fd : fds) {
        if (fd.source >= 0)
            posix_spawn_file_actions_adddup2(&actions, moved[next++], fd.target);
        else
            posix_spawn_file_actions_addopen(&actions, fd.target, fd.path.c_str(), fd.flags, 0644);
    }
    std::vector<std::string> args = argv;
    std::vector<std::string> env = EnvironmentWith(extraEnv);
    std::vector<char*> argp;
    for (auto& a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const std::string program = path.empty() ? argv.at(0) : path;
    // A name without a slash is looked up in PATH, as a shell would.
    const int rc = program.find('/') == std::string::npos
                       ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argp.data(), envp.data())
                       : posix_spawn(&pid, program.c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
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
