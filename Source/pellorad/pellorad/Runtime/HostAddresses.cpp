/*
 * Resolves host names on one background thread and caches the answers. lookup() queues names that
 * lack a fresh answer, starts the thread if needed and waits up to a deadline, while ResolveQueued
 * takes names off the queue and stores the results. Both sides work on one Shared block under its
 * mutex and use the same condition variable, for new work and for new answers alike. The thread is
 * detached and holds its own reference to that block, so destroying the service doesn't wait for
 * it.
 */
#include "pellorad/pellorad/Runtime/HostAddresses.h"

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

#include "Common/Log.h"

namespace {

// Names kept at most; past it the cache starts afresh.
constexpr size_t kMaxNames = 256;

} // namespace

struct HostAddresses::Shared {
    Resolve resolve;
    Clock::duration lifetime;
    std::mutex mutex;
    std::condition_variable changed;
    struct Entry {
        std::vector<std::string> addresses;
        // Empty until the first attempt ends. A failed attempt sets it too, with no addresses, so
        // failures are cached like answers.
        std::optional<Clock::time_point> resolved;
        // True from queueing until the answer is stored, including while the resolver runs, so
        // lookups that overlap don't queue the name twice.
        bool queued = false;
    };
    std::map<std::string, Entry> names;
    std::deque<std::string> queue;
    bool running = false;
    bool stopping = false;

    bool fresh(const Entry& entry, Clock::time_point now) const
    {
        // With a lifetime of 60 s, an answer stored at second 100 is fresh at 159 and no longer at
        // 160.
        return entry.resolved && now - *entry.resolved < lifetime;
    }
};

namespace {

// The resolver thread: owns a share of the state, so the service may go before a slow
// name server answers.
void ResolveQueued(const std::shared_ptr<HostAddresses::Shared>& shared)
{
    std::unique_lock lock(shared->mutex);
    while (!shared->stopping) {
        if (shared->queue.empty()) {
            shared->changed.wait(lock);
            continue;
        }
        // A copy, since the queue's element goes away with pop_front and the name is used after
        // the lock is released.
        const std::string host = shared->queue.front();
        shared->queue.pop_front();
        // The resolver may block for long; without the unlock, lookups couldn't time out and the
        // destructor would block.
        lock.unlock();
        std::vector<std::string> addresses;
        try {
            addresses = shared->resolve(host);
        } catch (const std::exception& error) {
            Log(kLogWarning, "Could not resolve %s: %s", host.c_str(), error.what());
        }
        lock.lock();
        if (shared->names.size() >= kMaxNames && !shared->names.count(host))
            shared->names.clear();
        // Found only after relocking, because the map may have changed meanwhile. The lifetime
        // counts from the end of the attempt, not its start.
        auto& entry = shared->names[host];
        entry.addresses = std::move(addresses);
        entry.resolved = HostAddresses::Clock::now();
        entry.queued = false;
        shared->changed.notify_all();
    }
}

} // namespace

HostAddresses::HostAddresses(Resolve resolve, Clock::duration lifetime) : shared_(std::make_shared<Shared>())
{
    shared_->resolve = std::move(resolve);
    shared_->lifetime = lifetime;
}

HostAddresses::~HostAddresses()
{
    // Doesn't join the thread. It sees `stopping` once any resolve in progress returns, and names
    // still queued are dropped.
    const std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->changed.notify_all();
}

std::vector<std::optional<std::vector<std::string>>> HostAddresses::lookup(const std::vector<std::string>& hosts,
                                                                           Clock::duration wait)
{
    // One deadline covers the whole list: three hosts with a wait of 2 s take about 2 s at most,
    // not 6.
    const auto until = Clock::now() + wait;
    std::unique_lock lock(shared_->mutex);
    for (const std::string& host : hosts) {
        auto& entry = shared_->names[host];
        if (!shared_->fresh(entry, Clock::now()) && !entry.queued) {
            entry.queued = true;
            shared_->queue.push_back(host);
        }
    }
    if (!shared_->queue.empty() && !shared_->running) {
        // Started before `running` is set, so if the thread can't be created and this throws, a
        // later lookup tries again. The new thread blocks on the mutex until the wait below
        // releases it.
        std::thread([shared = shared_] { ResolveQueued(shared); }).detach();
        shared_->running = true;
    }
    shared_->changed.notify_all();
    const auto allFresh = [&] {
        return std::all_of(hosts.begin(), hosts.end(), [&](const std::string& host) {
            const auto found = shared_->names.find(host);
            return found != shared_->names.end() && found->second.resolved;
        });
    };
    shared_->changed.wait_until(lock, until, allFresh);
    std::vector<std::optional<std::vector<std::string>>> answers;
    for (const std::string& host : hosts) {
        const auto found = shared_->names.find(host);
        // An empty list means the attempt ended without addresses; nullopt means no attempt has
        // ended yet.
        if (found != shared_->names.end() && found->second.resolved)
            answers.emplace_back(found->second.addresses);
        else
            answers.emplace_back(std::nullopt);
    }
    return answers;
}

std::vector<std::string> HostAddresses::SystemResolve(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return {};
    std::vector<std::string> addresses;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = nullptr;
        if (a->ai_family == AF_INET)
            raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        else if (a->ai_family == AF_INET6)
            raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
        // Entries of other families leave `raw` null and are skipped.
        if (raw && inet_ntop(a->ai_family, raw, text, sizeof text))
            addresses.emplace_back(text);
    }
    freeaddrinfo(found);
    return addresses;
}
