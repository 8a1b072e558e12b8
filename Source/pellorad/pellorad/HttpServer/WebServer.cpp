#include "pellorad/pellorad/HttpServer/WebServer.h"

#include <condition_variable>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "Common/Log.h"
#include "pellorad/pellorad/HttpServer/WebServiceKeychain.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct HttpServiceHost::State {
    PelloraLocalWebService& service;
    WebServerLimits limits;
    bool useSSL = false;
    std::atomic<bool> stopping{false};
    std::atomic<int> connections{0};
    asio::io_context context; // sockets only; every operation here is synchronous
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<std::thread> acceptThreads;

    State(PelloraLocalWebService& s, WebServerLimits l) : service(s), limits(l) {}
};

namespace {

// Shuts a connection's socket down when its current deadline passes, which ends any read
// or write blocked on it: a peer that trickles bytes cannot hold its thread.
class ConnectionDeadline {
public:
    explicit ConnectionDeadline(int fd) : fd_(fd), thread_([this] { watch(); }) {}
    ~ConnectionDeadline()
    {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    ConnectionDeadline(const ConnectionDeadline&) = delete;
    ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

    void expiresAfter(std::chrono::seconds time) { set(Clock::now() + time); }
    void never() { set(Clock::time_point::max()); }

private:
    // Every request moves the deadline two or three times; waking the watcher for each
    // move would cost two thread switches per request. It is woken only when the new
    // deadline comes before the time it sleeps until; otherwise it finds the later
    // deadline when it wakes and sleeps on.
    void set(Clock::time_point at)
    {
        bool wake = false;
        {
            const std::lock_guard lock(mutex_);
            deadline_ = at;
            wake = at < sleepsUntil_;
        }
        if (wake)
            changed_.notify_all();
    }

    void watch()
    {
        std::unique_lock lock(mutex_);
        while (!done_) {
            if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_) {
                ::shutdown(fd_, SHUT_RDWR);
                deadline_ = Clock::time_point::max();
            }
            sleepsUntil_ = deadline_;
            if (deadline_ == Clock::time_point::max())
                changed_.wait(lock);
            else
                changed_.wait_until(lock, deadline_);
        }
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point sleepsUntil_ = Clock::time_point::max();
    std::thread thread_;
};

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
        WebServiceKeychain::createNewIdentity();
        createdCerts = true;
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

template <class Stream>
void WriteStatus(Stream& stream, http::status status, unsigned version)
{
    http::response<http::string_body> response{status, version};
    if (status == http::status::method_not_allowed)
        response.set(http::field::allow, "GET, HEAD, POST, OPTIONS");
    response.keep_alive(false);
    response.prepare_payload();
    beast::error_code ignored;
    http::write(stream, response, ignored);
}

template <class Stream>
void ServeRequests(HttpServiceHost::State& state, Stream& stream, ConnectionDeadline& deadline, bool secure)
{
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(state.limits.headerBytes));
        parser.body_limit(state.limits.bodyBytes);
        beast::error_code error;
        // Between keep-alive requests a connection may stay quiet for the idle time; the
        // request's own time starts with its first bytes. Waiting in the read itself
        // spares a poll per request.
        if (!first) {
            deadline.expiresAfter(state.limits.idleTime);
            http::read_some(stream, buffer, parser, error);
            if (error == http::error::end_of_stream || error == asio::error::eof ||
                error == asio::ssl::error::stream_truncated || error == asio::error::not_connected ||
                error == asio::error::connection_reset || error == asio::error::broken_pipe)
                return;
        }
        deadline.expiresAfter(state.limits.requestTime);
        if (!error && !parser.is_done())
            http::read(stream, buffer, parser, error);
        if (error == http::error::body_limit)
            return WriteStatus(stream, http::status::payload_too_large, 11);
        if (error == http::error::header_limit)
            return WriteStatus(stream, http::status::request_header_fields_too_large, 11);
        if (error == http::error::end_of_stream || error == asio::error::eof || error == asio::ssl::error::stream_truncated)
            return;
        if (error)
            return WriteStatus(stream, http::status::bad_request, 11);

