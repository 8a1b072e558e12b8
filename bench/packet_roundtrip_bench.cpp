// B4: local packet round trips. NOP requests through the client library (ConnectionOpen,
// ConnectionRPC) to the real pellorad, against a minimal unix-socket echo with the same
// 16-byte framing (one poll loop in a process of its own, as the daemon is, answering
// each header with a 20-byte reply, and a client doing one blocking write and one
// blocking read per request). Once from one
// client, once from 8 clients at the same time. Run inside tests/support/sandbox: the
// daemon binds its fixed socket path.
#include "bench/Harness.h"

#include "Common/Client/Connection.h"
#include "Common/Log.h"
#include "Common/pqcl.h"
#include "Common/LocalPackets.h"
#include "tests/support/daemon/DaemonProcess.h"
#include "tests/support/printers/TcpListener.h"

#include <atomic>
#include <barrier>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

using namespace bench;
using namespace std::chrono_literals;
using platform::UniqueFd;

namespace {

constexpr int kRequests = 20000;  // in all, shared out between the clients
constexpr int kClients = 8;
constexpr int kRounds = 7;
const char kEchoPath[] = "/var/tmp/pellora-bench-echo";

// --- The reference: a minimal echo of the local packet framing ---------------------------

class EchoServer {
public:
    EchoServer()
    {
        unlink(kEchoPath);
        listen_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, kEchoPath, sizeof address.sun_path - 1);
        if (!listen_ || bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listen_.get(), 64) != 0)
            throw BenchError(std::string("echo socket: ") + std::strerror(errno));
        int stopPipe[2];
        if (pipe2(stopPipe, O_CLOEXEC) != 0)
            throw BenchError(std::string("echo pipe: ") + std::strerror(errno));
        stopRead_.reset(stopPipe[0]);
        stopWrite_.reset(stopPipe[1]);
        // A process of its own, as the daemon is: a thread of this one would be spared
        // the switches between address spaces that every daemon round trip pays.
        fflush(nullptr);
        child_ = fork();
        if (child_ < 0)
            throw BenchError(std::string("echo fork: ") + std::strerror(errno));
        if (child_ == 0) {
            stopWrite_.reset();
            run();
            _exit(0);
        }
        stopRead_.reset();
        listen_.reset();
    }
    ~EchoServer()
    {
        // The end of the pipe is the echo's signal to end.
        stopWrite_.reset();
        int status = 0;
        while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
        }
        unlink(kEchoPath);
    }

private:
    struct Connection {
        UniqueFd fd;
        std::size_t have = 0;
        char buffer[4096];
    };

    void run()
    {
        std::vector<std::unique_ptr<Connection>> connections;
        for (;;) {
            std::vector<pollfd> fds{{stopRead_.get(), POLLIN, 0}, {listen_.get(), POLLIN, 0}};
            for (const auto& c : connections)
                fds.push_back({c->fd.get(), POLLIN, 0});
            if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
                return;
            if (fds[0].revents)
                return;
            if (fds[1].revents & POLLIN) {
                UniqueFd fd(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (fd) {
                    auto c = std::make_unique<Connection>();
                    c->fd = std::move(fd);
                    connections.push_back(std::move(c));
                }
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents && !serve(*connections[i - 2]))
                    connections[i - 2]->fd.reset();
            }
            std::erase_if(connections, [](const auto& c) { return !c->fd; });
        }
    }

    // Answers every whole header that arrived; false when the connection ends.
    static bool serve(Connection& c)
    {
        const ssize_t n = recv(c.fd.get(), c.buffer + c.have, sizeof c.buffer - c.have, MSG_DONTWAIT);
        if (n < 0)
            return errno == EINTR || errno == EAGAIN;
        if (n == 0)
            return false;
        c.have += static_cast<std::size_t>(n);
        std::size_t at = 0;
        while (c.have - at >= sizeof(PacketHeader)) {
            PacketHeader request;
            std::memcpy(&request, c.buffer + at, sizeof request);
            if (request.fMagic != kPacketMagic || request.fSize != sizeof(PacketHeader))
                return false;
            PacketReply reply {};
            reply.fHeader = {kPacketMagic, kPacketTypeReply, request.fID, sizeof reply};
            if (send(c.fd.get(), &reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply)
                return false;
            at += sizeof request;
        }
        std::memmove(c.buffer, c.buffer + at, c.have - at);
        c.have -= at;
        return true;
    }

    UniqueFd listen_;
    UniqueFd stopRead_;
    UniqueFd stopWrite_;
    pid_t child_ = -1;
};

