// A line-printer daemon (RFC 1179) inside the test process whose answers follow a
// script: at each step it answers a chosen byte, closes the connection, or hangs.
#pragma once

#include "tests/support/printers/TcpListener.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The points of one job where a line-printer daemon answers.
enum class LpdStep {
    ReceiveJob,         // after "\2queue\n"
    ControlFileHeader,  // after "\2count cfA...\n"
    ControlFile,        // after the control file and its NUL
    DataFileHeader,     // after "\3count dfA...\n"
    DataFile,           // after the data file and its NUL
};

struct LpdAnswer {
    enum class Kind { Byte, Close, Hang };
    Kind kind = Kind::Byte;
    unsigned char byte = 0;

    static LpdAnswer Byte(unsigned char b) { return {Kind::Byte, b}; }
    // Closes the connection without answering.
    static LpdAnswer Close() { return {Kind::Close, 0}; }
    // Keeps the connection open without answering until the client closes it.
    static LpdAnswer Hang() { return {Kind::Hang, 0}; }
};

// What the peer received on one connection.
struct LpdJob {
    std::string command;                  // the first line as received, "\2queue\n"
    std::string queue;
    std::vector<std::string> subcommands; // each subcommand line as received
    std::string controlFileName;
    std::string controlFile;              // without its NUL
    bool controlFileTerminated = false;   // the NUL followed it
    std::string dataFileName;
    std::string dataFile;                 // without its NUL
    bool dataFileTerminated = false;
};

class ScriptedLpdPeer {
public:
    // Steps missing from the script are answered with 0 (accepted).
    explicit ScriptedLpdPeer(std::map<LpdStep, LpdAnswer> script = {},
                             const std::string& address = "127.0.0.1", std::uint16_t port = 0);
    ~ScriptedLpdPeer();
    ScriptedLpdPeer(const ScriptedLpdPeer&) = delete;
    ScriptedLpdPeer& operator=(const ScriptedLpdPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }

    // Waits until `count` connections have ended.
    bool waitForJobs(std::size_t count, std::chrono::milliseconds timeout) const;
    std::vector<LpdJob> jobs() const;

private:
    class Session;

    void run();
    void serve(int fd);
    LpdAnswer answerFor(LpdStep step) const;

    const std::map<LpdStep, LpdAnswer> script_;
    TcpListener listener_;
    std::uint16_t port_ = 0;
    WakePipe wake_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<LpdJob> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace testsupport
