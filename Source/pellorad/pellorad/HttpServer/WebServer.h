// The local web service's servers: HTTP on the web-service port and HTTPS on the next,
// on the loopback addresses only, one thread per connection, carrying each request to
// PelloraLocalWebService. Connection slots are shared out by ConnectionSlots; one
// housekeeping thread per server ends connections past their deadlines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pellorad/pellorad/HttpServer/ConnectionSlots.h"
#include "pellorad/pellorad/HttpServer/LocalWebService.h"

struct WebServerLimits {
    size_t headerBytes = 16 * 1024;
    size_t bodyBytes = 64 * 1024;
    SlotLimits slots;                                // per server
    std::chrono::milliseconds headTime{5000};        // a new connection's or request's head
    std::chrono::seconds requestTime{30};            // the body, and writing the answer
    std::chrono::seconds idleTime{30};               // between keep-alive requests
};

// An answer carrying the status and headers the service chose.
struct PelloraHTTPDataResponse {
    std::string data;
    bool hasBody = false;
    int statusCode = 404;
    std::vector<std::pair<std::string, std::string>> headers;

    void setStatusCode(int code) { statusCode = code; }
    void setHeaders(std::vector<std::pair<std::string, std::string>> fields) { headers = std::move(fields); }
    int status() const { return statusCode; }
    const std::vector<std::pair<std::string, std::string>>& httpHeaders() const { return headers; }
};

class PelloraHTTPConnection {
public:
    explicit PelloraHTTPConnection(PelloraLocalWebService& service) : service_(service) {}
    virtual ~PelloraHTTPConnection() = default;

    static bool supportsMethod(const std::string& method, const std::string& path);
    // The whole body arrives before the request is answered.
    void processBodyData(const std::string& data) { body_ += data; }
    PelloraHTTPDataResponse httpResponseForMethod(std::string method, std::string uri,
                                                  std::vector<std::pair<std::string, std::string>> headers);
    virtual bool isSecureServer() const { return false; }

private:
    PelloraLocalWebService& service_;
    std::string body_;
};

class PelloraHTTPSConnection : public PelloraHTTPConnection {
public:
    using PelloraHTTPConnection::PelloraHTTPConnection;
    bool isSecureServer() const override { return true; }
};

class HttpServiceHost {
public:
    explicit HttpServiceHost(PelloraLocalWebService& service = PelloraLocalWebService::sharedManager(),
                             WebServerLimits limits = {});
    ~HttpServiceHost();
    HttpServiceHost(const HttpServiceHost&) = delete;
    HttpServiceHost& operator=(const HttpServiceHost&) = delete;

    // Listens on 127.0.0.1 and ::1 (where it exists); false, logged, when neither binds.
    bool startService(uint16_t port, bool useSSL);
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The daemon's two servers: HTTP on `port`, HTTPS on `port + 1`.
void startHttpServer(unsigned port);
void stopHttpServer();
