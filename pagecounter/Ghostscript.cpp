#include "pagecounter/Ghostscript.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace pagecounter {

namespace {

constexpr const char* kGhostscript = "/usr/bin/gs";
// Ghostscript writes the report here, not to its standard output: a PostScript job can
// print to standard output whatever it likes, page lines included.
constexpr int kReportFd = 3;

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The child until it is reaped: on every way out it is killed and reaped, so no
// Ghostscript outlives its run.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The wait status; the child is gone afterwards.
    int reap()
    {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_;
};

std::string Errno(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

bool IsStandardInput(const std::string& document)
{
    return document == "-";
}

// A document named like an option ("-dNOSAFER") would be read as one; "-" is Ghostscript's
// own name for its standard input.
std::string DocumentArgument(const std::string& document)
{
    return document.rfind('-', 0) == 0 && !IsStandardInput(document) ? "./" + document : document;
}

// Runs in the forked child: only async-signal-safe calls.
[[noreturn]] void ExecGhostscript(pid_t parent, int reportFd, bool keepInput, char* const* argv)
{
    // Ghostscript dies with the counter, even when the counter is killed outright.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
        ::_exit(127);
    const int nullFd = keepInput ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (!keepInput && (nullFd < 0 || ::dup2(nullFd, STDIN_FILENO) < 0))
        ::_exit(127);
    // Its messages and anything the document prints join the counter's standard error.
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0 || ::dup2(reportFd, kReportFd) < 0)
        ::_exit(127);
    ::execve(kGhostscript, argv, environ);
    ::_exit(127);
}

std::string Describe(int status)
{
    if (WIFEXITED(status))
        return "Ghostscript could not read the document (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    if (WIFSIGNALED(status))
        return "Ghostscript was killed by signal " + std::to_string(WTERMSIG(status));
    return "Ghostscript ended abnormally";
}

} // namespace

GhostscriptRun RunInkCoverage(const std::string& document, std::chrono::seconds limit,
                              InkCoverageReader& reader)
{
    std::vector<std::string> args = {
        kGhostscript, "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=inkcov",
        "-o", "/dev/fd/" + std::to_string(kReportFd), DocumentArgument(document)};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return {false, Errno("pipe")};
    UniqueFd reportRead(ends[0]);
    UniqueFd reportWrite(ends[1]);

    const auto deadline = std::chrono::steady_clock::now() + limit;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        return {false, Errno("fork")};
    if (pid == 0)
        ExecGhostscript(parent, reportWrite.get(), IsStandardInput(document), argv.data());
    Child child(pid);
    reportWrite.reset();
    // glibc 2.36 declares pidfd_open without C linkage for C++: the system call itself.
    UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (exited.get() < 0)
        return {false, Errno("pidfd_open")};

    // Read the report until Ghostscript has exited and the pipe is drained, or time is up.
    bool reportOpen = true;
    bool running = true;
    char buffer[4096];
    while (reportOpen || running) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {false, "Ghostscript did not finish within " + std::to_string(limit.count()) + " s"};
        pollfd fds[2] = {{reportOpen ? reportRead.get() : -1, POLLIN, 0},
                         {running ? exited.get() : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready < 0 && errno != EINTR)
            return {false, Errno("poll")};
        if (ready <= 0)
            continue;
        if (fds[0].revents != 0) {
            const ssize_t got = ::read(reportRead.get(), buffer, sizeof buffer);
            if (got > 0)
                reader.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
            else if (got == 0 || errno != EINTR)
                reportOpen = false;
        }
        // Once it has exited, only what is left in the pipe remains to read.
        if (fds[1].revents != 0)
            running = false;
    }
    const int status = child.reap();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {false, Describe(status)};
    return {true, {}};
}

} // namespace pagecounter