UniqueFd ConnectEcho()
{
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kEchoPath, sizeof address.sun_path - 1);
    // A bound on every read, set once rather than polled for.
    const timeval limit{10, 0};
    if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw BenchError(std::string("echo connect: ") + std::strerror(errno));
    return fd;
}

void EchoRequests(int fd, int count)
{
    for (int i = 0; i < count; ++i) {
        PacketHeader request;
        InitPacketHeader(&request, kPacketTypeNOP, sizeof request, true);
        if (send(fd, &request, sizeof request, MSG_NOSIGNAL) != sizeof request)
            throw BenchError("echo send failed");
        PacketReply reply;
        if (recv(fd, &reply, sizeof reply, MSG_WAITALL) != sizeof reply || reply.fHeader.fID != request.fID)
            throw BenchError("echo reply missing or wrong");
    }
}

// --- The subject: the client library against the daemon -------------------------------------

ConnectionPtr OpenDaemon()
{
    ConnectionPtr connection;
    if (const int err = ConnectionOpen(connection))
        throw BenchError(std::string("ConnectionOpen: ") + std::strerror(err));
    return connection;
}

void NopRequests(ConnectionState* connection, int count)
{
    for (int i = 0; i < count; ++i) {
        PacketHeader request;
        InitPacketHeader(&request, kPacketTypeNOP, kPacketNOPSize, true);
        PacketReply reply;
        const int err = ConnectionRPC(connection, &request, &reply.fHeader, sizeof reply);
        if (err != 0 || reply.fResult != 0)
            throw BenchError("NOP failed: " + std::to_string(err != 0 ? err : reply.fResult));
    }
}

// --- Timing ---------------------------------------------------------------------------

// Runs `perClient` on `clients` threads at once, each with its own connection made
// before the clock starts; returns the seconds until the last one finished.
template <class Open, class Requests>
double Concurrent(int clients, Open open, Requests requests)
{
    std::vector<decltype(open())> connections;
    for (int i = 0; i < clients; ++i)
        connections.push_back(open());
    std::barrier start(clients + 1);
    std::mutex failureLock;
    std::string failure;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            try {
                requests(connections[static_cast<std::size_t>(i)], kRequests / clients);
            } catch (const std::exception& e) {
                std::lock_guard lock(failureLock);
                failure = e.what();
            }
        });
    }
    const auto begin = Clock::now();
    start.arrive_and_wait();
    for (std::thread& t : threads)
        t.join();
    const double seconds = SecondsSince(begin);
    if (!failure.empty())
        throw BenchError(failure);
    return seconds;
}

double DaemonRound(int clients)
{
    return Concurrent(clients, OpenDaemon, [](ConnectionPtr& c, int n) { NopRequests(c.get(), n); });
}

double EchoRound(int clients)
{
    return Concurrent(clients, ConnectEcho, [](UniqueFd& fd, int n) { EchoRequests(fd.get(), n); });
}

void B4()
{
    testsupport::DaemonProcess daemon;
    if (!daemon.waitForSocket(20s))
        throw BenchError("pellorad did not open its socket:\n" + daemon.log());
    EchoServer echo;
    for (const int clients : {1, kClients}) {
        const std::string name = "B4 20,000 NOP round trips, " + std::to_string(clients) +
                                 (clients == 1 ? " client" : " clients") + " vs unix echo";
        PrintLine(FormatComparison(Compare(name, Unit::Seconds, kRounds, [&] { return DaemonRound(clients); },
                                           [&] { return EchoRound(clients); })));
    }
    daemon.stop();
}

} // namespace

int main(int argc, char** argv)
{
    InitializeLog("pellora-bench", LOG_ERR);
    std::signal(SIGPIPE, SIG_IGN);
    return RunBenchmarks(argc, argv, {{"B4", B4}});
}
