#include "pellorad/pellorad/HttpServer/WebServer.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <sstream>
#include <string_view>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "Common/Log.h"
#include "Platform/ConsoleUser.h"
#include "pellorad/pellorad/HttpServer/LoopbackPeer.h"
#include "pellorad/pellorad/HttpServer/WebServiceKeychain.h"
#include "pellorad/pellorad/Runtime/ListeningSockets.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();
// How often deadlines are checked while there are connections.
constexpr auto kHousekeepingTick = std::chrono::milliseconds(100);
// A refused connection gets this long to take its 503 before it is closed.
constexpr auto kRefusedLinger = std::chrono::seconds(1);
constexpr size_t kMaxRefused = 64;

std::int64_t Ticks(Clock::time_point at)
{
    return at.time_since_epoch().count();
}

// One served connection: its socket, shut down by the housekeeping thread when its
// deadline passes, which ends any read or write blocked on it.
struct LiveConnection {
    int fd;
    ConnectionSlots::Id id = 0;
    std::shared_ptr<SlotActivity> activity;
    std::atomic<std::int64_t> deadline;
    // Its slot went to another connection; its reading side is shut down.
    std::atomic<bool> displaced{false};
    bool writing = false; // an answer has started: a failure can no longer be told with a 500

    LiveConnection(int socket, Clock::time_point at) : fd(socket), deadline(Ticks(at)) {}
    void expiresAfter(Clock::duration time) { deadline = Ticks(Clock::now() + time); }
    // A new phase of a request, lock-free: it changes twice per request.
    void enter(SlotPhase phase, Clock::duration time)
    {
        const auto now = Clock::now();
        activity->mark(phase, now);
        deadline = Ticks(now + time);
    }
    void never() { deadline = kNoDeadline; }
};

} // namespace

struct HttpServiceHost::State {
    PelloraLocalWebService& service;
    WebServerLimits limits;
    bool useSSL = false;
    std::atomic<bool> stopping{false};
    asio::io_context context; // sockets only; every operation here is synchronous
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<std::thread> acceptThreads;

    std::mutex mutex; // guards what follows
    std::condition_variable changed;
    ConnectionSlots slots;
    std::vector<std::shared_ptr<LiveConnection>> live;
    std::deque<std::pair<tcp::socket, Clock::time_point>> refused;
    std::thread housekeeping;

    State(PelloraLocalWebService& s, WebServerLimits l) : service(s), limits(l), slots(l.slots) {}
};

