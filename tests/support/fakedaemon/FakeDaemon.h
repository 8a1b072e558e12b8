// A recording stand-in for pellorad: listens on the daemon's socket path (run it inside
// the sandbox), records every packet its clients send, answers each request from a
// script (by default as the daemon would), and pushes packets to the connections that
// sent a listen request.
#pragma once

#include "Common/pqcl.h"
#include "Platform/UniqueFd.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

struct RecordedPacket {
    int connection = 0;              // connections are numbered 0, 1, ... as accepted
    std::vector<std::uint8_t> bytes;  // the whole packet as it arrived

    const PacketHeader& header() const { return *reinterpret_cast<const PacketHeader*>(bytes.data()); }
    std::uint32_t type() const { return header().fType; }
    std::uint32_t id() const { return header().fID; }
    std::uint32_t size() const { return header().fSize; }
    // The packet as its record (the size must fit).
    template <class Record>
    const Record& as() const
    {
        return *reinterpret_cast<const Record*>(bytes.data());
    }
};

class FakeDaemon {
public:
    // What goes back for one request: these packets in order, then optionally the end of
    // the connection. No packets and no close: the request is left unanswered.
    struct Answer {
        std::vector<std::vector<std::uint8_t>> packets;
        bool close = false;
    };
    using Script = std::function<Answer(const RecordedPacket& request)>;

    // Creates the socket's folder when needed, binds kPelloradSocketPath and serves on a
    // thread of its own. Throws std::runtime_error when it cannot.
    FakeDaemon();
    // Closes every connection and removes the socket file.
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    // Replaces the answer for one packet type.
    void answer(std::uint32_t type, Script script);
    void answerResult(std::uint32_t type, std::int32_t result);
    void answerData(std::uint32_t type, std::string text);

    // Packets for answers.
    static std::vector<std::uint8_t> ReplyPacket(std::uint32_t id, std::int32_t result);
    static std::vector<std::uint8_t> DataReplyPacket(std::uint32_t id, std::string_view text);
    // The daemon's answer to a request of any type (Reply 0 unless the type says else).
    static Answer DefaultAnswer(const RecordedPacket& request);
    static Answer Reply(const RecordedPacket& request, std::int32_t result);

    // Every packet received so far, in arrival order.
    std::vector<RecordedPacket> packets() const;
    std::vector<RecordedPacket> packetsOfType(std::uint32_t type) const;
    // Waits until `count` packets of `type` have arrived.
    bool waitForType(std::uint32_t type, std::size_t count = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits until `count` connections have sent a listen request.
    bool waitForListeners(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits until no accepted connection is open any more (and at least one was).
    bool waitForAllClosed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::size_t acceptedCount() const;
    std::size_t openCount() const;

    // Sends the bytes to every open listening connection; returns how many got them.
    int push(const void* bytes, std::size_t size);
    template <class Record>
    int push(const Record& record)
    {
        return push(&record, sizeof record);
    }
    // Ends every listening connection (the daemon going away for the listeners).
    void closeListeners();

private:
    struct Connection {
        platform::UniqueFd fd;
        int number = 0;
        bool listening = false;
        bool open = true;
        std::vector<std::uint8_t> buffer;
    };

    void run();
    void accept();
    // Reads what arrived on `connection`; false when it ended.
    bool receive(Connection& connection);
    void closeConnection(Connection& connection);
    bool waitFor(std::chrono::milliseconds timeout, const std::function<bool()>& done) const;

    platform::UniqueFd listenFd_;
    platform::UniqueFd wakeRead_;
    platform::UniqueFd wakeWrite_;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::uint32_t, Script> scripts_;
    std::vector<RecordedPacket> packets_;
    std::list<Connection> connections_;  // only the server thread adds, reads and closes
    std::size_t accepted_ = 0;
    bool stopping_ = false;
};

} // namespace testsupport
