#include "pellorad/pellorad/Printing/SocketKeeper.h"

#include "Platform/FdIo.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Messages on the socket pair: one per sendmsg (SOCK_SEQPACKET keeps their bounds).
constexpr char kHold = 'H';    // + id, "<from>\0<to>\0", the socket as SCM_RIGHTS
constexpr char kRelease = 'R'; // + id
constexpr unsigned char kHeld = 1;
constexpr unsigned char kRefused = 0;

// Fixed sizes: the keeper allocates nothing.
constexpr std::size_t kHeader = 1 + sizeof(std::uint32_t);
constexpr std::size_t kMessageSize = kHeader + 2 * PATH_MAX;
constexpr std::size_t kSlots = 128;
// The keeper answers at once unless something is wrong with it.
constexpr int kAnswerMilliseconds = 1000;

// The daemon's end of the pair; -1 when there is no keeper.
std::atomic<int> gKeeper{-1};
// False once the keeper failed to answer: releases still go to it, holds no longer.
std::atomic<bool> gAsking{false};
std::atomic<std::uint32_t> gNextId{1};
// One hold at a time waits for its answer byte.
std::mutex gHoldMutex;

// All zero until used: the table takes no room in the daemon's image.
struct Slot {
    bool used;
    int fd;
    std::uint32_t id;
    char markTo[PATH_MAX];
};

// Only in the keeper: plain system calls and fixed storage.
Slot gSlots[kSlots];

void SetLinger(int fd, int on)
{
    const linger value {on, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

// The daemon has ended: a socket whose mark exists ends as a whole job, any other is
// reset so that the printer discards its copy (the next daemon prints the job again).
[[noreturn]] void SettleAndExit()
{
    for (Slot& slot : gSlots) {
        if (!slot.used)
            continue;
        SetLinger(slot.fd, access(slot.markTo, F_OK) == 0 ? 0 : 1);
        close(slot.fd);
    }
    _exit(0);
}

void Hold(int channel, std::uint32_t id, const char* paths, std::size_t length, int sock)
{
    // "<from>\0<to>\0": the mark's target is the second path.
    const char* end = paths + length;
    const char* from = static_cast<const char*>(memchr(paths, '\0', length));
    const char* to = from ? from + 1 : end;
    const std::size_t toLength = to < end ? strnlen(to, static_cast<std::size_t>(end - to)) : 0;
    Slot* free = nullptr;
    for (Slot& slot : gSlots) {
        if (!slot.used) {
            free = &slot;
            break;
        }
    }
    unsigned char answer = kRefused;
    if (sock >= 0 && free && toLength > 0 && toLength < PATH_MAX && to + toLength < end) {
        memcpy(free->markTo, to, toLength + 1);
        free->used = true;
        free->fd = sock;
        free->id = id;
        answer = kHeld;
    } else if (sock >= 0) {
        close(sock);
    }
    while (send(channel, &answer, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

void Release(std::uint32_t id)
{
    for (Slot& slot : gSlots) {
        if (slot.used && slot.id == id) {
            close(slot.fd);
            slot.used = false;
        }
    }
}

[[noreturn]] void KeeperMain(int channel)
{
    // Nothing else of the daemon stays open here: its listening sockets must close with it.
    if (channel != 3) {
        dup3(channel, 3, 0);
        channel = 3;
    }
    if (close_range(4, ~0U, 0) != 0) {
        const long limit = sysconf(_SC_OPEN_MAX);
        for (int fd = 4; fd < (limit > 0 ? limit : 1024); ++fd)
            close(fd);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    char message[kMessageSize];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    for (;;) {
        iovec part {message, sizeof message};
        msghdr header {};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(channel, &header, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            SettleAndExit();
        int sock = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
                memcpy(&sock, CMSG_DATA(c), sizeof sock);
        }
        std::uint32_t id = 0;
        if (static_cast<std::size_t>(got) >= kHeader)
            memcpy(&id, message + 1, sizeof id);
        if (static_cast<std::size_t>(got) >= kHeader && message[0] == kHold && (header.msg_flags & MSG_TRUNC) == 0)
            Hold(channel, id, message + kHeader, static_cast<std::size_t>(got) - kHeader, sock);
        else {
            if (sock >= 0)
                close(sock);
            if (static_cast<std::size_t>(got) >= kHeader && message[0] == kRelease)
                Release(id);
            else if (message[0] == kHold)
                Hold(channel, id, message, 0, -1);
        }
    }
}

bool SendMessage(int channel, char kind, std::uint32_t id, const std::string& from, const std::string& to, int sock)
{
    char head[kHeader];
    head[0] = kind;
    memcpy(head + 1, &id, sizeof id);
    iovec parts[3] = {{head, sizeof head},
                      {const_cast<char*>(from.c_str()), from.size() + 1},
                      {const_cast<char*>(to.c_str()), to.size() + 1}};
    msghdr header {};
    header.msg_iov = parts;
    header.msg_iovlen = kind == kHold ? 3 : 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (sock >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &sock, sizeof sock);
    }
    for (;;) {
        if (sendmsg(channel, &header, MSG_NOSIGNAL) >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

} // namespace

pid_t StartSocketKeeper()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        const int err = errno;
        close(pair[0]);
        close(pair[1]);
        errno = err;
        return -1;
    }
    if (pid == 0) {
        close(pair[0]);
        KeeperMain(pair[1]);
    }
    close(pair[1]);
    fcntl(pair[0], F_SETFD, FD_CLOEXEC);
    gKeeper.store(pair[0]);
    gAsking.store(true);
    return pid;
}

std::uint32_t KeeperHoldSocket(int sock, const std::string& markFrom, const std::string& markTo)
{
    if (markTo.empty() || markFrom.size() >= PATH_MAX || markTo.size() >= PATH_MAX)
        return 0;
    std::lock_guard<std::mutex> lock(gHoldMutex);
    const int channel = gKeeper.load();
    if (channel < 0 || !gAsking.load())
        return 0;
    std::uint32_t id = gNextId.fetch_add(1);
    if (id == 0)
        id = gNextId.fetch_add(1);
    if (!SendMessage(channel, kHold, id, markFrom, markTo, sock)) {
        gAsking.store(false);
        return 0;
    }
    unsigned char answer = kRefused;
    ssize_t got = -1;
    if (platform::WaitReady(channel, POLLIN, std::chrono::milliseconds(kAnswerMilliseconds)) > 0)
        got = recv(channel, &answer, 1, MSG_DONTWAIT);
    if (got == 1 && answer == kHeld)
        return id;
    // A late answer would be taken for the next one's: a keeper that is slow, gone or
    // confused is not asked again. Whatever it may hold of this socket it lets go.
    if (got != 1)
        gAsking.store(false);
    SendMessage(channel, kRelease, id, {}, {}, -1);
    return 0;
}

void KeeperReleaseSocket(std::uint32_t id)
{
    const int channel = gKeeper.load();
    if (id != 0 && channel >= 0)
        SendMessage(channel, kRelease, id, {}, {}, -1);
}