namespace {

// Ends connections past their deadlines and closes refused ones once they have taken
// their answer (closing with a request unread would reset the connection, and the reset
// can discard the answer before the client reads it).
void Housekeeping(HttpServiceHost::State& state)
{
    std::unique_lock lock(state.mutex);
    while (!state.stopping) {
        if (state.live.empty() && state.refused.empty()) {
            state.changed.wait(lock);
            continue;
        }
        state.changed.wait_for(lock, kHousekeepingTick);
        const auto now = Clock::now();
        for (const auto& connection : state.live) {
            if (connection->deadline.load() <= Ticks(now)) {
                ::shutdown(connection->fd, SHUT_RDWR);
                connection->deadline = kNoDeadline;
            }
        }
        for (auto it = state.refused.begin(); it != state.refused.end();) {
            // A little at a time: a peer that keeps sending cannot hold this thread.
            char discard[4096];
            ssize_t got;
            int reads = 0;
            do
                got = ::recv(it->first.native_handle(), discard, sizeof discard, MSG_DONTWAIT);
            while (got > 0 && ++reads < 16);
            const bool waiting = got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
            if (waiting && it->second > now) {
                ++it;
                continue;
            }
            beast::error_code ignored;
            it->first.close(ignored);
            it = state.refused.erase(it);
        }
    }
}

// The TLS context of the HTTPS server: the identity is looked up on the first HTTPS
// connection and made at most once per process when there is none.
std::shared_ptr<ssl::context> TlsContext()
{
    static std::mutex mutex;
    static std::shared_ptr<ssl::context> context;
    static bool createdCerts = false;
    const std::lock_guard lock(mutex);
    if (context)
        return context;
    std::vector<WebServiceKeychain::Identity> identities = WebServiceKeychain::SSLIdentityAndCertificates();
    if (identities.empty() && !createdCerts) {
        createdCerts = true;
        WebServiceKeychain::createNewIdentity();
        identities = WebServiceKeychain::SSLIdentityAndCertificates();
    }
    if (identities.empty())
        return nullptr;
    auto made = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = made->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate(native, identities[0].certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(native, identities[0].key.get()) != 1)
        return nullptr;
    context = made;
    return context;
}

bool Supported(http::verb method)
{
    return method == http::verb::get || method == http::verb::head || method == http::verb::post ||
           method == http::verb::options;
}

// The server's own refusals, which end their connection: JSON like the service's errors.
http::response<http::string_body> StatusAnswer(http::status status, unsigned version)
{
    const WebResponse error =
        PelloraLocalWebService::errorAnswer(static_cast<int>(status), std::string(http::obsolete_reason(status)));
    http::response<http::string_body> response{status, version};
    for (const auto& [name, value] : error.headers)
        response.set(name, value);
    response.body() = error.body.value_or("");
    if (status == http::status::method_not_allowed)
        response.set(http::field::allow, "GET, HEAD, POST, OPTIONS");
    response.keep_alive(false);
    response.prepare_payload();
    return response;
}

template <class Stream>
void WriteStatus(Stream& stream, http::status status, unsigned version)
{
    const http::response<http::string_body> response = StatusAnswer(status, version);
    beast::error_code ignored;
    http::write(stream, response, ignored);
}

// Sent whole to a plain connection refused for want of a slot.
const std::string& BusyAnswer()
{
    static const std::string text = [] {
        std::ostringstream out;
        out << StatusAnswer(http::status::service_unavailable, 11);
        return out.str();
    }();
    return text;
}

bool PeerEnded(const beast::error_code& error)
{
    return error == http::error::end_of_stream || error == asio::error::eof ||
           error == asio::ssl::error::stream_truncated || error == asio::error::not_connected ||
           error == asio::error::connection_reset || error == asio::error::broken_pipe ||
           error == asio::error::shut_down;
}

template <class Stream>
void ServeEachRequest(HttpServiceHost::State& state, Stream& stream, LiveConnection& live, bool secure)
{
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(state.limits.headerBytes));
        parser.body_limit(state.limits.bodyBytes);
        beast::error_code error;
        // Between keep-alive requests a connection may stay quiet for the idle time (and
        // gives way when others need its slot); the head's own time starts with its first
        // bytes. Waiting in the read itself spares a poll per request.
        if (!first) {
            live.enter(SlotPhase::Idle, state.limits.idleTime);
            http::read_some(stream, buffer, parser, error);
            if (PeerEnded(error))
                return;
            live.expiresAfter(state.limits.headTime);
        }
        if (!error && !parser.is_header_done())
            http::read_header(stream, buffer, parser, error);
        bool lastRequest = false;
        if (!error && !parser.is_done()) {
            // A body still arriving holds its slot no more firmly than a head does, and has
            // the head's time (bodies are small).
            live.enter(SlotPhase::Head, state.limits.headTime);
            http::read(stream, buffer, parser, error);
        }
        if (!error) {
            live.enter(SlotPhase::Busy, state.limits.requestTime);
            // Displaced after its whole request had been taken from the socket: that
            // request is still answered, and it is the last.
            lastRequest = live.displaced;
        }
        if (error && live.displaced)
            return; // its slot went to another: nothing to tell
        if (error == http::error::body_limit)
            return WriteStatus(stream, http::status::payload_too_large, 11);
        if (error == http::error::header_limit)
            return WriteStatus(stream, http::status::request_header_fields_too_large, 11);
        if (PeerEnded(error) || error == asio::error::operation_aborted)
            return;
        if (error)
            return WriteStatus(stream, http::status::bad_request, 11);

