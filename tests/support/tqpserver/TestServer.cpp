/*
 * Runs the scriptable server: a thread accepts connections, looks up the handler for each command,
 * and records every served request as an arrival that tests can wait for. Connections are served
 * one after another on that thread, or on a worker each in concurrent mode. m_mutex guards the
 * handlers, arrivals and settings shared with the test's thread, and is released while handlers
 * and the observer run, since they call back into the server. Handlers are installed on
 * construction, so scripts can be set before start().
 */
#include "tests/support/tqpserver/TestServer.h"

#include "tests/support/tqpserver/Handlers.h"

#include <stdexcept>

namespace tqpserver {

TestServer::TestServer(std::string bindAddress, uint16_t port)
    : m_bindAddress(std::move(bindAddress))
    , m_requestedPort(port)
{
    installHandlers(*this);
}

TestServer::~TestServer()
{
    stop();
}

void TestServer::start()
{
    if (m_thread.joinable())
        return;
    m_listener = std::make_unique<trans::CTQPListener>(m_bindAddress, m_requestedPort, "");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listener->setReadTimeouts(m_headerTimeoutMs, m_dataTimeoutMs);
        m_stopping = false;
    }
    // On failure the listener is discarded and no thread is started, so port() stays 0 and start()
    // can be tried again.
    if (!m_listener->listen()) {
        m_listener.reset();
        throw std::runtime_error("tqpserver: cannot listen on " + m_bindAddress + ":" +
                                 std::to_string(m_requestedPort));
    }
    m_thread = std::thread([this] { run(); });
}

// Waits for requests in progress. Must not be called from a handler or the observer, because the
// join would then wait for the calling thread itself.
void TestServer::stop()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set before the listener is shut down, so that run() finds the flag when getConnection()
        // returns. The lock is released before the join, as run() needs it to finish.
        m_stopping = true;
    }
    m_listener->shutdownListener();
    m_thread.join();
    // Only after the join, because run() uses the listener until it ends.
    m_listener.reset();
}

uint16_t TestServer::port() const
{
    return m_listener ? m_listener->getBoundPort() : 0;
}

void TestServer::setReadTimeouts(int headerMilliseconds, int dataMilliseconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_headerTimeoutMs = headerMilliseconds;
    m_dataTimeoutMs = dataMilliseconds;
    // A running listener takes the new values at once; otherwise start() passes them on.
    if (m_listener)
        m_listener->setReadTimeouts(headerMilliseconds, dataMilliseconds);
}

void TestServer::setConcurrent(bool concurrent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_concurrent = concurrent;
}

void TestServer::setHandler(uint16_t command, Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlers[command] = std::move(handler);
}

TestServer::Handler TestServer::handler(uint16_t command) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_handlers.find(command);
    // An unknown command gives an empty Handler, so test it before calling.
    return it == m_handlers.end() ? Handler() : it->second;
}

std::vector<Arrival> TestServer::arrivals() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_arrivals;
}

// Counts nth from 0 among arrivals of this command, including those already recorded. With
// commands 1, 27, 1 recorded, command 1 and nth 1 finds the third entry. Returns an empty optional
// on timeout.
std::optional<Arrival> TestServer::waitForArrival(int command, size_t nth, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    std::optional<Arrival> found;
    m_arrived.wait_for(lock, timeout, [&] {
        size_t seen = 0;
        for (const Arrival& arrival : m_arrivals) {
            // The counter moves only when the command matches, since && skips its right side
            // otherwise.
            if (arrival.command == command && seen++ == nth) {
                found = arrival;
                return true;
            }
        }
        return false;
    });
    return found;
}

void TestServer::setObserver(std::function<void(const Arrival&)> observer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observer = std::move(observer);
}

void TestServer::setWorkstation(const std::string& host, uint16_t port)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_workstationHost = host;
    m_workstationPort = port;
}

std::string TestServer::workstationHost() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_workstationHost;
}

uint16_t TestServer::workstationPort() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_workstationPort;
}

unsigned TestServer::nextSerial()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return ++m_serial;
}

void TestServer::run()
{
    std::vector<std::thread> workers;
    for (;;) {
        std::unique_ptr<trans::CTQPCommClass> connection = m_listener->getConnection();
        bool concurrent = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Checked before the null test below: a shutdown that yields no connection would
            // otherwise keep the loop going.
            if (m_stopping)
                break;
            concurrent = m_concurrent;
        }
        if (!connection)
            continue;
        if (concurrent) {
            // Shared ownership keeps the connection alive until its worker is done, after this
            // iteration has ended.
            std::shared_ptr<trans::CTQPCommClass> shared = std::move(connection);
            workers.emplace_back([this, shared] { serve(*shared); });
        } else {
            serve(*connection);
        }
    }
    // Workers are joined only here, so none is still using the server once stop() returns.
    for (std::thread& worker : workers)
        worker.join();
}

void TestServer::serve(trans::CTQPCommClass& connection)
{
    Arrival arrival;
    arrival.peer = connection.getClientIp();
    arrival.command = connection.getseqNumber();
    arrival.version = connection.getAcceptedVersion();

    Handler handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_handlers.find(static_cast<uint16_t>(arrival.command));
        // The sign check matters because the cast would turn a command of -1 into 65535 and could
        // find a handler for it.
        if (arrival.command >= 0 && it != m_handlers.end())
            handler = it->second;
    }
    if (handler) {
        try {
            handler(*this, connection, arrival);
        } catch (...) {
            // A request the server half refuses ("Protocol not supported", a
            // short record): recorded, and the connection is dropped.
            arrival.parseResult = -1;
        }
    }

    std::function<void(const Arrival&)> observer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded after the handler has finished, so a test woken by waitForArrival knows the
        // handler's reply step is over. Requests without a handler are listed too.
        m_arrivals.push_back(arrival);
        observer = m_observer;
    }
    m_arrived.notify_all();
    // Runs on the serving thread after waiters are notified, so a waiting test may continue before
    // the observer has seen the arrival.
    if (observer)
        observer(arrival);
}

} // namespace tqpserver
