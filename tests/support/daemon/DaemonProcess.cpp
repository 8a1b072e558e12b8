/*
 * Runs the daemon as a child and collects its standard output and error through two pipes, which
 * one reader thread drains into strings. The mutex guards those strings and the reader's flags,
 * and the condition variable wakes waiters when text arrives or reading ends. Log checks therefore
 * see what the reader has stored so far, not what the daemon has written. The exit status is kept
 * once the child is reaped; from then on its pid must not be signalled or waited for, as the
 * kernel may reuse it.
 */
#include "tests/support/daemon/DaemonProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/FdIo.h"
#include "Platform/UniqueFd.h"
#include "tests/support/daemon/RawClient.h"

extern char** environ;

namespace testsupport {
namespace {

// Matches do not overlap: "aa" is found twice in "aaaa". The needle must not be empty, since the
// search moves on by its length.
std::size_t CountOccurrences(std::string_view haystack, std::string_view needle)
{
    std::size_t count = 0;
    for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
         at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
int StatusOf(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return -1;
}

} // namespace

std::string DaemonBinaryPath()
{
    return PELLORA_DAEMON_BINARY;
}

Identity NobodyIdentity()
{
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr)
        throw std::runtime_error("no user nobody");
    return Identity{nobody->pw_uid, nobody->pw_gid, {}};
}

DaemonProcess::DaemonProcess(DaemonOptions options)
{
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        throw std::runtime_error("pipe failed");
    }

    std::vector<std::string> argv{options.binary};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> environment = options.environment;
    std::vector<testutil::ChildFd> fds{{STDIN_FILENO, -1, "/dev/null", O_RDONLY},
                                       {STDOUT_FILENO, outPipe[1]},
                                       {STDERR_FILENO, errPipe[1]}};
    // Two sockets give LISTEN_FDS=2 and become descriptors 3 and 4, the first numbers after
    // standard error. In the shell command the daemon's path is $0 and its arguments are "$@";
    // exec keeps the shell's pid, so LISTEN_PID stays right.
    if (!options.passedSockets.empty()) {
        // LISTEN_PID names the daemon's own process: a shell learns it and becomes the daemon.
        argv.insert(argv.begin(), {"/bin/sh", "-c", "export LISTEN_PID=$$; exec \"$0\" \"$@\""});
        environment.push_back("LISTEN_FDS=" + std::to_string(options.passedSockets.size()));
        for (std::size_t i = 0; i < options.passedSockets.size(); ++i)
            fds.push_back({static_cast<int>(3 + i), options.passedSockets[i]});
    }
    try {
        pid_ = testutil::Spawn(argv, environment, fds, {},
                               {.closeOthers = true, .cleanSignals = true, .runAs = options.runAs});
    } catch (const std::exception&) {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            close(fd);
        throw;
    }
    // While the parent holds the write ends, the reader cannot see end of file. The read ends now
    // belong to the thread, which closes them.
    close(outPipe[1]);
    close(errPipe[1]);
    reader_ = std::thread([this, outFD = outPipe[0], errFD = errPipe[0]] { readOutput(outFD, errFD); });
}

DaemonProcess::~DaemonProcess()
{
    // A set status means the child was already reaped. Otherwise it is killed and reaped here,
    // before the reader is told to stop, so no zombie is left.
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int waitStatus = 0;
        while (waitpid(pid_, &waitStatus, 0) < 0 && errno == EINTR) {
        }
    }
    {
        std::lock_guard lock(mutex_);
        stopReading_ = true;
    }
    if (reader_.joinable())
        reader_.join();
}

