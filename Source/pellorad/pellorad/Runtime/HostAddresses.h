// Addresses of host names, resolved by a thread of their own and kept a short while: a
// request never runs the resolver itself, and a slow name server holds a request only
// for the bounded time it waits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class HostAddresses {
public:
    using Clock = std::chrono::steady_clock;
    // Every address of a host, as numeric text; empty when it has none.
    using Resolve = std::function<std::vector<std::string>(const std::string& host)>;

    HostAddresses(Resolve resolve, Clock::duration lifetime);
    ~HostAddresses();
    HostAddresses(const HostAddresses&) = delete;
    HostAddresses& operator=(const HostAddresses&) = delete;

    // The addresses of each host, in order; none for a host not resolved within `wait`.
    std::vector<std::optional<std::vector<std::string>>> lookup(const std::vector<std::string>& hosts,
                                                                Clock::duration wait);

    // getaddrinfo's answer; a numeric host gives itself in its usual spelling.
    static std::vector<std::string> SystemResolve(const std::string& host);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};
