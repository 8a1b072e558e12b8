/*
 * Runs a program on a pseudo-terminal and lets a test drive it with the help of two threads. The
 * constructor opens the terminal, forks, then starts a reader that collects terminal output in
 * output_ and a reaper that stores the exit in status_. Both publish under mutex_ and wake waiters
 * through changed_. type() writes straight to the master without that lock. The destructor ends
 * the child, then the reader, and closes the descriptors last, because the reader polls them until
 * it is joined.
 */
#include "tests/support/pty/PtyProcess.h"

#include "tests/support/testutil/Spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

termios PtyProcess::InitialModes()
{
    termios modes {};
    modes.c_iflag = ICRNL | IXON | IUTF8;
    modes.c_oflag = OPOST | ONLCR;
    modes.c_cflag = CS8 | CREAD | HUPCL;
    modes.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    modes.c_cc[VINTR] = 0x03;
    modes.c_cc[VQUIT] = 0x1c;
    modes.c_cc[VERASE] = 0x7f;
    modes.c_cc[VKILL] = 0x15;
    modes.c_cc[VEOF] = 0x04;
    modes.c_cc[VSTART] = 0x11;
    modes.c_cc[VSTOP] = 0x13;
    modes.c_cc[VSUSP] = 0x1a;
    modes.c_cc[VREPRINT] = 0x12;
    modes.c_cc[VWERASE] = 0x17;
    modes.c_cc[VLNEXT] = 0x16;
    // VMIN and VTIME count only after the program switches ICANON off: a read then blocks until
    // one byte has come, with no timer.
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    // Linux keeps speed bits in c_cflag, so these calls must follow the assignment to c_cflag,
    // which would wipe them.
    cfsetispeed(&modes, B38400);
    cfsetospeed(&modes, B38400);
    return modes;
}

// Compares field by field, so c_line and padding do not count.
bool SameModes(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

PtyProcess::PtyProcess(std::vector<std::string> argvText, std::vector<std::string> environment)
{
    if (argvText.empty())
        throw std::runtime_error("no program");
    // The pointers refer into argvText and envText, which must stay alive and unchanged until
    // execve. Everything that allocates is done before fork(), since the child of a threaded
    // process should make only async-signal-safe calls.
    std::vector<char*> argv = testutil::ExecVector(argvText);
    std::vector<std::string> envText = testutil::EnvironmentWith(environment);
    std::vector<char*> envp = testutil::ExecVector(envText);

    termios modes = InitialModes();
    winsize size {};
    size.ws_row = 24;
    size.ws_col = 80;
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, &modes, &size) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    slave_ = slave;
    if (pipe2(stopPipe_, O_CLOEXEC) != 0) {
        close(master_);
        close(slave_);
        throw std::runtime_error("pipe failed");
    }

    pid_ = fork();
    if (pid_ < 0) {
        for (int fd : {master_, slave_, stopPipe_[0], stopPipe_[1]})
            close(fd);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // A blocked signal stays blocked across execve; with SIGINT blocked, a typed 0x03 would
        // not interrupt the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // A session of its own with the terminal as its controlling one, as login does.
        setsid();
        // Works only for a session leader without a controlling terminal, so it has to follow
        // setsid().
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        // Closes every descriptor from 3 up, including ones opened without close-on-exec. It must
        // come after the dup2 calls, which still need slave.
        syscall(SYS_close_range, 3u, ~0u, 0u);
        execve(argv[0], argv.data(), envp.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent. A failed execve
        // is seen as status 127 in waitForExit().
        _exit(127);
    }
    reader_ = std::thread([this] { readOutput(); });
    reaper_ = std::thread([this] {
        int waitStatus = 0;
        while (waitpid(pid_, &waitStatus, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(mutex_);
        // A program that returns 3 gives 3; one ended by SIGKILL (9) gives 128 + 9 = 137.
        status_ = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
        changed_.notify_all();
    });
}

PtyProcess::~PtyProcess()
{
    {
        std::lock_guard lock(mutex_);
        if (!status_)
            kill(pid_, SIGKILL);
    }
    if (reaper_.joinable())
        reaper_.join();
    // slave_ is still open, so the terminal gives the reader no hang-up; this byte is what wakes
    // its poll().
    const char stop = 0;
    (void)!write(stopPipe_[1], &stop, 1);
    if (reader_.joinable())
        reader_.join();
    close(slave_);
    close(master_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
}

void PtyProcess::readOutput()
{
    char buffer[4096];
    for (;;) {
        pollfd ready[2] = {{master_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        const int polled = poll(ready, 2, -1);
        if (polled < 0 && errno == EINTR)
            continue;
        // Pending output wins over the stop byte: while the master is readable the loop goes on
        // reading, and the unread byte makes the next poll() return at once.
        if (polled < 0 || (ready[0].revents & POLLIN) == 0)
            return; // stopped, or the terminal failed
        const ssize_t got = read(master_, buffer, sizeof buffer);
        if (got <= 0) {
            if (got < 0 && errno == EINTR)
                continue;
            return;
        }
        std::lock_guard lock(mutex_);
        output_.append(buffer, static_cast<std::size_t>(got));
        changed_.notify_all();
    }
}

void PtyProcess::type(std::string_view bytes)
{
    // The terminal may take only part of the bytes: if 4 of 6 are written, the next round sends
    // the last 2.
    while (!bytes.empty()) {
        const ssize_t written = write(master_, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            throw std::runtime_error(std::string("write to terminal: ") + std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

bool PtyProcess::waitForOutput(std::string_view text, std::chrono::milliseconds timeout, std::size_t count,
                               std::size_t from) const
{
    // Runs with mutex_ held, as wait_for calls it. The search moves on by one character, so
    // matches may overlap: "aa" is found twice in "aaa". An offset past the end finds nothing.
    const auto enough = [&] {
        std::size_t seen = 0;
        for (std::size_t at = output_.find(text, from); at != std::string::npos; at = output_.find(text, at + 1)) {
            if (++seen >= count)
                return true;
        }
        return false;
    };
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, enough);
}

std::string PtyProcess::output() const
{
    std::lock_guard lock(mutex_);
    return output_;
}

std::size_t PtyProcess::outputSize() const
{
    std::lock_guard lock(mutex_);
    return output_.size();
}

std::optional<int> PtyProcess::waitForExit(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // New output signals changed_ too, so the predicate keeps the wait going until status_ is set.
    changed_.wait_for(lock, timeout, [&] { return status_.has_value(); });
    return status_;
}

termios PtyProcess::terminalModes() const
{
    // Asks through the test's own slave descriptor, so it also works after the program has ended.
    termios modes {};
    tcgetattr(slave_, &modes);
    return modes;
}

} // namespace testsupport
