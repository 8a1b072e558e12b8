// Helpers for daemon tests that talk to the test TQP server.
#pragma once

#include "pellorad/pellorad/ServerFacade/ServerFacade.h"
#include "tests/support/tqpserver/ReleaseHandlers.h"
#include "tests/support/tqpserver/TestServer.h"

#include <gtest/gtest.h>

#include <any>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace facadetest {

inline constexpr const char* kSentinelPrefix = "sentinel-";

// Everything that reached the server before now: a heartbeat sent last is awaited,
// and the server serves one connection after the other, so every earlier request is
// recorded by then. The sentinels themselves are left out.
inline std::vector<tqpserver::Arrival> SettledArrivals(tqpserver::TestServer& server)
{
    static std::atomic<unsigned> serial{0};
    const std::string sentinel = kSentinelPrefix + std::to_string(++serial);
    EXPECT_EQ(sendHeartBeat(server.address(), server.port(), sentinel, 0, 0), 0);
    for (size_t nth = 0;; ++nth) {
        std::optional<tqpserver::Arrival> arrival = server.waitForArrival(tqpserver::kCmdHeartBeat, nth);
        if (!arrival) {
            ADD_FAILURE() << "the sentinel heartbeat did not arrive";
            break;
        }
        const auto* beat = std::any_cast<tqpserver::HeartBeatArrival>(&arrival->value);
        if (beat != nullptr && beat->ticketId == sentinel)
            break;
    }
    std::vector<tqpserver::Arrival> settled;
    for (tqpserver::Arrival& arrival : server.arrivals()) {
        const auto* beat = std::any_cast<tqpserver::HeartBeatArrival>(&arrival.value);
        if (beat != nullptr && beat->ticketId.rfind(kSentinelPrefix, 0) == 0)
            continue;
        settled.push_back(std::move(arrival));
    }
    return settled;
}

// The values the server read for `command`, in arrival order.
template <typename T>
std::vector<T> ValuesOf(const std::vector<tqpserver::Arrival>& arrivals, int command)
{
    std::vector<T> values;
    for (const tqpserver::Arrival& arrival : arrivals) {
        if (arrival.command != command)
            continue;
        const T* value = std::any_cast<T>(&arrival.value);
        EXPECT_NE(value, nullptr) << "command " << command << " arrived without a readable record";
        if (value != nullptr)
            values.push_back(*value);
    }
    return values;
}

inline std::vector<int> CommandsOf(const std::vector<tqpserver::Arrival>& arrivals)
{
    std::vector<int> commands;
    for (const tqpserver::Arrival& arrival : arrivals)
        commands.push_back(arrival.command);
    return commands;
}

// A loopback port that refuses connections: bound, never listening.
class RefusedPort {
public:
    RefusedPort()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
    }
    ~RefusedPort() { close(fd_); }
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;

    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

} // namespace facadetest
