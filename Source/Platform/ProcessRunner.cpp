/*
 * Runs one child program to its end and returns what it wrote and how it ended. run checks the
 * request, makes the capture pipes and starts the child, through SpawnChild or, when set-up is
 * needed between fork and exec, through ForkChild. It then polls the pipes and a process
 * descriptor until the child is reaped. Helpers that can fail return 0 or an error number, which
 * ends up in result.error. Any kill comes before the reaping, because a reaped pid may be given to
 * another process.
 */
#include "Platform/ProcessRunner.h"

#include "Platform/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sched.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Without a process descriptor the child's end is looked for this often.
constexpr std::chrono::milliseconds kReapCheck{50};
constexpr std::size_t kReadChunk = 64 * 1024;
// Bounds one Drain call to 16 * 64 KiB = 1 MiB, so a child that writes without pause cannot keep
// the loop from noticing its deadline.
constexpr int kChunksPerWake = 16; // then look at the clock and the other stream again

// Exec takes C strings, so text with a NUL inside would reach the child cut short at that point.
bool HasNul(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

// Destroys the actions only if their init succeeded. Not copyable, as two owners would destroy the
// same object twice.
class SpawnFileActions {
public:
    SpawnFileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnFileActions()
    {
        if (ok_)
            posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
    ~SpawnAttributes()
    {
        if (ok_)
            posix_spawnattr_destroy(&attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
    bool ok_ = false;
};

// The caller's environment with the additions in place of variables of the same name.
std::vector<std::string> BuildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& additions)
{
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        // An entry without '=' counts as a name as a whole, since substr accepts npos as its
        // length.
        const std::string_view name = text.substr(0, text.find('='));
        const bool replaced = std::any_of(additions.begin(), additions.end(),
                                          [&](const auto& add) { return add.first == name; });
        if (!replaced)
            result.emplace_back(text);
    }
    // With PATH=/bin inherited and an addition PATH, /opt/bin, the child sees PATH=/opt/bin alone.
    // A name added twice is not merged here.
    for (const auto& [name, value] : additions)
        result.push_back(name + "=" + value);
    return result;
}

// The descriptor becomes readable when the process ends, so one poll can wait for output and exit
// together. On -1 the caller falls back to looking for the exit at intervals.
int OpenProcessFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// 0 and the read end, or an errno value.
int MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    // Owned before the flags are changed, so a failing fcntl below leaks neither end.
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    // Only the read end becomes non-blocking. The two ends have separate status flags, so the
    // child still gets an ordinary blocking stream.
    const int flags = ::fcntl(fds[0], F_GETFL);
    if (flags < 0 || ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) != 0)
        return errno;
    return 0;
}

// Reads what the pipe holds now; closes it at its end (or on a read error).
void Drain(UniqueFd& pipe, std::string& into)
{
    char buffer[kReadChunk];
    for (int chunk = 0; pipe && chunk < kChunksPerWake;) {
        const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            ++chunk;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            // Empty for now, but a writer still has it open: keep the pipe for the next wake-up.
            return;
        } else {
            // Once closed, the pipe is left out of the poll set. If it stayed there, its hang-up
            // would make each poll return at once.
            pipe.reset();
        }
    }
}

int CheckRequest(const ProcessRunner& request)
{
    if (request.path.empty() || HasNul(request.path))
        return EINVAL;
    if (std::any_of(request.arguments.begin(), request.arguments.end(), HasNul))
        return EINVAL;
    for (const auto& [name, value] : request.environment) {
        // An '=' in the name would move the split: name A=B with value c becomes A=B=c, which the
        // child reads as A with value B=c.
        if (name.empty() || HasNul(name) || name.find('=') != std::string::npos ||
            HasNul(value))
            return EINVAL;
    }
    // Joining output is meaningful for standard error alone; output has no other stream to join.
    if (request.output == ProcessStream::ToOutput)
        return EINVAL;
    if (request.timeLimit < std::chrono::milliseconds::zero())
        return EINVAL;
    if (request.input < -1)
        return EINVAL;
    return 0;
}

// What posix_spawn cannot do: the child is forked and set up by hand.
bool NeedsSetUp(const ProcessRunner& request)
{
    return request.runAs || !request.limits.empty() || request.noNewPrivileges || request.ownNetwork;
}

