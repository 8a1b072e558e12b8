/*
 * A background thread accepts TCP connections and starts one cups-lpd for each, with the socket as
 * its standard input and output and CUPS_SERVER naming the private cupsd. The thread starts in the
 * constructor's body, once the members it uses exist. The destructor sets the stop flag, wakes the
 * poll, joins the thread and then reaps what is left, so no child can be added during that last
 * pass. The mutex guards the flag, the count and the child list.
 */
#include "tests/support/cupsd/CupsLpd.h"

#include "tests/support/testutil/Spawn.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace testsupport {

namespace {

constexpr const char* kCupsLpd = "/usr/lib/cups/daemon/cups-lpd";

} // namespace

CupsLpd::CupsLpd(const PrivateCupsd& cupsd, const std::string& address, std::uint16_t port)
    : serverEnv_(cupsd.serverEnv())
    , listener_(ListenTcp(address, port))
    , port_(listener_.port)
{
    thread_ = std::thread([this] { run(); });
}

CupsLpd::~CupsLpd()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.wake();
    thread_.join();
    reap(true);
}

std::size_t CupsLpd::connections() const
{
    std::lock_guard lock(mutex_);
    return connections_;
}

void CupsLpd::run()
{
    for (;;) {
        pollfd fds[2] = {{wake_.readFd(), POLLIN, 0}, {listener_.fd.get(), POLLIN, 0}};
        // Wakes now and then to reap finished cups-lpd processes.
        if (poll(fds, 2, 100) < 0 && errno != EINTR)
            return;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
        }
        reap(false);
        if (fds[1].revents & POLLIN) {
            platform::UniqueFd connection(accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection)
                serve(connection.get());
        }
    }
}

void CupsLpd::serve(int connection)
{
    // argv[0] is the name inetd would give; -n: no host name look-up (the sandbox has no
    // resolver).
    pid_t pid = -1;
    try {
        pid = testutil::Spawn({"cups-lpd", "-n"}, {serverEnv_}, {{0, connection}, {1, connection}}, kCupsLpd);
    } catch (const std::runtime_error& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    // The count covers accepted connections, so one whose cups-lpd could not be started is counted
    // too.
    std::lock_guard lock(mutex_);
    ++connections_;
    if (pid > 0)
        children_.push_back(pid);
}

void CupsLpd::reap(bool wait)
{
    std::lock_guard lock(mutex_);
    for (auto it = children_.begin(); it != children_.end();) {
        int status = 0;
        // 0 means still running and keeps the entry. The pid itself or -1 (no such child) drops
        // it, so a pid the kernel may reuse is not waited for again.
        pid_t done = waitpid(*it, &status, WNOHANG);
        if (wait && done == 0) {
            testutil::WaitExit(*it, std::chrono::seconds(10));
            done = *it;
        }
        it = done == 0 ? it + 1 : children_.erase(it);
    }
}

} // namespace testsupport