        const http::request<http::string_body>& request = parser.get();
        if (!Supported(request.method()))
            return WriteStatus(stream, http::status::method_not_allowed, request.version());

        // An installation takes as long as it takes, within its own deadline, in a slot
        // of its own; its connection ends with its answer.
        const bool installs =
            request.method() == http::verb::post &&
            PelloraLocalWebService::waitsForInstallation(std::string(request.method_string()), std::string(request.target()));
        if (installs) {
            bool admitted;
            {
                const std::lock_guard lock(state.mutex);
                admitted = state.slots.setPhase(live.id, SlotPhase::Install, Clock::now());
            }
            if (!admitted)
                return WriteStatus(stream, http::status::service_unavailable, request.version());
            live.never();
        }

        std::vector<std::pair<std::string, std::string>> headers;
        headers.reserve(static_cast<size_t>(std::distance(request.begin(), request.end())));
        for (const auto& field : request)
            headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        std::unique_ptr<PelloraHTTPConnection> connection = secure
                                                                ? std::make_unique<PelloraHTTPSConnection>(state.service)
                                                                : std::make_unique<PelloraHTTPConnection>(state.service);
        connection->processBodyData(request.body());
        PelloraHTTPDataResponse answer = connection->httpResponseForMethod(
            std::string(request.method_string()), std::string(request.target()), std::move(headers));

        http::response<http::string_body> response{static_cast<http::status>(answer.status()), request.version()};
        for (const auto& [name, value] : answer.httpHeaders())
            response.set(name, value);
        if (answer.hasBody)
            response.body() = std::move(answer.data);
        response.keep_alive(request.keep_alive() && !installs && !lastRequest);
        response.prepare_payload();
        // HEAD: the GET's headers, its length among them, without its body.
        if (request.method() == http::verb::head)
            response.body().clear();
        live.expiresAfter(state.limits.requestTime);
        live.writing = true;
        http::write(stream, response, error);
        live.writing = false;
        if (error || !response.keep_alive())
            return;
    }
}

// A failure ends only its connection: with a 500 when no answer has started, and a log line.
template <class Stream>
void ServeRequests(HttpServiceHost::State& state, Stream& stream, LiveConnection& live, bool secure)
{
    const char* failure = nullptr;
    std::string what;
    try {
        ServeEachRequest(state, stream, live, secure);
        return;
    } catch (const std::exception& error) {
        what = error.what();
        failure = what.c_str();
    } catch (...) {
        failure = "unknown exception";
    }
    Log(kLogError, "Web service connection failed: %s", failure);
    if (live.writing)
        return;
    try {
        live.expiresAfter(state.limits.requestTime);
        WriteStatus(stream, http::status::internal_server_error, 11);
    } catch (...) {
        // Nothing more can be told on this connection.
    }
}

void Serve(HttpServiceHost::State& state, tcp::socket& socket, LiveConnection& live)
{
    if (!state.useSSL) {
        ServeRequests(state, socket, live, false);
        return;
    }
    // Making the identity (the first time) runs openssl while this connection waits.
    live.never();
    const std::shared_ptr<ssl::context> context = TlsContext();
    if (!context)
        return;
    live.expiresAfter(state.limits.headTime);
    ssl::stream<tcp::socket&> stream(socket, *context);
    beast::error_code error;
    stream.handshake(ssl::stream_base::server, error);
    if (error)
        return;
    ServeRequests(state, stream, live, true);
    live.expiresAfter(std::chrono::seconds(1));
    stream.shutdown(error);
}