// The descriptors the child's standard streams come from.
struct ChildStreams {
    int input = -1;  // -1: /dev/null
    int output = -1; // the capture pipe's write end
    int error = -1;
};

// Borrowed pointers into strings and arrays that run owns. They are built before the fork because
// allocating memory in the forked child is not async-signal-safe.
struct ChildProgram {
    const char* path;
    char* const* argv;
    char* const* envp;
};

// Returns the error number that the posix_spawn functions hand back directly. After a failed step
// the remaining ones are skipped and rc carries the first error to the end.
int SpawnChild(const ProcessRunner& request, const ChildStreams& streams, const ChildProgram& program, pid_t& pid)
{
    SpawnFileActions actions;
    SpawnAttributes attributes;
    if (!actions.ok() || !attributes.ok())
        return ENOMEM;
    // File actions run in the child in the order added: streams 0, 1 and 2 first, then the closing
    // from 3 up, which would otherwise take the pipe ends before they were copied. Inherit adds no
    // action and so leaves the stream as it is.
    int rc = streams.input >= 0
                 ? posix_spawn_file_actions_adddup2(actions.get(), streams.input, 0)
                 : posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0 && request.output == ProcessStream::Discard)
        rc = posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0 && request.output == ProcessStream::Capture)
        rc = posix_spawn_file_actions_adddup2(actions.get(), streams.output, 1);
    if (rc == 0 && request.errorOutput == ProcessStream::Discard)
        rc = posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
    if (rc == 0 && request.errorOutput == ProcessStream::Capture)
        rc = posix_spawn_file_actions_adddup2(actions.get(), streams.error, 2);
    // Has to follow the actions for stream 1: copied earlier, 2 would get the caller's standard
    // output instead of the child's.
    if (rc == 0 && request.errorOutput == ProcessStream::ToOutput)
        rc = posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
    // Descriptors some library opened without close-on-exec must not leak either.
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

    // Worker threads block the routed signals and the daemon ignores SIGPIPE: the child
    // must not inherit either.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(attributes.get(), &none);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(attributes.get(), &all);
    // The mask and the default set take effect only with these flags; without them posix_spawn
    // ignores both.
    if (rc == 0)
        rc = posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0)
        return rc;
    return posix_spawn(&pid, program.path, actions.get(), attributes.get(), program.argv, program.envp);
}

// Uses _exit, so that exit handlers and buffered output copied from the parent do not run or
// appear twice. The parent learns of the failure from the errno in the pipe, not from status 127.
[[noreturn]] void ReportAndExit(int report, int error)
{
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// The forked child's set-up, then its program; only async-signal-safe calls (the caller
// may have other threads). A failed step is reported through `report` as its errno.
[[noreturn]] void SetUpAndExec(const ProcessRunner& request, const int (&sources)[3], const ChildProgram& program,
                               int report)
{
    auto fail = [report](int error) { ReportAndExit(report, error); };

    // Handlers go before the mask is opened: a signal arriving in between would otherwise run one
    // of the parent's handlers in the child.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &byDefault, nullptr); // SIGKILL, SIGSTOP and glibc's own refuse
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
        fail(errno);

    // Out of the way of 0-2 first, so that no source is overwritten before it is copied.
    int moved[3] = {-1, -1, -1};
    for (int stream = 0; stream < 3; ++stream) {
        if (sources[stream] < 0)
            continue;
        // The copies are numbered 3 or higher, so the dup2 below always has two different numbers
        // and clears close-on-exec. A dup2 onto the same number would leave that flag set, and
        // exec would close the stream.
        if ((moved[stream] = ::fcntl(sources[stream], F_DUPFD_CLOEXEC, 3)) < 0)
            fail(errno);
    }
    for (int stream = 0; stream < 3; ++stream) {
        // Stream 1 is already in place when stream 2 is handled, so copying 1 joins the child's
        // own output.
        const int from = sources[stream] < 0 ? 1 : moved[stream]; // standard error joining output
        if (::dup2(from, stream) < 0)
            fail(errno);
    }
    // Closes everything around the report pipe: with report at 7 that is 3 to 6, then 8 and up.
    // With report at 3 the first range would be empty. The pipe itself goes at exec, by its
    // close-on-exec flag.
    if (report > 3)
        ::close_range(3, static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);

    // Not permitted or not built everywhere (a container, a kernel without them): the
    // caller's network then. Any other failure is the run's.
    if (request.ownNetwork && ::unshare(CLONE_NEWNET) != 0 && errno != EPERM && errno != EINVAL && errno != ENOSYS)
        fail(errno);
    // Limits come before the change of user, because raising a hard limit needs a privilege that
    // the new user may lack. Soft and hard limit get the same value.
    for (const ProcessLimit& limit : request.limits) {
        const rlimit value{limit.value, limit.value};
        if (::setrlimit(static_cast<__rlimit_resource_t>(limit.resource), &value) != 0)
            fail(errno);
    }
    // Groups first, user last: once the user id is given up, the right to change groups goes with
    // it. Real, effective and saved ids are all set, so the program cannot switch back to an old
    // one.
    if (request.runAs) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(request.runAs->gid, request.runAs->gid, request.runAs->gid) != 0 ||
            ::setresuid(request.runAs->uid, request.runAs->uid, request.runAs->uid) != 0)
            fail(errno);
    }
    if (request.noNewPrivileges && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        fail(errno);
    ::execve(program.path, program.argv, program.envp);
    // Reached only when execve failed; a missing program, for instance, arrives in the parent as
    // ENOENT.
    ReportAndExit(report, errno);
}

