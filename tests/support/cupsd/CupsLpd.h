// A real line-printer daemon for tests: cups-lpd (cups-bsd) run for each accepted
// connection, as inetd runs it, feeding the queues of a private cupsd. cups-lpd takes
// jobs only for shared queues: add them with extra arguments {"-o", "printer-is-shared=true"}.
#pragma once

#include "tests/support/cupsd/PrivateCupsd.h"
#include "tests/support/printers/TcpListener.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace testsupport {

class CupsLpd {
public:
    // Listens on a numeric address; port 0 picks a free one (see port()).
    explicit CupsLpd(const PrivateCupsd& cupsd, const std::string& address = "127.0.0.1",
                     std::uint16_t port = 0);
    // Stops listening and waits for the cups-lpd processes still running.
    ~CupsLpd();
    CupsLpd(const CupsLpd&) = delete;
    CupsLpd& operator=(const CupsLpd&) = delete;

    std::uint16_t port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    std::size_t connections() const;

private:
    void run();
    void serve(int connection);
    void reap(bool wait);

    std::string serverEnv_;
    TcpListener listener_;
    std::uint16_t port_ = 0;
    WakePipe wake_;
    mutable std::mutex mutex_;
    std::vector<pid_t> children_;
    std::size_t connections_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace testsupport
