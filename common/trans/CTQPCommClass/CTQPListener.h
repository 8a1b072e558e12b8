// Accepts the connections that the server (or a peer workstation) opens to the
// listener port and hands each over as an operation object whose batch has
// been read. Connections are served one after the other, so every accepted
// connection reads with short time-outs: an idle or half-sent peer is dropped
// and the next one is served.
#pragma once

#include "common/trans/CTQPCommClass/CTQPCommClass.h"
#include "common/trans/CTQPCommClass/CTrans.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace trans {

class CTQPListener {
public:
    // Read time-outs of accepted connections: the wait for the batch head and
    // the inactivity bound of its records (and of what follows on the same
    // connection).
    static constexpr int kAcceptedHeaderTimeoutMs = 5000;
    static constexpr int kAcceptedDataTimeoutMs = 10000;

    // Not enabled: every getConnection gives none.
    CTQPListener();
    // Nothing is opened yet. An empty bind address throws std::runtime_error
    // "CTQPListener server name cannot be empty!". Port 0 takes a free port.
    CTQPListener(const std::string& bindAddress, uint16_t port, const std::string& errorText);
    ~CTQPListener();
    CTQPListener(const CTQPListener&) = delete;
    CTQPListener& operator=(const CTQPListener&) = delete;

    // Listens on `socket`, a bound listening TCP socket of the bind address's family
    // that this object owns from now on, instead of making its own; a negative value
    // changes nothing. Before listen() or the first getConnection.
    void adoptListeningSocket(int socket);
    // Makes the listening socket now (one attempt) so that its port is known
    // before the first connection; true when listening.
    bool listen();
    // The bound port once listening, else 0.
    uint16_t getBoundPort() const { return m_boundPort.load(); }
    void setReadTimeouts(int headerMilliseconds, int dataMilliseconds);

    // Closes the listening socket for good: a getConnection waiting in another
    // thread (for a connection or for its batch) returns none, and later calls
    // give none. Returns once the socket is closed.
    void shutdownListener();

    std::unique_ptr<CTQPCommClass> getConnection();
    std::unique_ptr<CTQPCommClass> getConnection(bool skipHeader);
    // Waits for the next connection and reads its batch (unless skipHeader).
    // Until listening it retries every 500 ms; with `flag` given it instead
    // gives none at once and sets *flag to false. Never throws.
    std::unique_ptr<CTQPCommClass> getConnection(bool skipHeader, const std::string& errorText, bool* flag);
    // The same without reading the batch and without catching exceptions.
    std::unique_ptr<CTQPCommClass> getConnection2(bool skipHeader, const std::string& errorText, bool* flag);

private:
    // Steps up to the accepted transport (its socket in `descriptor`, owned by
    // the transport); null for none.
    std::unique_ptr<CTrans> acceptOne(const std::string& errorText, bool* flag, int& descriptor);
    bool makeListening(std::unique_lock<std::mutex>& lock);
    void closeListening();
    // Reads the batch of an accepted connection; false drops it.
    bool readAcceptedBatch(CTrans& transport, int descriptor, uint16_t& version, uint16_t& command);
    void wakeAccept() const;

    std::unique_ptr<CTrans> m_listener;
    std::string m_bindAddress;
    std::string m_errorText;
    uint16_t m_port = 0;
    bool m_enabled = false;
    bool m_listening = false;
    int m_adopted = -1;  // a listening socket given to this object, until used

    int m_headerTimeoutMs = kAcceptedHeaderTimeoutMs;
    int m_dataTimeoutMs = kAcceptedDataTimeoutMs;
    std::atomic<uint16_t> m_boundPort{0};
    // Stopping a getConnection that waits in another thread.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopped = false;
    bool m_inAccept = false;
    int m_readingDescriptor = -1;
};

} // namespace trans