// Starts the child through fork and returns only when its exec has succeeded or its set-up has
// ended. A child that reports an error is reaped here, and pid goes back to -1.
int ForkChild(const ProcessRunner& request, const ChildStreams& streams, const ChildProgram& program, pid_t& pid)
{
    const UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null)
        return errno;
    // Starts with /dev/null throughout, which is also what Discard means; the branches below
    // replace only the streams that differ.
    int sources[3] = {streams.input >= 0 ? streams.input : null.get(), null.get(), null.get()};
    if (request.output == ProcessStream::Capture)
        sources[1] = streams.output;
    else if (request.output == ProcessStream::Inherit)
        sources[1] = 1;
    if (request.errorOutput == ProcessStream::Capture)
        sources[2] = streams.error;
    else if (request.errorOutput == ProcessStream::Inherit)
        sources[2] = 2;
    else if (request.errorOutput == ProcessStream::ToOutput)
        sources[2] = -1;

    UniqueFd reportRead, reportWrite;
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return errno;
        reportRead.reset(fds[0]);
        reportWrite.reset(fds[1]);
    }
    pid = ::fork();
    if (pid < 0)
        return errno;
    if (pid == 0)
        SetUpAndExec(request, sources, program, reportWrite.get());
    // The parent's copy of the write end must go before the read, which would otherwise never see
    // the end of the pipe after a successful exec.
    reportWrite.reset();

    // The report closes at a successful exec; an errno in it means the program never ran.
    int error = 0;
    ssize_t got;
    while ((got = ::read(reportRead.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    // No complete errno was read, so the child counts as started. Should it have died before exec
    // without a report, run finds that out when it reaps it.
    if (got != static_cast<ssize_t>(sizeof error))
        return 0;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return error;
}

// Kills and reaps a child that is left behind on an unexpected way out.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ~ChildGuard()
    {
        // The test matters: kill with pid -1 would signal every process the caller is allowed to
        // signal.
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    // Call once the pid has been waited for; a later kill could hit an unrelated process that was
    // given the same number.
    void reaped() { pid_ = -1; }

private:
    pid_t pid_;
};

} // namespace

ProcessResult ProcessRunner::run() const
{
    ProcessResult result;
    if ((result.error = CheckRequest(*this)) != 0)
        return result;

    UniqueFd outRead, outWrite, errRead, errWrite;
    if (output == ProcessStream::Capture && (result.error = MakePipe(outRead, outWrite)) != 0)
        return result;
    if (errorOutput == ProcessStream::Capture &&
        (result.error = MakePipe(errRead, errWrite)) != 0)
        return result;

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Must stay alive and unchanged until the child has started, as envp points into these
    // strings.
    const std::vector<std::string> environmentText = BuildEnvironment(environment);
    std::vector<char*> envp;
    for (const std::string& entry : environmentText)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    const ChildStreams streams{input, outWrite.get(), errWrite.get()};
    const ChildProgram program{path.c_str(), argv.data(), envp.data()};
    pid_t pid = -1;
    const int rc = NeedsSetUp(*this) ? ForkChild(*this, streams, program, pid) : SpawnChild(*this, streams, program, pid);
    // The child has its own copies by now. If the parent kept these, the read ends would never
    // reach their end.
    outWrite.reset();
    errWrite.reset();
    if (rc != 0) {
        result.error = rc;
        return result;
    }
    // Set up only after a successful start; ForkChild has already reaped a child whose set-up
    // failed.
    ChildGuard guard(pid);

    const UniqueFd processFd(OpenProcessFd(pid));
    const bool limited = timeLimit > std::chrono::milliseconds::zero();
    const SteadyClock::time_point deadline = SteadyClock::now() + timeLimit;
    int status = 0;
    bool reaped = false;
    // With WNOHANG a child that is still running leaves reaped false; with 0 the call waits. A
    // failed waitpid also sets reaped, since there is nothing left to wait for and the loop has to
    // end.
    auto reap = [&](int flags) {
        for (;;) {
            const pid_t done = ::waitpid(pid, &status, flags);
            if (done < 0 && errno == EINTR)
                continue;
            if (done == pid) {
                reaped = true;
            } else if (done < 0) {
                result.error = errno; // ECHILD: someone reaps our children (SIGCHLD ignored)
                reaped = true;
            }
            return;
        }
    };

    // Each round rebuilds the poll set, because Drain may have closed a pipe. The entry pointers
    // stay null for descriptors that are absent this time.
    while (!reaped) {
        pollfd fds[3];
        nfds_t count = 0;
        pollfd* outEntry = nullptr;
        pollfd* errEntry = nullptr;
        pollfd* processEntry = nullptr;
        if (outRead) {
            fds[count] = {outRead.get(), POLLIN, 0};
            outEntry = &fds[count++];
        }
        if (errRead) {
            fds[count] = {errRead.get(), POLLIN, 0};
            errEntry = &fds[count++];
        }
        if (processFd) {
            fds[count] = {processFd.get(), POLLIN, 0};
            processEntry = &fds[count++];
        }
        std::chrono::milliseconds wait{-1};
        if (limited && !result.timedOut) {
            // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 and spin until
            // the deadline.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
            wait = std::max(left, std::chrono::milliseconds::zero());
        }
        // Nothing announces the exit in this case, so the wait is capped: 1200 ms left becomes 50,
        // while 20 ms stays 20.
        if (!processFd && (wait.count() < 0 || wait > kReapCheck))
            wait = kReapCheck;
        const int ready = ::poll(fds, count, static_cast<int>(wait.count()));
        // An interrupted poll goes on below with revents still 0 from the set-up, so nothing is
        // drained by mistake and the deadline is still checked.
        if (ready < 0 && errno != EINTR) {
            result.error = errno;
            break; // the guard kills and reaps
        }

        if (limited && !result.timedOut && SteadyClock::now() >= deadline) {
            ::kill(pid, SIGKILL); // not reaped yet, so the pid is still ours
            // Keeps the kill from being repeated and lifts the deadline from later waits; the loop
            // goes on until the killed child is reaped.
            result.timedOut = true;
        }
        if (outEntry && outEntry->revents)
            Drain(outRead, result.output);
        if (errEntry && errEntry->revents)
            Drain(errRead, result.errorOutput);

        bool ended = false;
        if (processFd) {
            ended = processEntry->revents != 0;
        } else {
            reap(WNOHANG);
            ended = reaped;
        }
        if (ended) {
            // Take what the child left in the pipes; a grandchild that keeps them open
            // does not hold us up.
            if (outRead)
                Drain(outRead, result.output);
            if (errRead)
                Drain(errRead, result.errorOutput);
            // The process descriptor has reported the end but collected no status, so this wait
            // fetches it without a long block.
            if (!reaped)
                reap(0);
        }
    }
    // Only the failed poll leaves the loop this way; returning makes the guard kill and reap the
    // child.
    if (!reaped)
        return result;
    guard.reaped();
    // After a failed waitpid status holds nothing from the child and must not be decoded.
    if (result.error != 0)
        return result;
    // A timed-out child normally shows signal SIGKILL. If it exited by itself just before the
    // kill, exited and timedOut are both true.
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

} // namespace platform
