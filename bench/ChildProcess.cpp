/*
 * Runs programs under a time limit, collecting exit status and resource usage, and produces the
 * job files they are fed. A child belongs to its ChildProcess while pid_ is positive; wait() sets
 * it to -1 once it is done with the child, so a second wait() throws and the destructor leaves the
 * number alone. RunChild is the short path through construction, wait and status check.
 */
#include "bench/ChildProcess.h"

#include "bench/Harness.h"
#include "bench/Receivers.h"

#include "Platform/FdIo.h"
#include "tests/support/testutil/Spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

namespace {

// Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage.
int PidFdOpen(pid_t pid)
{
    // The descriptor becomes readable when the process ends, which lets wait() sleep in a poll
    // with a time limit. On failure this is -1 with errno set.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

} // namespace

ChildProcess::ChildProcess(const ChildOptions& options)
{
    if (options.argv.empty())
        throw BenchError("no program to start");
    // Opened for reading and writing because the one descriptor may stand in for input as well as
    // both outputs.
    platform::UniqueFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull)
        throw BenchError(std::string("/dev/null: ") + std::strerror(errno));

    const int in = options.standardInput >= 0 ? options.standardInput : devNull.get();
    const int out = options.standardOutput >= 0 ? options.standardOutput : devNull.get();
    const int err = options.standardError >= 0 ? options.standardError : devNull.get();
    // Children start with default signal handling and nothing blocked.
    try {
        pid_ = testutil::Spawn(options.argv, options.environment,
                               {{STDIN_FILENO, in}, {STDOUT_FILENO, out}, {STDERR_FILENO, err}}, {},
                               {.cleanSignals = true});
    } catch (const std::runtime_error& error) {
        pid_ = -1;
        throw BenchError(error.what());
    }
    pidfd_.reset(PidFdOpen(pid_));
    if (!pidfd_) {
        // Saved before kill and waitpid can change errno. The child already runs, and a
        // constructor that throws gets no destructor call, so it has to be killed and reaped here.
        const int error = errno;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw BenchError(std::string("pidfd_open: ") + std::strerror(error));
    }
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        // An interrupted wait is repeated, or the killed child would stay behind as a zombie.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

ChildExit ChildProcess::wait(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        throw BenchError("child already waited for");
    if (platform::WaitReady(pidfd_.get(), POLLIN, timeout) <= 0) {
        const pid_t pid = pid_;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw BenchError("process " + std::to_string(pid) + " did not end in time");
    }
    ChildExit exit;
    int status = 0;
    pid_t got;
    do {
        // wait4 also yields the usage of this one child, where RUSAGE_CHILDREN would add up all
        // children reaped so far.
        got = wait4(pid_, &status, 0, &exit.usage);
    } while (got < 0 && errno == EINTR);
    pid_ = -1;
    if (got < 0)
        throw BenchError(std::string("wait4: ") + std::strerror(errno));
    exit.status = testutil::ExitStatusOf(status);
    return exit;
}

ChildExit RunChild(const ChildOptions& options, std::chrono::milliseconds timeout, bool mustSucceed)
{
    ChildProcess child(options);
    ChildExit exit = child.wait(timeout);
    if (mustSucceed && exit.status != 0)
        throw BenchError(options.argv[0] + " exited with status " + std::to_string(exit.status));
    return exit;
}

TemporaryFile::~TemporaryFile()
{
    if (!path_.empty())
        unlink(path_.c_str());
}

void FillJobBytes(std::vector<char>& buffer, std::uint32_t& state)
{
    for (char& c : buffer) {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The top byte is
        // used because the low bits of such a generator repeat after short periods.
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
}

void WriteJobFile(const std::string& path, std::uint64_t size)
{
    platform::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd)
        throw BenchError("cannot create " + path + ": " + std::strerror(errno));
    std::vector<char> buffer(1 << 20);
    std::uint32_t state = 0x2545F491;
    while (size > 0) {
        // The whole buffer is refilled even when less is written: a size of 1,500,000 gives parts
        // of 1,048,576 and 451,424 bytes. The fixed start state makes files of equal size
        // identical.
        FillJobBytes(buffer, state);
        const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
        WriteAll(fd.get(), buffer.data(), part);
        size -= part;
    }
}

} // namespace bench
