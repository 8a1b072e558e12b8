/*
 * Plays the printer side of one job at a time: a background thread polls the listener, accepts a
 * connection and serves it to its end before taking the next. Serving reads the command line, then
 * subcommands and the files they announce, and looks up the scripted answer at each step. The
 * finished record goes into a job list shared with the test's threads under a mutex, and a
 * condition variable signals waiters. Stopping sets a flag first and then writes to the wake pipe,
 * which is never drained here, so each later poll sees it too.
 */
#include "tests/support/printers/ScriptedLpdPeer.h"

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>

namespace testsupport {

namespace {

// Bounds on what a client can make the peer buffer: a line with no newline within 4096 bytes
// counts as failed, and a file may announce at most 1 GiB.
constexpr std::size_t kMaxLine = 4096;
constexpr unsigned long long kMaxFile = 1ull << 30;

} // namespace

// Reads from one connection; every wait also ends when the peer is stopped.
class ScriptedLpdPeer::Session {
public:
    Session(int fd, const WakePipe& wake, const bool& stopping, std::mutex& mutex)
        : fd_(fd), wake_(wake), stopping_(stopping), mutex_(mutex)
    {
    }

    // Waits for input: false when the peer stops.
    bool waitReadable()
    {
        // The flag is checked before each poll; a stop after the check still ends the poll through
        // the pipe, so none is missed.
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_)
                    return false;
            }
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.readFd(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                return false;
            // Any event counts, including hang-up and error, so that the following recv reports
            // the end of the connection instead of this loop spinning.
            if (fds[0].revents)
                return true;
        }
    }

    // On failure `out` keeps the bytes that did arrive, which lets serve() record a truncated
    // file. A count of 0 succeeds without waiting.
    bool readExact(std::string& out, std::size_t count)
    {
        out.clear();
        char buffer[65536];
        while (out.size() < count) {
            if (!waitReadable())
                return false;
            const std::size_t want = std::min(sizeof buffer, count - out.size());
            // Non-blocking, so that only waitReadable(), which a stop can interrupt, ever waits;
            // EAGAIN just leads back to it.
            const ssize_t n = recv(fd_, buffer, want, MSG_DONTWAIT);
            if (n > 0)
                out.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                return false;
        }
        return true;
    }

    // One line up to and with its newline.
    bool readLine(std::string& line)
    {
        line.clear();
        while (line.size() < kMaxLine) {
            // Reading byte by byte leaves whatever follows the newline, such as file contents, in
            // the socket for the next readExact().
            std::string byte;
            if (!readExact(byte, 1))
                return false;
            line += byte;
            if (byte[0] == '\n')
                return true;
        }
        return false;
    }

    // Returns false when the connection is to end here.
    bool answer(const LpdAnswer& a)
    {
        switch (a.kind) {
        case LpdAnswer::Kind::Byte:
            // MSG_NOSIGNAL turns a write to a closed connection into a failed send instead of a
            // SIGPIPE that would kill the test process.
            return send(fd_, &a.byte, 1, MSG_NOSIGNAL) == 1;
        case LpdAnswer::Kind::Close:
            return false;
        case LpdAnswer::Kind::Hang: {
            std::string rest;
            // Input is discarded until the client closes, the connection fails or the peer stops.
            while (readExact(rest, 1)) {
            }
            return false;
        }
        }
        return false;
    }

private:
    int fd_;
    const WakePipe& wake_;
    const bool& stopping_;
    std::mutex& mutex_;
};

ScriptedLpdPeer::ScriptedLpdPeer(std::map<LpdStep, LpdAnswer> script, const std::string& address,
                                 std::uint16_t port)
    : script_(std::move(script))
    , listener_(ListenTcp(address, port))
    , port_(listener_.port)
{
    // Started in the body, once every member that run() uses has been initialized.
    thread_ = std::thread([this] { run(); });
}

ScriptedLpdPeer::~ScriptedLpdPeer()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.wake();
    thread_.join();
}

bool ScriptedLpdPeer::waitForJobs(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return jobs_.size() >= count; });
}

std::vector<LpdJob> ScriptedLpdPeer::jobs() const
{
    std::lock_guard lock(mutex_);
    return jobs_;
}

LpdAnswer ScriptedLpdPeer::answerFor(LpdStep step) const
{
    const auto it = script_.find(step);
    return it == script_.end() ? LpdAnswer::Byte(0) : it->second;
}

void ScriptedLpdPeer::run()
{
    for (;;) {
        pollfd fds[2] = {{wake_.readFd(), POLLIN, 0}, {listener_.fd.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
        }
        if (fds[1].revents & POLLIN) {
            platform::UniqueFd connection(accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection)
                serve(connection.get());
        }
    }
}

void ScriptedLpdPeer::serve(int fd)
{
    Session session(fd, wake_, stopping_, mutex_);
    LpdJob job;
    // Each way out of serve() calls this once, so even a connection that fails early adds a job
    // holding what was received.
    auto finish = [&] {
        std::lock_guard lock(mutex_);
        jobs_.push_back(job);
        changed_.notify_all();
    };

    if (!session.readLine(job.command))
        return finish();
    // Drops the leading code and the newline: "\2lp\n" has 4 characters, so substr(1, 2) gives
    // "lp".
    if (job.command.size() >= 2 && job.command[0] == '\2')
        job.queue = job.command.substr(1, job.command.size() - 2);
    if (!session.answer(answerFor(LpdStep::ReceiveJob)))
        return finish();

    std::string line;
    while (session.readLine(line)) {
        job.subcommands.push_back(line);
        const char type = line[0];
        // Other subcommands are recorded but get no answer.
        if (type != '\2' && type != '\3')
            continue;
        const bool control = type == '\2';
        // "<type><count> <name>\n"
        char* end = nullptr;
        // For a code byte followed by "125 dfA001host\n", count is 125 and `end` stops at the
        // space. A number too large for the type becomes the maximum value and so fails the
        // kMaxFile check as well.
        const unsigned long long count = std::strtoull(line.c_str() + 1, &end, 10);
        if (end == line.c_str() + 1 || *end != ' ' || count > kMaxFile)
            return finish();
        const std::string name = line.substr(static_cast<std::size_t>(end + 1 - line.c_str()));
        (control ? job.controlFileName : job.dataFileName) = name.substr(0, name.size() - 1);

        const LpdAnswer header = answerFor(control ? LpdStep::ControlFileHeader : LpdStep::DataFileHeader);
        if (!session.answer(header))
            return finish();
        // After a refusal no file contents are expected, so the next bytes are read as a new
        // subcommand line.
        if (header.byte != 0)
            continue;
        std::string contents;
        std::string nul;
        // Stored before the result is checked, so a transfer cut short still shows its partial
        // contents in the job.
        const bool complete = session.readExact(contents, count);
        (control ? job.controlFile : job.dataFile) = contents;
        if (!complete || !session.readExact(nul, 1))
            return finish();
        (control ? job.controlFileTerminated : job.dataFileTerminated) = nul[0] == '\0';
        if (!session.answer(answerFor(control ? LpdStep::ControlFile : LpdStep::DataFile)))
            return finish();
    }
    finish();
}

} // namespace testsupport
