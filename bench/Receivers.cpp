/*
 * Stands in for printers on loopback: takes in jobs, drops their content and notes sizes and
 * times. Each receiver has one thread that owns its connections and puts finished jobs into ended_
 * under mutex_, where waitForEnded finds them after a signal on changed_. DiscardReceiver polls
 * many raw connections together, while LpdReceiver serves one line-printer client to its end
 * before it accepts the next. To stop, a destructor sets stopping_, then wakes the poll, then
 * joins; in any other order the thread could miss the flag.
 */
#include "bench/Receivers.h"

#include "Platform/FdIo.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

namespace {

using platform::UniqueFd;

constexpr std::size_t kReadSize = 256 * 1024;
// A sender that goes quiet this long mid-job has broken the benchmark.
constexpr std::chrono::milliseconds kQuietLimit{30000};

std::string Errno(const char* what)
{
    // Has to be called right after the failed call, before anything else can change errno.
    return std::string(what) + ": " + std::strerror(errno);
}

// Common wait of both receivers. Jobs come back in the order they ended and stay in the list: with
// five ended and a count of 3 the first three are returned, and a later call for 5 returns those
// three again with the other two.
template <class Mutex, class Condition, class Jobs>
std::vector<ReceivedJob> WaitForEnded(Mutex& mutex, Condition& changed, const Jobs& ended, std::size_t count,
                                      std::chrono::milliseconds timeout, const char* what)
{
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, timeout, [&] { return ended.size() >= count; }))
        throw BenchError(std::string(what) + ": only " + std::to_string(ended.size()) + " of " +
                         std::to_string(count) + " connections ended in time");
    return {ended.begin(), ended.begin() + static_cast<std::ptrdiff_t>(count)};
}

} // namespace

UniqueFd ConnectLoopback(std::uint16_t port)
{
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        throw BenchError(Errno("socket"));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    do {
        rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        throw BenchError(Errno("connect"));
    return fd;
}

void WriteAll(int fd, const void* bytes, std::size_t size)
{
    // The error number is the return value here, so errno is not consulted.
    if (const int err = platform::WriteAll(fd, bytes, size))
        throw BenchError(std::string("write: ") + std::strerror(err));
}

// --- DiscardReceiver -------------------------------------------------------------------

DiscardReceiver::DiscardReceiver()
    : listener_(testsupport::ListenTcp("127.0.0.1", 0, 64))
    , port_(listener_.port)
{
    // Started last because run() polls listener_ at once. Port 0 lets the system pick a free port,
    // which port_ then holds.
    thread_ = std::thread([this] { run(); });
}

DiscardReceiver::~DiscardReceiver()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Without this the thread could sleep on in poll for up to a second before it sees stopping_.
    wake_.wake();
    thread_.join();
}

std::size_t DiscardReceiver::endedCount() const
{
    std::lock_guard lock(mutex_);
    return ended_.size();
}

std::vector<ReceivedJob> DiscardReceiver::waitForEnded(std::size_t count, std::chrono::milliseconds timeout) const
{
    return WaitForEnded(mutex_, changed_, ended_, count, timeout, "raw receiver");
}

