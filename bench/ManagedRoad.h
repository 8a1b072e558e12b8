// The managed print road inside one sandbox: the test TQP server as the print-management
// server on 127.0.0.1:5000 (pushing to the daemon's listener on 5001) and the real
// pellorad. On request the server orders every job printed as soon as its spool-done
// report has been answered, to the printer given.
#pragma once

#include "tests/support/daemon/DaemonProcess.h"
#include "tests/support/tqpserver/Jobs.h"
#include "tests/support/tqpserver/TestServer.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

inline constexpr std::uint16_t kServerPort = 5000;
inline constexpr std::uint16_t kListenerPort = 5001;
inline const std::string kQueueId = "42D062F7-443E-11E2-8E0B-000C2958810F";
inline const std::string kDriverId = "9E4CC9A4-443D-11E2-8E0B-000C2958810F";
// The device address of the managed queue kQueueId.
inline const std::string kManagedDeviceURI = "pelloracbe://0.0.0.0/0/" + kQueueId + "/" + kDriverId;

struct ManagedRoadOptions {
    // Orders each job printed once its spool done has been answered.
    bool releaseAtOnce = false;
    // Where released jobs print (raw TCP on 127.0.0.1).
    std::uint16_t printerPort = 9100;
    // Added to the daemon's environment ("NAME=value").
    std::vector<std::string> daemonEnvironment;
};

class ManagedRoad {
public:
    // Writes the configuration, starts the server and the daemon and waits until the
    // daemon's socket and listener port take connections; throws BenchError.
    explicit ManagedRoad(const ManagedRoadOptions& options);
    // Stops the releases, the daemon and the server.
    ~ManagedRoad();
    ManagedRoad(const ManagedRoad&) = delete;
    ManagedRoad& operator=(const ManagedRoad&) = delete;

    testsupport::DaemonProcess& daemon() { return *daemon_; }
    tqpserver::TestServer& server() { return *server_; }

    // The server's lines for release orders that did not reach the daemon.
    std::vector<std::string> failedReleases() const;
    // How many release orders the daemon has answered.
    std::size_t releasedCount() const;
    // Waits until `count` release orders have been answered; false at the deadline.
    bool waitForReleased(std::size_t count, std::chrono::milliseconds limit) const;

private:
    void releaseLoop();

    ManagedRoadOptions options_;
    std::unique_ptr<tqpserver::TestServer> server_;
    tqpserver::HeldJobs jobs_;
    std::unique_ptr<testsupport::DaemonProcess> daemon_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<std::string> toRelease_;
    std::vector<std::string> failedReleases_;
    std::size_t released_ = 0;
    bool stopping_ = false;
    std::thread releaser_;
};

} // namespace bench
