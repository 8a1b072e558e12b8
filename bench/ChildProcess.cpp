#include "bench/ChildProcess.h"

#include "bench/Harness.h"
#include "bench/Receivers.h"

#include "Platform/FdIo.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

namespace {

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> merged;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& x : extra)
            replaced = replaced || x.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            merged.push_back(entry);
    }
    merged.insert(merged.end(), extra.begin(), extra.end());
    return merged;
}

std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    for (std::string& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage.
int PidFdOpen(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int ExitCode(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

ChildProcess::ChildProcess(const ChildOptions& options)
{
    if (options.argv.empty())
        throw BenchError("no program to start");
    platform::UniqueFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull)
        throw BenchError(std::string("/dev/null: ") + std::strerror(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int in = options.standardInput >= 0 ? options.standardInput : devNull.get();
    const int out = options.standardOutput >= 0 ? options.standardOutput : devNull.get();
    const int err = options.standardError >= 0 ? options.standardError : devNull.get();
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);

    // Children start with default signal handling and nothing blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv = options.argv;
    std::vector<std::string> env = MergedEnvironment(options.environment);
    std::vector<char*> argvPointers = Pointers(argv);
    std::vector<char*> envPointers = Pointers(env);
    const int rc = posix_spawnp(&pid_, argv[0].c_str(), &actions, &attributes, argvPointers.data(),
                                envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        pid_ = -1;
        throw BenchError("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    pidfd_.reset(PidFdOpen(pid_));
    if (!pidfd_) {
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
        got = wait4(pid_, &status, 0, &exit.usage);
    } while (got < 0 && errno == EINTR);
    pid_ = -1;
    if (got < 0)
        throw BenchError(std::string("wait4: ") + std::strerror(errno));
    exit.status = ExitCode(status);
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
        FillJobBytes(buffer, state);
        const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
        WriteAll(fd.get(), buffer.data(), part);
        size -= part;
    }
}

} // namespace bench
