// A TQP print-management server for tests. One thread accepts connections with
// trans::CTQPListener and dispatches each by its command to a handler, which
// reads the request with the protocol library's server half, records what
// arrived and answers from the script (per command a default answer that a
// test may replace). Commands without a handler are recorded and dropped.
//
// Adding a command: write its handler in the family's *Handlers.cpp and
// register it there with setHandler (Handlers.cpp lists the families).
#pragma once

#include "common/trans/CTQPCommClass/CTQPCommClass.h"
#include "common/trans/CTQPCommClass/CTQPListener.h"

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tqpserver {

// One connection that reached the server.
struct Arrival {
    // Command of record 0; -1 when the batch could not be read.
    int command = -1;
    uint16_t version = 0;
    std::string peer;
    // What the handler read (its type is given by the family's header), empty
    // when nothing was read.
    std::any value;
    // Result of the server-half parser, or -1 when it threw.
    int parseResult = 0;
};

class TestServer {
public:
    using Handler = std::function<void(TestServer& server, trans::CTQPCommClass& connection, Arrival& arrival)>;

    // Port 0 takes a free port (see port()).
    explicit TestServer(std::string bindAddress = "127.0.0.1", uint16_t port = 0);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Binds and starts serving; throws std::runtime_error when the port cannot be bound.
    void start();
    // Returns once the listening socket is closed and the thread has ended.
    void stop();
    uint16_t port() const;
    const std::string& address() const { return m_bindAddress; }

    // Read time-outs of accepted connections (milliseconds).
    void setReadTimeouts(int headerMilliseconds, int dataMilliseconds);

    // Serves each accepted connection on a thread of its own, as a server answering
    // many workstations at once does; by default one connection at a time, in order.
    void setConcurrent(bool concurrent);

    void setHandler(uint16_t command, Handler handler);
    // The handler of `command` (empty when it has none), for a test to wrap it.
    Handler handler(uint16_t command) const;

    // The scripted answer of a command; the families set the defaults.
    template <typename T>
    void setAnswer(uint16_t command, T answer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers[command] = std::move(answer);
    }
    template <typename T>
    T answer(uint16_t command) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_answers.find(command);
        return it == m_answers.end() ? T() : std::any_cast<T>(it->second);
    }

    // Everything that arrived so far, in order.
    std::vector<Arrival> arrivals() const;
    // The nth arrival (0-based) of `command`, waiting for it up to `timeout`.
    std::optional<Arrival> waitForArrival(int command, size_t nth = 0,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The value the handler read for that arrival.
    template <typename T>
    std::optional<T> waitFor(int command, size_t nth = 0,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        std::optional<Arrival> arrival = waitForArrival(command, nth, timeout);
        if (!arrival || !arrival->value.has_value())
            return std::nullopt;
        const T* value = std::any_cast<T>(&arrival->value);
        return value != nullptr ? std::optional<T>(*value) : std::nullopt;
    }
    // Called on the server thread after every arrival.
    void setObserver(std::function<void(const Arrival&)> observer);

    // The workstation that push helpers address (its listener).
    void setWorkstation(const std::string& host, uint16_t port);
    std::string workstationHost() const;
    uint16_t workstationPort() const;

    // A fresh counter value, for generated ticket ids and tokens.
    unsigned nextSerial();

private:
    void run();
    void serve(trans::CTQPCommClass& connection);

    std::string m_bindAddress;
    uint16_t m_requestedPort;
    std::unique_ptr<trans::CTQPListener> m_listener;
    std::thread m_thread;
    bool m_stopping = false;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_arrived;
    std::map<uint16_t, Handler> m_handlers;
    std::map<uint16_t, std::any> m_answers;
    std::vector<Arrival> m_arrivals;
    std::function<void(const Arrival&)> m_observer;
    std::string m_workstationHost = "127.0.0.1";
    uint16_t m_workstationPort = 5001;
    unsigned m_serial = 0;
    int m_headerTimeoutMs = 1000;
    int m_dataTimeoutMs = 1000;
    bool m_concurrent = false;
};

} // namespace tqpserver