void DaemonProcess::readOutput(int outFD, int errFD)
{
    pollfd fds[2] = {{outFD, POLLIN, 0}, {errFD, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        {
            std::lock_guard lock(mutex_);
            if (stopReading_)
                break;
        }
        // Programs the daemon starts could keep a pipe open: look at the stop flag now
        // and then.
        const int ready = poll(fds, 2, 100);
        if (ready <= 0)
            continue;
        for (pollfd& entry : fds) {
            // A hang-up without data also sets revents; the read then returns 0 and closes the
            // entry below.
            if (entry.fd < 0 || entry.revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(entry.fd, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard lock(mutex_);
                (entry.fd == outFD ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
                changed_.notify_all();
            } else if (n == 0 || errno != EINTR) {
                // poll skips negative descriptors, so the finished pipe no longer wakes the loop
                // while the other one is still read. outFD and errFD keep the real numbers for
                // closing.
                entry.fd = -1;
                --open;
            }
        }
    }
    close(outFD);
    close(errFD);
    std::lock_guard lock(mutex_);
    // Set on each way out, so a waiter also wakes when reading was cut short. outputClosed_ is
    // true just when both pipes reached their end, that is, when the text is complete.
    stopReading_ = true;
    outputClosed_ = open == 0;
    changed_.notify_all();
}

void DaemonProcess::signal(int signalNumber) const
{
    if (pid_ > 0)
        kill(pid_, signalNumber);
}

bool DaemonProcess::waitForSocket(std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto client = RawClient::TryConnect())
            return true;
        {
            std::unique_lock lock(mutex_);
            // Serves as a pause of up to 20 ms between attempts; new output cuts it short. An
            // early exit of the daemon is not noticed here, so the full timeout then passes.
            changed_.wait_for(lock, std::chrono::milliseconds(20));
        }
    }
    return false;
}

bool DaemonProcess::waitForLog(std::string_view text, std::chrono::milliseconds timeout, std::size_t count,
                               std::size_t from) const
{
    std::unique_lock lock(mutex_);
    // Looks at standard error alone, from offset `from`, which is clamped because substr throws
    // past the end. Passing an earlier logSize() leaves out older matches.
    return changed_.wait_for(lock, timeout, [&] {
        return CountOccurrences(std::string_view(err_).substr(std::min(from, err_.size())), text) >= count;
    });
}

std::string DaemonProcess::log() const
{
    std::lock_guard lock(mutex_);
    return err_;
}

std::string DaemonProcess::standardOutput() const
{
    std::lock_guard lock(mutex_);
    return out_;
}

std::size_t DaemonProcess::logSize() const
{
    std::lock_guard lock(mutex_);
    return err_.size();
}

std::size_t DaemonProcess::countInLog(std::string_view text, std::size_t from) const
{
    std::lock_guard lock(mutex_);
    return CountOccurrences(std::string_view(err_).substr(std::min(from, err_.size())), text);
}

std::string DaemonProcess::stateDump(std::chrono::milliseconds timeout)
{
    // Taken before the signal, so an earlier dump in the log cannot satisfy the waits. The SIGHUP
    // message then serves as the end mark and is cut off the result.
    const std::size_t from = logSize();
    signal(SIGQUIT);
    if (!waitForLog("Descriptors:", timeout, 1, from))
        return {};
    // The dump is written in one run-loop turn: a signal raised once it has begun is
    // handled after its end.
    signal(SIGHUP);
    static constexpr std::string_view kEnd = "SIGHUP not implemented.";
    if (!waitForLog(kEnd, timeout, 1, from))
        return {};
    const std::string text = log().substr(from);
    return text.substr(0, text.find(kEnd));
}

std::optional<int> DaemonProcess::waitForExit(std::chrono::milliseconds timeout)
{
    if (status_)
        return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const platform::UniqueFd pidFD(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    for (;;) {
        int waitStatus = 0;
        // The child is checked before the deadline, so a timeout of zero still picks up a process
        // that has already ended.
        const pid_t done = waitpid(pid_, &waitStatus, WNOHANG);
        if (done == pid_) {
            status_ = StatusOf(waitStatus);
            break;
        }
        if (done < 0 && errno != EINTR)
            break;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        if (pidFD)
            platform::WaitReadyUntil(pidFD.get(), POLLIN, deadline);
        else
            usleep(10000); // no process descriptor: look again
    }
    if (status_) {
        // The pipes end with the process; the reader may still be behind.
        std::unique_lock lock(mutex_);
        // Limited to five seconds because a program the daemon started may hold a pipe open after
        // the daemon is gone.
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return outputClosed_ || stopReading_; });
    }
    return status_;
}

// A daemon that ignores SIGINT gives an empty result and keeps running; the destructor kills it
// later.
std::optional<int> DaemonProcess::stop(std::chrono::milliseconds timeout)
{
    if (!status_)
        signal(SIGINT);
    return waitForExit(timeout);
}

bool DaemonProcess::sanitizerClean() const
{
    // Judges the log as read so far, so call it after waitForExit() or stop() to include reports
    // written at exit.
    const std::string text = log();
    return text.find("Sanitizer") == std::string::npos && text.find("runtime error:") == std::string::npos;
}

} // namespace testsupport