void DiscardReceiver::run()
{
    struct Connection {
        UniqueFd fd;
        ReceivedJob job;
    };
    std::vector<std::unique_ptr<Connection>> connections;
    // One buffer is enough for all connections, since bytes are counted and never looked at.
    const std::unique_ptr<char[]> buffer(new char[kReadSize]);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
        }
        // Rebuilt on each turn: the wake descriptor is at 0, the listener at 1 and connection k at
        // k + 2. After a time-out no entry has events, and the turn only leads back to the stop
        // check.
        std::vector<pollfd> fds{{wake_.readFd(), POLLIN, 0}, {listener_.fd.get(), POLLIN, 0}};
        for (const auto& c : connections)
            fds.push_back({c->fd.get(), POLLIN, 0});
        if (poll(fds.data(), fds.size(), 1000) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Unread wake bytes would keep the descriptor readable and make every following poll
        // return at once.
        if (fds[0].revents)
            wake_.drain();
        if (fds[1].revents & POLLIN) {
            // Non-blocking, so that the read loop below stops at EAGAIN and does not hang on one
            // sender. One connection is accepted per turn; others stay in the backlog, and poll
            // reports them again.
            UniqueFd accepted(accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (accepted)
                connections.push_back(std::make_unique<Connection>(Connection{std::move(accepted), {}}));
        }
        // The bound is fds, not connections: a connection accepted in this turn has no entry in
        // fds yet and is first polled in the next.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            Connection& c = *connections[i - 2];
            bool ended = false;
            // Drain what is there, so one fast sender needs few polls.
            for (int reads = 0; reads < 64; ++reads) {
                // The loop allows 64 reads of 256 KiB, so one sender gets at most 16 MiB per turn
                // before the others are looked at.
                const ssize_t n = recv(c.fd.get(), buffer.get(), kReadSize, 0);
                if (n > 0) {
                    c.job.bytes += static_cast<std::uint64_t>(n);
                    // Overwritten by each read until the last one stands, which separates the
                    // arrival of the data from the later close.
                    c.job.lastByte = Clock::now();
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    break;
                ended = true;  // end of stream, or a reset: the job is over either way
                break;
            }
            if (ended) {
                // A connection that closes without sending anything is also recorded, as a job of
                // 0 bytes.
                c.job.ended = Clock::now();
                // The emptied descriptor marks the entry for erase_if after the loop. Erasing it
                // here would shift the positions that tie connections to fds.
                c.fd.reset();
                {
                    std::lock_guard lock(mutex_);
                    ended_.push_back(c.job);
                }
                changed_.notify_all();
            }
        }
        std::erase_if(connections, [](const std::unique_ptr<Connection>& c) { return !c->fd; });
    }
}

// --- LpdReceiver -----------------------------------------------------------------------

namespace {

// Buffered reads of one line-printer connection, each wait bounded.
class LpdReader {
public:
    // The descriptor is borrowed; the caller closes it after the reader is done.
    explicit LpdReader(int fd) : fd_(fd), buffer_(new char[kReadSize]) {}

    // One line without its newline; false at the end of the stream (or on a fault).
    bool line(std::string& out)
    {
        out.clear();
        for (;;) {
            // A line cut off by the end of the stream counts as no line, even if out already holds
            // part of it.
            if (start_ == end_ && !fill())
                return false;
            const char c = buffer_[start_++];
            if (c == '\n')
                return true;
            // Bounds the memory a stream without newlines can take; a line of exactly 1024
            // characters still passes, as its newline is tested first.
            if (out.size() >= 1024)
                return false;
            out.push_back(c);
        }
    }

    // Reads and drops `count` bytes.
    bool skip(std::uint64_t count)
    {
        while (count > 0) {
            if (start_ == end_ && !fill())
                return false;
            // Uses up what is buffered before reading more: to skip 300 bytes with 100 buffered,
            // it takes 100, refills and takes the other 200. Bytes beyond the count stay for the
            // next line().
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, end_ - start_));
            start_ += take;
            count -= take;
        }
        return true;
    }

private:
    bool fill()
    {
        // Callers get here only with an empty buffer, so resetting both positions loses nothing.
        start_ = end_ = 0;
        for (;;) {
            // The limit holds for each wait, not for the whole job: a slow sender may go on as
            // long as no gap reaches 30 seconds.
            if (platform::WaitReady(fd_, POLLIN, kQuietLimit) <= 0)
                return false;
            // The socket itself blocks; MSG_DONTWAIT keeps a false readiness report from stalling
            // the read past the limit. EAGAIN then leads back to the bounded wait.
            const ssize_t n = recv(fd_, buffer_.get(), kReadSize, MSG_DONTWAIT);
            if (n > 0) {
                end_ = static_cast<std::size_t>(n);
                return true;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            return false;
        }
    }

    int fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// Sends the zero byte that the line-printer protocol takes as a yes. MSG_NOSIGNAL makes a departed
// client a false result; the SIGPIPE sent otherwise would by default end the process.
bool Answer(int fd)
{
    const char zero = 0;
    return send(fd, &zero, 1, MSG_NOSIGNAL) == 1;
}

} // namespace

