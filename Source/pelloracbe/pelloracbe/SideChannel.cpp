#include "pelloracbe/pelloracbe/SideChannel.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// CUPS passes one end of a unix stream socket pair as descriptor 4.
bool IsCupsSideChannel(int fd)
{
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode))
        return false;
    int domain = 0;
    int type = 0;
    socklen_t size = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0)
        return false;
    size = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && domain == AF_UNIX && type == SOCK_STREAM;
}

} // namespace

SideChannelAnswer AnswerSideChannel(cups_sc_command_t command)
{
    switch (command) {
    case CUPS_SC_CMD_DRAIN_OUTPUT:
        // Nothing waits for a device: the daemon holds the job.
        return {CUPS_SC_STATUS_OK, {}};
    case CUPS_SC_CMD_GET_STATE:
        return {CUPS_SC_STATUS_OK, std::string(1, static_cast<char>(CUPS_SC_STATE_ONLINE))};
    default:
        // Device IDs, SNMP and the back channel need a printer; so does bidirectional
        // status, which would make a filter send printer queries into the spooled job.
        return {CUPS_SC_STATUS_NOT_IMPLEMENTED, {}};
    }
}

SideChannelAnswerer::SideChannelAnswerer()
{
    if (!IsCupsSideChannel(CUPS_SC_FD))
        return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    wakeRead_.reset(fds[0]);
    wakeWrite_.reset(fds[1]);
    // The thread takes no signals: CUPS's SIGTERM belongs to the job's clean-up.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

SideChannelAnswerer::~SideChannelAnswerer()
{
    if (!thread_.joinable())
        return;
    const char wake = 1;
    while (write(wakeWrite_.get(), &wake, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
}

void SideChannelAnswerer::run() const
{
    for (;;) {
        pollfd fds[2] = {{CUPS_SC_FD, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        cups_sc_command_t command = CUPS_SC_CMD_NONE;
        cups_sc_status_t status = CUPS_SC_STATUS_NONE;
        char data[2048];
        int length = sizeof data;
        if (cupsSideChannelRead(&command, &status, data, &length, 1.0) != 0) {
            // A malformed request is dropped; a closed or broken channel ends the loop.
            char next = 0;
            const ssize_t n = recv(CUPS_SC_FD, &next, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return;
            continue;
        }
        const SideChannelAnswer answer = AnswerSideChannel(command);
        if (cupsSideChannelWrite(command, answer.status, answer.data.data(), static_cast<int>(answer.data.size()),
                                 1.0)
            != 0)
            return;
    }
}
