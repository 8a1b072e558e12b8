// B5: the local web service's queue list. Keep-alive GETs of "/api/general/queues" from 4
// client threads, 20,000 requests in all, against the daemon's HTTP server with the list of
// 10 managed queues of a private cupsd; the reference is a minimal Beast server (a thread
// per connection) answering the same body and headers. Run inside tests/support/sandbox.
#include "bench/Harness.h"

#include "pellorad/pellorad/HttpServer/LocalWebService.h"
#include "pellorad/pellorad/HttpServer/WebServer.h"
#include "tests/support/cupsd/PrivateCupsd.h"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

using namespace bench;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr int kRequests = 20000;
constexpr int kClients = 4;
// Under load a single run of either server varies up to fourfold (where the scheduler
// puts its threads beside the busy ones); 15 alternate rounds keep the medians steady.
constexpr int kRounds = 15;
constexpr uint16_t kSubjectPort = 18089;
constexpr uint16_t kReferencePort = 18189;
constexpr char kPath[] = "/api/general/queues";

// The reference: accept, then a thread per connection answering every request with the
// fixed answer.
class MinimalServer {
public:
    MinimalServer(uint16_t port, WebResponse answer) : answer_(std::move(answer)), acceptor_(context_)
    {
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        thread_ = std::thread([this] { accept(); });
    }
    ~MinimalServer()
    {
        stopping_ = true;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
    }

private:
    void accept()
    {
        for (;;) {
            tcp::socket socket(context_);
            beast::error_code error;
            acceptor_.accept(socket, error);
            if (stopping_ || error)
                return;
            std::thread([this, socket = std::move(socket)]() mutable { serve(socket); }).detach();
        }
    }

    void serve(tcp::socket& socket)
    {
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            beast::error_code error;
            http::read(socket, buffer, request, error);
            if (error)
                return;
            http::response<http::string_body> response{static_cast<http::status>(answer_.statusCode), request.version()};
            for (const auto& [name, value] : answer_.headers)
                response.set(name, value);
            response.body() = answer_.body.value_or("");
            response.keep_alive(request.keep_alive());
            response.prepare_payload();
            http::write(socket, response, error);
            if (error)
                return;
        }
    }

    WebResponse answer_;
    asio::io_context context_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// kClients connections, each sending its share of the requests one after the other.
double RunClients(uint16_t port, const std::string& expectedBody)
{
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            asio::io_context context;
            tcp::socket socket(context);
            beast::error_code error;
            socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
            beast::flat_buffer buffer;
            for (int i = 0; i < kRequests / kClients && !error; ++i) {
                http::request<http::empty_body> request{http::verb::get, kPath, 11};
                request.set(http::field::host, "127.0.0.1");
                http::write(socket, request, error);
                http::response<http::string_body> response;
                if (!error)
                    http::read(socket, buffer, response, error);
                if (!error && response.body() != expectedBody)
                    error = asio::error::invalid_argument;
            }
            if (error)
                ++failures;
        });
    }
    for (std::thread& client : clients)
        client.join();
    if (failures)
        throw BenchError("a client did not get its answers");
    return SecondsSince(start);
}

void QueueList()
{
    testsupport::CupsdOptions options;
    options.extraBackends.push_back({"pelloracbe", "/bin/true", 0700});
    testsupport::PrivateCupsd cupsd(options);
    cupsd.exportServer();
    for (int i = 0; i < 10; ++i) {
        char uuid[37];
        std::snprintf(uuid, sizeof uuid, "7C1D5E2A-9B44-4F0E-A3D2-1E5F6A7B8C%02d", i);
        cupsd.addQueue("Queue_" + std::to_string(i), std::string("pelloracbe://0.0.0.0/0/") + uuid + "/0F3E2D1C-5B6A-4789-8C7D-6E5F4A3B2C1D");
    }

    PelloraLocalWebService& service = PelloraLocalWebService::sharedManager();
    const WebResponse answer = service.getResponseForPath(WebRequest{kPath, "GET", "", {{"Host", "127.0.0.1"}}});
    if (answer.statusCode != 200 || answer.body.value_or("").find("Queue_9") == std::string::npos)
        throw BenchError("the list does not hold the 10 queues");

    HttpServiceHost subject(service);
    if (!subject.startService(kSubjectPort, false))
        throw BenchError("the web server did not start");
    MinimalServer reference(kReferencePort, answer);

    PrintLine(FormatComparison(Compare(
        "B5 20,000 keep-alive GETs of the queue list, 4 clients, vs minimal Beast server", Unit::Seconds, kRounds,
        [&] { return RunClients(kSubjectPort, *answer.body); }, [&] { return RunClients(kReferencePort, *answer.body); })));
}

} // namespace

int main(int argc, char** argv)
{
    return RunBenchmarks(argc, argv, {{"B5", QueueList}});
}