        const http::request<http::string_body>& request = parser.get();
        if (!Supported(request.method()))
            return WriteStatus(stream, http::status::method_not_allowed, request.version());

        std::vector<std::pair<std::string, std::string>> headers;
        for (const auto& field : request)
            headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        std::unique_ptr<PelloraHTTPConnection> connection = secure
                                                                ? std::make_unique<PelloraHTTPSConnection>(state.service)
                                                                : std::make_unique<PelloraHTTPConnection>(state.service);
        connection->processBodyData(request.body());
        // An installation takes as long as it takes: only this connection waits for it.
        deadline.never();
        const PelloraHTTPDataResponse answer = connection->httpResponseForMethod(
            std::string(request.method_string()), std::string(request.target()), headers);

        http::response<http::string_body> response{static_cast<http::status>(answer.status()), request.version()};
        for (const auto& [name, value] : answer.httpHeaders())
            response.set(name, value);
        if (answer.hasBody && request.method() != http::verb::head)
            response.body() = answer.data;
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        deadline.expiresAfter(state.limits.requestTime);
        http::write(stream, response, error);
        if (error || !response.keep_alive())
            return;
    }
}

void Serve(const std::shared_ptr<HttpServiceHost::State>& state, tcp::socket socket)
{
    const int fd = socket.native_handle();
    ConnectionDeadline deadline(fd);
    if (!state->useSSL) {
        ServeRequests(*state, socket, deadline, false);
    } else if (const std::shared_ptr<ssl::context> context = TlsContext()) {
        ssl::stream<tcp::socket&> stream(socket, *context);
        deadline.expiresAfter(state->limits.requestTime);
        beast::error_code error;
        stream.handshake(ssl::stream_base::server, error);
        if (!error) {
            ServeRequests(*state, stream, deadline, true);
            deadline.expiresAfter(std::chrono::seconds(1));
            stream.shutdown(error);
        }
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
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
        if (++state->connections > state->limits.connections) {
            --state->connections;
            // Busy: a plain answer says so at once; a TLS client only sees the close.
            if (!state->useSSL) {
                ConnectionDeadline deadline(socket.native_handle());
                deadline.expiresAfter(std::chrono::seconds(2));
                WriteStatus(socket, http::status::service_unavailable, 11);
                // Closing with the request unread would reset the connection, and the
                // reset can discard the answer before the client reads it: end our
                // side, then take what the client sent until it closes (within the
                // deadline).
                socket.shutdown(tcp::socket::shutdown_send, error);
                char discard[1024];
                while (!error)
                    socket.read_some(asio::buffer(discard), error);
            }
            socket.close(error);
            continue;
        }
        std::thread([state, socket = std::move(socket)]() mutable {
            Serve(state, std::move(socket));
            --state->connections;
        }).detach();
    }
}

} // namespace

bool PelloraHTTPConnection::supportsMethod(const std::string& method, const std::string&)
{
    return method == "GET" || method == "HEAD" || method == "POST" || method == "OPTIONS";
}

PelloraHTTPDataResponse PelloraHTTPConnection::httpResponseForMethod(
    const std::string& method, const std::string& uri, const std::vector<std::pair<std::string, std::string>>& headers)
{
    const WebResponse answer = service_.getResponseForPath(WebRequest{uri, method, body_, headers});
    PelloraHTTPDataResponse response;
    response.hasBody = answer.body.has_value();
    response.data = answer.body.value_or("");
    response.setStatusCode(answer.statusCode);
    response.setHeaders(answer.headers);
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
        beast::error_code error;
        acceptor->open(endpoint.protocol(), error);
        if (!error && endpoint.address().is_v6())
            acceptor->set_option(asio::ip::v6_only(true), error);
        if (!error)
            acceptor->set_option(asio::socket_base::reuse_address(true), error);
        if (!error)
            acceptor->bind(endpoint, error);
        if (!error)
            acceptor->listen(asio::socket_base::max_listen_connections, error);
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
