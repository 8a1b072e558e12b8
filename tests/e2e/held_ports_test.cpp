// The daemon's ports and local socket held for it as systemd's socket unit holds them: the
// real pellorad serves through the listening sockets it is passed, nobody else can take
// the ports while it is down, a local socket in a folder that is not root's is not
// served, and a port it has to bind itself but finds taken is logged with its holder.
#include "tests/support/printroad/PrintRoadFixture.h"
#include "tests/support/testutil/AsNobody.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>

namespace e2e {
namespace {

constexpr uint16_t kWebPort = 8089;

struct Port {
    const char* address;
    uint16_t port;
};

// Every listening socket of the socket unit.
const Port kHeldPorts[] = {
    {"0.0.0.0", kListenerPort}, {"127.0.0.1", kWebPort}, {"::1", kWebPort},
    {"127.0.0.1", kWebPort + 1}, {"::1", kWebPort + 1},
};

// A TCP socket bound to `where`, listening when `listens`, as systemd makes them
// (SO_REUSEADDR, IPv6 only); empty with the errno value when it cannot be bound.
struct Bound {
    platform::UniqueFd fd;
    int error = 0;
};

Bound BoundSocket(const Port& where, bool listens = true)
{
    sockaddr_storage address {};
    socklen_t size = 0;
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    if (inet_pton(AF_INET, where.address, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(where.port);
        size = sizeof v4;
    } else if (inet_pton(AF_INET6, where.address, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(where.port);
        size = sizeof v6;
    }
    Bound bound;
    bound.fd.reset(socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    if (!bound.fd || setsockopt(bound.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (address.ss_family == AF_INET6 &&
         setsockopt(bound.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
        bind(bound.fd.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        (listens && listen(bound.fd.get(), SOMAXCONN) != 0)) {
        bound.error = errno;
        bound.fd.reset();
    }
    return bound;
}

using testutil::AsNobody;

// The status code of an HTTP GET of the queue list at 127.0.0.1:port; 0 without an answer.
int WebGetStatus(uint16_t port)
{
    const platform::UniqueFd fd = ConnectFrom("127.0.0.1", port);
    static const std::string kGet = "GET /api/general/queues HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // Bounded: a socket nobody accepts from holds the connection in its backlog.
    const timeval limit {30, 0};
    if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        platform::WriteAll(fd.get(), kGet.data(), kGet.size()) != 0)
        return 0;
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = read(fd.get(), buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(got));
    int status = 0;
    return std::sscanf(answer.c_str(), "HTTP/1.1 %d", &status) == 1 ? status : 0;
}

// The daemon's local socket as systemd makes it: its folder (0755, owned by `owner`)
// and the socket (0777), listening.
platform::UniqueFd LocalSocket(uid_t owner)
{
    const std::string path = kPelloradSocketPath;
    const std::string folder = path.substr(0, path.rfind('/'));
    std::filesystem::create_directories(folder);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    platform::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    unlink(path.c_str());
    if (chmod(folder.c_str(), 0755) != 0 || chown(folder.c_str(), owner, owner) != 0 || !fd ||
        bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        chmod(path.c_str(), 0777) != 0 || listen(fd.get(), SOMAXCONN) != 0)
        return {};
    return fd;
}

// Whether a connection to the local socket is taken (into its backlog at least).
bool LocalSocketTakesConnections()
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kPelloradSocketPath, sizeof address.sun_path - 1);
    const platform::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd && connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Whether the daemon answers a local client's request.
bool LocalClientServed()
{
    std::optional<testsupport::RawClient> client = testsupport::RawClient::TryConnect();
    return client && client->listen(1).has_value();
}

class HeldPorts : public PrintRoadTest {
protected:
    // Starts pellorad with `sockets` passed and waits for its local socket.
    void startWith(const std::vector<int>& sockets)
    {
        testsupport::DaemonOptions options;
        options.arguments = {"7"};
        options.passedSockets = sockets;
        daemon = std::make_unique<testsupport::DaemonProcess>(options);
        ASSERT_TRUE(daemon->waitForSocket());
    }
};

TEST_F(HeldPorts, TheDaemonServesThroughPassedSocketsAndNobodyTakesThePortsWhileItIsDown)
{
    std::vector<Port> ports;
    std::vector<platform::UniqueFd> held;
    std::vector<int> passed;
    for (const Port& port : kHeldPorts) {
        Bound bound = BoundSocket(port);
        // A sandbox without IPv6 has no ::1; the daemon then serves on 127.0.0.1 alone.
        if (!bound.fd) {
            ASSERT_EQ(std::string(port.address), "::1") << std::strerror(bound.error);
            continue;
        }
        ports.push_back(port);
        passed.push_back(bound.fd.get());
        held.push_back(std::move(bound.fd));
    }
    held.push_back(LocalSocket(0));
    ASSERT_TRUE(held.back()) << std::strerror(errno);
    passed.push_back(held.back().get());
    startServer();

    for (const char* run : {"first", "restarted"}) {
        SCOPED_TRACE(run);
        startWith(passed);
        EXPECT_TRUE(daemon->waitForLog("systemd passed " + std::to_string(passed.size()) + " listening sockets."));
        // The test's copies still listen: a socket the daemon bound itself could not be.
        expectHeartbeatAnswered(run);
        EXPECT_EQ(WebGetStatus(kWebPort), 200);
        EXPECT_TRUE(LocalClientServed());
        EXPECT_EQ(daemon->countInLog("Could not bind"), 0u) << daemon->log();
        ASSERT_EQ(daemon->stop(), std::optional<int>(0));

        for (const Port& port : ports) {
            const Bound taken = AsNobody([&] { return BoundSocket(port, false); });
            EXPECT_FALSE(taken.fd) << port.address << " port " << port.port << " was free while the daemon was down";
            EXPECT_EQ(taken.error, EADDRINUSE) << port.address << " port " << port.port;
        }
        // The daemon left systemd's socket file in place: clients wait in its backlog.
        EXPECT_TRUE(LocalSocketTakesConnections());
    }
}

TEST_F(HeldPorts, APassedLocalSocketInAnotherUsersFolderIsNotServed)
{
    const platform::UniqueFd passed = LocalSocket(65534);
    ASSERT_TRUE(passed) << std::strerror(errno);
    startWith({passed.get()});
    EXPECT_TRUE(daemon->waitForLog("Not serving the passed socket /var/tmp/vnd.pellora.pellorad/Socket: its folder is "
                                   "not root's own."));
    // The daemon made the folder its own and bound there itself.
    EXPECT_TRUE(daemon->waitForLog("The socket folder /var/tmp/vnd.pellora.pellorad belonged to uid 65534: moved "
                                   "aside"));
    // Its own socket follows the move at once; until then the path is empty.
    EXPECT_TRUE(WaitUntil([] { return LocalClientServed(); }, 10s));
    struct stat folder {};
    ASSERT_EQ(stat("/var/tmp/vnd.pellora.pellorad", &folder), 0);
    EXPECT_EQ(folder.st_uid, 0u);
}

TEST_F(HeldPorts, APortTakenByAnotherUserIsLoggedWithItsHolder)
{
    std::vector<Bound> taken;
    for (const Port& port : {Port{"0.0.0.0", kListenerPort}, Port{"127.0.0.1", kWebPort}})
        taken.push_back(AsNobody([&] { return BoundSocket(port); }));
    for (const Bound& bound : taken)
        ASSERT_TRUE(bound.fd) << std::strerror(bound.error);
    startWith({});
    for (const char* line : {"Could not bind 0.0.0.0 port 5001: it is held by uid 65534.",
                             "Could not bind 127.0.0.1 port 8089: it is held by uid 65534."})
        EXPECT_TRUE(daemon->waitForLog(line)) << line;
}

} // namespace
} // namespace e2e
