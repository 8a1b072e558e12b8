/*
 * Sets up a print server and the daemon on loopback and, if asked, orders held jobs printed. The
 * configuration is written first, then server, release thread and daemon start in that order.
 * Afterwards the server's observer queues jobs in toRelease_, and releaseLoop sends the orders and
 * records how they went. mutex_ guards the queue, the results and stopping_; changed_ serves both
 * the release thread and waitForReleased, hence notify_all throughout.
 */
#include "bench/ManagedRoad.h"

#include "bench/Harness.h"
#include "bench/Receivers.h"

#include "Common/Configuration.h"
#include "tests/support/tqpserver/PrintHandlers.h"
#include "tests/support/testutil/Polling.h"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

namespace bench {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kWebServicePort = 8089;

// Whether the daemon's listener takes TCP connections yet.
bool ListenerUp()
{
    try {
        // Only a probe: the returned descriptor is dropped at once, which closes the connection
        // without a command.
        ConnectLoopback(kListenerPort);
        return true;
    } catch (const BenchError&) {
        return false;
    }
}

} // namespace

ManagedRoad::ManagedRoad(const ManagedRoadOptions& options) : options_(options)
{
    PelloraWriteConfiguration("127.0.0.1", kServerPort, kListenerPort, kWebServicePort);

    server_ = std::make_unique<tqpserver::TestServer>("127.0.0.1", kServerPort);
    server_->setWorkstation("127.0.0.1", kListenerPort);
    // Set before the server starts, so that the first arrival is already observed.
    server_->setObserver([this](const tqpserver::Arrival& arrival) {
        // Released once held, whichever of its print request and spool done is noted
        // last: the server serves connections at once.
        std::optional<std::string> held = jobs_.note(arrival);
        if (!held || !options_.releaseAtOnce)
            return;
        {
            // The order is only queued here; releaser_ sends it, so this callback does not wait
            // for the exchange with the daemon.
            std::lock_guard lock(mutex_);
            toRelease_.push_back(std::move(*held));
        }
        changed_.notify_all();
    });
    try {
        server_->start();
    } catch (const std::exception& e) {
        throw BenchError(std::string("test server: ") + e.what());
    }
    if (options_.releaseAtOnce)
        releaser_ = std::thread([this] { releaseLoop(); });

    testsupport::DaemonOptions daemonOptions;
    daemonOptions.environment = options_.daemonEnvironment;
    daemon_ = std::make_unique<testsupport::DaemonProcess>(daemonOptions);
    if (!daemon_->waitForSocket(20s))
        throw BenchError("pellorad did not open its socket:\n" + daemon_->log());
    // An open daemon socket does not show that the listener port accepts yet, so that is awaited
    // separately.
    if (!testutil::WaitUntil(ListenerUp, 10s))
        throw BenchError("pellorad's listener port stays closed:\n" + daemon_->log());
}

ManagedRoad::~ManagedRoad()
{
    {
        std::lock_guard lock(mutex_);
        // Changed under the mutex, or releaseLoop could test its condition just before the change
        // and sleep through the notification.
        stopping_ = true;
    }
    changed_.notify_all();
    // Not joinable when releaseAtOnce is off. The join comes before the server stops because
    // releaseLoop uses it.
    if (releaser_.joinable())
        releaser_.join();
    if (daemon_)
        daemon_->stop();
    if (server_)
        server_->stop();
}

void ManagedRoad::releaseLoop()
{
    const tqpserver::Printer printer{"127.0.0.1", options_.printerPort, ""};
    for (;;) {
        std::string ticket;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !toRelease_.empty(); });
            // Stopping goes before work: jobs still queued are not released.
            if (stopping_)
                return;
            // Taken out under the lock, which is then given up, so the observer can queue more
            // while the order is under way.
            ticket = toRelease_.front();
            toRelease_.pop_front();
        }
        for (const std::string& line : jobs_.release(*server_, printer, ticket)) {
            {
                std::lock_guard lock(mutex_);
                // The outcome is read from the wording of the server's lines; one that matches
                // none of these texts changes neither result.
                if (line.find(": failed") != std::string::npos || line.find("no held job") != std::string::npos)
                    failedReleases_.push_back(line);
                else if (line.find(": answered") != std::string::npos)
                    ++released_;
            }
            changed_.notify_all();
        }
    }
}

std::vector<std::string> ManagedRoad::failedReleases() const
{
    std::lock_guard lock(mutex_);
    return failedReleases_;
}

std::size_t ManagedRoad::releasedCount() const
{
    std::lock_guard lock(mutex_);
    return released_;
}

bool ManagedRoad::waitForReleased(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(mutex_);
    // The count is a total since construction, not an increase from this call; if it is already
    // reached, this returns true without waiting.
    return changed_.wait_for(lock, limit, [&] { return released_ >= count; });
}

} // namespace bench