LpdReceiver::LpdReceiver()
    : listener_(testsupport::ListenTcp("127.0.0.1", 0, 16))
    , port_(listener_.port)
{
    thread_ = std::thread([this] { run(); });
}

LpdReceiver::~LpdReceiver()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Interrupts the poll only. If a client is being served, the join waits until serve() has
    // returned.
    wake_.wake();
    thread_.join();
}

std::vector<ReceivedJob> LpdReceiver::waitForEnded(std::size_t count, std::chrono::milliseconds timeout) const
{
    {
        std::unique_lock lock(mutex_);
        // Also ends on a protocol break, so that is reported at once and not after the full
        // time-out. The result is ignored because the call below checks the count again.
        changed_.wait_for(lock, timeout, [&] { return ended_.size() >= count || broken_ > 0; });
        if (broken_ > 0)
            throw BenchError("line-printer receiver: a client broke the protocol");
    }
    // Called after the lock was given up, since it takes the same mutex itself. ended_ only grows,
    // so a count reached above still holds and no further waiting is needed.
    return WaitForEnded(mutex_, changed_, ended_, count, std::chrono::milliseconds(0), "line-printer receiver");
}

// Follows the client's side of the protocol: the opening command, then for each file its
// announcement, its content and an answer after both. "\3" followed by "1000 dfA..." skips 1001
// bytes and adds 1000 to the job. Control files ("\2") are read the same way but not counted, so
// job.bytes is print data alone.
bool LpdReceiver::serve(int fd, ReceivedJob& job)
{
    LpdReader reader(fd);
    std::string line;
    // The queue name after the command byte is not examined; any name is taken.
    if (!reader.line(line) || line.empty() || line[0] != '\2' || !Answer(fd))
        return false;
    // Subcommands until the client closes: "\2count cfA..." and "\3count dfA...".
    while (reader.line(line)) {
        if (line.size() < 2 || (line[0] != '\2' && line[0] != '\3'))
            return false;
        char* end = nullptr;
        const unsigned long long count = std::strtoull(line.c_str() + 1, &end, 10);
        // Refuses a count without digits, where end has not moved, and one not followed by a
        // space. The answer must go out before the content is read, as the client waits for it.
        if (end == line.c_str() + 1 || *end != ' ' || !Answer(fd))
            return false;
        if (!reader.skip(count + 1))  // the file and its NUL
            return false;
        if (line[0] == '\3') {
            job.bytes += count;
            job.lastByte = Clock::now();
        }
        if (!Answer(fd))
            return false;
    }
    // A client that opened a job but sent no file ends here too and counts as a job of 0 bytes.
    return true;
}

void LpdReceiver::run()
{
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
        }
        pollfd fds[2] = {{wake_.readFd(), POLLIN, 0}, {listener_.fd.get(), POLLIN, 0}};
        if (poll(fds, 2, 1000) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents)
            wake_.drain();
        if (!(fds[1].revents & POLLIN))
            continue;
        UniqueFd accepted(accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!accepted)
            continue;
        ReceivedJob job;
        // Runs on the accepting thread, so further clients wait in the backlog and their times
        // include that wait.
        const bool ok = serve(accepted.get(), job);
        job.ended = Clock::now();
        accepted.reset();
        {
            std::lock_guard lock(mutex_);
            // A broken connection leaves no job behind, only the count that makes every later
            // waitForEnded throw.
            if (ok)
                ended_.push_back(job);
            else
                ++broken_;
        }
        changed_.notify_all();
    }
}

} // namespace bench