// The connection's thread: serves it, then gives its slot back and closes it, whatever
// happened.
void RunConnection(const std::shared_ptr<HttpServiceHost::State>& state, tcp::socket socket,
                   const std::shared_ptr<LiveConnection>& live)
{
    try {
        Serve(*state, socket, *live);
    } catch (const std::exception& error) {
        Log(kLogError, "Web service connection failed: %s", error.what());
    } catch (...) {
        Log(kLogError, "Web service connection failed: unknown exception");
    }
    {
        const std::lock_guard lock(state->mutex);
        state->slots.release(live->id);
        std::erase(state->live, live);
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// Busy: a plain answer says so at once (a TLS client only sees the close); the
// housekeeping thread closes the socket, never this one.
void Refuse(HttpServiceHost::State& state, tcp::socket socket)
{
    const int fd = socket.native_handle();
    if (!state.useSSL)
        ::send(fd, BusyAnswer().data(), BusyAnswer().size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    const std::lock_guard lock(state.mutex);
    if (state.refused.size() >= kMaxRefused)
        state.refused.pop_front();
    state.refused.emplace_back(std::move(socket), Clock::now() + kRefusedLinger);
    state.changed.notify_all();
}

// Whether a whole plain request head has arrived on a connection whose thread has not
// read it yet (looked at without taking it).
bool PlainHeadArrived(int fd)
{
    char head[2048];
    const ssize_t got = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    return got > 0 && std::string_view(head, static_cast<size_t>(got)).find("\r\n\r\n") != std::string_view::npos;
}

// Ends a connection whose slot went to another. Only its reading side is shut down: its
// thread may have taken a whole request head from the socket just before, and still
// answers that one; bytes it has not read are read first, then the end.
void Displace(HttpServiceHost::State& state, int fd)
{
    for (const auto& connection : state.live) {
        if (connection->fd == fd) {
            connection->displaced = true;
            ::shutdown(fd, SHUT_RD);
            return;
        }
    }
}

void Admit(const std::shared_ptr<HttpServiceHost::State>& state, tcp::socket socket)
{
    const int fd = socket.native_handle();
    const ConnectionSlots::Peer peer = LoopbackPeerUid(fd).value_or(ConnectionSlots::kUnknownPeer);
    const bool local = peer == 0 || (peer != ConnectionSlots::kUnknownPeer && peer == ConsoleUserId());
    const auto now = Clock::now();
    auto live = std::make_shared<LiveConnection>(fd, now + state->limits.headTime);
    {
        const std::lock_guard lock(state->mutex);
        const ConnectionSlots::Admission admission =
            state->slots.admit(peer, fd, now, state->useSSL ? nullptr : std::function<bool(int)>(PlainHeadArrived), local);
        if (admission.displaced)
            Displace(*state, *admission.displaced);
        if (admission.id) {
            live->id = *admission.id;
            live->activity = admission.activity;
            state->live.push_back(live);
            state->changed.notify_all();
        }
    }
    if (!live->id)
        return Refuse(*state, std::move(socket));
    try {
        std::thread([state, socket = std::move(socket), live]() mutable {
            RunConnection(state, std::move(socket), live);
        }).detach();
    } catch (...) {
        const std::lock_guard lock(state->mutex);
        state->slots.release(live->id);
        std::erase(state->live, live);
        throw;
    }
}

void AcceptLoop(const std::shared_ptr<HttpServiceHost::State>& state, tcp::acceptor& acceptor)
{
    for (;;) {
        tcp::socket socket(state->context);
        beast::error_code error;
        acceptor.accept(socket, error);
        if (state->stopping)
            return;
        if (error) {
            if (error == asio::error::bad_descriptor || error == asio::error::invalid_argument)
                return;
            continue;
        }
        try {
            Admit(state, std::move(socket));
        } catch (const std::exception& failure) {
            // No thread for it (or no memory): that connection is closed, the server goes on.
            Log(kLogError, "Web service connection failed: %s", failure.what());
        } catch (...) {
            Log(kLogError, "Web service connection failed: unknown exception");
        }
    }
}

} // namespace

bool PelloraHTTPConnection::supportsMethod(const std::string& method, const std::string&)
{
    return method == "GET" || method == "HEAD" || method == "POST" || method == "OPTIONS";
}

PelloraHTTPDataResponse PelloraHTTPConnection::httpResponseForMethod(
    std::string method, std::string uri, std::vector<std::pair<std::string, std::string>> headers)
{
    WebResponse answer =
        service_.getResponseForPath(WebRequest{std::move(uri), std::move(method), std::move(body_), std::move(headers)});
    PelloraHTTPDataResponse response;
    response.hasBody = answer.body.has_value();
    response.data = std::move(answer.body).value_or("");
    response.setStatusCode(answer.statusCode);
    response.setHeaders(std::move(answer.headers));
    return response;
}

HttpServiceHost::HttpServiceHost(PelloraLocalWebService& service, WebServerLimits limits)
    : state_(std::make_shared<State>(service, limits))
{
}

HttpServiceHost::~HttpServiceHost()
{
    stop();
}

bool HttpServiceHost::startService(uint16_t port, bool useSSL)
{
    state_->useSSL = useSSL;
    std::string failure;
    for (const char* address : {"127.0.0.1", "::1"}) {
        auto acceptor = std::make_unique<tcp::acceptor>(state_->context);
        const tcp::endpoint endpoint(asio::ip::make_address(address), port);
        // The socket systemd holds for the daemon, or one bound now.
        int bindError = 0;
        platform::UniqueFd listening = ListeningSocket({address, port}, bindError);
        beast::error_code error(bindError, boost::system::system_category());
        if (listening) {
            acceptor->assign(endpoint.protocol(), listening.get(), error);
            if (!error)
                listening.release();
        }
        if (error) {
            // A machine without IPv6 serves on 127.0.0.1 alone.
            if (endpoint.address().is_v4() || (error != boost::system::errc::address_not_available &&
                                               error != boost::system::errc::address_family_not_supported))
                failure = error.message();
            continue;
        }
        state_->acceptors.push_back(std::move(acceptor));
    }
    if (state_->acceptors.empty()) {
        Log(kLogError, "Error starting HTTP Server: %s", failure.empty() ? "no address" : failure.c_str());
        return false;
    }
    if (!failure.empty())
        Log(kLogError, "Error starting HTTP Server: %s", failure.c_str());
    if (!state_->housekeeping.joinable())
        state_->housekeeping = std::thread([state = state_] { Housekeeping(*state); });
    for (const auto& acceptor : state_->acceptors)
        state_->acceptThreads.emplace_back([state = state_, raw = acceptor.get()] { AcceptLoop(state, *raw); });
    return true;
}

void HttpServiceHost::stop()
{
    state_->stopping = true;
    for (const auto& acceptor : state_->acceptors)
        ::shutdown(acceptor->native_handle(), SHUT_RDWR); // wakes the blocked accept
    for (std::thread& thread : state_->acceptThreads)
        thread.join();
    state_->acceptThreads.clear();
    for (const auto& acceptor : state_->acceptors) {
        beast::error_code ignored;
        acceptor->close(ignored);
    }
    state_->acceptors.clear();
    {
        // Connections still served end now: nothing watches their deadlines any more.
        const std::lock_guard lock(state_->mutex);
        for (const auto& connection : state_->live)
            ::shutdown(connection->fd, SHUT_RDWR);
        state_->refused.clear();
        state_->changed.notify_all();
    }
    if (state_->housekeeping.joinable())
        state_->housekeeping.join();
}

namespace {

std::unique_ptr<HttpServiceHost> gHttpServer;
std::unique_ptr<HttpServiceHost> gHttpsServer;

} // namespace

void startHttpServer(unsigned port)
{
    if (!gHttpServer) {
        gHttpServer = std::make_unique<HttpServiceHost>();
        gHttpsServer = std::make_unique<HttpServiceHost>();
    }
    gHttpServer->startService(static_cast<uint16_t>(port), false);
    gHttpsServer->startService(static_cast<uint16_t>(port + 1), true);
    SetWebServiceStarted(true);
}

void stopHttpServer()
{
    if (gHttpServer)
        gHttpServer->stop();
    if (gHttpsServer)
        gHttpsServer->stop();
}
