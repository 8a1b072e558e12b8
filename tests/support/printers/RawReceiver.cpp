/*
 * Accepts TCP connections on a background thread and collects the bytes of each, so that tests can
 * compare what senders wrote. The thread polls without the lock, then accepts, reads and sends
 * scripted replies under mutex_ and signals changed_ for the waiting test threads. hold() and
 * release() control whether connections are read at all. Closed connections stay in the list, so
 * counts and results cover the receiver's whole life, in the order of acceptance.
 */
#include "tests/support/printers/RawReceiver.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace testsupport {

RawReceiver::RawReceiver(const std::string& address, std::uint16_t port)
    : listener_(ListenTcp(address, port))
    , port_(listener_.port)
{
    thread_ = std::thread([this] { run(); });
}

RawReceiver::~RawReceiver()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Comes after stopping_ is set, so the woken thread finds the flag and returns.
    wake_.wake();
    thread_.join();
}

// Affects only connections accepted from now on; those already being read go on.
void RawReceiver::hold()
{
    std::lock_guard lock(mutex_);
    holding_ = true;
}

void RawReceiver::release()
{
    {
        std::lock_guard lock(mutex_);
        holding_ = false;
        for (auto& c : connections_)
            c->held = false;
    }
    // The thread's current poll set leaves out the held connections; waking it makes it build a
    // new one.
    wake_.wake();
}

bool RawReceiver::waitFor(std::chrono::milliseconds timeout, const std::function<bool()>& done) const
{
    // The condition runs with mutex_ held and must not call a method that locks.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, done);
}

bool RawReceiver::waitForAccepted(std::size_t count, std::chrono::milliseconds timeout) const
{
    return waitFor(timeout, [&] { return connections_.size() >= count; });
}

bool RawReceiver::waitForClosed(std::size_t count, std::chrono::milliseconds timeout) const
{
    return waitFor(timeout, [&] {
        std::size_t closed = 0;
        for (const auto& c : connections_)
            closed += c->closed ? 1 : 0;
        return closed >= count;
    });
}

void RawReceiver::answer(const std::string& trigger, const std::string& reply)
{
    std::lock_guard lock(mutex_);
    // Triggers are looked for only when bytes arrive, so one that was received before this call is
    // answered at the connection's next bytes.
    answers_.push_back({trigger, reply});
}

void RawReceiver::sendAnswers(Connection& c)
{
    // The caller holds mutex_. Answers added since the last call get a fresh false flag here.
    c.answered.resize(answers_.size(), false);
    for (std::size_t i = 0; i < answers_.size(); ++i) {
        // Searches everything received so far, so a trigger split over two reads, "PI" then "NG",
        // is still found.
        if (c.answered[i] || c.bytes.find(answers_[i].trigger) == std::string::npos)
            continue;
        // Marked before sending, so each answer is tried once per connection even if the send
        // fails.
        c.answered[i] = true;
        const std::string& reply = answers_[i].reply;
        // Small replies to a sender that reads: a blocking send is enough.
        for (std::size_t sent = 0; sent < reply.size();) {
            // MSG_NOSIGNAL turns a sender that has gone into an error here instead of a SIGPIPE,
            // which would by default end the test process.
            const ssize_t n = send(c.fd.get(), reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
    }
}

std::size_t RawReceiver::acceptedCount() const
{
    std::lock_guard lock(mutex_);
    return connections_.size();
}

std::vector<std::string> RawReceiver::received() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : connections_)
        out.push_back(c->bytes);
    return out;
}

std::vector<std::string> RawReceiver::completed() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : connections_) {
        // Only connections the sender ended with a normal end of file; one cut off by an error is
        // closed but not listed.
        if (c->ended)
            out.push_back(c->bytes);
    }
    return out;
}

void RawReceiver::run()
{
    std::vector<char> buffer(1 << 16);
    for (;;) {
        std::vector<pollfd> fds{{wake_.readFd(), POLLIN, 0}, {listener_.fd.get(), POLLIN, 0}};
        // The pointers outlast the lock because each Connection has its own allocation, which
        // stays put when the vector grows.
        std::vector<Connection*> polled;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            for (auto& c : connections_) {
                // A held connection is not read, so its data stays in the socket buffers and a
                // sender with enough to write is slowed down.
                if (!c->closed && !c->held) {
                    fds.push_back({c->fd.get(), POLLIN, 0});
                    polled.push_back(c.get());
                }
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents)
            wake_.drain();
        std::lock_guard lock(mutex_);
        // Every waiting connection is taken at once: a burst of prints larger than the
        // listen queue would otherwise wait for the handshake's retries, and a sender that
        // closed meanwhile loses its bytes when they run out.
        if (fds[1].revents & POLLIN) {
            // The first poll already reported a waiting connection, so revents starts as POLLIN.
            // The poll with zero timeout then checks for another before each further accept4,
            // which would block on an empty queue.
            for (pollfd waiting{listener_.fd.get(), POLLIN, POLLIN}; waiting.revents & POLLIN;) {
                const int fd = accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                auto c = std::make_unique<Connection>();
                c->fd.reset(fd);
                c->held = holding_;
                connections_.push_back(std::move(c));
                waiting.revents = 0;
                if (poll(&waiting, 1, 0) != 1)
                    break;
            }
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            // Slots 0 and 1 are the wake descriptor and the listener, so connection i is in slot i
            // + 2.
            if (!fds[i + 2].revents)
                continue;
            Connection& c = *polled[i];
            const ssize_t n = recv(c.fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0) {
                c.bytes.append(buffer.data(), static_cast<std::size_t>(n));
                sendAnswers(c);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                c.fd.reset();
                c.closed = true;
                // Tells a normal end of file from a reset or another error, which also closes the
                // connection.
                c.ended = n == 0;
            }
        }
        changed_.notify_all();
    }
}

} // namespace testsupport
